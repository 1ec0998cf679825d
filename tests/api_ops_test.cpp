// The fourteen small operations against the test cloud server: what each one
// sends, how often it tries, what it returns, and the records it reads.
#include <functional>

#include <gtest/gtest.h>

#include "expect_throw.h"

#include "cloud_server.h"
#include "fake_clock.h"
#include "kstvsync/api/api.h"

namespace kstvsync {
namespace {

using nlohmann::json;
using testing::Account;
using testing::CloudServer;
using testing::FakeClock;
using testing::Fault;

const std::string PASSWORD = Account{}.password;
const std::string LOGIN = Account{}.login;

// An account with a folder "Docs" holding "a.txt" in two versions.
struct FilesApiOps : ::testing::Test {
    CloudServer server;
    std::string token = server.add_token();
    FakeClock clock;
    FilesAPI api{server.base_url(), token, 60, clock};
    FilesAPI anon{server.base_url(), std::nullopt, 60, clock};
    std::int64_t docs = server.add_folder(std::nullopt, "Docs");
    std::int64_t file = server.add_file(docs, "a.txt", "v1");
    std::string sha1 = sha256_hex("v1");
    std::string sha2 = sha256_hex("v2");

    void SetUp() override { server.add_version(file, "v2"); }

    std::int64_t first_version_id() {
        return server.with_account([&](Account& a) { return a.files.at(file).versions[0].id; });
    }

    std::string s(std::int64_t v) { return std::to_string(v); }
};

using testing::expect_throw;

TEST_F(FilesApiOps, EachOperationSendsItsMethodQueryAndBody) {
    std::int64_t empty = server.add_folder(docs, "Empty");
    std::int64_t other = server.add_file(docs, "b.txt", "b");
    std::int64_t v1 = first_version_id();
    json poll;
    struct Row {
        std::string name;
        std::function<void()> run;
        bool auth;
        std::string method;
        std::string query;
        std::string body;
    } rows[] = {
        {"hello", [&] { anon.hello(); }, false, "GET", "op=hello", ""},
        {"login", [&] { anon.login(LOGIN, PASSWORD, "Ada's Mac", "mac"); }, false, "POST", "op=login",
         R"({"login":")" + LOGIN + R"(","password":")" + PASSWORD +
             R"(","device_name":"Ada's Mac","platform":"mac","app_version":"1.0.1"})"},
        {"link_start", [&] { poll = anon.link_start("Ada's Mac", "mac")["poll"]; }, false, "POST",
         "op=link_start", R"({"device_name":"Ada's Mac","platform":"mac","app_version":"1.0.1"})"},
        {"link_poll", [&] { anon.link_poll(poll); }, false, "POST", "op=link_poll", ""},
        {"whoami", [&] { api.whoami(); }, true, "GET", "op=whoami", ""},
        {"tree", [&] { api.tree(); }, true, "GET", "op=tree", ""},
        {"tree etag", [&] { api.tree("e1"); }, true, "GET", "op=tree&if_etag=e1", ""},
        {"file_hash", [&] { api.file_hash(file); }, true, "GET", "op=hash&id=" + s(file), ""},
        {"mkdir", [&] { api.mkdir(docs, "New"); }, true, "POST", "op=mkdir",
         R"({"parent_id":)" + s(docs) + R"(,"name":"New"})"},
        {"mkdir root", [&] { api.mkdir(std::nullopt, "Top"); }, true, "POST", "op=mkdir",
         R"({"parent_id":null,"name":"Top"})"},
        {"move", [&] { api.move("file", file, "c.txt", std::optional<std::int64_t>(docs), sha2); },
         true, "POST", "op=move",
         R"({"type":"file","id":)" + s(file) + R"(,"name":"c.txt","parent_id":)" + s(docs) +
             R"(,"expect_sha256":")" + sha2 + R"("})"},
        {"trash_file", [&] { api.trash_file(other, std::nullopt); }, true, "POST", "op=trash",
         R"({"type":"file","id":)" + s(other) + R"(,"expect_sha256":null})"},
        {"trash_folder", [&] { api.trash_folder(empty); }, true, "POST", "op=trash",
         R"({"type":"folder","id":)" + s(empty) + "}"},
        {"versions", [&] { api.versions(file); }, true, "GET", "op=versions&id=" + s(file), ""},
        {"restore_version", [&] { api.restore_version(file, v1, sha2); }, true, "POST",
         "op=restore_version",
         R"({"id":)" + s(file) + R"(,"version_id":)" + s(v1) + R"(,"base_sha256":")" + sha2 +
             R"("})"},
        {"logout", [&] { api.logout(); }, true, "POST", "op=logout", ""},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        server.clear_requests();
        ASSERT_NO_THROW(r.run());
        auto sent = server.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, r.method);
        EXPECT_EQ(sent[0].query_text(), r.query);
        if (r.name == "link_poll") r.body = json{{"poll", poll}}.dump();
        EXPECT_EQ(sent[0].body, r.body);
        EXPECT_EQ(sent[0].header("Authorization").has_value(), r.auth);
    }
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(FilesApiOps, UnreachableServerIsTriedOnceOrThreeTimes) {
    struct Row {
        std::string op;
        std::function<void()> run;
        int tries;
    } rows[] = {
        {"hello", [&] { api.hello(); }, 3},
        {"login", [&] { anon.login(LOGIN, PASSWORD, "d", "linux"); }, 1},
        {"link_start", [&] { anon.link_start("d", "linux"); }, 3},
        {"link_poll", [&] { anon.link_poll("p"); }, 1},
        {"whoami", [&] { api.whoami(); }, 3},
        {"logout", [&] { api.logout(); }, 1},
        {"tree", [&] { api.tree(); }, 3},
        {"hash", [&] { api.file_hash(file); }, 3},
        {"mkdir", [&] { api.mkdir(docs, "x"); }, 3},
        {"move", [&] { api.move("file", file, "n"); }, 3},
        {"trash", [&] { api.trash_file(file, sha2); }, 3},
        {"trash", [&] { api.trash_folder(docs); }, 3},
        {"versions", [&] { api.versions(file); }, 3},
        {"restore_version", [&] { api.restore_version(file, 1, sha2); }, 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.op);
        server.clear_requests();
        server.clear_faults();
        Fault drop = Fault::dropped();
        drop.times = -1;
        server.fail(r.op, drop);
        double before = clock.slept();
        expect_throw<ApiError>(r.run, [](const ApiError& e) { EXPECT_EQ(e.kind, "offline"); });
        EXPECT_EQ(server.requests(r.op).size(), static_cast<std::size_t>(r.tries));
        EXPECT_EQ(clock.slept() - before, r.tries == 1 ? 1.5 : 9.0);
    }
}

TEST_F(FilesApiOps, MoveSendsOnlyWhatIsGiven) {
    Fault ok = Fault::json(200, {{"ok", true}});
    ok.times = -1;
    server.fail("move", ok);
    std::string id = s(file);
    struct Row {
        std::function<void()> run;
        std::string body;
    } rows[] = {
        {[&] { api.move("file", file); }, R"({"type":"file","id":)" + id + "}"},
        {[&] { api.move("folder", file, std::nullopt, std::optional<std::int64_t>()); },
         R"({"type":"folder","id":)" + id + R"(,"parent_id":null})"},
        {[&] { api.move("file", file, std::nullopt, KeepParent{}, ""); },
         R"({"type":"file","id":)" + id + "}"},
        {[&] { api.move("file", file, ""); }, R"({"type":"file","id":)" + id + R"(,"name":""})"},
        {[&] { api.move("file", file, std::nullopt, KeepParent{}, "abc"); },
         R"({"type":"file","id":)" + id + R"(,"expect_sha256":"abc"})"},
    };
    for (const auto& r : rows) {
        server.clear_requests();
        r.run();
        EXPECT_EQ(server.requests().at(0).body, r.body);
    }
}

TEST_F(FilesApiOps, TreeByEtag) {
    json whole = api.tree("");
    TreeAnswer t = TreeAnswer::from_json(whole);
    EXPECT_FALSE(t.unchanged);
    ASSERT_EQ(t.folders.size(), 1u);
    EXPECT_EQ(t.folders[0].name, "Docs");
    EXPECT_EQ(t.folders[0].parent_id, std::nullopt);
    ASSERT_EQ(t.files.size(), 1u);
    EXPECT_EQ(t.files[0].folder_id, docs);
    EXPECT_EQ(t.files[0].sha256, sha2);

    EXPECT_EQ(api.tree(t.etag), json({{"ok", true}, {"unchanged", true}}));
    EXPECT_TRUE(TreeAnswer::from_json(api.tree(t.etag)).unchanged);
    api.mkdir(std::nullopt, "More");
    EXPECT_NE(TreeAnswer::from_json(api.tree(t.etag)).etag, t.etag);
}

TEST_F(FilesApiOps, RecordOperationsReturnTheirRecord) {
    CloudFile f = api.file_hash(file);
    EXPECT_EQ(f.id, file);
    EXPECT_EQ(f.name, "a.txt");
    EXPECT_EQ(f.folder_id, docs);
    EXPECT_EQ(f.size, 2);
    EXPECT_EQ(f.sha256, sha2);
    EXPECT_FALSE(f.updated_at.empty());

    CloudFolder made = api.mkdir(docs, "Sub");
    EXPECT_EQ(made.name, "Sub");
    EXPECT_EQ(made.parent_id, docs);
    EXPECT_GT(made.id, 0);

    VersionsAnswer v = VersionsAnswer::from_json(api.versions(file));
    EXPECT_EQ(v.file.sha256, sha2);
    ASSERT_EQ(v.versions.size(), 1u);
    EXPECT_EQ(v.versions[0].sha256, sha1);
    EXPECT_EQ(v.versions[0].size, 2);
    CloudFile restored = api.restore_version(file, v.versions[0].id, v.file.sha256);
    EXPECT_EQ(restored.sha256, sha1);
    EXPECT_EQ(restored.id, file);
}

TEST_F(FilesApiOps, RefusalsCarryTheServiceKind) {
    struct Row {
        std::function<void()> run;
        int status;
        std::string kind;
    } rows[] = {
        {[&] { api.trash_file(file, sha1); }, 409, "conflict"},  // changed since
        {[&] { api.restore_version(file, first_version_id(), sha1); }, 409, "conflict"},
        {[&] { api.trash_folder(docs); }, 409, "not_empty"},
        {[&] { api.trash_folder(999999); }, 404, "not_found"},
        {[&] { api.file_hash(999999); }, 404, "not_found"},
        {[&] { FilesAPI(server.base_url(), "stale", 60, clock).tree(); }, 401, "auth"},
    };
    for (const auto& r : rows) {
        expect_throw<ApiError>(r.run, [&](const ApiError& e) {
            EXPECT_EQ(e.status, r.status);
            EXPECT_EQ(e.kind, r.kind);
            EXPECT_EQ(dynamic_cast<const AuthError*>(&e) != nullptr, r.status == 401);
            EXPECT_EQ(e.data.value("kind", ""), r.kind);
        });
    }
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(FilesApiOps, SignInByPasswordAndSignOut) {
    expect_throw<AuthError>([&] { anon.login(LOGIN, "wrong", "d", "linux"); },
                            [](const AuthError& e) { EXPECT_EQ(e.status, 401); });
    EXPECT_EQ(server.requests("login").size(), 1u);

    SignInAnswer in = SignInAnswer::from_json(anon.login(LOGIN, PASSWORD, "d", "linux"));
    EXPECT_EQ(in.user_name, "Ada Lovelace");
    EXPECT_EQ(in.user_email, "ada@example.com");
    FilesAPI signed_in(server.base_url(), in.token, 60, clock);
    EXPECT_EQ(signed_in.whoami()["device_id"], in.device_id);
    signed_in.logout();
    EXPECT_THROW(signed_in.whoami(), AuthError);
}

TEST_F(FilesApiOps, SignInThroughTheBrowser) {
    LinkStartAnswer start = LinkStartAnswer::from_json(anon.link_start("d", "linux"));
    EXPECT_EQ(start.expires_in, 600);
    EXPECT_EQ(start.url, server.base_url() + "/sync-link.php?code=" + start.code);
    EXPECT_EQ(link_poll_status(anon.link_poll(start.poll)), "");

    server.set_link_status(start.code, "approved");
    json approved = anon.link_poll(start.poll);
    EXPECT_EQ(link_poll_status(approved), "approved");
    SignInAnswer in = SignInAnswer::from_json(approved);
    EXPECT_NO_THROW(FilesAPI(server.base_url(), in.token, 60, clock).whoami());
    EXPECT_EQ(link_poll_status(anon.link_poll(start.poll)), "used");

    LinkStartAnswer other = LinkStartAnswer::from_json(anon.link_start("d", "linux"));
    server.set_link_status(other.code, "denied");
    EXPECT_EQ(link_poll_status(anon.link_poll(other.poll)), "denied");
}

TEST_F(FilesApiOps, MalformedAcceptedAnswerIsAServerError) {
    struct Row {
        std::string op;
        json answer;
        std::function<void()> run;
    } rows[] = {
        {"hash", {{"ok", true}}, [&] { api.file_hash(file); }},
        {"hash",
         {{"ok", true}, {"file", {{"id", "7"}, {"name", "a"}, {"folder_id", nullptr}, {"size", 1}}}},
         [&] { api.file_hash(file); }},
        {"mkdir", {{"ok", true}, {"folder", {{"id", 1}, {"name", "x"}}}},
         [&] { api.mkdir(std::nullopt, "x"); }},
        {"mkdir", {{"ok", true}, {"folder", "x"}}, [&] { api.mkdir(std::nullopt, "x"); }},
        {"restore_version",
         {{"ok", true}, {"file", {{"id", 1}, {"name", "a"}, {"folder_id", nullptr}, {"size", -1}}}},
         [&] { api.restore_version(file, 1, sha2); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.answer.dump());
        server.fail(r.op, Fault::json(200, r.answer));
        expect_throw<ApiError>(r.run, [](const ApiError& e) {
            EXPECT_EQ(e.status, 200);
            EXPECT_EQ(e.kind, "server");
        });
    }
}

TEST(ApiRecords, ReadStrictlyWithTheirDefaults) {
    auto server_error = [](const std::function<void()>& f) {
        expect_throw<ApiError>(f, [](const ApiError& e) { EXPECT_EQ(e.kind, "server"); });
    };
    CloudFile f = CloudFile::from_json(
        {{"id", 3}, {"name", "n"}, {"folder_id", nullptr}, {"size", 0}, {"sha256", nullptr}});
    EXPECT_EQ(f.sha256, std::nullopt);
    EXPECT_EQ(f.updated_at, "");
    EXPECT_EQ(CloudFile::from_json(f.to_json()).to_json(), f.to_json());

    SignInAnswer s = SignInAnswer::from_json({{"token", "t"}});
    EXPECT_EQ(s.user_name, "");
    EXPECT_TRUE(s.device_id.is_null());
    server_error([] { SignInAnswer::from_json({{"token", ""}}); });
    server_error([] { SignInAnswer::from_json({{"user", {{"name", "x"}}}}); });

    LinkStartAnswer l = LinkStartAnswer::from_json({{"poll", 5}, {"code", "C"}, {"url", "https://u"}});
    EXPECT_EQ(l.expires_in, 600);
    EXPECT_EQ(l.poll, 5);
    server_error([] { LinkStartAnswer::from_json({{"poll", "p"}, {"code", "C"}}); });

    server_error([] {
        TreeAnswer::from_json({{"etag", "e"}, {"folders", {{{"id", 1}}}}, {"files", json::array()}});
    });
    server_error([] { TreeAnswer::from_json({{"etag", "e"}, {"folders", json::array()}}); });
    EXPECT_TRUE(TreeAnswer::from_json({{"unchanged", 1}}).unchanged);

    for (const char* status : {"approved", "denied", "expired", "used"})
        EXPECT_EQ(link_poll_status({{"status", status}}), status);
    for (json other : {json("pending"), json(nullptr), json(3)})
        EXPECT_EQ(link_poll_status({{"status", other}}), "");
    EXPECT_EQ(link_poll_status(json::object()), "");
}

}  // namespace
}  // namespace kstvsync
