#include "kstvsync/state.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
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
    st.put_sha("/abs", 1, 2, "h");
    st.log("x:cloud", "up", "k");
    st.forget_link("x:cloud");
    EXPECT_TRUE(st.base("x:cloud").empty());
    EXPECT_TRUE(st.base_dirs("x:cloud").empty());
    EXPECT_EQ(st.base("x:nas").size(), 1u);
    EXPECT_EQ(st.base_dirs("x:nas").size(), 1u);
    EXPECT_EQ(st.cached_sha("/abs", 1, 2), "h");
    EXPECT_EQ(st.recent().size(), 1u);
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

// Placed files are flushed before the commit that may record them, once,
// and never for a commit that follows no placement; a failed flush commits
// nothing and is tried again.
TEST_F(StateTest, PlacedFilesAreFlushedBeforeTheNextCommit) {
    State st(db, clock);
    RawDb raw(db);
    std::vector<std::string> steps;
    bool flush_fails = false;
    st.set_flush([&](const std::vector<fs::path>& files) {
        std::string step = "flush";
        for (const auto& f : files) step += " " + f.string();
        steps.push_back(step);
        if (flush_fails) throw fs::filesystem_error("flush", std::error_code(EIO, std::generic_category()));
    });
    st.set_on_commit([&] { steps.push_back("commit"); });

    st.log("x:nas", "up", "a");
    EXPECT_EQ(steps, (std::vector<std::string>{"commit"}));
    steps.clear();
    {
        State::Batch batch(st);
        st.placed("/here/a");
        st.put_sha("/here/a", 1, 1, "s");
        st.placed("/nas/a");
        st.set_base("x:nas", "a", "a", "s", 1);
        EXPECT_TRUE(steps.empty());
        // Another thread's row describes none of them: no flush for it. A
        // file that thread places is flushed before its own row, which
        // commits at once, and is none of the batch's.
        std::thread([&] {
            st.log("y:nas", "up", "b");
            st.placed("/nas/b");
            st.set_base("y:nas", "b", "b", "s", 1);
        }).join();
        EXPECT_EQ(steps, (std::vector<std::string>{"commit", "flush /nas/b", "commit"}));
        steps.clear();
        flush_fails = true;
        EXPECT_THROW(batch.commit(), fs::filesystem_error);
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM base WHERE link='x:nas'"), 0);
        flush_fails = false;
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"flush /here/a /nas/a", "flush /here/a /nas/a", "commit"}));
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM base WHERE link='x:nas'"), 1);
    steps.clear();
    // Outside a batch the write that follows a placement flushes first.
    st.placed("/here/b");
    st.put_sha("/here/b", 1, 1, "s");
    st.log("x:nas", "up", "b");
    EXPECT_EQ(steps, (std::vector<std::string>{"flush /here/b", "commit", "commit"}));
}

// A file placed outside any batch is on the disk before its row commits,
// even when another thread opens a batch between the two.
TEST_F(StateTest, AFilePlacedBeforeAnotherThreadsBatchIsFlushedBeforeItsRow) {
    State st(db, clock);
    std::vector<std::string> steps;
    st.set_flush([&](const std::vector<fs::path>& files) {
        std::string step = "flush";
        for (const auto& f : files) step += " " + f.string();
        steps.push_back(step);
    });
    st.set_on_commit([&] { steps.push_back("commit"); });
    st.placed("/nas/a");
    std::optional<State::Batch> other;
    std::thread([&] { other.emplace(st); }).join();
    st.set_base("y:nas", "a", "a", "s", 1);
    EXPECT_EQ(steps, (std::vector<std::string>{"flush /nas/a", "commit"}));
    other.reset();
}

// A batch that falls due with placed files flushes them while the run goes
// on, and commits their rows at its next commit, after the flush; a flush
// that fails drops the rows that waited on it and says so there.
TEST_F(StateTest, ABatchDueWithPlacedFilesCommitsThemAfterTheirFlush) {
    State st(db, clock);
    RawDb raw(db);
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    std::atomic<int> flushes = 0;
    bool fail = false;
    st.set_flush([&](const std::vector<fs::path>&) {
        gate.wait();
        ++flushes;
        if (fail) throw fs::filesystem_error("flush", std::error_code(EIO, std::generic_category()));
    });
    {
        State::Batch batch(st, 0.25);
        st.placed("/here/a");
        st.set_base("x:nas", "a", "a", "s", 1);
        clock.advance(0.3);
        st.log("x:nas", "down", "a");  // due: the flush starts, held back by the gate
        st.log("x:nas", "down", "b");
        EXPECT_EQ(seen(raw), (Seen{0, 0, 0}));
        go.set_value();
        batch.commit();
        EXPECT_EQ(flushes, 1);
        EXPECT_EQ(seen(raw), (Seen{1, 0, 2}));

        // A flush that fails in the background is tried again, in place,
        // before the rows that waited on it or came after it commit.
        fail = true;
        st.placed("/here/c");
        st.put_sha("/here/c", 1, 1, "s");
        clock.advance(0.3);
        st.log("x:nas", "down", "c");
        st.set_base("x:nas", "c", "c", "s", 1);  // after the flush began
        EXPECT_THROW(batch.commit(), fs::filesystem_error);
        EXPECT_EQ(seen(raw), (Seen{1, 0, 2}));
        EXPECT_THROW(batch.commit(), fs::filesystem_error);
        fail = false;
        batch.commit();
        EXPECT_EQ(seen(raw), (Seen{2, 1, 3}));
    }
    EXPECT_EQ(flushes, 4);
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
