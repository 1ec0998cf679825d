/*
 * Client for the service's single endpoint: the base address plus /sync-api.php, with the
 * operation named in the op query parameter. Every operation builds its body and query and goes
 * through call_answer. call_answer sends through send_for_json into a size-bounded text and
 * retries only retryable transport failures, with growing waits. It hands any answer to _check,
 * which demands an object with a truthy ok and turns anything else into ApiError or AuthError. The
 * from_json record readers then check each field strictly, and each shape error becomes an
 * ApiError of kind server carrying the HTTP status.
 */
#include "kstvsync/api/files_api.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>

#include <curl/curl.h>

#include "kstvsync/json_input.h"
#include "kstvsync/kstvsync.h"

namespace kstvsync {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The address as it may be shown: any "user:password@" taken out.
std::string without_userinfo(const std::string& url) {
    // The host part starts after "://", or at 0 when there is no scheme, and ends at the first
    // '/', '?' or '#', or at the text's end.
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    auto end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    auto at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < start || end == start) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

// Deleter that lets a unique_ptr free a CURLU handle on every return path.
struct UrlFree {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

std::string url_part(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    // Any failure, or a part that is not present, reads as empty text, which no check below
    // accepts.
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    // Lowercased, so "HTTPS" and "LocalHost" compare equal to the literals below.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// https anywhere; plain http only to this computer.
bool secure_or_loopback(const std::string& base) {
    // A base that curl cannot parse as a URL counts as unsafe.
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return false;
    std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    std::string host = url_part(u.get(), CURLUPART_HOST);
    // The host names accepted without a numeric check are "localhost" and the bracketed IPv6
    // loopback address.
    if (host == "localhost" || host == "[::1]") return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 &&
           (ntohl(v4.s_addr) >> 24) == 127;
}

// A kind or error text as the answer gave it; null reads as "".
std::string text_of(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    // Numbers, booleans and structures are shown as their JSON text, e.g. 42 becomes "42".
    return v.dump();
}

// Every shape error in an answer goes through here, so each one surfaces as an ApiError of kind
// "server" with the answer's status.
[[noreturn]] void malformed(int status, const std::string& what) {
    throw ApiError(status, "server", "The server sent an unexpected answer (" + what + ").");
}

// Fails when j is not an object or lacks the key; a key that is present with the value null is
// returned as is.
const json& need(const json& j, const char* key, int status) {
    if (!j.is_object()) malformed(status, std::string("no record for \"") + key + "\"");
    auto it = j.find(key);
    if (it == j.end()) malformed(status, std::string("\"") + key + "\" is missing");
    return *it;
}

std::int64_t integer(const json& v, const char* key, int status) {
    // int64_of is shown in no file here; whatever it rejects is reported as not a whole number.
    if (auto n = int64_of(v)) return *n;
    malformed(status, std::string("\"") + key + "\" is not a whole number");
}

std::string text(const json& v, const char* key, int status) {
    if (!v.is_string()) malformed(status, std::string("\"") + key + "\" is not text");
    return v.get<std::string>();
}

// Present, and either null or an integer id.
std::optional<std::int64_t> nullable_id(const json& j, const char* key, int status) {
    // The key must be present; only its value may be null.
    const json& v = need(j, key, status);
    if (v.is_null()) return std::nullopt;
    return integer(v, key, status);
}

// Absent or null reads as "".
std::string optional_text(const json& j, const char* key, int status) {
    auto it = j.find(key);
    // A present value that is neither null nor text still fails.
    if (it == j.end() || it->is_null()) return {};
    return text(*it, key, status);
}

template <typename T>
std::vector<T> list_of(const json& j, const char* key, int status) {
    const json& v = need(j, key, status);
    if (!v.is_array()) malformed(status, std::string("\"") + key + "\" is not a list");
    std::vector<T> out;
    out.reserve(v.size());
    // Each item is read by the record's own from_json with the same status, so the first bad item
    // fails the whole list.
    for (const auto& item : v) out.push_back(T::from_json(item, status));
    return out;
}

// A code's lifetime: a number (any fraction cut off) or a text of a whole
// number, held to between none and a day so no deadline can overflow.
std::int64_t expiry_seconds(const json& v, int status) {
    constexpr std::int64_t DAY = 86400;
    // Clamping before the cast keeps any number in the range 0 to 86400, e.g. 12.7 becomes 12, -5
    // becomes 0 and 1e30 becomes 86400.
    auto held = [](long double n) {
        return static_cast<std::int64_t>(std::clamp<long double>(n, 0, DAY));
    };
    if (v.is_number_unsigned()) return held(static_cast<long double>(v.get<std::uint64_t>()));
    if (v.is_number_integer()) return held(static_cast<long double>(v.get<std::int64_t>()));
    if (v.is_number_float()) return held(v.get<double>());
    if (v.is_string()) {
        std::string_view s = v.get_ref<const std::string&>();
        // The digits are checked even for a negative text, so "-12x" still fails, while "-12"
        // gives 0.
        const bool negative = s.starts_with('-');
        if (negative) s.remove_prefix(1);
        std::int64_t n = 0;
        for (char c : s) {
            if (c < '0' || c > '9') malformed(status, "\"expires_in\" is not a whole number");
            // Capping at DAY on each digit keeps n from overflowing on long texts, e.g.
            // "999999999999999999999" ends at 86400.
            n = std::min(n * 10 + (c - '0'), DAY);
        }
        // An empty text, or a lone "-", falls through to the failure below.
        if (!s.empty()) return negative ? 0 : n;
    }
    malformed(status, "\"expires_in\" is not a whole number");
}

// Chunk sizes the service may name. Outside these we use our own: a tiny one
// would take forever, a huge one could be a mistake we should not trust.
constexpr std::int64_t MIN_CHUNK = 64 * 1024;
// Only a chunk size from 64 KiB to 64 MiB inclusive is taken from the service.
constexpr std::int64_t MAX_CHUNK = 64 * 1024 * 1024;

// The integer value of a number the service sent (whole, fractional cut
// toward zero, or decimal text); none for anything else.
std::optional<std::int64_t> whole_number(const json& v) {
    // int64_of decides whether an integer value fits in int64.
    if (v.is_number_integer()) return int64_of(v);
    if (v.is_number_float()) {
        double d = std::trunc(v.get<double>());
        // Infinities, NaN and magnitudes beyond what int64 can hold give none; the bound sits just
        // under 2^63.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        std::int64_t n = 0;
        // The whole text must be digits with an optional leading minus; "12", "-3" and "0" pass,
        // while "", "12 " and "1.5" give none.
        auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (err == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
    }
    return std::nullopt;
}

// An empty optional becomes JSON null, so the key is still sent.
ordered_json nullable(const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json nullable(const std::optional<std::int64_t>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

// Truthiness in the style of dynamic languages: null, false, zero, an empty text and an empty list
// or object count as false. Everything else counts as true, e.g. "0" and [0] are true.
bool json_truthy(const json& v) {
    switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
        return false;
    case json::value_t::boolean:
        return v.get<bool>();
    case json::value_t::number_integer:
        return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
        return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
        return v.get<double>() != 0.0;
    case json::value_t::string:
        return !v.get_ref<const std::string&>().empty();
    case json::value_t::binary:
        return !v.get_binary().empty();
    case json::value_t::array:
    case json::value_t::object:
        return !v.empty();
    }
    // Reached only for a value type that none of the cases above list.
    return true;
}

// ---- records -------------------------------------------------------------

CloudFolder CloudFolder::from_json(const json& j, int status) {
    // id, name and parent_id must all be present; parent_id may be null for a top-level folder.
    CloudFolder f;
    f.id = integer(need(j, "id", status), "id", status);
    f.name = text(need(j, "name", status), "name", status);
    f.parent_id = nullable_id(j, "parent_id", status);
    return f;
}

json CloudFolder::to_json() const {
    // Writes the same three keys that from_json reads, with null for a missing parent.
    return {{"id", id}, {"name", name}, {"parent_id", parent_id ? json(*parent_id) : json(nullptr)}};
}

CloudFile CloudFile::from_json(const json& j, int status) {
    CloudFile f;
    f.id = integer(need(j, "id", status), "id", status);
    f.name = text(need(j, "name", status), "name", status);
    f.folder_id = nullable_id(j, "folder_id", status);
    // size is required and must be a non-negative integer; sha256 and updated_at may be missing or
    // null.
    f.size = integer(need(j, "size", status), "size", status);
    if (f.size < 0) malformed(status, "\"size\" is negative");
    if (auto it = j.find("sha256"); it != j.end() && !it->is_null())
        f.sha256 = text(*it, "sha256", status);
    f.updated_at = optional_text(j, "updated_at", status);
    return f;
}

json CloudFile::to_json() const {
    return {{"id", id},
            {"name", name},
            {"folder_id", folder_id ? json(*folder_id) : json(nullptr)},
            {"size", size},
            {"sha256", sha256 ? json(*sha256) : json(nullptr)},
            {"updated_at", updated_at}};
}

CloudVersion CloudVersion::from_json(const json& j, int status) {
    CloudVersion v;
    // The version id and the version are kept as raw JSON. The id must be a scalar, so either a
    // number or a text is accepted.
    v.id = need(j, "id", status);
    if (v.id.is_null() || v.id.is_structured()) malformed(status, "\"id\" is not an id");
    v.version = need(j, "version", status);
    v.saved_at = optional_text(j, "saved_at", status);
    v.size = integer(need(j, "size", status), "size", status);
    // Unlike CloudFile, a version's sha256 is required and must be text.
    v.sha256 = text(need(j, "sha256", status), "sha256", status);
    return v;
}

TreeAnswer TreeAnswer::from_json(const json& j, int status) {
    TreeAnswer t;
    // A truthy "unchanged" ends the read at once, leaving etag, folders and files empty.
    if (auto it = j.find("unchanged"); it != j.end() && json_truthy(*it)) {
        t.unchanged = true;
        return t;
    }
    // Otherwise the etag, the folder list and the file list must all be present.
    t.etag = text(need(j, "etag", status), "etag", status);
    t.folders = list_of<CloudFolder>(j, "folders", status);
    t.files = list_of<CloudFile>(j, "files", status);
    return t;
}

VersionsAnswer VersionsAnswer::from_json(const json& j, int status) {
    VersionsAnswer a;
    a.file = CloudFile::from_json(need(j, "file", status), status);
    a.versions = list_of<CloudVersion>(j, "versions", status);
    return a;
}

SignInAnswer SignInAnswer::from_json(const json& j, int status) {
    SignInAnswer a;
    a.token = text(need(j, "token", status), "token", status);
    // A token that is present but empty is rejected as well as a missing one.
    if (a.token.empty()) malformed(status, "\"token\" is empty");
    // user may be absent or null; when given it must be an object, and its name and email are
    // optional texts.
    if (auto it = j.find("user"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) malformed(status, "\"user\" is not a record");
        a.user_name = optional_text(*it, "name", status);
        a.user_email = optional_text(*it, "email", status);
    }
    // device_id is copied as raw JSON, of whatever type it has.
    if (auto it = j.find("device_id"); it != j.end()) a.device_id = *it;
    return a;
}

LinkStartAnswer LinkStartAnswer::from_json(const json& j, int status) {
    LinkStartAnswer a;
    a.poll = need(j, "poll", status);
    // The poll handle must be a scalar, and it is later sent back to link_poll unchanged.
    if (a.poll.is_null() || a.poll.is_structured()) malformed(status, "\"poll\" is not an id");
    a.code = text(need(j, "code", status), "code", status);
    a.url = text(need(j, "url", status), "url", status);
    // A missing or null expires_in leaves the field's default; otherwise it is held to 0..86400 by
    // expiry_seconds.
    if (auto it = j.find("expires_in"); it != j.end() && !it->is_null())
        a.expires_in = expiry_seconds(*it, status);
    return a;
}

UploadStartAnswer UploadStartAnswer::from_json(const json& j, std::int64_t own_chunk, int status) {
    UploadStartAnswer a;
    // A truthy "done" means the service already holds the file, so the finished file is returned
    // and no upload id is read.
    if (auto done = j.find("done"); done != j.end() && json_truthy(*done)) {
        a.file = CloudFile::from_json(need(j, "file", status), status);
        return a;
    }
    a.upload = need(j, "upload", status);
    // The upload id may be text or a number, since it is only echoed back.
    if (!a.upload.is_string() && !a.upload.is_number())
        malformed(status, "\"upload\" is not an id");
    a.chunk_size = own_chunk;
    if (auto it = j.find("chunk_size"); it != j.end()) {
        auto n = whole_number(*it);
        // A chunk size outside 64 KiB..64 MiB, or not a number, keeps own_chunk; e.g. 32768 or
        // "big" give own_chunk, while "1048576" gives 1 MiB.
        if (n && *n >= MIN_CHUNK && *n <= MAX_CHUNK) a.chunk_size = *n;
    }
    return a;
}

// One outside the file is refused rather than seeked to.
std::int64_t upload_received(const json& received, std::int64_t size, int status) {
    // received must lie in 0..size inclusive; with size 1000, 1000 means all bytes are in, and
    // 1001 or -1 fail.
    auto n = whole_number(received);
    if (!n) malformed(status, "\"received\" is not a whole number");
    if (*n < 0 || *n > size) malformed(status, "\"received\" lies outside the file");
    return *n;
}

std::string link_poll_status(const json& answer) {
    auto it = answer.find("status");
    if (it == answer.end() || !it->is_string()) return {};
    std::string s = it->get<std::string>();
    // Only these four states are passed on; anything else, or a missing status, gives "", which
    // reads as still waiting.
    if (s == "approved" || s == "denied" || s == "expired" || s == "used") return s;
    return {};
}

// ---- the client ----------------------------------------------------------

FilesAPI::FilesAPI(std::string base_url, std::optional<std::string> token, double timeout,
                   Clock& clock, std::optional<std::filesystem::path> ca_bundle)
    : base_(without_trailing_slashes(std::move(base_url))),
      url_(base_ + "/sync-api.php"),
      shown_base_(without_userinfo(base_)),
      token_(std::move(token)),
      timeout_(timeout),
      clock_(clock),
      s_(user_agent(), std::move(ca_bundle)) {
    // The check uses base_, so credentials embedded in the address do not change the verdict.
    if (!secure_or_loopback(base_))
        throw ApiError(0, "server",
                       "The server address must begin with https:// so that your password "
                       "and files travel encrypted.");
}

HttpHeaders FilesAPI::_h() const {
    // Both a missing token and an empty one send no Authorization header.
    if (token_ && !token_->empty()) return {{"Authorization", "Bearer " + *token_}};
    return {};
}

json FilesAPI::_check(const HttpResponse& answer) const {
    const int st = answer.status;
    // parse_outside_json is defined in no file here; a discarded value means the body was not
    // JSON.
    json j = parse_outside_json(answer.body);
    // Only an object can be the service's envelope.
    if (j.is_discarded() || !j.is_object())
        throw ApiError(st, "server", "The server answered HTTP " + std::to_string(st) + ".");
    auto ok = j.find("ok");
    // An HTTP error status fails even when ok is true, and a 2xx status fails when ok is missing
    // or falsy.
    if (st >= 400 || ok == j.end() || !json_truthy(*ok)) {
        auto kind = j.find("kind");
        auto error = j.find("error");
        // A missing kind becomes "error" and a missing error text becomes "HTTP <status>"; the
        // parsed answer is kept in the exception.
        std::string k = kind == j.end() ? "error" : text_of(*kind);
        std::string text = error == j.end() ? "HTTP " + std::to_string(st) : text_of(*error);
        // 401 alone maps to AuthError; every other failure is a plain ApiError.
        if (st == 401) throw AuthError(st, std::move(k), text, std::move(j));
        throw ApiError(st, std::move(k), text, std::move(j));
    }
    return j;
}

std::int64_t FilesAPI::next_offset(const HttpResponse& answer, std::int64_t size) const {
    // A 416 from a chunk upload carries where the service actually is, without the usual envelope;
    // a 416 with no received field means start from 0.
    if (answer.status == 416) {
        const json j = parse_outside_json(answer.body);
        if (j.is_discarded() || !j.is_object())
            throw ApiError(416, "server", "The server answered HTTP 416.");
        auto it = j.find("received");
        // The service's offset is checked against the file size before it is returned.
        return it == j.end() ? 0 : upload_received(*it, size, 416);
    }
    // Any other status must pass the normal envelope check and must name received.
    const json j = _check(answer);
    auto it = j.find("received");
    if (it == j.end()) malformed(answer.status, "\"received\" is missing");
    return upload_received(*it, size, answer.status);
}

FilesAPI::Answer FilesAPI::call_answer(const std::string& op, const std::string& method,
                                       const std::optional<ordered_json>& body,
                                       const HttpQuery& params, int retries,
                                       const StopTest& stop) const {
    HttpRequest req;
    req.method = method;
    req.url = url_;
    // op always comes first in the query, ahead of the caller's parameters.
    req.query.emplace_back("op", op);
    req.query.insert(req.query.end(), params.begin(), params.end());
    req.headers = _h();
    req.timeout = timeout_;
    req.stop = stop;
    // A body is attached only to POST; a GET with a body sends none.
    if (method == "POST" && body) req.set_json(*body);

    std::string failure;
    // A retry count below 1 still makes one try.
    for (int i = 0; i < std::max(1, retries); ++i) {
        std::optional<HttpResponse> answer;
        try {
            answer = send_for_json(req);
        } catch (const TransportError& e) {
            // Transport failures that are not retryable propagate at once; the retryable ones keep
            // the last error's name for the final message.
            if (!e.retryable()) throw;
            failure = e.name();
        }
        // An answer of any status is final: the service's errors are not retried.
        if (answer) return {answer->status, _check(*answer)};
        // Waits grow by 1.5 s per failed try; with 3 tries the waits are 1.5, 3 and 4.5 s, the
        // last one before the offline error.
        retry_sleep(1.5 * (i + 1), stop);
    }
    // The shown address has any user:password removed.
    throw ApiError(0, "offline", "Can't reach " + shown_base_ + " (" + failure + ").");
}

json FilesAPI::call(const std::string& op, const std::string& method,
                    const std::optional<ordered_json>& body, const HttpQuery& params,
                    int retries, const StopTest& stop) const {
    return call_answer(op, method, body, params, retries, stop).body;
}

void FilesAPI::retry_sleep(double seconds, const StopTest& stop) const {
    if (!stop) {
        clock_.sleep(seconds);
        return;
    }
    // The wait is cut into slices of at most 0.25 s with the stop test consulted before each, so
    // 1.5 s is six slices and a stop is seen within a quarter second.
    while (seconds > 0) {
        check_stop(stop);
        const double step = std::min(seconds, 0.25);
        clock_.sleep(step);
        seconds -= step;
    }
    check_stop(stop);
}

void FilesAPI::add_answer_piece(std::string& body, std::string_view piece, int status) {
    // Comparing against the room left, rather than the sum, cannot overflow. It relies on body
    // never exceeding MAX_ANSWER, which holds because all appends go through here.
    if (piece.size() > MAX_ANSWER - body.size())
        throw ApiError(status, "server",
                       "The server's answer is too large (HTTP " + std::to_string(status) + ").");
    body.append(piece);
}

HttpResponse FilesAPI::send_for_json(HttpRequest& req) const {
    // Streamed into a bounded text, so a huge answer is refused while it
    // arrives instead of filling memory first.
    int status = 0;
    std::string body;
    // Each new response head resets the body, so only the pieces after the latest head are kept,
    // and the status is recorded for the size error.
    req.stream_if = [&](const HttpResponse& head) {
        status = head.status;
        body.clear();
        return true;
    };
    req.on_piece = [&](std::string_view piece) { add_answer_piece(body, piece, status); };
    HttpResponse answer = s_.send(req);
    // The streamed text replaces whatever body send returned, so later checks read the bounded
    // copy.
    answer.body = std::move(body);
    return answer;
}

const json& FilesAPI::field(const Answer& answer, const char* name) {
    // Missing fields are reported with the status of the answer they came from.
    return need(answer.body, name, answer.status);
}

// ---- operations ----------------------------------------------------------

json FilesAPI::hello() const { return call("hello", "GET"); }

json FilesAPI::login(const std::string& login, const std::string& password,
                     const std::string& device, const std::string& platform) const {
    ordered_json body = {{"login", login},
                         {"password", password},
                         {"device_name", device},
                         {"platform", platform},
                         {"app_version", APP_VERSION}};
    // Passing 1 makes a single attempt, even when the failure is retryable.
    return call("login", "POST", body, {}, 1);
}

json FilesAPI::link_start(const std::string& device, const std::string& platform) const {
    ordered_json body = {
        {"device_name", device}, {"platform", platform}, {"app_version", APP_VERSION}};
    return call("link_start", "POST", body);
}

json FilesAPI::link_poll(const json& poll) const {
    ordered_json body = {{"poll", ordered_json(poll)}};
    // The poll handle from link_start is sent back as the same JSON value, number or text.
    return call("link_poll", "POST", body, {}, 1);
}

json FilesAPI::whoami() const { return call("whoami", "GET"); }

json FilesAPI::logout() const { return call("logout", "POST", std::nullopt, {}, 1); }

json FilesAPI::tree(const std::string& if_etag, const StopTest& stop) const {
    HttpQuery q;
    // An empty etag omits if_etag, which asks for the full tree; a known etag lets the service
    // answer "unchanged".
    if (!if_etag.empty()) q.emplace_back("if_etag", if_etag);
    return call("tree", "GET", std::nullopt, q, 3, stop);
}

CloudFile FilesAPI::file_hash(std::int64_t fid, const StopTest& stop) const {
    // Up to three attempts; the file record with its checksum is read from the answer's "file"
    // field.
    Answer a = call_answer("hash", "GET", std::nullopt, {{"id", std::to_string(fid)}}, 3, stop);
    return CloudFile::from_json(field(a, "file"), a.status);
}

CloudFolder FilesAPI::mkdir(std::optional<std::int64_t> parent_id, const std::string& name,
                            const StopTest& stop) const {
    // A missing parent sends parent_id as null, which asks for a top-level folder.
    ordered_json body = {{"parent_id", nullable(parent_id)}, {"name", name}};
    Answer a = call_answer("mkdir", "POST", body, {}, 3, stop);
    return CloudFolder::from_json(field(a, "folder"), a.status);
}

json FilesAPI::move(const std::string& kind, std::int64_t item_id,
                    const std::optional<std::string>& name, const MoveParent& parent_id,
                    const std::optional<std::string>& expect_sha) const {
    ordered_json body = {{"type", kind}, {"id", item_id}};
    if (name) body["name"] = *name;
    // parent_id is sent only when the variant holds an optional id, and then as null or the
    // number; the variant's other alternative leaves the key out.
    if (auto* parent = std::get_if<std::optional<std::int64_t>>(&parent_id))
        body["parent_id"] = nullable(*parent);
    // An empty expected checksum is left out rather than sent as "".
    if (expect_sha && !expect_sha->empty()) body["expect_sha256"] = *expect_sha;
    return call("move", "POST", body);
}

json FilesAPI::trash_file(std::int64_t fid, const std::optional<std::string>& expect_sha,
                          const StopTest& stop) const {
    // Unlike move, a missing expected checksum is still sent, as null.
    ordered_json body = {{"type", "file"}, {"id", fid}, {"expect_sha256", nullable(expect_sha)}};
    return call("trash", "POST", body, {}, 3, stop);
}

json FilesAPI::trash_folder(std::int64_t folder_id, const StopTest& stop) const {
    ordered_json body = {{"type", "folder"}, {"id", folder_id}};
    return call("trash", "POST", body, {}, 3, stop);
}

json FilesAPI::versions(std::int64_t fid) const {
    // Uses the default retry count, like the other calls that pass none.
    return call("versions", "GET", std::nullopt, {{"id", std::to_string(fid)}});
}

CloudFile FilesAPI::restore_version(std::int64_t fid, const json& version_id,
                                    const std::optional<std::string>& base_sha) const {
    ordered_json body = {
        {"id", fid}, {"version_id", ordered_json(version_id)}, {"base_sha256", nullable(base_sha)}};
    // The restored file is read from "file" with the answer's status, as in file_hash and mkdir.
    Answer a = call_answer("restore_version", "POST", body, {}, 3);
    return CloudFile::from_json(field(a, "file"), a.status);
}

}  // namespace kstvsync
