// The test cloud server: a real HTTP/1.1 (or HTTPS) server on 127.0.0.1
// that speaks the cloud service's "/sync-api.php" over an in-memory account.
// It records every request and can be told to misbehave per operation.
//
// Adding an operation: a handler taking OpCall& (cloud_server_ops.h), put in
// the OpTable by an add_*_ops function; a new group of operations gets its
// own file and add_*_ops, called from the constructor. Adding a fault: a
// field in Fault, applied in CloudServer::handle. Other paths (an update
// feed, say) are routes in the constructor that go through handle too, so
// they are recorded and can be faulted by their path.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kstvsync::testing {

// A port on 127.0.0.1 nobody answers at, and no test server is ever given:
// servers take ports the system picks, and those are never below 1024. A
// port that a test let go is not one: a test beside it may get it next.
inline constexpr int UNREACHABLE_PORT = 1;
inline constexpr const char* UNREACHABLE_URL = "http://127.0.0.1:1";

class TempDir;
struct OpCall;  // cloud_server_ops.h

// How the server runs one operation of the endpoint.
struct OpSpec {
    bool needs_auth = true;  // false: answered without a sign-in token
    std::function<void(OpCall&)> run;
};
using OpTable = std::map<std::string, OpSpec>;

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int client_port = 0;  // tells the client's connections apart

    std::string op() const;  // the "op" query value, "" when absent
    std::optional<std::string> param(std::string_view name) const;
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
    // The query as "name=value&..." with decoded values, for exact checks.
    std::string query_text() const;
    // The body parsed as JSON with its keys in the order sent; null when empty.
    nlohmann::ordered_json json() const;
};

// What the server does wrong, for the next `times` requests of one operation.
// The parts combine: wait first, then drop, or answer, or cut the answer.
// A request dropped on a kept-alive connection is not counted: the client's
// HTTP library sends it again at once on a new connection, and that one is.
struct Fault {
    std::function<void()> on_use;  // run first, on the server's thread
    double delay = 0;          // seconds to wait before anything else
    bool drop = false;         // close the connection without answering
    int status = 0;            // > 0: answer this status and body instead of the operation
    std::string body;
    std::string content_type = "application/json";
    // Answer headers, in place of the operation's own of that name; an
    // empty value takes the header away.
    std::vector<std::pair<std::string, std::string>> headers;
    long long cut_after = -1;  // >= 0: announce the whole body, send only this many bytes
    int times = 1;             // -1: every request from now on

    static Fault answer(int status, std::string body,
                        std::string content_type = "application/json");
    static Fault json(int status, const nlohmann::json& body);
    static Fault html(int status);  // an error page that is not JSON
    static Fault dropped();
    static Fault delayed(double seconds);
    static Fault cut(long long bytes);
};

// ---- the in-memory account ------------------------------------------------

struct StoredVersion {
    std::int64_t id = 0;
    int number = 1;
    std::string saved_at;
    std::string content;
    std::string sha256;
};

struct StoredFile {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> folder_id;
    std::vector<StoredVersion> versions;  // oldest first; back() is the current one
    bool trashed = false;
    bool sha_known = true;  // false: the tree lists sha256 as null until "hash" asks

    const StoredVersion& current() const { return versions.back(); }
};

struct StoredFolder {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> parent_id;
    bool trashed = false;
};

struct LinkRequest {
    std::string poll;
    std::string code;
    std::string status = "pending";  // approved, denied, expired, used
    std::string device_name;
    std::string platform;
};

struct Device {
    std::string id;
    std::string name;
    std::string platform;
};

// An upload under way: what "upload_start" announced and the bytes so far.
struct UploadSession {
    std::int64_t size = 0;
    std::string sha256;
    std::optional<std::int64_t> replace_id;  // a new version of this file...
    nlohmann::json base_sha256;              // ...if it still has this content (null: any)
    std::optional<std::int64_t> folder_id;   // else a new file here
    std::string name;
    std::string content;
};

struct Account {
    std::string login = "ada@example.com";
    std::string password = "correct horse battery staple";
    std::string name = "Ada Lovelace";
    std::string email = "ada@example.com";

    std::map<std::int64_t, StoredFolder> folders;
    std::map<std::int64_t, StoredFile> files;
    std::map<std::string, Device> tokens;  // sign-in token -> device
    std::map<std::string, LinkRequest> links;  // by poll id
    std::int64_t next_id = 1;
    std::int64_t revision = 1;  // names the tree's etag
    std::int64_t last_stamp = 0;

    // Transfers; not kept in the data folder.
    std::map<std::string, UploadSession> uploads;  // by upload id
    std::optional<nlohmann::json> chunk_size;  // named by "upload_start" as is; none: not named
    bool serve_ranges = true;  // false: a download asking for a range gets everything (200)
    // Live files by folder and name, for the name check of uploads: built on
    // first use, kept up by "upload_finish", and dropped (built again when
    // next asked) by every other operation and every direct edit, so a
    // change made anywhere else is never missed.
    std::optional<std::map<std::pair<std::optional<std::int64_t>, std::string>, std::int64_t>>
        names;

    std::string etag() const { return "t" + std::to_string(revision); }
    // Every change of folders or files calls this, so the etag moves.
    void touch() { ++revision; }
    std::int64_t new_id() { return next_id++; }
    // A time text that never repeats and never goes back.
    std::string stamp();

    StoredFolder* folder(std::int64_t id);  // live (not trashed) only
    StoredFile* file(std::int64_t id);
    bool has_children(std::int64_t folder_id) const;
    // The live file called name in the folder, through the name index.
    StoredFile* file_named(std::optional<std::int64_t> folder_id, const std::string& name);

    nlohmann::json folder_json(const StoredFolder& f) const;
    nlohmann::json file_json(const StoredFile& f) const;
    // The whole tree answer: etag and the live folders and files.
    nlohmann::json tree_json() const;
    nlohmann::json to_json() const;  // without contents
    static Account from_json(const nlohmann::json& j);
};

class CloudServer {
public:
    struct Options {
        bool https = false;                // with a certificate made for this run
        int port = 0;                      // 0: any free port
        std::filesystem::path data_dir;    // set: the account is loaded from and kept there

        static Options secure() {
            Options o;
            o.https = true;
            return o;
        }
    };

    CloudServer();
    explicit CloudServer(Options options);
    ~CloudServer();
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:PORT" (https with Options::https)
    // The certificate a client must trust for https; empty for http.
    std::filesystem::path ca_file() const { return ca_file_; }

    // ---- account set-up and inspection (all under the server's lock) ----
    std::string add_token(const std::string& device_name = "Test computer");
    std::int64_t add_folder(std::optional<std::int64_t> parent_id, const std::string& name);
    std::int64_t add_file(std::optional<std::int64_t> folder_id, const std::string& name,
                          const std::string& content);
    void add_version(std::int64_t file_id, const std::string& content);
    // Sets a device-link request's status by its code ("approved", "denied", ...).
    void set_link_status(const std::string& code, const std::string& status);

    // Runs f on the account under the server's lock (and keeps the result in
    // the data folder when there is one).
    template <typename F>
    auto with_account(F&& f) {
        std::lock_guard lock(mutex_);
        account_.names.reset();
        if constexpr (std::is_void_v<decltype(f(account_))>) {
            f(account_);
            save_locked();
        } else {
            auto result = f(account_);
            save_locked();
            return result;
        }
    }

    // ---- files beside the endpoint (an update feed and its packages) ----
    // GET on that path answers 200 with the body; faults apply by path.
    void publish(const std::string& path, std::string body,
                 std::string content_type = "application/octet-stream");

    // ---- faults ----
    // Queued per operation ("op" of the endpoint, else the request path) and
    // used in order.
    void fail(const std::string& op, Fault fault);
    void clear_faults();

    // ---- recorded requests ----
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& op) const;
    void clear_requests();

private:
    void handle_api(const httplib::Request& req, httplib::Response& res);
    void handle(const std::string& key, const httplib::Request& req, httplib::Response& res,
                const std::function<void()>& answer);
    std::optional<Fault> take_fault(const std::string& key, bool kept_alive);
    void wait(double seconds);
    void save_locked();

    Options options_;
    std::unique_ptr<TempDir> temp_;
    std::filesystem::path ca_file_;
    std::unique_ptr<httplib::Server> svr_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    Account account_;
    OpTable ops_;
    std::map<std::string, std::vector<Fault>> faults_;
    std::vector<RecordedRequest> records_;
    std::set<int> client_ports_;  // one per connection ever seen
    std::map<std::string, std::pair<std::string, std::string>> published_;  // body, type

    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
};

}  // namespace kstvsync::testing
