/*
 * Sends HTTP requests through libcurl for HttpClient, keeping a small pool of easy handles that
 * share one DNS and TLS session cache. send checks the headers, builds the URL with its
 * form-encoded query, leases a handle, resets and configures it, and runs curl_easy_perform.
 * During the transfer, callbacks fill a Transfer on send's stack: they collect the final answer's
 * headers and status, and they either keep the body or stream it out in pieces. They also read an
 * upload body from its source and ask the stop test. Once perform returns, a stored callback
 * exception is rethrown first; otherwise a libcurl failure code becomes a named TransportError.
 */
#include "kstvsync/api/http.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>

#include <curl/curl.h>

namespace kstvsync {

namespace {

// The lambda runs once per process through function-local static initialisation, which C++ makes
// thread-safe; every HttpClient constructor calls this before touching libcurl.
void global_init() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // A peer that drops a connection while we write to it must not kill
        // the process; libcurl avoids the signal for its own sockets, but TLS
        // libraries and other code may not. Leave any handler someone set.
        struct sigaction current {};
        // sigaction with a null new action only reads the current disposition, so SIGPIPE is
        // ignored only while it still has its default handler.
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

struct EasyFree {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

struct ShareFree {
    void operator()(CURLSH* h) const noexcept { curl_share_cleanup(h); }
};

struct SlistFree {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Four-iterator std::equal also requires equal lengths, so "content-type" matches "Content-Type"
// but "Content-Typ" does not.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Only the back strips CR and LF, because a header line arrives ending in "\r\n"; for example
// "Location: x\r\n" becomes "Location: x".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Unreserved bytes pass as they are, a space becomes '+', and any other byte becomes %XX in
// upper-case hex; "a b/" becomes "a+b%2F".
std::string form_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// A CR or LF inside a header name or value would turn one header line into two, so send refuses
// such headers.
bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// One request in flight: what the callbacks fill in.
struct Transfer {
    // req is held by reference, so the request must outlive the Transfer; send keeps both alive
    // for the whole perform.
    Transfer(const HttpRequest& r, CURL* handle) : req(r), h(handle) {}

    const HttpRequest& req;
    CURL* h;
    HttpResponse resp;
    // Set when the final answer's header block ends; any header lines after that are trailers.
    bool head_done = false;
    // Chosen by req.stream_if once the final headers are known; when true, body bytes go to
    // on_piece instead of resp.body.
    bool streaming = false;
    // Tells a time-out after the connection stands (ReadTimeout) from one before it
    // (ConnectTimeout).
    bool connected = false;
    std::string pending;  // streamed bytes not yet handed over as a full piece
    std::int64_t sent = 0;  // of a body_source body
    std::exception_ptr error;

    // Passes pending on in pieces of piece_size bytes, treating 0 as 1, then erases what was
    // passed. With piece_size 4 and 10 bytes pending, all=false passes 4 and 4 and keeps 2;
    // all=true also passes the last 2.
    void hand_over(bool all) {
        std::size_t piece = std::max<std::size_t>(1, req.piece_size);
        std::size_t off = 0;
        while (pending.size() - off >= piece || (all && off < pending.size())) {
            std::size_t n = std::min(piece, pending.size() - off);
            if (req.on_piece) req.on_piece(std::string_view(pending.data() + off, n));
            off += n;
        }
        pending.erase(0, off);
    }
};

// The callbacks never let an exception into libcurl: they keep it, stop the
// transfer, and send() rethrows it once curl_easy_perform has returned.

size_t on_header(char* data, size_t size, size_t n, void* user) {
    // libcurl calls this once per header line, including each status line and the blank line that
    // ends a block, so redirects and 1xx answers each bring their own block.
    auto& t = *static_cast<Transfer*>(user);
    size_t len = size * n;
    try {
        if (t.head_done) return len;  // trailers
        std::string_view line = trim(std::string_view(data, len));
        if (line.empty()) {
            long code = 0;
            curl_easy_getinfo(t.h, CURLINFO_RESPONSE_CODE, &code);
            if (code < 200) return len;  // an interim answer; the real one follows
            // A redirect that libcurl follows: the real answer comes after it.
            if (t.req.follow_redirects && code >= 300 && code < 400 &&
                t.resp.header("Location"))
                return len;
            // Only the final answer's code is kept, and stream_if sees its status together with
            // its headers.
            t.resp.status = static_cast<int>(code);
            t.head_done = true;
            if (t.req.stream_if) t.streaming = t.req.stream_if(t.resp);
        } else if (line.starts_with("HTTP/")) {
            // A new status line starts a new block, so only the final answer's headers remain.
            t.resp.headers.clear();
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            t.resp.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                        std::string(trim(line.substr(colon + 1))));
        }
        return len;
    } catch (...) {
        t.error = std::current_exception();
        // Returning a count other than len makes libcurl abort the transfer; send then rethrows
        // the stored exception instead of reporting libcurl's code.
        return 0;
    }
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t len = size * n;
    try {
        if (!t.streaming) {
            t.resp.body.append(data, len);
        } else {
            t.pending.append(data, len);
            // Only full pieces go out here; a shorter remainder waits for more bytes or for the
            // final hand_over(true) in send.
            t.hand_over(false);
        }
        return len;
    } catch (...) {
        t.error = std::current_exception();
        return 0;
    }
}

size_t on_body_read(char* buffer, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    try {
        // Reads from body_source at offset sent, never past body_size. With body_size 10, sent 8
        // and a 16384-byte buffer, max is 2; once nothing is left, returning 0 ends the body.
        std::int64_t left = t.req.body_size - t.sent;
        if (left <= 0) return 0;
        std::size_t max = std::min<std::size_t>(size * n, static_cast<std::uint64_t>(left));
        std::size_t got = t.req.body_source(t.sent, buffer, max);
        // A source that gives nothing, or more than it was asked for, before body_size is reached
        // aborts the upload with this error.
        if (got == 0 || got > max) throw std::runtime_error("the request body ended early");
        t.sent += static_cast<std::int64_t>(got);
        return got;
    } catch (...) {
        t.error = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// libcurl rewinds when it sends the request again on a fresh connection.
int on_body_seek(void* user, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(user);
    // Only absolute seeks within the body are accepted; resetting sent makes the next read start
    // again at that offset.
    if (origin != SEEK_SET || offset < 0 || offset > t.req.body_size) return CURL_SEEKFUNC_FAIL;
    t.sent = offset;
    return CURL_SEEKFUNC_OK;
}

// libcurl calls this often while bytes move and about once a second while
// the line is idle, so a stop reaches a request the server never answers.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return aborts the transfer. The stored Stopped makes send throw Stopped rather
    // than a TransportError, and if the stop test itself throws, that exception is kept instead.
    auto& t = *static_cast<Transfer*>(user);
    try {
        if (!t.req.stop()) return 0;
        t.error = std::make_exception_ptr(Stopped());
    } catch (...) {
        t.error = std::current_exception();
    }
    return 1;
}

// libcurl calls this after a connection is made and before the request goes out.
int on_connected(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

// Declared here because they reach into Impl, which is defined further down.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
void share_unlock(CURL*, curl_lock_data data, void* user);

}  // namespace

// Searches from the last header backwards without regard to case, so when a header repeats, its
// last value wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (iequals(it->first, name)) return it->second;
    return std::nullopt;
}

// Every Content-Type is removed whatever its case, so exactly one remains.
void HttpRequest::set_json(const nlohmann::ordered_json& value) {
    body = value.dump();
    std::erase_if(headers, [](const auto& h) { return iequals(h.first, "Content-Type"); });
    headers.emplace_back("Content-Type", "application/json");
}

// Exactly the names that transport_failure_name gives to connection, TLS, proxy and time-out
// failures; BodyCutShort, InvalidURL, HttpError and the rest are not retried.
bool TransportError::retryable() const noexcept {
    return name_ == "ConnectionError" || name_ == "SSLError" || name_ == "ProxyError" ||
           name_ == "ConnectTimeout" || name_ == "ReadTimeout";
}

// A libcurl time-out is split by connected; any code not listed here becomes "HttpError".
std::string transport_failure_name(int curl_code, bool connected) {
    switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return "ConnectionError";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return "SSLError";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
        return "ProxyError";
    case CURLE_OPERATION_TIMEDOUT:
        return connected ? "ReadTimeout" : "ConnectTimeout";
    case CURLE_PARTIAL_FILE:
        return "BodyCutShort";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "InvalidURL";
    case CURLE_TOO_MANY_REDIRECTS:
        return "TooManyRedirects";
    case CURLE_BAD_CONTENT_ENCODING:
        return "ContentDecodingError";
    default:
        return "HttpError";
    }
}

// A status below 500 reads as a client error, so 404 gives "404 Client Error for url: <url>".
HttpStatusError::HttpStatusError(int status, const std::string& url)
    : std::runtime_error(std::to_string(status) +
                         (status < 500 ? " Client Error for url: " : " Server Error for url: ") + url),
      status(status) {}

void raise_for_status(const HttpResponse& response, const std::string& url) {
    // Only 400 to 599 raise; 3xx and other codes pass.
    if (response.status >= 400 && response.status < 600) throw HttpStatusError(response.status, url);
}

// locks is indexed by curl_lock_data. Members are destroyed in reverse order, so the share goes
// before the mutexes it locks.
struct HttpClient::Impl {
    std::string user_agent;
    std::optional<std::string> ca_bundle;
    // Declared before the share: cleaning the share up still takes its locks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::unique_ptr<CURLSH, ShareFree> share;
    std::mutex pool_mutex;
    std::vector<Easy> idle;  // each keeps its own live connections

    // At most 8 idle handles are kept; a client with more requests in flight creates extra
    // handles, which close on release.
    static constexpr std::size_t MAX_IDLE = 8;

    // The pool mutex is held only while taking a handle; a new one is created outside it. The most
    // recently released handle is taken first.
    Easy acquire() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                Easy h = std::move(idle.back());
                idle.pop_back();
                return h;
            }
        }
        Easy h(curl_easy_init());
        if (!h) throw std::runtime_error("cannot start an HTTP transfer");
        // Only the DNS and TLS session caches are shared; libcurl does not
        // support sharing live connections between threads.
        curl_easy_setopt(h.get(), CURLOPT_SHARE, share.get());
        return h;
    }

    // noexcept so that Lease's destructor cannot throw; a failed push_back just lets h close when
    // it leaves this scope.
    void release(Easy h) noexcept {
        std::lock_guard lock(pool_mutex);
        if (idle.size() >= MAX_IDLE) return;  // h closes with its connections
        try {
            idle.push_back(std::move(h));
        } catch (const std::bad_alloc&) {
        }
    }
};

namespace {

// A handle taken from the pool for one request, given back however it ends.
class Lease {
public:
    explicit Lease(HttpClient::Impl& impl) : impl_(impl), h_(impl.acquire()) {}
    ~Lease() { impl_.release(std::move(h_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return h_.get(); }

private:
    HttpClient::Impl& impl_;
    Easy h_;
};

}  // namespace

namespace {

// at() checks data against CURL_LOCK_DATA_LAST. The access mode is ignored, so shared and
// exclusive requests take the same mutex.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient::Impl*>(user)->locks.at(data).lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient::Impl*>(user)->locks.at(data).unlock();
}

}  // namespace

// The share's user data is impl_.get(), which stays the same while the client lives because Impl
// is on the heap.
HttpClient::HttpClient(std::string user_agent, std::optional<std::filesystem::path> ca_bundle)
    : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->user_agent = std::move(user_agent);
    if (ca_bundle) impl_->ca_bundle = ca_bundle->string();
    impl_->share.reset(curl_share_init());
    if (!impl_->share) throw std::runtime_error("cannot start the HTTP client");
    CURLSH* sh = impl_->share.get();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() = default;

const std::string& HttpClient::user_agent() const { return impl_->user_agent; }

HttpResponse HttpClient::send(const HttpRequest& req) const {
    // Bad or empty header names fail here, before any handle is leased.
    for (const auto& [name, value] : req.headers)
        if (has_line_break(name) || has_line_break(value) || name.empty())
            throw TransportError("InvalidHeader", "Invalid header: " + name);

    std::string url = req.url;
    // Query pairs keep their order; for example ("op","tree"),("a","x y") gives "?op=tree&a=x+y".
    for (std::size_t i = 0; i < req.query.size(); ++i) {
        url += i == 0 ? '?' : '&';
        url += form_encode(req.query[i].first) + '=' + form_encode(req.query[i].second);
    }

    curl_slist* raw = nullptr;
    auto add = [&raw](const std::string& line) {
        curl_slist* next = curl_slist_append(raw, line.c_str());
        if (!next) throw std::bad_alloc();
        raw = next;
    };
    Slist headers;
    bool has_type = false;
    // curl_slist_append leaves the list as it was when it fails, so the catch frees what was built
    // before Slist takes ownership.
    try {
        for (const auto& [name, value] : req.headers) {
            has_type = has_type || iequals(name, "Content-Type");
            // libcurl sends "Name;" as a header with an empty value, whereas "Name:" would remove
            // the header.
            add(value.empty() ? name + ";" : name + ": " + value);
        }
        if (!has_type) add("Content-Type:");  // no form type on a bare POST
        add("Expect:");  // send bodies at once, without waiting for a 100 answer
    } catch (...) {
        curl_slist_free_all(raw);
        throw;
    }
    headers.reset(raw);

    Lease lease(*impl_);
    CURL* h = lease.get();
    curl_easy_reset(h);  // options only; connections and caches stay

    Transfer t(req, h);
    // libcurl writes its failure text here during perform.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Requests may use http or https, but redirects may only lead to https.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    if (req.follow_redirects) {
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (impl_->ca_bundle) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->ca_bundle->c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, impl_->user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    // Connect time-out, and a no-data time-out in place of a limit on the
    // whole transfer (libcurl counts the latter in whole seconds).
    double timeout = req.timeout > 0 ? req.timeout : 60;
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max(1.0, std::round(timeout * 1000))));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1.0, std::ceil(timeout))));

    if (req.body_source) {
        // INFILESIZE_LARGE gives libcurl the body length, so it need not guess when the body ends.
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);  // a PUT unless told otherwise
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_body_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_body_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
        if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        // libcurl reads the body from req.body in place, which stays alive because req is send's
        // argument.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
        if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
        // An empty POSTFIELDS makes libcurl send the POST with a zero-length body.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    // The progress callback is installed only when a stop test is given and it is not yet true.
    if (req.stop && !req.stop()) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode rc = curl_easy_perform(h);
    // Nothing of this request may be reached through the handle afterwards.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    // When no final header block completed, the status comes from libcurl and may be 0.
    if (!t.head_done) {
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        t.resp.status = static_cast<int>(code);
    }
    if (!t.connected) {
        // A TLS handshake that stalls after the TCP connection stands is a
        // wait for data, not for a connection; libcurl names the peer's
        // address only once that connection stands.
        char* peer = nullptr;
        curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &peer);
        t.connected = peer && *peer;
    }

    // A stored callback exception takes priority over rc, so Stopped or a body-source failure is
    // thrown instead of libcurl's abort code.
    if (t.error) std::rethrow_exception(t.error);
    if (t.streaming) t.hand_over(true);  // what arrived, even before a failure
    if (rc != CURLE_OK) {
        // libcurl's own text in errbuf is preferred over the generic text for rc.
        std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
        throw TransportError(transport_failure_name(rc, t.connected), text);
    }
    // The Lease returns the handle to the pool only after the answer has been moved out.
    return std::move(t.resp);
}

}  // namespace kstvsync
