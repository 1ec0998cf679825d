// The client of the cloud service's one endpoint: the request envelope with
// its retries, the small operations, and the records they answer with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kstvsync/api/http.h"
#include "kstvsync/clock.h"
#include "kstvsync/errors.h"

namespace kstvsync {

// JSON truth as the service means it: false, null, 0, "", [] and {} are not
// true; everything else is.
bool json_truthy(const nlohmann::json& value);

// The records below are read strictly: a required field that is missing or
// of the wrong type raises ApiError(status, "server", ...), so a malformed
// answer fails one operation instead of the program. Ids are integers chosen
// by the service; none (JSON null) is the account root.

struct CloudFolder {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> parent_id;

    static CloudFolder from_json(const nlohmann::json& j, int status = 200);
    nlohmann::json to_json() const;
};

struct CloudFile {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> folder_id;
    std::int64_t size = 0;
    std::optional<std::string> sha256;  // none while the service has no checksum at hand
    std::string updated_at;             // compared only as text; null reads as ""

    static CloudFile from_json(const nlohmann::json& j, int status = 200);
    nlohmann::json to_json() const;
};

// One old version of a file. Its id is passed back unchanged.
struct CloudVersion {
    nlohmann::json id;
    nlohmann::json version;  // the number shown to the user
    std::string saved_at;
    std::int64_t size = 0;
    std::string sha256;

    static CloudVersion from_json(const nlohmann::json& j, int status = 200);
};

// The answer of `tree`: either unchanged (nothing else read) or the whole tree.
struct TreeAnswer {
    bool unchanged = false;
    std::string etag;
    std::vector<CloudFolder> folders;
    std::vector<CloudFile> files;

    static TreeAnswer from_json(const nlohmann::json& j, int status = 200);
};

// The answer of `versions`.
struct VersionsAnswer {
    CloudFile file;
    std::vector<CloudVersion> versions;

    static VersionsAnswer from_json(const nlohmann::json& j, int status = 200);
};

// The answer of `login`, and of `link_poll` once approved.
struct SignInAnswer {
    std::string token;
    std::string user_name;   // "" when absent
    std::string user_email;  // "" when absent
    nlohmann::json device_id;  // null when absent

    static SignInAnswer from_json(const nlohmann::json& j, int status = 200);
};

// The answer of `link_start`.
struct LinkStartAnswer {
    nlohmann::json poll;
    std::string code;
    std::string url;  // where the user approves; the caller checks it before opening it
    std::int64_t expires_in = 600;

    static LinkStartAnswer from_json(const nlohmann::json& j, int status = 200);
};

// The answer of "upload_start": done (the service already holds the content,
// file is its record), or an upload to send in chunks of chunk_size bytes.
struct UploadStartAnswer {
    std::optional<CloudFile> file;  // set when done
    nlohmann::json upload;          // the upload id, sent back unchanged
    std::int64_t chunk_size = 0;    // the service's, or own_chunk when it names none we accept

    static UploadStartAnswer from_json(const nlohmann::json& j, std::int64_t own_chunk,
                                       int status = 200);
};

// An upload answer's "received": the offset the service expects next, which
// must be a whole number within the file's size.
std::int64_t upload_received(const nlohmann::json& received, std::int64_t size,
                             int status = 200);

// The `status` of a `link_poll` answer: "approved", "denied", "expired",
// "used", or "" while the user has not answered (any other value or none).
std::string link_poll_status(const nlohmann::json& answer);

// `move`'s parent argument: leave the parent as it is, or move under a
// folder (none = the account root).
struct KeepParent {};
using MoveParent = std::variant<KeepParent, std::optional<std::int64_t>>;

class FilesAPI {
public:
    // base_url must be https, or http on a loopback address (127.0.0.0/8,
    // ::1, localhost); anything else raises ApiError(0, "server", ...) so no
    // password or token ever travels in the clear. No request is sent here.
    explicit FilesAPI(std::string base_url, std::optional<std::string> token = std::nullopt,
                      double timeout = 60, Clock& clock = system_clock(),
                      std::optional<std::filesystem::path> ca_bundle = std::nullopt);
    FilesAPI(const FilesAPI&) = delete;
    FilesAPI& operator=(const FilesAPI&) = delete;

    const std::string& base() const { return base_; }  // trailing "/" removed
    const std::string& shown_base() const { return shown_base_; }  // base without user-info
    const std::string& url() const { return url_; }    // base + "/sync-api.php"
    const std::optional<std::string>& token() const { return token_; }
    double timeout() const { return timeout_; }
    std::int64_t chunk_size() const { return chunk_size_; }
    // The persistent HTTPS client; it sends the User-Agent with every request.
    const HttpClient& s() const { return s_; }
    // Where retry sleeps go.
    Clock& clock() const { return clock_; }

    // The per-request headers: the bearer token when one is held.
    HttpHeaders _h() const;
    // The answer's JSON object, or ApiError / AuthError.
    nlohmann::json _check(const HttpResponse& answer) const;
    // Where the service wants the next chunk, from its answer to one of size
    // bytes: a 416 answer's "received" (0 when it names none), else the
    // accepted answer's; other error answers raise as in _check.
    std::int64_t next_offset(const HttpResponse& answer, std::int64_t size) const;
    // One operation: query "op" then params in order; a JSON body only for a
    // POST given one. An HTTP answer of any status goes to _check and is
    // final. A failure to connect, a lost connection, a TLS or proxy failure
    // or a time-out is followed by a sleep of 1.5 s times the try's number
    // (after the last try too), and after `retries` tries becomes
    // ApiError(0, "offline", "Can't reach <base> (<name>)."). Any other
    // TransportError passes through at once. A stop test, when given, is
    // asked through every retry sleep and while a request waits for its
    // answer, and ends either with Stopped. An answer
    // body over MAX_ANSWER bytes is ApiError(status, "server").
    nlohmann::json call(const std::string& op, const std::string& method = "POST",
                        const std::optional<nlohmann::ordered_json>& body = std::nullopt,
                        const HttpQuery& params = {}, int retries = 3,
                        const StopTest& stop = {}) const;

    // The largest answer body read as JSON; file bytes are not bounded by it.
    static constexpr std::size_t MAX_ANSWER = std::size_t{256} * 1024 * 1024;

    // Account and device link.
    nlohmann::json hello() const;
    nlohmann::json login(const std::string& login, const std::string& password,
                         const std::string& device, const std::string& platform) const;
    nlohmann::json link_start(const std::string& device, const std::string& platform) const;
    nlohmann::json link_poll(const nlohmann::json& poll) const;
    nlohmann::json whoami() const;
    nlohmann::json logout() const;

    // Tree and items.
    // The stop test ends its retry sleeps, so a round can be left while offline.
    nlohmann::json tree(const std::string& if_etag = "", const StopTest& stop = {}) const;
    // The stop test of these four ends their waits, as in call.
    CloudFile file_hash(std::int64_t fid, const StopTest& stop = {}) const;
    CloudFolder mkdir(std::optional<std::int64_t> parent_id, const std::string& name,
                      const StopTest& stop = {}) const;
    nlohmann::json move(const std::string& kind, std::int64_t item_id,
                        const std::optional<std::string>& name = std::nullopt,
                        const MoveParent& parent_id = KeepParent{},
                        const std::optional<std::string>& expect_sha = std::nullopt) const;
    nlohmann::json trash_file(std::int64_t fid, const std::optional<std::string>& expect_sha,
                              const StopTest& stop = {}) const;
    nlohmann::json trash_folder(std::int64_t folder_id, const StopTest& stop = {}) const;

    // Old versions.
    nlohmann::json versions(std::int64_t fid) const;
    CloudFile restore_version(std::int64_t fid, const nlohmann::json& version_id,
                              const std::optional<std::string>& base_sha) const;

    // Transfers.
    // Copies a cloud file (or one old version) to dest, resuming a partial
    // dest, and returns the finished file's SHA-256.
    std::string download(std::int64_t fid, const std::filesystem::path& dest,
                         const std::optional<std::string>& expect_sha = std::nullopt,
                         const Progress& progress = {}, const StopTest& stop = {},
                         const nlohmann::json& version_id = nullptr) const;
    // Sends a local file in resumable chunks, as a new file (folder_id, name)
    // or a new version of replace_id, and returns the service's record of it.
    CloudFile upload(const std::filesystem::path& src, const std::string& sha, std::int64_t size,
                     std::optional<std::int64_t> folder_id = std::nullopt,
                     const std::optional<std::string>& name = std::nullopt,
                     std::optional<std::int64_t> replace_id = std::nullopt,
                     const std::optional<std::string>& base_sha = std::nullopt,
                     const Progress& progress = {}, const StopTest& stop = {}) const;

private:
    struct Answer {
        int status;
        nlohmann::json body;
    };
    Answer call_answer(const std::string& op, const std::string& method,
                       const std::optional<nlohmann::ordered_json>& body, const HttpQuery& params,
                       int retries, const StopTest& stop = {}) const;
    // Sleeps before a retry: at once without a stop test, else in steps of
    // at most 0.25 s with the test asked before and after each.
    void retry_sleep(double seconds, const StopTest& stop) const;
    // Sends req and collects its answer body, up to MAX_ANSWER bytes.
    HttpResponse send_for_json(HttpRequest& req) const;
    // Adds one piece of an answer body, raising ApiError(status, "server")
    // once the body would pass MAX_ANSWER.
    static void add_answer_piece(std::string& body, std::string_view piece, int status);
    // A required field of an accepted answer.
    static const nlohmann::json& field(const Answer& answer, const char* name);

    std::string base_;
    std::string url_;
    std::string shown_base_;  // base without user-info, for error texts
    std::optional<std::string> token_;
    double timeout_;
    std::int64_t chunk_size_ = 8388608;
    Clock& clock_;
    HttpClient s_;
};

}  // namespace kstvsync
