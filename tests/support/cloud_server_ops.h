// Inside the test cloud server: what an operation's handler gets, and the
// tables of operations. Only the server's own files include this.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud_server.h"

namespace kstvsync::testing {

// A refusal in the service's envelope: {"ok": false, "kind", "error"}.
struct OpFailure : std::runtime_error {
    OpFailure(int status, std::string kind, const std::string& text)
        : std::runtime_error(text), status(status), kind(std::move(kind)) {}
    int status;
    std::string kind;
};

// One request to the endpoint, handled under the server's lock.
struct OpCall {
    const httplib::Request& req;
    httplib::Response& res;
    Account& account;
    const Device* device;    // of the bearer token; null without a valid one
    const std::string* token;  // the bearer token itself, when valid
    nlohmann::json body;     // the JSON body; null when none or not JSON
    std::string base_url;

    std::optional<std::string> param(const std::string& name) const;
    // Answers 200 {"ok": true, ...fields}.
    void ok(const nlohmann::json& fields = nlohmann::json::object());

    // Typed reads that refuse a bad request with 400 "bad_request".
    std::int64_t id_param(const std::string& name) const;
    const nlohmann::json& body_field(const std::string& name) const;
    std::int64_t body_id(const std::string& name) const;
    std::optional<std::int64_t> body_nullable_id(const std::string& name) const;
    std::string body_text(const std::string& name) const;
};

std::string random_hex(int bytes);

// hello, login, link_start, link_poll, whoami, logout
void add_account_ops(OpTable& ops);
// tree, hash, mkdir, move, trash, versions, restore_version
void add_item_ops(OpTable& ops);
// download, download_version, upload_start, upload_chunk, upload_status, upload_finish
void add_transfer_ops(OpTable& ops);

}  // namespace kstvsync::testing
