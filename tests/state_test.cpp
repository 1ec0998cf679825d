#include "kstvsync/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "fake_clock.h"
#include "kstvsync/errors.h"
#include "temp_env.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;

// A second, raw connection to the same file, as another process would hold.
class RawDb {
public:
    explicit RawDb(const fs::path& p) {
        if (sqlite3_open(p.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    }
    ~RawDb() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(msg);
        }
    }
    std::int64_t count(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
        sqlite3_step(s);
        auto n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return n;
    }

private:
    sqlite3* db_ = nullptr;
};

// Returns once the file system's clock, which ticks coarsely (a few ms), has
// moved past the file's change time: a change made then moves it.
void after_change_time_of(const fs::path& f) {
    struct stat was {};
    ASSERT_EQ(::stat(f.c_str(), &was), 0);
    const fs::path probe = f.parent_path() / ".clock";
    for (struct stat now {};;) {
        fs::remove(probe);
        testing::write_file(probe, "");
        ASSERT_EQ(::stat(probe.c_str(), &now), 0);
        if (now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec) break;
    }
    fs::remove(probe);
}

class StateTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path db = tmp / "state.db";
    FakeClock clock{0, 1'700'000'000.0};
};

TEST_F(StateTest, OpensInWalWithTheFourTablesAndKeepsRowsAcrossOpens) {
    {
        State st(db, clock);
        st.set_base("a:cloud", "k", "K", "sha", 3, 7);
    }
    State st(db, clock);
    EXPECT_EQ(st.base("a:cloud").at("k").rid, 7);
    RawDb raw(db);
    EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                        "('base','base_dirs','hcache','activity')"),
              4);
    EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master WHERE type IN ('trigger','view')"), 0);
    EXPECT_EQ(raw.count("SELECT count(*) FROM pragma_journal_mode WHERE journal_mode='wal'"), 1);
}

TEST_F(StateTest, ForeignTableIsLeftAloneAndItsUseFailsAsDbError) {
    {
        RawDb raw(db);
        raw.exec("CREATE TABLE base (link TEXT, other TEXT); INSERT INTO base VALUES('x','y');");
    }
    State st(db, clock);
    EXPECT_THROW(st.set_base("x", "k", "p", "s", 1), DbError);
    EXPECT_THROW(st.base("x"), DbError);
    RawDb raw(db);
    EXPECT_EQ(raw.count("SELECT count(*) FROM base WHERE other='y'"), 1);
    st.put_sha("/f", 1, 2, "h");  // the other tables still work
    EXPECT_EQ(st.cached_sha("/f", 1, 2), "h");
}

TEST_F(StateTest, BaseIsKeptPerPairAndReplacedByKey) {
    State st(db, clock);
    st.set_base("x:cloud", "a.txt", "A.txt", "s1", 1, 10);
    st.set_base("x:cloud", "a.txt", "a.txt", "s2", 2);
    st.set_base("x:nas", "a.txt", "a.txt", "s3", 3);
    auto cloud = st.base("x:cloud");
    ASSERT_EQ(cloud.size(), 1u);
    const auto& e = cloud.at("a.txt");
    EXPECT_EQ(e.link, "x:cloud");
    EXPECT_EQ(e.path, "a.txt");
    EXPECT_EQ(e.sha, "s2");
    EXPECT_EQ(e.size, 2);
    EXPECT_EQ(e.rid, std::nullopt);
    EXPECT_EQ(st.base("x:nas").at("a.txt").sha, "s3");
    EXPECT_TRUE(st.base("y:cloud").empty());

    st.drop_base("x:cloud", "missing");  // no row: nothing happens
    st.drop_base("x:cloud", "a.txt");
    EXPECT_TRUE(st.base("x:cloud").empty());
    EXPECT_EQ(st.base("x:nas").size(), 1u);
}

TEST_F(StateTest, SetDirsReplacesExactlyAndRollsBackOnFailure) {
    State st(db, clock);
    st.set_dirs("x:cloud", {{"a", {"A", 1}}, {"b", {"b", std::nullopt}}});
    st.set_dirs("x:nas", {{"n", {"n", std::nullopt}}});
    st.set_dirs("x:cloud", {{"b", {"B", 2}}, {"c", {"c", std::nullopt}}});
    auto dirs = st.base_dirs("x:cloud");
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs.at("b").path, "B");
    EXPECT_EQ(dirs.at("b").rid, 2);
    EXPECT_EQ(dirs.at("c").rid, std::nullopt);

    {
        RawDb raw(db);
        raw.exec("CREATE TRIGGER boom BEFORE INSERT ON base_dirs WHEN NEW.key='bad' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    EXPECT_THROW(st.set_dirs("x:cloud", {{"z", {"z", std::nullopt}}, {"bad", {"bad", std::nullopt}}}),
                 DbError);
    EXPECT_EQ(st.base_dirs("x:cloud").size(), 2u);  // earlier rows intact
    EXPECT_EQ(st.base_dirs("x:cloud").count("z"), 0u);

    st.set_dirs("x:cloud", {});
    EXPECT_TRUE(st.base_dirs("x:cloud").empty());
    EXPECT_EQ(st.base_dirs("x:nas").size(), 1u);
}

TEST_F(StateTest, SetDirsWithTheRowsAlreadyThereWritesNothing) {
    State st(db, clock, /*busy_timeout_ms=*/50);
    st.set_dirs("x:cloud", {{"a", {"A", 1}}, {"b", {"b", std::nullopt}}});
    RawDb other(db);
    other.exec("BEGIN IMMEDIATE");  // any write would now fail
    st.set_dirs("x:cloud", {{"b", {"b", std::nullopt}}, {"a", {"A", 1}}});
    // A different path, id or set of folders is a write.
    EXPECT_THROW(st.set_dirs("x:cloud", {{"a", {"a", 1}}, {"b", {"b", std::nullopt}}}), DbError);
    EXPECT_THROW(st.set_dirs("x:cloud", {{"a", {"A", 2}}, {"b", {"b", std::nullopt}}}), DbError);
    EXPECT_THROW(st.set_dirs("x:cloud", {{"a", {"A", 1}}}), DbError);
    EXPECT_THROW(st.set_dirs("x:nas", {{"a", {"A", 1}}}), DbError);
    other.exec("ROLLBACK");
    st.set_dirs("x:cloud", {{"a", {"A", 1}}});
    EXPECT_EQ(st.base_dirs("x:cloud").size(), 1u);
}

TEST_F(StateTest, ForgetLinkTouchesOnlyThatPairsBase) {
    State st(db, clock);
    for (const char* pair : {"x:cloud", "x:nas"}) {
        st.set_base(pair, "k", "k", "s", 1);
        st.set_dirs(pair, {{"d", {"d", std::nullopt}}});
    }
    st.match_places("x:cloud", Places{"/l", "", "https://s", "a", 7});
    st.match_places("x:nas", Places{"/l", "/n", "", "", std::nullopt});
    st.put_sha("/abs", 1, 2, "h");
    st.log("x:cloud", "up", "k");
    st.forget_link("x:cloud");
    EXPECT_TRUE(st.base("x:cloud").empty());
    EXPECT_TRUE(st.base_dirs("x:cloud").empty());
    EXPECT_EQ(st.places("x:cloud"), std::nullopt);
    EXPECT_EQ(st.base("x:nas").size(), 1u);
    EXPECT_EQ(st.base_dirs("x:nas").size(), 1u);
    EXPECT_EQ(st.places("x:nas"), (Places{"/l", "/n", "", "", std::nullopt}));
    EXPECT_EQ(st.cached_sha("/abs", 1, 2), "h");
    EXPECT_EQ(st.recent().size(), 1u);
}

// A base is never left beside a record of other places: the new record and
// the forgetting of the old base commit together or not at all.
TEST_F(StateTest, ChangedPlacesForgetTheBaseInOneTransactionWithTheNewRecord) {
    State st(db, clock);
    const Places c{"/l", "/nas/C", "", "", std::nullopt}, b{"/l", "/nas/B", "", "", std::nullopt};
    st.set_base("x:nas", "k", "k", "s", 1);
    st.set_dirs("x:nas", {{"d", {"d", std::nullopt}}});
    EXPECT_TRUE(st.match_places("x:nas", c));  // no record yet: the base stays
    EXPECT_TRUE(st.match_places("x:nas", c));
    {
        RawDb raw(db);
        raw.exec("CREATE TRIGGER boom BEFORE DELETE ON base_dirs "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    EXPECT_THROW(st.match_places("x:nas", b), DbError);
    EXPECT_EQ(st.places("x:nas"), c);
    EXPECT_EQ(st.base("x:nas").size(), 1u);
    EXPECT_EQ(st.base_dirs("x:nas").size(), 1u);
    {
        RawDb raw(db);
        raw.exec("DROP TRIGGER boom");
    }
    EXPECT_FALSE(st.match_places("x:nas", b));
    EXPECT_EQ(st.places("x:nas"), b);
    EXPECT_TRUE(st.base("x:nas").empty());
    EXPECT_TRUE(st.base_dirs("x:nas").empty());
}

TEST_F(StateTest, ChecksumCacheMatchesPathSizeAndTimeExactly) {
    State st(db, clock);
    st.put_sha("/f", 10, 500, "old");
    EXPECT_EQ(st.cached_sha("/f", 11, 500), std::nullopt);
    EXPECT_EQ(st.cached_sha("/f", 10, 501), std::nullopt);
    EXPECT_EQ(st.cached_sha("/F", 10, 500), std::nullopt);
    EXPECT_EQ(st.cached_sha("/f", 10, 500), "old");
    st.put_sha("/f", 11, 501, "new");
    EXPECT_EQ(st.cached_sha("/f", 11, 501), "new");
    EXPECT_EQ(st.cached_sha("/f", 10, 500), std::nullopt);
}

TEST_F(StateTest, ChecksumRowsBelowAFolderComeInOneRead) {
    State st(db, clock);
    for (const char* p : {"/r/a", "/r/sub/b", "/r/\xC3\xA9", "/r", "/r2/c", "/r.x", "/q/x", "/r0"})
        st.put_sha(p, 1, 2, std::string("h") + p);
    std::vector<std::string> got;
    for (const auto& [path, row] : st.cached_shas_under("/r")) {
        got.push_back(path);
        EXPECT_EQ(row.sha, "h" + path);
        EXPECT_EQ(row.size, 1);
        EXPECT_EQ(row.mtime_ns, 2);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"/r/a", "/r/sub/b", "/r/\xC3\xA9"}));
    EXPECT_EQ(st.cached_shas_under("/r/").size(), 3u);
    EXPECT_EQ(st.cached_shas_under("/").size(), 8u);
}

TEST_F(StateTest, LogKeepsTheNewest2001RowsWithWholeSeconds) {
    State st(db, clock);
    clock.set_wall(1'700'000'000.9);
    st.log("x:cloud", "up");
    auto first = st.recent(1).at(0);
    EXPECT_EQ(first.ts, 1'700'000'000);
    EXPECT_EQ(first.path, "");
    EXPECT_EQ(first.detail, "");
    EXPECT_EQ(first.link, "x:cloud");
    for (int i = 2; i <= 2500; ++i) st.log("x:cloud", "down", "p" + std::to_string(i), "d");
    auto all = st.recent(5000);
    ASSERT_EQ(all.size(), 2001u);
    EXPECT_EQ(all.front().id, 2500);
    EXPECT_EQ(all.back().id, 500);
    EXPECT_EQ(st.recent().size(), 200u);
    EXPECT_TRUE(st.recent(0).empty());
}

TEST_F(StateTest, LockedDatabaseFailsCleanlyAndRecovers) {
    State st(db, clock, /*busy_timeout_ms=*/50);
    st.set_base("x:cloud", "k", "k", "s1", 1);
    {
        RawDb other(db);
        other.exec("BEGIN IMMEDIATE");
        EXPECT_THROW(st.set_base("x:cloud", "k", "k", "s2", 2), DbError);
        EXPECT_THROW(st.log("x:cloud", "up"), DbError);
        other.exec("ROLLBACK");
    }
    EXPECT_EQ(st.base("x:cloud").at("k").sha, "s1");
    EXPECT_TRUE(st.recent().empty());
    st.set_base("x:cloud", "k", "k", "s3", 3);
    EXPECT_EQ(st.base("x:cloud").at("k").sha, "s3");
}

TEST_F(StateTest, ThreadsShareTheOneConnection) {
    State st(db, clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&st, t] {
            for (int i = 0; i < 100; ++i) {
                std::string k = std::to_string(t) + "/" + std::to_string(i);
                st.set_base("x:cloud", k, k, "s", i);
                st.log("x:cloud", "up", k);
                st.base("x:cloud");
                st.recent(10);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(st.base("x:cloud").size(), 400u);
    EXPECT_EQ(st.recent(1000).size(), 400u);
}

// What a batch's writes leave in the file, as another process sees it.
struct Seen {
    std::int64_t base, cache, activity;
    bool operator==(const Seen&) const = default;
};
Seen seen(RawDb& raw) {
    return {raw.count("SELECT COUNT(*) FROM base"), raw.count("SELECT COUNT(*) FROM hcache"),
            raw.count("SELECT COUNT(*) FROM activity")};
}

TEST_F(StateTest, ABatchsRowsReachTheFileOnlyAtItsCommit) {
    State st(db, clock);
    RawDb raw(db);
    st.set_base("x:nas", "gone", "gone", "s0", 1);
    {
        State::Batch batch(st);
        st.set_base("x:nas", "a", "A", "s1", 1);
        st.drop_base("x:nas", "gone");
        st.put_sha("/r/a", 1, 2, "s1");
        st.log("x:nas", "up", "A");
        EXPECT_EQ(seen(raw), (Seen{1, 0, 0}));
        // Another thread reads the rows as committed and writes its own at
        // once; neither joins the batch.
        std::thread([&] {
            EXPECT_EQ(st.base("x:nas").count("a"), 0u);
            EXPECT_TRUE(st.recent().empty());
            st.set_base("y:nas", "b", "B", "s2", 2);
            st.log("y:nas", "down", "B");
        }).join();
        EXPECT_EQ(seen(raw), (Seen{2, 0, 1}));
        batch.commit();
        EXPECT_EQ(seen(raw), (Seen{2, 1, 2}));
        // The batch's own thread reads what it wrote: the read commits first.
        st.set_base("x:nas", "c", "C", "s3", 3);
        EXPECT_EQ(st.base("x:nas").count("c"), 1u);
        EXPECT_EQ(seen(raw), (Seen{3, 1, 2}));
        st.log("x:nas", "up", "C");
        EXPECT_EQ(seen(raw), (Seen{3, 1, 2}));
    }
    EXPECT_EQ(seen(raw), (Seen{3, 1, 3}));
    EXPECT_FALSE(st.base("x:nas").count("gone"));
    // Outside a batch every write is its own commit, as before.
    st.put_sha("/r/b", 1, 2, "s4");
    EXPECT_EQ(seen(raw), (Seen{3, 2, 3}));
}

TEST_F(StateTest, ABatchCommitsAtAThousandRowsAfterItsTimeAndWhenItEnds) {
    State st(db, clock);
    RawDb raw(db);
    {
        State::Batch batch(st, 0.25);
        for (int i = 0; i < 999; ++i) st.put_sha("/r/" + std::to_string(i), 1, 1, "s");
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM hcache"), 0);
        st.put_sha("/r/999", 1, 1, "s");
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM hcache"), 1000);

        st.log("x:nas", "up", "a");
        clock.advance(0.2);
        batch.tick();
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM activity"), 0);
        clock.advance(0.05);
        batch.tick();
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM activity"), 1);
        // A row written late enough commits by itself.
        st.log("x:nas", "up", "b");
        clock.advance(0.3);
        st.log("x:nas", "up", "c");
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM activity"), 3);
        st.log("x:nas", "up", "d");
    }
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM activity"), 4);
    // Ended by a failure, it still commits what it held.
    try {
        State::Batch batch(st);
        st.set_base("x:nas", "k", "k", "s", 1);
        throw Stopped();
    } catch (const Stopped&) {
    }
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM base"), 1);
}

TEST_F(StateTest, ASecondBatchOnAnyThreadIsNoBatch) {
    State st(db, clock);
    RawDb raw(db);
    State::Batch outer(st);
    st.log("x:nas", "up", "a");
    {
        State::Batch inner(st);
        st.log("x:nas", "up", "b");
    }
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM activity"), 0);
    std::thread([&] {
        State::Batch other(st);
        st.log("y:nas", "up", "c");
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM activity"), 1);
    }).join();
    outer.commit();
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM activity"), 3);
}

// A flush seam that records what it is asked to flush (files, then
// folders) and fails, once each, for the paths it is told to.
class FlushSeam {
public:
    explicit FlushSeam(State& st) {
        st.set_flush([this](const std::vector<fs::path>& files, const std::vector<fs::path>& folders) {
            std::lock_guard g(m_);
            std::string step = "flush";
            std::vector<FlushFailure> failed;
            for (const auto* paths : {&files, &folders}) {
                for (const auto& p : *paths) {
                    step += " " + p.string();
                    if (failing.erase(p))
                        failed.push_back({p, fs::filesystem_error("flush", p, std::error_code(EIO, std::generic_category()))});
                }
                if (paths == &files) step += " |";
            }
            steps.push_back(step);
            return failed;
        });
        st.set_on_commit([this] {
            std::lock_guard g(m_);
            steps.push_back("commit");
        });
    }
    std::vector<std::string> take() {
        std::lock_guard g(m_);
        return std::exchange(steps, {});
    }
    std::set<fs::path> failing;

private:
    std::mutex m_;
    std::vector<std::string> steps;
};

// Placed files, and the names of folders made for them, are flushed before
// any row written with or after them commits: at once outside a batch, at
// the batch's commit in it. Rows of other threads never wait for them.
TEST_F(StateTest, PlacedFilesAreFlushedBeforeTheRowsThatFollowThem) {
    State st(db, clock);
    RawDb raw(db);
    FlushSeam flushes(st);
    using Steps = std::vector<std::string>;

    st.placed("/here/a");
    st.made_folder("/here/new");
    st.put_sha("/here/a", 1, 1, "s");
    EXPECT_EQ(flushes.take(), (Steps{"flush /here/a | /here", "flush | /here", "commit"}));
    {
        State::Batch batch(st);
        st.made_folder("/nas/docs");
        st.placed("/nas/docs/b");
        st.placed("/here/b");
        st.set_base("x:nas", "b", "b", "s", 1);
        std::thread([&] {
            st.log("y:nas", "up", "c");
            st.placed("/nas/c");
        }).join();
        EXPECT_EQ(flushes.take(), (Steps{"commit", "flush /nas/c | /nas"}));
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM base"), 0);
        batch.commit();
        EXPECT_EQ(flushes.take(), (Steps{"flush /nas/docs/b /here/b | /here /nas /nas/docs", "commit"}));
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM base"), 1);
        // Nothing placed since: a commit without a flush.
        st.log("x:nas", "up", "b");
    }
    EXPECT_EQ(flushes.take(), (Steps{"commit"}));
}

// A file that cannot be flushed, or that the disk, read back, does not
// hold, is never recorded: every row of the item that placed it goes (also
// one written later), every other row commits, and the file, still as
// placed, is taken back; a file changed since is someone's own and stays.
// A folder that fails takes the files below it.
TEST_F(StateTest, AFileThatCannotBeFlushedLosesItsItemsRowsAndIsTakenBack) {
    State st(db, clock);
    RawDb raw(db);
    FlushSeam flushes(st);
    const fs::path a = tmp / "a", b = tmp / "b", c = tmp / "d" / "c", e = tmp / "e", f = tmp / "f";
    for (const auto& p : {a, b, c, e, f}) testing::write_file(p, "placed");
    // What the disk holds, as a check reads it back.
    auto holds = [](const fs::path& p) { return testing::read_file(p) == "placed" && p.filename() != "f"; };
    auto place = [&](State::Batch& batch, int item, const fs::path& f) {
        State::Batch::Item in(batch, item);
        st.placed(f, holds);
        st.put_sha(f.string(), 6, 1, "s");
        st.set_base("x:nas", f.filename().string(), f.filename().string(), "s", 6);
        st.log("x:nas", "down", f.filename().string());
    };
    {
        State::Batch batch(st);
        place(batch, 1, a);
        place(batch, 2, b);
        place(batch, 3, c);
        place(batch, 4, e);
        place(batch, 5, f);
        st.put_sha((tmp / "scanned").string(), 1, 1, "s");
        testing::write_file(e, "the user's edit");
        flushes.failing = {b, tmp / "d", e};
        batch.commit();
        std::vector<std::pair<int, std::string>> failed;
        for (const auto& u : batch.take_unflushed()) failed.emplace_back(u.item, u.error.code().message());
        std::sort(failed.begin(), failed.end());
        EXPECT_EQ(failed, (std::vector<std::pair<int, std::string>>{{2, "Input/output error"},
                                                                    {3, "Input/output error"},
                                                                    {4, "Input/output error"},
                                                                    {5, "Input/output error"}}));
        EXPECT_TRUE(batch.take_unflushed().empty());
        {
            State::Batch::Item late(batch, 2);
            st.log("x:nas", "down", "b, late");
        }
        batch.commit();
    }
    EXPECT_EQ(seen(raw), (Seen{1, 2, 1}));
    EXPECT_TRUE(st.base_entry("x:nas", "a"));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_FALSE(fs::exists(c));
    EXPECT_EQ(testing::read_file(e), "the user's edit");
    EXPECT_FALSE(fs::exists(f));

    // An edit in place of the same size, with its modification time set
    // back, is the user's too: the change time tells.
    const fs::path g = tmp / "g";
    testing::write_file(g, "placed");
    {
        State::Batch batch(st);
        place(batch, 1, g);
        struct stat placed {};
        ASSERT_EQ(::stat(g.c_str(), &placed), 0);
        after_change_time_of(g);
        testing::write_file(g, "edited");
        const struct timespec times[2] = {placed.st_atim, placed.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, g.c_str(), times, 0), 0);
        flushes.failing = {g};
        batch.commit();
        EXPECT_EQ(batch.take_unflushed().size(), 1u);
    }
    EXPECT_EQ(testing::read_file(g), "edited");

    // Outside a batch the placement itself fails, and takes the file back.
    testing::write_file(b, "placed");
    flushes.failing = {b};
    EXPECT_THROW(st.placed(b), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(b));
}

// The take-back meets what another program does at its last moments: a
// save renamed over the name, an edit in place, the name removed, a second
// save while the name was moved aside. Only the placed file, unchanged,
// goes; the user's files stay, the latest at its name, and nothing of the
// take-back's own is left behind; also where the file system refuses a
// rename that must not replace. Where it has no second names either, what
// goes back could replace a save made at that moment, so it goes beside the
// name, as a conflict copy.
TEST(TakeBack, OnlyThePlacedFileGoesWhateverHappensToItsNameMeanwhile) {
    using Files = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        std::function<void(int moment, const fs::path& at)> meanwhile;
        Files left;  // a name starting "doc (conflict" stands for the conflict copy
        std::optional<Files> left_without_links = std::nullopt;  // where it differs
    };
    const std::vector<Case> cases{
        {"nobody", {}, {}},
        {"a save renamed over it",
         [&](int moment, const fs::path& at) {
             if (moment == 1) testing::save_by_rename(at, "saved");
         },
         {{"doc.txt", "saved"}},
         Files{{"doc (conflict", "saved"}}},
        {"an edit in place",
         [](int moment, const fs::path& at) {
             if (moment == 1) std::ofstream(at, std::ios::app) << ", edited";
         },
         {{"doc.txt", "placed, edited"}},
         Files{{"doc (conflict", "placed, edited"}}},
        {"the name removed",
         [](int moment, const fs::path& at) {
             if (moment == 1) fs::remove(at);
         },
         {}},
        {"a save, and another while it was aside",
         [](int moment, const fs::path& at) {
             testing::save_by_rename(at, moment == 1 ? "saved" : "saved again");
         },
         {{"doc (conflict", "saved"}, {"doc.txt", "saved again"}}},
    };
    const std::vector<std::pair<const char*, NoReplaceWays>> file_systems{
        {"", {}}, {", no-replace refused", {false, true}}, {", no second names either", {false, false}}};
    for (const auto& [fs_what, ways] : file_systems) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + fs_what);
            testing::TempDir tmp;
            const fs::path doc = tmp / "doc.txt";
            testing::write_file(doc, "placed");
            const Placed placed = Placed::file(doc, {});
            int moment = 0;
            MoveSeam seam;
            seam.ways = ways;
            if (c.meanwhile) seam.meanwhile = [&](const fs::path& at) { c.meanwhile(++moment, at); };
            placed.take_back(seam);

            Files left;
            for (const auto& e : fs::directory_iterator(tmp.path())) {
                std::string name = e.path().filename().string();
                if (name.rfind("doc (conflict", 0) == 0) name = "doc (conflict";
                left[name] = testing::read_file(e.path());
            }
            EXPECT_EQ(left, ways.link ? c.left : c.left_without_links.value_or(c.left));
        }
    }
}

// A flushed file is read back and checked on a file system's first flush
// in the process, and on every flush there once one has failed.
TEST_F(StateTest, FlushedFilesAreReadBackUntilTheFileSystemIsProvenAndAgainOnceItFails) {
    State st(db, clock);
    FlushSeam flushes(st);
    std::vector<std::string> checked;
    auto check = [&](const fs::path& p) {
        checked.push_back(p.filename().string());
        return true;
    };
    auto flush = [&](const std::vector<std::string>& names, const std::set<std::string>& failing = {}) {
        State::Batch batch(st);
        int item = 0;
        for (const auto& n : names) {
            State::Batch::Item in(batch, ++item);
            testing::write_file(tmp / n, n);
            st.placed(tmp / n, check);
            if (failing.count(n)) flushes.failing.insert(tmp / n);
        }
        batch.commit();
        return std::exchange(checked, {});
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(flush({"a", "b"}), (Names{"a", "b"}));
    EXPECT_EQ(flush({"c"}), Names{});
    EXPECT_EQ(flush({"d", "e"}, {"d"}), Names{"e"});
    EXPECT_EQ(flush({"f"}), Names{"f"});
}

// A file system is proven only by a file read back and found good: a
// first flush whose file went away before it proves nothing.
TEST_F(StateTest, AFlushThatReadNothingBackProvesNothing) {
    State st(db, clock);
    FlushSeam flushes(st);
    auto place = [&](const std::string& name, bool holds) {
        testing::write_file(tmp / name, name);
        st.placed(tmp / name, [holds](const fs::path&) { return holds; });
    };
    {
        State::Batch batch(st);
        place("moved", true);
        fs::rename(tmp / "moved", tmp / "moved on");
        batch.commit();
        EXPECT_TRUE(batch.take_unflushed().empty());
        {
            State::Batch::Item in(batch, 1);
            place("b", false);
            st.set_base("x:nas", "b", "b", "s", 1);
        }
        batch.commit();
        EXPECT_EQ(batch.take_unflushed().size(), 1u);
    }
    EXPECT_FALSE(st.base_entry("x:nas", "b"));
    EXPECT_FALSE(fs::exists(tmp / "b"));
}

// A commit that fails (another process holds the database) keeps its rows,
// also those that waited on a flush in the background; a later commit or
// the batch's end saves them.
TEST_F(StateTest, ACommitThatFailsKeepsItsRowsForTheNext) {
    State st(db, clock, 50);
    RawDb raw(db);
    FlushSeam flushes(st);
    {
        State::Batch batch(st, 0.25);
        st.set_base("x:nas", "a", "a", "s", 1);
        st.log("x:nas", "up", "a");
        raw.exec("BEGIN IMMEDIATE");
        EXPECT_THROW(batch.commit(), DbError);
        raw.exec("COMMIT");
        EXPECT_EQ(seen(raw), (Seen{0, 0, 0}));
        batch.commit();
        EXPECT_EQ(seen(raw), (Seen{1, 0, 1}));

        st.placed("/here/b");
        st.set_base("x:nas", "b", "b", "s", 1);
        clock.advance(0.3);
        st.log("x:nas", "down", "b");  // due: flushed in the background
        raw.exec("BEGIN IMMEDIATE");
        EXPECT_THROW(batch.commit(), DbError);
        raw.exec("COMMIT");
        EXPECT_EQ(seen(raw), (Seen{1, 0, 1}));
    }
    EXPECT_EQ(seen(raw), (Seen{2, 0, 2}));
}

// Other threads read and write while a flush, in place or in the
// background, is held up: they never wait on it.
TEST_F(StateTest, OtherThreadsNeverWaitOnAFlush) {
    State st(db, clock);
    st.set_base("y:nas", "k", "k", "s", 1);
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "in the background" : "in place");
        std::promise<void> flushing, release;
        std::shared_future<void> go = release.get_future().share();
        st.set_flush([&](const auto&, const auto&) {
            flushing.set_value();
            go.wait();
            return std::vector<FlushFailure>{};
        });
        std::thread run([&] {
            State::Batch batch(st, 0.25);
            st.placed("/here/a");
            st.set_base("x:nas", "a", "a", "s", 1);
            if (background) {
                clock.advance(0.3);
                st.log("x:nas", "down", "a");  // due: the flush starts beside the run
            }
            batch.commit();
        });
        flushing.get_future().wait();
        auto reader = std::async(std::launch::async, [&] {
            st.recent();
            st.base_entry("y:nas", "k");
            st.drop_bases("y:nas", {"k"});
            st.set_base("y:nas", "k", "k", "s", 1);
        });
        // Finished while the flush still waits; the bound only keeps a
        // failing test from hanging.
        EXPECT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        release.set_value();
        run.join();
        reader.get();
        EXPECT_TRUE(st.base_entry("x:nas", "a"));
    }
}

// The real flush takes each placed file and its folder (a few, on several
// threads) or their file system (many), and passes over what is gone since.
TEST_F(StateTest, TheRealFlushTakesEachPlacedFileAndPassesOverGoneOnes) {
    for (int files : {100, 300}) {
        SCOPED_TRACE(files);
        TempDir dir;
        State st(dir / "state.db", clock);
        RawDb raw(dir / "state.db");
        {
            State::Batch batch(st);
            for (int i = 0; i < files; ++i) {
                const fs::path f = dir / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i));
                testing::write_file(f, "x");
                st.placed(f);
                st.put_sha(f.string(), 1, 1, "s");
            }
            st.placed(dir / "gone");
            st.placed(dir / "d0" / "f0" / "not a folder");
        }
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM hcache"), files);
    }
}

}  // namespace
}  // namespace kstvsync
