/*
 * Tests the planner and the deletion guard that come before any file is moved. plan_files reads
 * this computer's scan map, the other side's scan map and the base, keyed alike, in sync or backup
 * mode. It returns a Plan of {Action, key} steps in key order and counts held keys into a busy
 * counter passed by reference. guard_deletes takes that plan and the base and throws MassDelete
 * when too many deletions are planned and no approval covers them. Report::changes is checked
 * last.
 */
#include "kstvsync/engine/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace kstvsync {
namespace {

// Builds a scan entry whose path and disk path are the same string; a null sha is how busy_file
// marks a file that could not be hashed.
ScanEntry file(std::optional<std::string> sha, std::string path = "k",
               std::optional<std::int64_t> rid = std::nullopt) {
    ScanEntry e;
    e.path = path;
    e.disk_path = path;
    e.size = 1;
    e.sha = sha;
    e.rid = rid;
    return e;
}
ScanEntry busy_file() {
    ScanEntry e = file(std::nullopt);
    e.busy = true;
    return e;
}
// The path argument sets the base spelling; the guard tests give it an upper-case path so they can
// see MassDelete report base paths rather than map keys.
BaseEntry base(std::string sha, std::string path = "k",
               std::optional<std::int64_t> rid = std::nullopt) {
    return BaseEntry{"p:nas", "k", path, sha, 1, rid};
}

// One key, three optional entries, and the action (or none) in each mode.
struct Row {
    // l is this computer's entry, r the other side's and b the base; sync and backup hold the
    // expected action per mode, empty meaning no step, and busy is the expected held count.
    const char* name;
    std::optional<ScanEntry> l, r;
    std::optional<BaseEntry> b;
    std::optional<Action> sync, backup;
    int busy = 0;
};

// gtest calls this to print a failing row, so only its name is shown rather than the bytes of its
// optionals.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const auto none = std::nullopt;
// Base "A" is the last agreed content, so file("B") means changed. Example r13: the NAS lost an
// unchanged file, so sync deletes it here while backup sends it again.
const std::vector<Row> ROWS = {
    {"r1_busy_here", busy_file(), file("A"), base("A"), none, none, 1},
    {"r1_busy_there", file("B"), busy_file(), base("A"), none, none, 1},
    {"r1_busy_both_counts_once", busy_file(), busy_file(), base("A"), none, none, 1},
    {"r1_busy_new_file_is_not_pushed", busy_file(), none, none, none, none, 1},
    {"r2_new_here", file("A"), none, none, Action::PushNew, Action::PushNew},
    {"r3_new_there", none, file("A"), none, Action::Pull, none},
    {"r4_added_alike", file("A"), file("A"), none, Action::Record, Action::Record},
    {"r5_added_differently", file("A"), file("B"), none, Action::Conflict, Action::Conflict},
    {"r6_new_cloud_id", file("A"), file("A", "k", 2), base("A", "k", 1), Action::Record,
     Action::Record},
    {"r6_other_side_case", file("A"), file("A", "K"), base("A", "k"), Action::Record,
     Action::Record},
    {"r7_unchanged", file("A", "k", 1), file("A", "k", 1), base("A", "k", 1), none, none},
    {"r7_this_computer_case_is_not_compared", file("A", "K"), file("A"), base("A"), none, none},
    {"r8_changed_here", file("B"), file("A"), base("A"), Action::PushReplace,
     Action::PushReplace},
    {"r9_changed_there", file("A"), file("B"), base("A"), Action::Pull, none},
    {"r10_changed_alike", file("B"), file("B"), base("A"), Action::Record, Action::Record},
    {"r11_changed_differently", file("B"), file("C"), base("A"), Action::Conflict,
     Action::Conflict},
    {"r12_changed_here_gone_there", file("B"), none, base("A"), Action::PushNew,
     Action::PushNew},
    {"r13_gone_there", file("A"), none, base("A"), Action::DeleteHere, Action::PushNew},
    {"r14_changed_there_gone_here", none, file("B"), base("A"), Action::Pull, Action::Forget},
    {"r15_gone_here", none, file("A"), base("A"), Action::DeleteThere, Action::Forget},
    {"r16_gone_both", none, none, base("A"), Action::Forget, Action::Forget},
};

class PlanRow : public ::testing::TestWithParam<std::tuple<Row, bool>> {};

TEST_P(PlanRow, GivesTheTablesAction) {
    // Each of the 21 rows runs once with sync true and once with sync false.
    const auto& [row, sync] = GetParam();
    FileMap L, R;
    BaseMap B;
    if (row.l) L["k"] = *row.l;
    if (row.r) R["k"] = *row.r;
    if (row.b) B["k"] = *row.b;
    int busy = 0;
    Plan plan = plan_files(L, R, B, sync, {}, busy);
    auto want = sync ? row.sync : row.backup;
    if (want) {
        EXPECT_EQ(plan, (Plan{{*want, "k"}}));
    } else {
        // plan.at(0) is only reached when plan is not empty, since gtest evaluates a streamed
        // message only after the check fails.
        EXPECT_TRUE(plan.empty()) << to_word(plan.at(0).action);
    }
    EXPECT_EQ(busy, row.busy);

    // A subtree a scan could not see holds the key back the same way, on
    // either side and whatever the entries say.
    int held_busy = 0;
    // An unseen "" stands for the whole tree and "k" for the key itself; both must give an empty
    // plan.
    for (auto unseen : {std::string(""), std::string("k")}) {
        EXPECT_TRUE(plan_files(L, R, B, sync, {unseen}, held_busy).empty());
    }
    // Each held call adds exactly one, even in r1_busy_both, so two calls give 2.
    EXPECT_EQ(held_busy, 2);
}

// The name function makes test names such as r8_changed_here_sync.
INSTANTIATE_TEST_SUITE_P(
    SixteenRows, PlanRow, ::testing::Combine(::testing::ValuesIn(ROWS), ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_sync" : "_backup");
    });

TEST(Plan, KeysComeInCodePointOrderAndOnlyBelowAnUnseenFolderAreHeld) {
    FileMap L;
    // U+1F600 sorts after U+FFFD by code point (not by UTF-16 units).
    for (std::string k : {"\xF0\x9F\x98\x80", "b", "a/b.txt", "\xEF\xBF\xBD", "a.txt"})
        L[k] = file("A", k);
    int busy = 0;
    Plan plan = plan_files(L, {}, {}, true, {}, busy);
    std::vector<std::string> keys;
    for (const auto& s : plan) keys.push_back(s.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a.txt", "a/b.txt", "b", "\xEF\xBF\xBD",
                                              "\xF0\x9F\x98\x80"}));

    FileMap R;
    BaseMap B;
    for (std::string k : {"dir/x", "dir/sub/y", "dir", "dirx/z"}) {
        R[k] = file("A", k);
        B[k] = base("A", k);
    }
    // Deleted here as far as this scan can tell, but "dir" could not be read.
    plan = plan_files({}, R, B, true, {"dir"}, busy = 0);
    EXPECT_EQ(plan, (Plan{{Action::DeleteThere, "dirx/z"}}));
    EXPECT_EQ(busy, 3);
}

TEST(Plan, BackupNeverPullsOrDeletes) {
    FileMap L, R;
    BaseMap B;
    L["here"] = file("A", "here");
    B["here"] = base("A", "here");
    R["there"] = file("A", "there");
    B["there"] = base("A", "there");
    R["new"] = file("A", "new");
    int busy = 0;
    // Two passes over the same maps must give the same plan, so plan_files cannot depend on an
    // earlier call.
    for (int run = 0; run < 2; ++run) {
        Plan plan = plan_files(L, R, B, false, {}, busy);
        // "new" has no base and is only on the NAS, so backup plans nothing for it; "there" is
        // forgotten, not pulled.
        EXPECT_EQ(plan, (Plan{{Action::PushNew, "here"}, {Action::Forget, "there"}}));
    }
}

// Deletions here and there against a base of a given size.
struct GuardCase {
    // Counts of planned DeleteHere and DeleteThere steps, base size, the approve flag handed to
    // guard_deletes, and whether a MassDelete is expected.
    int here, there, base;
    bool approve, stops;
};

TEST(Guard, StopsAtTwentyDeletionsAndMoreThanAQuarterOfTheBase) {
    // Worked cases: 20 of 80 passes, since 20 is not more than a quarter of 80; 20 of 79 and 21 of
    // 80 stop; 19 of 19 passes, being under 20; 10+10 of 50 stops, because both sides add up.
    const GuardCase cases[] = {
        {20, 0, 79, false, true},  {20, 0, 80, false, false}, {21, 0, 80, false, true},
        {19, 0, 19, false, false}, {0, 19, 19, false, false}, {10, 10, 50, false, true},
        {0, 0, 0, false, false},   {40, 40, 80, true, false}, {0, 20, 20, false, true},
    };
    for (const auto& c : cases) {
        // The first here+there files of the base are the ones planned for deletion.
        Plan plan;
        BaseMap B;
        for (int i = 0; i < c.base; ++i) {
            std::string k = "f" + std::to_string(i);
            // The key is "f<i>" but the base path is "F<i>", which is what the expectations below
            // look for.
            B[k] = base("A", "F" + std::to_string(i));
            if (i < c.here + c.there)
                plan.push_back({i < c.here ? Action::DeleteHere : Action::DeleteThere, k});
        }
        ASSERT_EQ(static_cast<int>(plan.size()), c.here + c.there);
        // Forgets, conflicts and the rest never count.
        plan.push_back({Action::Forget, "g"});
        plan.push_back({Action::Conflict, "h"});

        SCOPED_TRACE(::testing::Message() << c.here << "+" << c.there << " of " << c.base);
        if (!c.stops) {
            EXPECT_NO_THROW(guard_deletes(plan, B, c.approve));
            continue;
        }
        try {
            guard_deletes(plan, B, c.approve);
            ADD_FAILURE() << "no MassDelete";
        } catch (const MassDelete& e) {
            ASSERT_EQ(static_cast<int>(e.here.size()), c.here);
            ASSERT_EQ(static_cast<int>(e.there.size()), c.there);
            if (c.here) {
                EXPECT_EQ(e.here.front(), "F0");
            }
            if (c.there) {
                // For 10+10 of 50, the there list covers i = 10 to 19, so its last entry is "F19".
                EXPECT_EQ(e.there.back(), "F" + std::to_string(c.here + c.there - 1));
            }
        }
    }
}

TEST(Guard, AnApprovalCoversOnlyTheDeletionsItListed) {
    BaseMap B;
    Plan plan;
    std::vector<std::string> shown;
    for (int i = 0; i < 30; ++i) {
        std::string k = "f" + std::to_string(i);
        B[k] = base("A", "F" + std::to_string(i));
        plan.push_back({Action::DeleteThere, k});
        shown.push_back("F" + std::to_string(i));
    }
    // The earlier question listed all 30 DeleteThere paths and no DeleteHere path.
    const MassDelete asked({}, shown);
    EXPECT_NO_THROW(guard_deletes(plan, B, true, &asked));

    // A file gone since the question was asked is not covered by the answer.
    B["g"] = base("A", "G");
    plan.push_back({Action::DeleteHere, "g"});
    try {
        guard_deletes(plan, B, true, &asked);
        FAIL() << "no MassDelete";
    } catch (const MassDelete& e) {
        // The new, unapproved deletion makes the guard throw again, listing every deletion, the 30
        // approved ones included.
        EXPECT_EQ(e.here, std::vector<std::string>{"G"});
        EXPECT_EQ(e.there.size(), 30u);
    }
    // The same side matters: a path approved "there" does not cover "here".
    const MassDelete swapped(shown, {"G"});
    EXPECT_THROW(guard_deletes(plan, B, true, &swapped), MassDelete);
    const MassDelete both({"g"}, shown);  // listed by its base spelling's key
    EXPECT_NO_THROW(guard_deletes(plan, B, true, &both));
}

TEST(Guard, ListsBasePathsInPlanOrderAndABackupPlanNeverStops) {
    FileMap L;
    BaseMap B;
    for (int i = 0; i < 25; ++i) {
        char k[8];
        // Zero padding gives "f00" to "f24", so string order matches number order.
        std::snprintf(k, sizeof k, "f%02d", i);
        // This computer spells the first one differently from the base.
        L[k] = file("A", i == 0 ? "Docs/F00" : k);
        B[k] = base("A", i == 0 ? "docs/f00" : k);
    }
    int busy = 0;
    // None of the 25 files is on the NAS, so sync plans 25 DeleteHere steps, which is at least 20
    // and more than a quarter of the 25-entry base.
    Plan plan = plan_files(L, {}, B, true, {}, busy);
    try {
        guard_deletes(plan, B, false);
        FAIL() << "no MassDelete";
    } catch (const MassDelete& e) {
        EXPECT_STREQ(e.what(), "25 file(s) would be deleted on this computer and 0 on the other side");
        ASSERT_EQ(e.here.size(), 25u);
        // The base spelling is reported, not this computer's "Docs/F00".
        EXPECT_EQ(e.here[0], "docs/f00");
        EXPECT_EQ(e.here[24], "f24");
        EXPECT_TRUE(e.there.empty());
    }
    // In backup mode the same files become PushNew, so there is nothing to guard.
    EXPECT_NO_THROW(guard_deletes(plan_files(L, {}, B, false, {}, busy), B, false));
}

TEST(MassDeleteError, SaysHowManyOnEachSide) {
    MassDelete e({"a", "b"}, {"c"});
    EXPECT_STREQ(e.what(), "2 file(s) would be deleted on this computer and 1 on the other side");
    EXPECT_EQ(e.there, std::vector<std::string>{"c"});
}

TEST(ReportCounts, OnlyMovedDeletedAndConflictedFilesAreChanges) {
    Report r;
    EXPECT_EQ(r.changes(), 0);
    r.busy = 5;
    r.errors = {"a: x", "b: y", "c: z"};
    r.warnings = {"w"};
    // Busy files, errors and warnings add nothing; only the five counters set below are summed.
    EXPECT_EQ(r.changes(), 0);
    r.uploaded = r.downloaded = r.deleted_here = r.deleted_there = r.conflicts = 1;
    EXPECT_EQ(r.changes(), 5);
}

}  // namespace
}  // namespace kstvsync
