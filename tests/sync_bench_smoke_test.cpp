// The sync benchmark's harness on a small set, so it is known to work when
// the real benchmark runs: the data comes out the same every time, and every
// tool that is installed goes through its phases and leaves both sides the
// same. Nothing here looks at how long anything took.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "bench_data.h"
#include "bench_report.h"
#include "bench_run.h"
#include "temp_env.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Strings = std::vector<std::string>;

TEST(SyncBenchData, SameSetSameFilesAndChanges) {
    TempDir tmp;
    DataSet set = smoke_set();
    Tree a = generate(set, tmp / "a");
    Tree b = generate(set, tmp / "b");
    EXPECT_EQ(a.files.size(), 200u);
    EXPECT_EQ(a.folders, 2 + 4 + 20);
    EXPECT_EQ(a.files, b.files);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_GE(a.bytes, 200 * 1024);
    EXPECT_LE(a.bytes, 200 * 16 * 1024);
    EXPECT_EQ(tree_differences(tmp / "a", tmp / "b", true), Strings{});
    EXPECT_EQ(fs::last_write_time(tmp / "a" / a.files[7]), fs::last_write_time(tmp / "b" / b.files[7]));

    Changes ca = change_some(set, tmp / "a", a, 1);
    Changes cb = change_some(set, tmp / "b", b, 1);
    EXPECT_EQ(ca.modified.size(), 2u);
    EXPECT_EQ(ca.deleted.size(), 2u);
    EXPECT_EQ(ca.modified, cb.modified);
    EXPECT_EQ(ca.deleted, cb.deleted);
    EXPECT_EQ(a.files.size(), 198u);
    EXPECT_EQ(tree_differences(tmp / "a", tmp / "b", true), Strings{});

    // Another round changes other files, and the changed ones really differ.
    Changes next = change_some(set, tmp / "b", b, 2);
    EXPECT_NE(next.modified, ca.modified);
    auto diff = tree_differences(tmp / "a", tmp / "b", true, 100);
    EXPECT_EQ(diff.size(), 4u);
}

class SyncBenchSmoke : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv env;

    void SetUp() override {
        // The trash of our runs and the peers' caches stay in the temp folder.
        env.set("XDG_DATA_HOME", (tmp / "data").string());
        env.set("XDG_CACHE_HOME", (tmp / "cache").string());
    }

    std::vector<SetResult> run(const Strings& tools) {
        BenchOptions o;
        o.sets = {smoke_set()};
        o.repeats = 1;
        o.work = tmp / "work";
        o.tools = tools;
        return run_bench(o);
    }

    static std::set<std::string> rows_of(const SetResult& r) {
        std::set<std::string> out;
        for (const auto& row : r.rows) {
            EXPECT_EQ(row.samples.size(), 1u) << row.tool;
            out.insert(row.tool + ": " + phase_name(row.phase));
        }
        return out;
    }
};

TEST_F(SyncBenchSmoke, OursOnBothEndsAndTheFloors) {
    auto results = run({"ours", "floor", "cloud"});
    ASSERT_EQ(results.size(), 1u);
    std::set<std::string> want = {
        "ours (NAS): initial",          "ours (NAS): nothing changed",
        "ours (NAS): 1% changed here",  "ours (NAS): 1% changed there",
        "cp -a: initial",               "openssl dgst -sha256: initial",
        "2 x sha256 + cp (floor): initial",
        "ours (cloud): cloud initial",  "ours (cloud): cloud nothing changed"};
    if (!find_program("curl").empty()) want.insert("curl (floor): cloud initial");
    EXPECT_EQ(rows_of(results[0]), want);

    std::ostringstream table;
    print_table(table, results[0]);
    EXPECT_NE(table.str().find("| initial | ours (NAS) |"), std::string::npos) << table.str();
    EXPECT_NE(table.str().find("| cloud initial | ours (cloud) |"), std::string::npos);

    auto j = results_json(results, machine_info());
    ASSERT_EQ(j["sets"].size(), 1u);
    EXPECT_EQ(j["sets"][0]["files"], 200);
    EXPECT_EQ(j["sets"][0]["rows"].size(), want.size());
    EXPECT_TRUE(j["machine"].contains("cpu"));
    // The scratch folder is gone afterwards.
    EXPECT_FALSE(fs::exists(tmp / "work"));
}

// Our runs in a child process, as the benchmark makes them.
TEST_F(SyncBenchSmoke, LinkRunsByArguments) {
    generate(smoke_set(), tmp / "a");
    fs::create_directories(tmp / "b");
    LinkJob job{tmp / "a", tmp / "b", "", "", 0, tmp / "own"};
    auto args = link_args(job);
    ASSERT_EQ(link_main(args), 0);
    auto report = nlohmann::json::parse(read_file(tmp / "own" / "report.json"));
    EXPECT_EQ(report["uploaded"], 200);
    EXPECT_EQ(tree_differences(tmp / "a", tmp / "b", true), Strings{});
    // A second run has nothing to do.
    ASSERT_EQ(link_main(args), 0);
    EXPECT_EQ(nlohmann::json::parse(read_file(tmp / "own" / "report.json"))["uploaded"], 0);
    EXPECT_EQ(link_main({"--link", "too few"}), 2);
}

class SyncBenchPeer : public SyncBenchSmoke, public ::testing::WithParamInterface<const char*> {};

TEST_P(SyncBenchPeer, GoesThroughItsPhases) {
    const std::string peer = GetParam();
    if (find_program(peer).empty()) GTEST_SKIP() << peer << " is not installed";
    auto results = run({peer});
    ASSERT_EQ(results.size(), 1u);
    auto rows = rows_of(results[0]);
    EXPECT_EQ(rows.size(), peer == "rsync" ? 3u : 4u);
}

INSTANTIATE_TEST_SUITE_P(Peers, SyncBenchPeer, ::testing::Values("rsync", "unison", "rclone"));

}  // namespace
}  // namespace kstvsync
