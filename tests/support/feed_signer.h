// An Ed25519 key pair made at run time, standing in for the update-feed
// server's signing step.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kstvsync/updater.h"

namespace kstvsync::testing {

class FeedSigner {
public:
    FeedSigner();
    ~FeedSigner();
    FeedSigner(const FeedSigner&) = delete;
    FeedSigner& operator=(const FeedSigner&) = delete;

    // The public key as base64url without padding (43 characters).
    std::string public_key() const;
    // The signature of msg as standard Base64 (88 characters).
    std::string sign(std::string_view msg) const;
    // Fills m's notes when absent and sets its sig over feed_msg(F, m).
    nlohmann::json& sign_entry(nlohmann::json& m, const updater::FeedRow& F) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

std::string base64(std::string_view bytes, bool url_safe_unpadded = false);

}  // namespace kstvsync::testing
