// The request core: _check, call's retries and failure names, the request's
// shape, and one client shared by many threads.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "expect_throw.h"

#include "cloud_server.h"
#include "fake_clock.h"
#include "kstvsync/api/api.h"
#include "kstvsync/kstvsync.h"

namespace kstvsync {
namespace {

using nlohmann::json;
using testing::CloudServer;
using testing::FakeClock;
using testing::Fault;

// A loopback socket that listens but never accepts.
struct Listener {
    explicit Listener(int backlog) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
        ::listen(fd, backlog);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd = -1;
    sockaddr_in addr{};
    int port = 0;
};

std::string local(int port) { return "http://127.0.0.1:" + std::to_string(port); }

using testing::expect_throw;

// ---- _check ------------------------------------------------------------------

TEST(FilesApiCheck, TurnsAnswersIntoResultsOrErrors) {
    FakeClock clock;
    FilesAPI api(testing::UNREACHABLE_URL, std::nullopt, 60, clock);
    struct Row {
        int status;
        std::string body;
        bool auth;           // AuthError expected
        std::string kind;    // "" = returned unchanged
        std::string text;
        bool data;           // data is the answer
    } rows[] = {
        {200, R"({"ok":true,"x":1})", false, "", "", false},
        {200, R"({"ok":1})", false, "", "", false},
        {200, R"({"ok":"0"})", false, "", "", false},
        {200, R"({"ok":[0]})", false, "", "", false},
        {200, R"({})", false, "error", "HTTP 200", true},
        {200, R"({"ok":false})", false, "error", "HTTP 200", true},
        {200, R"({"ok":null})", false, "error", "HTTP 200", true},
        {200, R"({"ok":0})", false, "error", "HTTP 200", true},
        {200, R"({"ok":0.0})", false, "error", "HTTP 200", true},
        {200, R"({"ok":""})", false, "error", "HTTP 200", true},
        {200, R"({"ok":[]})", false, "error", "HTTP 200", true},
        {200, R"({"ok":{}})", false, "error", "HTTP 200", true},
        {200, "<html>oops</html>", false, "server", "The server answered HTTP 200.", false},
        {200, "", false, "server", "The server answered HTTP 200.", false},
        {200, "[1,2]", false, "server", "The server answered HTTP 200.", false},
        {401, R"({"ok":false,"kind":"auth","error":"Sign in again."})", true, "auth",
         "Sign in again.", true},
        {401, "<html>401</html>", false, "server", "The server answered HTTP 401.", false},
        {409, R"({"ok":false,"kind":"conflict","error":"Changed."})", false, "conflict", "Changed.",
         true},
        {403, R"({"ok":true})", false, "error", "HTTP 403", true},
        {502, "Bad Gateway", false, "server", "The server answered HTTP 502.", false},
        {500, R"({"ok":false,"kind":null,"error":null})", false, "", "", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.status) + " " + r.body);
        HttpResponse answer{r.status, {}, r.body};
        if (r.kind.empty() && !r.data) {
            EXPECT_EQ(api._check(answer), json::parse(r.body));
            continue;
        }
        expect_throw<ApiError>([&] { api._check(answer); }, [&](const ApiError& e) {
            EXPECT_EQ(dynamic_cast<const AuthError*>(&e) != nullptr, r.auth);
            EXPECT_EQ(e.status, r.status);
            EXPECT_EQ(e.kind, r.kind);
            EXPECT_STREQ(e.what(), r.text.c_str());
            EXPECT_EQ(e.data, r.data ? json::parse(r.body) : json::object());
        });
    }
}

// ---- the base address ------------------------------------------------------------

TEST(FilesApiBase, OnlyHttpsExceptOnThisComputer) {
    struct Row {
        const char* base;
        bool accepted;
    } rows[] = {
        {"https://files.example.com", true},
        {"HTTPS://files.example.com/sub/", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.12.0.9", true},
        {"http://localhost:1", true},
        {"http://LocalHost", true},
        {"http://[::1]:8080/", true},
        {"http://files.example.com", false},
        {"http://128.0.0.1", false},
        {"http://127.0.0.1.example.com", false},
        {"http://localhost.example.com", false},
        {"ftp://127.0.0.1", false},
        {"file:///etc/passwd", false},
        {"127.0.0.1:8080", false},
        {"files.example.com", false},
        {"", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.base);
        if (r.accepted) {
            EXPECT_NO_THROW(FilesAPI api(r.base));
        } else {
            expect_throw<ApiError>([&] { FilesAPI api(r.base); }, [](const ApiError& e) {
                EXPECT_EQ(e.status, 0);
                EXPECT_EQ(e.kind, "server");
                EXPECT_NE(std::string(e.what()).find("https://"), std::string::npos);
            });
        }
    }
}

TEST(FilesApiBase, FieldsAndHeaders) {
    FilesAPI api("https://files.example.com///", "tok");
    EXPECT_EQ(api.base(), "https://files.example.com");
    EXPECT_EQ(api.url(), "https://files.example.com/sync-api.php");
    EXPECT_EQ(api.timeout(), 60);
    EXPECT_EQ(api.chunk_size(), 8388608);
    EXPECT_EQ(api.s().user_agent(), "Kestrova Files Sync 1.0.1");
    EXPECT_EQ(api._h(), (HttpHeaders{{"Authorization", "Bearer tok"}}));
    EXPECT_TRUE(FilesAPI("https://h", "")._h().empty());
    EXPECT_TRUE(FilesAPI("https://h")._h().empty());
}

// ---- call: retries and failure names ----------------------------------------------

TEST(FilesApiCall, RefusedPortIsTriedAndSleptAfterEveryTry) {
    const int port = testing::UNREACHABLE_PORT;
    for (int tries : {3, 1}) {
        FakeClock clock;
        // User-info in the address never shows in an error text.
        FilesAPI api("http://user:secret@127.0.0.1:" + std::to_string(port) + "/", "t", 60, clock);
        expect_throw<ApiError>([&] { api.call("hello", "GET", std::nullopt, {}, tries); },
                               [&](const ApiError& e) {
                                   EXPECT_EQ(e.status, 0);
                                   EXPECT_EQ(e.kind, "offline");
                                   EXPECT_EQ(std::string(e.what()),
                                             "Can't reach " + local(port) + " (ConnectionError).");
                                   EXPECT_EQ(e.data, json::object());
                               });
        EXPECT_EQ(clock.sleeps(),
                  tries == 3 ? std::vector<double>({1.5, 3, 4.5}) : std::vector<double>({1.5}));
    }
}

TEST(FilesApiCall, LostConnectionIsRetriedAndTheSecondAnswerCounts) {
    for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        CloudServer server(https ? CloudServer::Options::secure() : CloudServer::Options{});
        server.fail("hello", Fault::dropped());
        FakeClock clock;
        FilesAPI api(server.base_url(), std::nullopt, 60, clock, server.ca_file());
        EXPECT_EQ(api.hello().value("service", ""), "Kestrova Files");
        EXPECT_EQ(clock.sleeps(), std::vector<double>({1.5}));
        EXPECT_EQ(server.requests("hello").size(), 2u);
    }
}

TEST(FilesApiCall, ServerErrorsAreNeverRetried) {
    CloudServer server;
    FakeClock clock;
    FilesAPI api(server.base_url(), server.add_token(), 60, clock);
    server.fail("tree", Fault::json(409, {{"ok", false}, {"kind", "conflict"}, {"error", "No."}}));
    server.fail("whoami", Fault::html(503));
    expect_throw<ApiError>([&] { api.tree(); }, [](const ApiError& e) { EXPECT_EQ(e.kind, "conflict"); });
    expect_throw<ApiError>([&] { api.whoami(); }, [](const ApiError& e) {
        EXPECT_EQ(e.status, 503);
        EXPECT_EQ(e.kind, "server");
    });
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST(FilesApiCall, SilentServerEndsInReadTimeout) {
    CloudServer server;
    server.fail("hello", Fault::delayed(30));
    // A listener that takes connections and never says a word, not even TLS.
    Listener mute(16);
    for (const std::string& base : {server.base_url(), "https://127.0.0.1:" + std::to_string(mute.port)}) {
        SCOPED_TRACE(base);
        FakeClock clock;
        FilesAPI api(base, std::nullopt, 0.3, clock);
        auto started = std::chrono::steady_clock::now();
        expect_throw<ApiError>([&] { api.call("hello", "GET", std::nullopt, {}, 1); },
                               [&](const ApiError& e) {
                                   EXPECT_EQ(std::string(e.what()),
                                             "Can't reach " + base + " (ReadTimeout).");
                               });
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(clock.sleeps(), std::vector<double>({1.5}));
    }
}

TEST(FilesApiCall, ConnectionThatIsNeverAcceptedEndsInConnectTimeout) {
    // A listener whose accept queue is full drops every further handshake.
    Listener full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<const sockaddr*>(&full.addr), sizeof full.addr);
        fillers.push_back(c);
    }
    // The handshakes may finish after connect returns: the queue must be full first.
    pollfd queued{full.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&queued, 1, 10000), 1);
    FakeClock clock;
    FilesAPI api(local(full.port), std::nullopt, 0.3, clock);
    expect_throw<ApiError>([&] { api.call("hello", "GET", std::nullopt, {}, 1); },
                           [&](const ApiError& e) {
                               EXPECT_EQ(std::string(e.what()),
                                         "Can't reach " + local(full.port) + " (ConnectTimeout).");
                           });
    for (int c : fillers) ::close(c);
}

TEST(FilesApiCall, CertificatesAreChecked) {
    CloudServer https(CloudServer::Options::secure());
    CloudServer plain;
    FakeClock clock;
    // Trusted certificate: by address and by name.
    for (const std::string& base :
         {https.base_url(), "https://localhost:" + std::to_string(https.port())}) {
        EXPECT_EQ(FilesAPI(base, {}, 60, clock, https.ca_file()).hello().at("ok"), true) << base;
    }
    struct Row {
        std::string base;
        std::optional<std::filesystem::path> ca;
    } rows[] = {
        {https.base_url(), std::nullopt},  // self-signed, not in the system's store
        {"https://127.0.0.1:" + std::to_string(plain.port()), https.ca_file()},  // not TLS at all
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.base);
        FilesAPI api(r.base, {}, 60, clock, r.ca);
        expect_throw<ApiError>([&] { api.call("hello", "GET", std::nullopt, {}, 1); },
                               [&](const ApiError& e) {
                                   EXPECT_EQ(std::string(e.what()),
                                             "Can't reach " + r.base + " (SSLError).");
                               });
    }
}

TEST(FilesApiCall, RedirectsAreNotFollowed) {
    CloudServer server;
    CloudServer elsewhere;
    Fault moved = Fault::answer(302, "", "text/html");
    moved.headers = {{"Location", elsewhere.base_url() + "/sync-api.php?op=hello"}};
    server.fail("hello", moved);
    FilesAPI api(server.base_url(), "tok");
    expect_throw<ApiError>([&] { api.hello(); }, [](const ApiError& e) {
        EXPECT_EQ(e.status, 302);
        EXPECT_EQ(e.kind, "server");
    });
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(FilesApiCall, OtherClientFailuresPassThroughWithoutRetry) {
    CloudServer server;
    FakeClock clock;
    server.fail("hello", Fault::cut(5));
    FilesAPI api(server.base_url(), std::nullopt, 60, clock);
    expect_throw<TransportError>([&] { api.hello(); }, [](const TransportError& e) {
        EXPECT_EQ(e.name(), "BodyCutShort");
        EXPECT_FALSE(e.retryable());
    });
    // A header that would smuggle a second one in is refused before sending.
    FilesAPI bad(server.base_url(), "tok\r\nX-Evil: 1", 60, clock);
    expect_throw<TransportError>([&] { bad.whoami(); },
                                 [](const TransportError& e) { EXPECT_EQ(e.name(), "InvalidHeader"); });
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST(HttpFailureNames, FromLibcurlCodes) {
    struct Row {
        int code;
        bool connected;
        const char* name;
        bool retryable;
    } rows[] = {
        {7, false, "ConnectionError", true},   // couldn't connect
        {6, false, "ConnectionError", true},   // couldn't resolve host
        {55, true, "ConnectionError", true},   // send error
        {56, true, "ConnectionError", true},   // receive error
        {52, true, "ConnectionError", true},   // got nothing
        {35, true, "SSLError", true},          // TLS handshake
        {60, true, "SSLError", true},          // peer verification
        {77, false, "SSLError", true},         // CA file
        {5, false, "ProxyError", true},        // couldn't resolve proxy
        {97, false, "ProxyError", true},       // proxy handshake
        {28, false, "ConnectTimeout", true},
        {28, true, "ReadTimeout", true},
        {18, true, "BodyCutShort", false},     // partial file
        {3, false, "InvalidURL", false},
        {1, false, "InvalidURL", false},
        {47, true, "TooManyRedirects", false},
        {61, true, "ContentDecodingError", false},
        {23, true, "HttpError", false},        // write error
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        std::string name = transport_failure_name(r.code, r.connected);
        EXPECT_EQ(name, r.name);
        EXPECT_EQ(TransportError(name, "x").retryable(), r.retryable);
    }
}

// ---- the request's shape ---------------------------------------------------------

TEST(FilesApiCall, RequestShape) {
    CloudServer server;
    std::string token = server.add_token();
    FilesAPI api(server.base_url() + "//", token);
    FilesAPI anonymous(server.base_url(), "");
    nlohmann::ordered_json body = {{"b", 1}, {"a", nullptr}, {"name", "Grüße"}};

    api.call("whoami", "GET", body, {{"z", "1"}, {"a", "x y&z"}});
    anonymous.call("hello", "POST", body);
    api.call("logout", "POST");
    auto r = server.requests();
    ASSERT_EQ(r.size(), 3u);

    EXPECT_EQ(r[0].method, "GET");
    EXPECT_EQ(r[0].path, "/sync-api.php");
    EXPECT_EQ(r[0].query_text(), "op=whoami&z=1&a=x y&z");
    EXPECT_EQ(r[0].body, "");  // a GET never carries a body
    EXPECT_EQ(r[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(r[0].header("User-Agent"), "Kestrova Files Sync 1.0.1");

    EXPECT_EQ(r[1].method, "POST");
    EXPECT_EQ(r[1].body, R"({"b":1,"a":null,"name":"Grüße"})");
    EXPECT_EQ(r[1].header("Content-Type"), "application/json");
    EXPECT_EQ(r[1].header("Authorization"), std::nullopt);

    EXPECT_EQ(r[2].method, "POST");  // without a body: none at all
    EXPECT_EQ(r[2].body, "");
    EXPECT_EQ(r[2].header("Content-Type"), std::nullopt);
    EXPECT_EQ(r[2].header("Content-Length").value_or("0"), "0");
}

// ---- the HTTPS layer's own services -----------------------------------------------

TEST(HttpClient, KeepsItsConnectionBetweenRequests) {
    for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        CloudServer server(https ? CloudServer::Options::secure() : CloudServer::Options{});
        FilesAPI api(server.base_url(), std::nullopt, 60, system_clock(), server.ca_file());
        for (int i = 0; i < 10; ++i) api.hello();
        auto r = server.requests();
        ASSERT_EQ(r.size(), 10u);
        for (const auto& one : r) EXPECT_EQ(one.client_port, r[0].client_port);
    }
}

TEST(HttpClient, StreamsBodiesInPiecesAndKeepsErrorAnswersWhole) {
    CloudServer server;
    std::string big(600000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    server.fail("/blob", Fault::answer(200, big, "application/octet-stream"));
    server.fail("/blob", Fault::json(404, {{"ok", false}}));
    Fault cut = Fault::answer(200, big, "application/octet-stream");
    cut.cut_after = 300000;
    server.fail("/blob", cut);
    HttpClient client("test-agent");
    std::vector<std::size_t> sizes;
    std::string got;
    HttpRequest req;
    req.url = server.base_url() + "/blob";
    req.stream_if = [](const HttpResponse& head) { return head.status < 400; };
    req.on_piece = [&](std::string_view p) {
        sizes.push_back(p.size());
        got.append(p);
    };

    HttpResponse whole = client.send(req);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
    EXPECT_TRUE(whole.body.empty());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{262144, 262144, 600000 - 2 * 262144}));
    EXPECT_EQ(got, big);

    sizes.clear();
    HttpResponse error = client.send(req);
    EXPECT_EQ(error.status, 404);
    EXPECT_EQ(error.body, R"({"ok":false})");
    EXPECT_TRUE(sizes.empty());

    // Cut short: what arrived is handed over, then the failure.
    got.clear();
    expect_throw<TransportError>([&] { client.send(req); },
                                 [](const TransportError& e) { EXPECT_TRUE(e.cut_short()); });
    EXPECT_EQ(got, big.substr(0, 300000));
}

TEST(HttpClient, ExceptionFromAPieceEndsTheTransferAndTheClientGoesOn) {
    CloudServer server;
    Fault blob = Fault::answer(200, std::string(1 << 20, 'k'), "application/octet-stream");
    blob.times = -1;
    server.fail("/blob", blob);
    HttpClient client("test-agent");
    HttpRequest req;
    req.url = server.base_url() + "/blob";
    int pieces = 0;
    req.stream_if = [](const HttpResponse&) { return true; };
    req.on_piece = [&](std::string_view) {
        if (++pieces == 2) throw Stopped();
    };
    EXPECT_THROW(client.send(req), Stopped);
    EXPECT_EQ(pieces, 2);
    req.on_piece = {};
    EXPECT_EQ(client.send(req).status, 200);
}

TEST(HttpClient, PutSendsARawBody) {
    CloudServer server;
    HttpClient client("test-agent");
    HttpRequest req;
    req.method = "PUT";
    req.url = server.base_url() + "/sync-api.php";
    req.query = {{"op", "upload_chunk"}, {"upload", "u1"}, {"offset", "0"}};
    req.headers = {{"Content-Type", "application/octet-stream"}};
    req.body = std::string("\0\x01raw", 5);
    client.send(req);
    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.query_text(), "op=upload_chunk&upload=u1&offset=0");
    EXPECT_EQ(r.body, std::string("\0\x01raw", 5));
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("User-Agent"), "test-agent");
}

// ---- one client, many threads ------------------------------------------------------

TEST(FilesApiCall, OneClientServesEightThreadsAtOnce) {
    CloudServer server(CloudServer::Options::secure());
    std::int64_t folder = server.add_folder(std::nullopt, "Docs");
    auto api = std::make_shared<FilesAPI>(server.base_url(), server.add_token(), 60,
                                          system_clock(), server.ca_file());
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (i % 2) {
                    if (api->tree()["folders"].size() >= 1) ++ok;
                } else if (api->mkdir(folder, "t" + std::to_string(t) + "-" + std::to_string(i)).parent_id == folder) {
                    ++ok;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 400);
    EXPECT_EQ(server.requests().size(), 400u);
    EXPECT_EQ(api->tree()["folders"].size(), 201u);
}

}  // namespace
}  // namespace kstvsync
