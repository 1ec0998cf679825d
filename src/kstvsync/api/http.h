// The HTTPS client every network exchange of the program goes through: the
// cloud API, its transfers and the self-updater. One HttpClient keeps its
// connections alive between requests and may be used from several threads
// at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kstvsync/errors.h"

namespace kstvsync {

// Name/value pairs in the order they are sent (or, for answers, received).
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
using HttpQuery = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // of the final answer, names as the server spelled them
    std::string body;     // empty when the body was streamed to on_piece

    // Value of the last header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;   // without a query
    HttpQuery query;   // form-encoded and appended in this order
    HttpHeaders headers;
    // Sent unchanged; none sends no body (a POST then carries Content-Length 0).
    std::optional<std::string> body;
    // A body too large to hold, sent in place of body: body_size bytes that
    // body_source copies into buffer, at most max of them starting at the
    // body's byte offset, returning how many it copied. It may be asked for
    // the same bytes again when the request has to be sent anew.
    std::function<std::size_t(std::int64_t offset, char* buffer, std::size_t max)> body_source;
    std::int64_t body_size = 0;
    // Seconds allowed to connect, and for each wait for data. Never a limit on
    // the whole transfer, so long downloads and uploads are not cut.
    double timeout = 60;
    // Follows redirects (at most 30), and only to https addresses.
    bool follow_redirects = false;

    // Streaming. When stream_if is set it is asked once the answer's status
    // and headers are in: true hands the body to on_piece in pieces of
    // piece_size bytes (the last may be shorter; bytes received before a
    // failure are still handed over), false collects it in body as usual.
    std::function<bool(const HttpResponse& head)> stream_if;
    std::function<void(std::string_view piece)> on_piece;
    std::size_t piece_size = 262144;

    // Asked about once a second while the request runs, also while the
    // server says nothing; a yes abandons the request and send raises
    // Stopped. A test that already says yes when the request starts is not
    // asked again: the caller sends that request on purpose (a piece in hand
    // after a stop still goes).
    StopTest stop;

    // Sets body to the JSON text and Content-Type to application/json.
    void set_json(const nlohmann::ordered_json& value);
};

// A request that produced no HTTP answer. name() is one of the retryable
// names "ConnectionError", "SSLError", "ProxyError", "ConnectTimeout",
// "ReadTimeout", or a name of a failure that waiting will not cure:
// "BodyCutShort", "InvalidURL", "InvalidHeader", "TooManyRedirects",
// "ContentDecodingError", "HttpError".
class TransportError : public std::runtime_error {
public:
    TransportError(std::string name, const std::string& message)
        : std::runtime_error(message), name_(std::move(name)) {}

    const std::string& name() const noexcept { return name_; }
    // No connection, a lost connection, TLS or proxy failure, or a time-out.
    bool retryable() const noexcept;
    // The answer started but ended before all of its body arrived.
    bool cut_short() const noexcept { return name_ == "BodyCutShort"; }

private:
    std::string name_;
};

// The failure name for a libcurl result code; connected tells whether a
// connection was made before it (it splits time-outs into the two kinds).
std::string transport_failure_name(int curl_code, bool connected);

// An answer with an error status (400 to 599), for callers that take any such
// answer as a failure; its text is like "404 Client Error for url: ...".
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(int status, const std::string& url);
    int status;
};

// Throws HttpStatusError when the status is from 400 to 599.
void raise_for_status(const HttpResponse& response, const std::string& url);

class HttpClient {
public:
    // Every request carries user_agent. Certificates are always verified,
    // against ca_bundle when given, else the system's store.
    explicit HttpClient(std::string user_agent,
                        std::optional<std::filesystem::path> ca_bundle = std::nullopt);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request and waits for its answer, whatever its status.
    // Throws TransportError when no complete answer arrives, Stopped when
    // the request's stop test ends it; an exception thrown by stream_if or
    // on_piece ends the transfer and is rethrown as is.
    HttpResponse send(const HttpRequest& request) const;

    const std::string& user_agent() const;

    struct Impl;  // libcurl's handles; opaque outside http.cpp

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kstvsync
