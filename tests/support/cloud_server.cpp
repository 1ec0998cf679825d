// The test cloud server's plumbing: listening, TLS, recording, faults and the
// dispatch of the endpoint's operations (which live in cloud_server_ops.cpp).
#include "cloud_server.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "cloud_server_ops.h"
#include "kstvsync/api/sha256.h"
#include "temp_env.h"
#include "test_certificate.h"

namespace kstvsync::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Compares two strings ignoring ASCII case; the four-iterator std::equal returns false at once
// when the lengths differ, so "Host" matches "host" but not "hosts".
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Decodes form-style escapes: '+' becomes a space and "%XX" becomes the byte it names. A '%'
// without two hex digits after it is kept as written, so "a%2" and "100%" pass through unchanged.
std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // Skips the two hex digits just consumed; the loop's own ++i then moves past the '%'.
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The query of a request target, in the order sent (httplib's own map sorts it).
std::vector<std::pair<std::string, std::string>> parse_query(const std::string& target) {
    // Each item splits at its first '='. For "?a=1&b&c=%20x" the result is (a,"1"), (b,""), (c,"
    // x"). An empty item between "&&" gives an empty pair, and a trailing '&' adds nothing because
    // the loop stops on an empty rest.
    std::vector<std::pair<std::string, std::string>> out;
    auto q = target.find('?');
    if (q == std::string::npos) return out;
    std::string_view rest(target);
    rest.remove_prefix(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        auto eq = item.find('=');
        out.emplace_back(url_decode(item.substr(0, eq)),
                         eq == std::string_view::npos ? "" : url_decode(item.substr(eq + 1)));
        // The last item has no '&' after it, so the loop ends here rather than cutting past the
        // end.
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

// Any family other than IPv4 or IPv6 gives -1, which never equals a real request port, so such
// descriptors are never chosen.
int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

// The server's end of the request's connection. httplib does not hand out
// its socket, so find it by its two ports among this process's descriptors.
int connection_fd(const httplib::Request& req) {
    // Over TLS the socket comes straight from the OpenSSL session, so no scan is needed.
    if (req.ssl) return SSL_get_fd(req.ssl);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::logic_error&) {
            // Entries whose names are not numbers are skipped; std::stoi throws invalid_argument
            // or out_of_range, and both derive from logic_error.
            continue;
        }
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        // Descriptors that are not connected sockets, including the one this directory scan holds
        // open, fail one of these calls and are passed over.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) return fd;
    }
    return -1;
}

// Announces the whole body but sends only its first `keep` bytes, then
// closes the connection.
void cut_body(httplib::Response& res, long long keep) {
    // The body moves into a shared string so the provider lambda, which may run after this
    // returns, still owns it.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    // set_content_provider is given the type on its own, so any earlier Content-Type is removed to
    // keep it from appearing twice.
    res.headers.erase("Content-Type");
    auto limit = static_cast<std::size_t>(keep);
    // The length announced is the full body size. Once the provider reaches `limit` it returns
    // false, which ends the stream short. For a 10-byte body and keep 4, the client is promised 10
    // bytes and receives 4.
    res.set_content_provider(
        body->size(), type, [body, limit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= limit) return false;
            sink.write(body->data() + offset, std::min(length, limit - offset));
            return true;
        });
}

// The text goes to a ".tmp" sibling first and is renamed over the target only after a good flush,
// so a reader never sees a half-written file. A file that cannot be opened also fails the flush
// and throws.
void write_text(const fs::path& p, const std::string& text) {
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, p);
}

// Reads the whole file as raw bytes; a missing or unreadable file throws instead of returning
// empty text.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// ---- recorded requests and faults -------------------------------------------

std::string RecordedRequest::op() const { return param("op").value_or(""); }

// Returns the first value for the name in the order sent; a repeated parameter's later values are
// not seen.
std::optional<std::string> RecordedRequest::param(std::string_view name) const {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

// Returns the value of the first header whose name matches without regard to case.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// Values are joined as decoded, not escaped again, so "a=%20" reads back as "a= ".
std::string RecordedRequest::query_text() const {
    std::string out;
    for (const auto& [k, v] : query) out += (out.empty() ? "" : "&") + k + "=" + v;
    return out;
}

// A body that is not valid JSON makes parse throw.
nlohmann::ordered_json RecordedRequest::json() const {
    if (body.empty()) return nullptr;
    return nlohmann::ordered_json::parse(body);
}

// Every factory starts from a default Fault, so times stays 1 unless the caller changes it
// afterwards.
Fault Fault::answer(int status, std::string body, std::string content_type) {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(content_type);
    return f;
}

Fault Fault::json(int status, const nlohmann::json& body) { return answer(status, body.dump()); }

Fault Fault::html(int status) {
    return answer(status, "<html><body><h1>Something went wrong</h1></body></html>", "text/html");
}

Fault Fault::dropped() {
    Fault f;
    f.drop = true;
    return f;
}

Fault Fault::delayed(double seconds) {
    Fault f;
    f.delay = seconds;
    return f;
}

Fault Fault::cut(long long bytes) {
    Fault f;
    f.cut_after = bytes;
    return f;
}

// ---- the server ---------------------------------------------------------------

CloudServer::CloudServer() : CloudServer(Options{}) {}

// Setup runs in this order: operations, stored account, TLS files, server, routes, bind, listener
// thread. A failure in any step throws, and the object is never built.
CloudServer::CloudServer(Options options) : options_(std::move(options)) {
    // A client that goes away while we answer must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    add_account_ops(ops_);
    add_item_ops(ops_);
    add_transfer_ops(ops_);

    const fs::path& data = options_.data_dir;
    if (!data.empty()) {
        fs::create_directories(data / "blobs");
        if (fs::exists(data / "account.json")) {
            // Contents are not stored in account.json. Each version's bytes are read from a blob
            // named by its sha256, so a missing blob makes construction throw.
            account_ = Account::from_json(json::parse(read_text(data / "account.json")));
            for (auto& [id, f] : account_.files)
                for (auto& v : f.versions) v.content = read_text(data / "blobs" / v.sha256);
        }
    }

    if (options_.https) {
        // With no data folder, the certificate and key go to a temporary directory owned by the
        // server.
        if (data.empty()) temp_ = std::make_unique<TempDir>();
        fs::path dir = data.empty() ? temp_->path() : data;
        TestCertificate cert = make_test_certificate();
        // The certificate the server presents is the same file that ca_file() hands to clients to
        // trust.
        ca_file_ = dir / "cert.pem";
        write_text(ca_file_, cert.cert_pem);
        write_text(dir / "key.pem", cert.key_pem);
        // The private key is made readable and writable by its owner only.
        fs::permissions(dir / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
        svr_ = std::make_unique<httplib::SSLServer>(ca_file_.c_str(), (dir / "key.pem").c_str());
    } else {
        svr_ = std::make_unique<httplib::Server>();
    }
    if (!svr_->is_valid()) throw std::runtime_error("test cloud server: cannot set up");

    // Idle keep-alive connections each hold a worker; leave room for many clients.
    // httplib takes ownership of the queue it is given.
    svr_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Headers and body go out in separate writes; without this each answer
    // waits for the client's delayed acknowledgement.
    svr_->set_tcp_nodelay(true);
    svr_->set_keep_alive_max_count(1000);

    auto api = [this](const httplib::Request& req, httplib::Response& res) { handle_api(req, res); };
    svr_->Get("/sync-api.php", api);
    svr_->Post("/sync-api.php", api);
    svr_->Put("/sync-api.php", api);
    // Where a person approves a device-link code by hand.
    svr_->Get("/sync-link.php", [this](const httplib::Request& req, httplib::Response& res) {
        handle(req.path, req, res, [&] {
            set_link_status(req.get_param_value("code"), "approved");
            res.set_content("<html><body>This computer may now sign in.</body></html>", "text/html");
        });
    });
    // A bare PUT below "/raw/": the body is read whole and answered with its
    // SHA-256 and size, as an upload's last step checks it, and then dropped.
    // A plain HTTP client (curl) sends files this way to measure what moving
    // the same bytes to this server costs without the endpoint's steps.
    svr_->Put("/raw/.*", [this](const httplib::Request& req, httplib::Response& res) {
        handle(req.path, req, res, [&] {
            res.status = 201;
            res.set_content(json{{"ok", true}, {"sha256", sha256_hex(req.body)}, {"size", req.body.size()}}
                                .dump(),
                            "application/json");
        });
    });
    // Serves published files by exact path, for GET only. Everything else gets the endpoint's JSON
    // not_found answer. It still goes through handle, so these requests are recorded and can be
    // faulted by their path.
    auto other = [this](const httplib::Request& req, httplib::Response& res) {
        handle(req.path, req, res, [&] {
            std::lock_guard lock(mutex_);
            auto it = published_.find(req.path);
            if (it != published_.end() && req.method == "GET") {
                res.set_content(it->second.first, it->second.second);
                return;
            }
            res.status = 404;
            res.set_content(R"({"ok":false,"kind":"not_found","error":"Not found."})",
                            "application/json");
        });
    };
    // The catch-all patterns are registered after the specific routes so that those routes are
    // matched first.
    svr_->Get(".*", other);
    svr_->Post(".*", other);
    svr_->Put(".*", other);

    // bind_to_port returns only success, so a requested port is reported as itself or -1. With
    // port 0, bind_to_any_port returns the port the system chose, or -1.
    port_ = options_.port ? (svr_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1)
                          : svr_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test cloud server: cannot listen");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    // stop() only works once the loop runs.
    while (!svr_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Sets stopping_ and wakes the waiters before stopping, so handlers sleeping in wait() for a delay
// fault return at once instead of holding up the join.
CloudServer::~CloudServer() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    svr_->stop();
    thread_.join();
}

std::string CloudServer::base_url() const {
    return std::string(options_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Adds a device with a fresh token; the device id is "d" followed by a new account id, such as
// "d7" when next_id is 7.
std::string CloudServer::add_token(const std::string& device_name) {
    return with_account([&](Account& a) {
        std::string token = random_hex(24);
        // Appended, not "d" + ...: GCC 12 warns falsely about that at -O3.
        std::string device_id = "d";
        device_id += std::to_string(a.new_id());
        a.tokens[token] = {device_id, device_name, "linux"};
        return token;
    });
}

// The new folder takes the next id. touch() moves the etag so clients see the tree changed.
std::int64_t CloudServer::add_folder(std::optional<std::int64_t> parent_id, const std::string& name) {
    return with_account([&](Account& a) {
        StoredFolder f{a.new_id(), name, parent_id};
        a.folders[f.id] = f;
        a.touch();
        return f.id;
    });
}

std::int64_t CloudServer::add_file(std::optional<std::int64_t> folder_id, const std::string& name,
                                   const std::string& content) {
    return with_account([&](Account& a) {
        StoredFile f{a.new_id(), name, folder_id, {}};
        // A new file uses two ids. When next_id is 3, the file gets 3, its first version gets 4,
        // and the version number is 1.
        f.versions.push_back({a.new_id(), 1, a.stamp(), content, sha256_hex(content)});
        a.files[f.id] = f;
        a.touch();
        return f.id;
    });
}

void CloudServer::add_version(std::int64_t file_id, const std::string& content) {
    with_account([&](Account& a) {
        // at() throws std::out_of_range for an unknown id. The exception leaves with_account
        // before save_locked, so nothing is saved.
        StoredFile& f = a.files.at(file_id);
        f.versions.push_back(
            {a.new_id(), f.current().number + 1, a.stamp(), content, sha256_hex(content)});
        a.touch();
    });
}

// Every link request with the code is updated; an unknown code changes nothing, but the account is
// still saved.
void CloudServer::set_link_status(const std::string& code, const std::string& status) {
    with_account([&](Account& a) {
        for (auto& [poll, l] : a.links)
            if (l.code == code) l.status = status;
    });
}

void CloudServer::publish(const std::string& path, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    published_[path] = {std::move(body), std::move(content_type)};
}

void CloudServer::fail(const std::string& op, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_[op].push_back(std::move(fault));
}

void CloudServer::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<RecordedRequest> CloudServer::requests() const {
    std::lock_guard lock(mutex_);
    return records_;
}

// Matches either the endpoint's "op" value or, for other paths, the path itself, which are the
// same keys faults are queued under.
std::vector<RecordedRequest> CloudServer::requests(const std::string& op) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : records_)
        if (r.op() == op || (r.path != "/sync-api.php" && r.path == op)) out.push_back(r);
    return out;
}

void CloudServer::clear_requests() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

// Returns a copy of the first queued fault. A count of -1 never reaches zero, so that fault stays
// until clear_faults.
std::optional<Fault> CloudServer::take_fault(const std::string& key, bool kept_alive) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(key);
    if (it == faults_.end() || it->second.empty()) return std::nullopt;
    Fault f = it->second.front();
    if (f.drop && kept_alive) return f;  // the client repeats it on a new connection
    // Only a fault with a positive count is used up. With times 2, the first call leaves 1 and the
    // second removes the fault.
    if (f.times > 0 && --it->second.front().times == 0) it->second.erase(it->second.begin());
    return f;
}

// Sleeps for the given seconds, but returns early once the destructor sets stopping_.
void CloudServer::wait(double seconds) {
    std::unique_lock lock(stop_mutex_);
    stop_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

void CloudServer::handle(const std::string& key, const httplib::Request& req,
                         httplib::Response& res, const std::function<void()>& answer) {
    // httplib would cut every answer to a request's Range itself, error
    // answers included; ranges are the operations' business. The request
    // object is httplib's own, not const, so clearing its parsed ranges is sound.
    const_cast<httplib::Request&>(req).ranges.clear();
    bool kept_alive = false;
    {
        // Every request is recorded before any fault is applied, so dropped and delayed requests
        // show up in requests() as well.
        RecordedRequest r{req.method, req.path, parse_query(req.target), {}, req.body,
                          req.remote_port};
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
        std::lock_guard lock(mutex_);
        // A remote port seen before means this request came on a connection that had already
        // carried one.
        kept_alive = !client_ports_.insert(req.remote_port).second;
        records_.push_back(std::move(r));
    }
    // take_fault has released mutex_ by now. on_use and the delay therefore run without the lock,
    // so on_use may call with_account and other requests keep being served meanwhile.
    std::optional<Fault> fault = take_fault(key, kept_alive);
    if (fault && fault->on_use) fault->on_use();
    if (fault && fault->delay > 0) wait(fault->delay);
    // A drop shuts the socket down both ways and leaves the response unset; the operation never
    // runs.
    if (fault && fault->drop) {
        int fd = connection_fd(req);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        return;
    }
    // A fault status replaces the operation completely: answer() is not called, so the account is
    // left untouched.
    if (fault && fault->status > 0) {
        res.status = fault->status;
        res.set_content(fault->body, fault->content_type);
    } else {
        answer();
    }
    // Header overrides apply after either answer, so they can replace or remove headers that the
    // operation itself set.
    if (fault)
        for (const auto& [k, v] : fault->headers) {
            res.headers.erase(k);
            if (!v.empty()) res.set_header(k, v);
        }
    // The cut comes last, so it trims the final body with its final type.
    if (fault && fault->cut_after >= 0) cut_body(res, fault->cut_after);
}

void CloudServer::handle_api(const httplib::Request& req, httplib::Response& res) {
    std::string op;
    // Only the first "op" counts, so "?op=a&op=b" runs and faults as "a". With no op, the key is
    // "".
    for (const auto& [k, v] : parse_query(req.target))
        if (k == "op" && op.empty()) op = v;
    handle(op, req, res, [&] {
        // The whole operation runs under mutex_, so operations never run at the same time as each
        // other or as the set-up calls.
        std::lock_guard lock(mutex_);
        auto entry = ops_.find(op);
        const Device* device = nullptr;
        const std::string* token = nullptr;
        std::string auth = req.get_header_value("Authorization");
        // Drops the 7 characters of "Bearer "; an unknown token leaves device null, which the auth
        // check below rejects.
        if (auth.starts_with("Bearer ")) {
            auto it = account_.tokens.find(auth.substr(7));
            if (it != account_.tokens.end()) device = &it->second, token = &it->first;
        }
        // A body that is not valid JSON becomes null instead of an error, and the operation
        // decides what that means.
        json body = req.body.empty() ? json(nullptr) : json::parse(req.body, nullptr, false);
        if (body.is_discarded()) body = nullptr;
        OpCall call{req, res, account_, device, token, std::move(body), base_url()};
        try {
            // An OpFailure from these checks or from the operation becomes a JSON error answer
            // with its status.
            if (entry == ops_.end()) throw OpFailure(400, "bad_request", "Unknown operation.");
            if (entry->second.needs_auth && !device)
                throw OpFailure(401, "auth", "Please sign in again.");
            // Only the upload steps keep the name index up; any other
            // operation may rename, move, trash or restore.
            if (!op.starts_with("upload_")) account_.names.reset();
            entry->second.run(call);
        } catch (const OpFailure& f) {
            res.status = f.status;
            res.set_content(json{{"ok", false}, {"kind", f.kind}, {"error", f.what()}}.dump(),
                            "application/json");
        }
        // Any request that is not a GET saves the account, even one that failed.
        if (req.method != "GET") save_locked();
    });
}

// Must be called with mutex_ held. Blobs are named by sha256 and written only when absent, so
// identical contents share one file. account.json is rewritten every time, and without a data
// folder nothing is written.
void CloudServer::save_locked() {
    const fs::path& data = options_.data_dir;
    if (data.empty()) return;
    for (const auto& [id, f] : account_.files)
        for (const auto& v : f.versions)
            if (!fs::exists(data / "blobs" / v.sha256)) write_text(data / "blobs" / v.sha256, v.content);
    write_text(data / "account.json", account_.to_json().dump(2));
}

}  // namespace kstvsync::testing
