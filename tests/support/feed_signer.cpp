/*
 * Holds an Ed25519 key pair that OpenSSL generates when a FeedSigner is built, and signs
 * update-feed entries with it. public_key exports the 32 raw public bytes as unpadded base64url,
 * and sign returns the 64-byte signature as padded standard Base64. sign_entry fills a missing
 * notes field first, so the message from updater::feed_msg(F, m) is built from the entry as it
 * will be sent, then stores the signature under sig. The key sits behind the private Key struct,
 * which frees it with EVP_PKEY_free.
 */
#include "feed_signer.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace kstvsync::testing {

struct FeedSigner::Key {
    struct Free {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    std::unique_ptr<EVP_PKEY, Free> pkey;
};

FeedSigner::FeedSigner() : key_(std::make_unique<Key>()) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        throw std::runtime_error("Ed25519 key generation failed");
    key_->pkey.reset(raw);
}

FeedSigner::~FeedSigner() = default;

std::string FeedSigner::public_key() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_->pkey.get(), raw, &len) != 1)
        throw std::runtime_error("cannot read the public key");
    // 32 bytes make ten full 3-byte groups (40 characters) plus 2 leftover bytes (3 characters),
    // so 43 characters.
    return base64(std::string_view(reinterpret_cast<const char*>(raw), len), true);
}

std::string FeedSigner::sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    // Ed25519 signs the whole message in one call with no digest named. 64 bytes make 21 groups
    // (84 characters) and one leftover byte (2 characters plus "=="), so 88 characters.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size()) != 1)
        throw std::runtime_error("Ed25519 signing failed");
    return base64(std::string_view(reinterpret_cast<const char*>(sig), len));
}

nlohmann::json& FeedSigner::sign_entry(nlohmann::json& m, const updater::FeedRow& F) const {
    if (!m.contains("notes")) m["notes"] = "";
    m["sig"] = sign(updater::feed_msg(F, m));
    return m;
}

std::string base64(std::string_view bytes, bool url_safe_unpadded) {
    const char* alphabet = url_safe_unpadded
        ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    std::size_t left = bytes.size() - i;
    if (left > 0) {
        // The leftover bytes are zero-padded on the right. Example: "M" (0x4D) gives 19 and 16,
        // which are "TQ", then "==" in standard mode, or "TQ" alone when url-safe.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (left == 2) out += alphabet[(v >> 6) & 63];
        if (!url_safe_unpadded) out.append(left == 2 ? 1 : 2, '=');
    }
    return out;
}

}  // namespace kstvsync::testing
