// A refusal that races a round, a refused token whatever the stored one looks
// like, a pause that reaches a round waiting on a server it cannot reach, and
// a link end forgotten while it runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kstvsync/sides/names.h"
#include "service_fixture.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::name_of;
using testing::read_file;
using testing::Status;
using testing::write_file;
using Statuses = std::vector<Status>;
using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

const Status OK{"ok", "Up to date"};
const Status REMOVED{"signin", "Signed out - this computer was removed from Kestrova Files"};

Fault refused() {
    return Fault::json(401, {{"ok", false}, {"kind", "auth"}, {"error", "Please sign in again."}});
}

// Counts a pair's base rows through a connection of its own.
class RowCount {
public:
    explicit RowCount(const fs::path& db) {
        if (sqlite3_open(db.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
        if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM base WHERE link=?", -1, &s_, nullptr) !=
            SQLITE_OK)
            throw std::runtime_error("prepare");
    }
    ~RowCount() {
        sqlite3_finalize(s_);
        sqlite3_close(db_);
    }
    RowCount(const RowCount&) = delete;
    RowCount& operator=(const RowCount&) = delete;
    int count(const std::string& pair) {
        sqlite3_bind_text(s_, 1, pair.data(), static_cast<int>(pair.size()), SQLITE_TRANSIENT);
        const int n = sqlite3_step(s_) == SQLITE_ROW ? sqlite3_column_int(s_, 0) : -1;
        sqlite3_reset(s_);
        return n;
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* s_ = nullptr;
};

class Mends : public testing::ServiceTest {
protected:
    fs::path here = tmp / "Docs";
    fs::path nas = tmp / "nas";
    std::string pair;

    std::string pair_of(const Json& link, const char* end) {
        return link["id"].get<std::string>() + ":" + end;
    }

    // What the window does while a request hangs, done on the server's
    // thread (the pause, say).
    std::function<void()> from_server(std::function<void()> act) {
        return [this, act] {
            {
                std::lock_guard g(server_calls_m_);
                ++server_calls_;
            }
            act();
            std::lock_guard g(server_calls_m_);
            --server_calls_;
            server_calls_cv_.notify_all();
        };
    }
    // Waits until no such call is still under way: the round may end before
    // that call has returned, and the service must outlive it.
    void server_calls_done() {
        std::unique_lock g(server_calls_m_);
        server_calls_cv_.wait(g, [this] { return server_calls_ == 0; });
    }

private:
    std::mutex server_calls_m_;
    std::condition_variable server_calls_cv_;
    int server_calls_ = 0;
};

TEST_F(Mends, ARefusalRacingARoundNeverLetsThatRoundDeleteARefusedFile) {
    constexpr int N = 40;
    for (int i = 0; i < N; ++i) {
        write_file(here / name_of(i), "content " + std::to_string(i));
        write_file(nas / name_of(i), "content " + std::to_string(i));
    }
    pair = pair_of(add_link(here, "nas", std::nullopt, nas), "nas");
    sign_in();
    ASSERT_EQ(round(), 30);

    // The store is held while the answer starts, so the answer cannot get
    // far before a round looks. Between the look at the questions and the
    // run's read of the base the round lets the answer go on until few
    // refused rows are left, and then holds the store again, so the run reads
    // the base exactly as it is at that moment.
    RowCount rows(tmp / "data" / "state.db");
    std::atomic<bool> racing{false};
    std::unique_lock<std::recursive_mutex> first;
    std::unique_lock<std::recursive_mutex> held;
    int partial = 0;
    svc->_before_run = [&](const std::string& p) {
        if (!racing || p != pair) return;
        racing = false;
        if (first.owns_lock()) first.unlock();
        // Looks through a connection of its own, so the answer is not kept
        // from the store by the looking.
        for (;;) {
            const auto left = rows.count(pair);
            if (left == 0) return;
            if (left < MASS_DELETE_MIN) {
                std::unique_lock lock(svc->state.lock);
                if (rows.count(pair) == 0) return;
                held = std::move(lock);
                ++partial;
                return;
            }
        }
    };

    for (int t = 0; t < 20; ++t) {
        SCOPED_TRACE("try " + std::to_string(t));
        for (int i = 0; i < N; ++i) fs::remove(here / name_of(i));
        round();
        ASSERT_EQ(svc->pending_keys(), Strings{pair});

        racing = true;
        first = std::unique_lock(svc->state.lock);
        std::thread gui([&] { svc->approve(pair, false); });
        for (int rounds = 1; racing; ++rounds) {
            round();
            if (rounds == 5 && first.owns_lock()) first.unlock();
        }
        if (held.owns_lock()) held.unlock();
        gui.join();

        for (int i = 0; i < N; ++i) ASSERT_TRUE(exists(nas / name_of(i))) << name_of(i) << " deleted";
        ASSERT_FALSE(exists(nas / ".kstvsync-deleted"));
        ASSERT_TRUE(trash.moved.empty());

        round();
        ASSERT_EQ(statuses.back(), OK);
        for (int i = 0; i < N; ++i) ASSERT_TRUE(exists(here / name_of(i))) << i;
        ASSERT_EQ(svc->state.base(pair).size(), static_cast<std::size_t>(N));
    }
    EXPECT_EQ(partial, 0) << "a round saw a refusal half done";
}

// What is stored where, the store's items and the files beside the settings.
std::map<std::string, std::string> storage(const testing::FakeCredentialStore& store,
                                           const fs::path& data) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : store.items) out["store " + k.first + " " + k.second] = v;
    for (const auto& e : fs::directory_iterator(data)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("state.db", 0) != 0) out["file " + name] = read_file(e.path());
    }
    return out;
}

TEST_F(Mends, ARefusedCurrentClientIsDroppedAndReportedWhateverTheStoredTokenLooksLike) {
    add_link(here, "cloud", server.add_folder(std::nullopt, "Docs"));
    fs::create_directories(here / "New");
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"credential store failing, no fallback file", [&] { store.fail_all(); }},
        {"credential store failing on reads", [&] { store.fail_get = true; }},
        {"credential store failing, fallback file of another server",
         [&] {
             const std::string mine = cfg->server();
             store.fail_all();
             cfg->set("server", "http://127.0.0.1:9");
             cfg->set_token("kept for the other server");
             cfg->set("server", mine);
         }},
        {"a newer sign-in stored, not applied yet",
         [&] { cfg->set_token(server.add_token("Signed in again")); }},
    };
    for (const char* op : {"tree", "mkdir"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(op) + ": " + c.name);
            store.fail_all(false);
            cfg->set_token(std::nullopt);
            sign_in();
            c.arrange();
            const auto before = storage(store, tmp / "data");
            server.fail(op, refused());

            EXPECT_EQ(round(), 300);
            if (std::string(op) == "tree")
                EXPECT_EQ(statuses, Statuses{REMOVED});
            else
                EXPECT_EQ(statuses, Statuses({{"syncing", "Syncing Docs\u2026"}}));
            EXPECT_EQ(event_kinds(), Strings{"signed_out"});
            EXPECT_FALSE(svc->api());
            EXPECT_EQ(storage(store, tmp / "data"), before);

            EXPECT_EQ(round(), 300);
            EXPECT_EQ(statuses, Statuses({{"signin", "Not signed in"}}));
        }
    }
}

TEST_F(Mends, APauseReachesARoundWaitingOnAServerItCannotReachWithinASecond) {
    const auto folder = server.add_folder(std::nullopt, "Docs");
    server.add_file(folder, "a.txt", "from the cloud");
    add_link(here, "cloud", folder);
    // A server that drops every try, and one that takes the request and
    // then says nothing for longer than the request's time-out.
    Fault gone = Fault::dropped();
    gone.times = -1;
    const Fault faults[] = {gone, Fault::delayed(120)};
    for (const char* op : {"tree", "download"}) {
        for (Fault fault : faults) {
            SCOPED_TRACE(std::string(op) + (fault.drop ? " dropped" : " silent"));
            svc->set_paused(false);
            sign_in();
            fault.on_use = from_server([this] { svc->set_paused(true); });
            server.fail(op, fault);

            const double before = clock.slept();
            const auto started = std::chrono::steady_clock::now();
            round();
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
            EXPECT_LT(clock.slept() - before, 1.0);
            EXPECT_FALSE(exists(here / "a.txt"));

            EXPECT_EQ(round(), 3600);
            EXPECT_EQ(statuses, Statuses({{"paused", "Paused"}}));
            server.clear_faults();
            server_calls_done();
        }
    }
}

// The small requests of a run too: a checksum the snapshot lacks, a folder
// to make, a file to trash, each to a server that takes the request and
// then says nothing for longer than the request's time-out.
TEST_F(Mends, APauseReachesEveryRequestOfARunTheServerNeverAnswers) {
    const auto folder = server.add_folder(std::nullopt, "Docs");
    server.add_file(folder, "gone.txt", "synced");
    add_link(here, "cloud", folder);
    sign_in();
    ASSERT_EQ(round(), 1);
    ASSERT_TRUE(exists(here / "gone.txt"));

    struct Case {
        const char* op;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"hash",
         [&] {
             const auto id = server.add_file(folder, "unhashed.txt", "u");
             server.with_account([&](testing::Account& a) { a.files.at(id).sha_known = false; });
         }},
        {"mkdir", [&] { fs::create_directories(here / "New"); }},
        {"trash", [&] { fs::remove(here / "gone.txt"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        svc->set_paused(false);
        c.arrange();
        Fault silent = Fault::delayed(120);
        silent.on_use = from_server([this] { svc->set_paused(true); });
        server.fail(c.op, silent);

        const auto started = std::chrono::steady_clock::now();
        round();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(server.requests(c.op).size(), 1u);
        EXPECT_EQ(round(), 3600);
        server.clear_faults();
        server.clear_requests();
        server_calls_done();
    }
}

TEST_F(Mends, ForgettingAnEndWhileItRunsLeavesNoBaseBehind) {
    const auto folder = server.add_folder(std::nullopt, "Docs");
    const auto sub = server.add_folder(folder, "Sub");
    for (int i = 0; i < 3; ++i) {
        server.add_file(sub, name_of(i), "c");
        write_file(here / "Sub" / name_of(i), "c");
    }
    const Json link = add_link(here, "cloud", folder);
    pair = pair_of(link, "cloud");
    add_link(tmp / "Later", "nas", std::nullopt, nas);
    sign_in();
    ASSERT_EQ(round(), 30);
    ASSERT_EQ(svc->state.base(pair).size(), 3u);
    ASSERT_EQ(svc->state.base_dirs(pair).size(), 1u);

    for (int i = 3; i < 6; ++i) write_file(here / name_of(i), "new " + std::to_string(i));
    write_file(tmp / "Later" / "b.txt", "b");
    // The first upload lands and writes its row; the window gives the link
    // up while the second one finishes, whose row the run still writes.
    server.fail("upload_finish", Fault{});
    Fault give_up;
    give_up.on_use = from_server([this] { svc->forget_pair(pair); });
    server.fail("upload_finish", give_up);

    round();
    server_calls_done();
    EXPECT_EQ(server.requests("upload_finish").size(), 2u) << "the run stopped at its next stop test";
    EXPECT_TRUE(svc->state.base(pair).empty());
    EXPECT_TRUE(svc->state.base_dirs(pair).empty());
    EXPECT_TRUE(svc->pending().empty());
    EXPECT_EQ(read_file(nas / "b.txt"), "b") << "the round went on with the next end";
    EXPECT_EQ(statuses.back(), OK);
}

TEST_F(Mends, ForgettingAnEndBetweenRunsDropsItsQuestionApprovalAndBaseAtOnce) {
    for (int i = 0; i < 24; ++i) {
        write_file(here / name_of(i), "c");
        write_file(nas / name_of(i), "c");
    }
    fs::create_directories(here / "Sub");
    fs::create_directories(nas / "Sub");
    pair = pair_of(add_link(here, "nas", std::nullopt, nas), "nas");
    sign_in();

    for (bool approved : {false, true}) {
        SCOPED_TRACE(approved ? "approved" : "asking");
        round();  // the files come back after a forget
        ASSERT_EQ(svc->state.base(pair).size(), 24u);
        ASSERT_EQ(svc->state.base_dirs(pair).size(), 1u);
        for (int i = 0; i < 24; ++i) fs::remove(here / name_of(i));
        round();
        ASSERT_EQ(svc->pending_keys(), Strings{pair});
        if (approved) svc->approve(pair, true);

        svc->_wake.clear();
        svc->forget_pair(pair);
        EXPECT_TRUE(svc->_wake.is_set());
        EXPECT_TRUE(svc->pending().empty());
        EXPECT_TRUE(svc->approved().empty());
        EXPECT_TRUE(svc->state.base(pair).empty());
        EXPECT_TRUE(svc->state.base_dirs(pair).empty());
        for (int i = 0; i < 24; ++i) EXPECT_TRUE(exists(nas / name_of(i))) << i;
    }
    svc->forget_pair("no such pair");  // nothing to forget: no failure
}

TEST_F(Mends, AnEndGivenUpBeforeItsTurnDoesNotRunInThatRound) {
    write_file(here / "a.txt", "a");
    fs::path later = tmp / "Later";
    write_file(later / "b.txt", "b");
    add_link(here, "nas", std::nullopt, nas);
    pair = pair_of(add_link(later, "nas", std::nullopt, tmp / "nas2"), "nas");
    sign_in();
    ASSERT_EQ(round(), 1);
    ASSERT_EQ(svc->state.base(pair).size(), 1u);

    write_file(later / "c.txt", "c");
    on_status = [&](const Status& s) {
        if (s.second == "Syncing Docs\u2026") svc->forget_pair(pair);
    };
    round();
    on_status = nullptr;
    EXPECT_EQ(statuses, Statuses({{"syncing", "Syncing Docs\u2026"}, OK}));
    EXPECT_TRUE(svc->state.base(pair).empty());
    EXPECT_FALSE(exists(tmp / "nas2" / "c.txt"));
}

}  // namespace
}  // namespace kstvsync
