// The file actions against a NAS folder where something changes between the
// scan and the action, or during the copy: nothing is overwritten, nothing is
// destroyed, and the next run decides afresh.
#include <gtest/gtest.h>

#include <cmath>

#include "link_fixture.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testing::local_day;
using testing::read_file;

class Actions : public testing::LinkTest {
protected:
    // Runs once the first piece of any copy moved: a change made while a
    // file travels, or before the next action.
    void meanwhile(std::function<void()> change) {
        on_progress = [this, change, done = false](std::int64_t) mutable {
            if (!std::exchange(done, true)) change();
        };
    }
    // The plan a run would make now.
    Plan plan_now() {
        // A fresh pair of sides is built on each call, so the plan reflects both folders as they
        // are right now, planned against the stored base for this link; `busy` is only an
        // out-argument here and its value is dropped.
        DiskSide local(here_root, state, "This computer", trash, clock);
        NasSide nas(nas_root, state, "NAS", trash, clock);
        int busy = 0;
        return plan_files(local.scan().files, nas.scan().files, state.base(id), mode == "sync", {},
                          busy);
    }
    // Checks both roots for any name containing ".kstvdl-"; a match means an interrupted or
    // refused copy left a partial file behind.
    bool no_temp_files() {
        for (const auto& root : {here_root, nas_root})
            for (const auto& f : files(root))
                if (f.find(".kstvdl-") != std::string::npos) return false;
        return true;
    }
};

TEST_F(Actions, APullNeverReplacesAFileThatAppearedHere) {
    there("a.txt", "theirs a");
    there("b.txt", "theirs b");
    // While a.txt travels, a.txt and b.txt are saved on this computer.
    meanwhile([&] {
        here("a.txt", "mine a");
        here("b.txt", "mine b");
    });
    // Neither pull may replace a file that appeared here after the scan, so nothing changes, no
    // base is stored and nothing is logged.
    Report r = run();
    EXPECT_EQ(r.changes(), 0);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(here("a.txt"), "mine a");
    EXPECT_EQ(here("b.txt"), "mine b");
    EXPECT_TRUE(state.base(id).empty());
    EXPECT_EQ(rows(), Strings{});
    EXPECT_TRUE(no_temp_files());

    // With the callback cleared, the next run sees both sides holding different bytes and no base
    // for either name, which makes two conflicts.
    on_progress = nullptr;
    EXPECT_EQ(run().conflicts, 2);
}

TEST_F(Actions, APullUnderTheOtherSidesSpellingTrashesTheOldName) {
    here("report.txt", "v1");
    run();
    // Drains the rows logged so far, so the later check sees only the second run's rows.
    new_rows();
    fs::remove(nas_root / "report.txt");
    there("Report.txt", "v2, renamed on the NAS");

    // The base says report.txt, but the NAS now holds Report.txt: the pull writes the new
    // spelling, and the old name goes to the trash instead of staying beside it.
    Report r = run();
    EXPECT_EQ(r.downloaded, 1);
    ASSERT_EQ(trash.moved, std::vector<fs::path>{here_root / "report.txt"});
    EXPECT_EQ(read_file(trash.holds(0)), "v1");
    EXPECT_FALSE(here_has("report.txt"));
    EXPECT_EQ(here("Report.txt"), "v2, renamed on the NAS");
    EXPECT_EQ(base_of("report.txt").path, "Report.txt");
    // The hash of the pulled file must already be cached under its current size and modification
    // time, so the next scan can reuse it instead of hashing again.
    struct stat st {};
    ASSERT_EQ(::stat((here_root / "Report.txt").c_str(), &st), 0);
    EXPECT_EQ(state.cached_sha((here_root / "Report.txt").string(), st.st_size, mtime_ns_of(st)),
              sha("v2, renamed on the NAS"));
    EXPECT_EQ(new_rows(), Strings{"down Report.txt"});
    // An empty plan shows the base now matches both sides and the rename is settled.
    EXPECT_TRUE(plan_now().empty());
}

TEST_F(Actions, APullNeverReplacesASecondSpellingOnACaseSensitiveDisk) {
    here("a.txt", "v1");
    run();
    fs::remove(nas_root / "a.txt");
    there("A.txt", "v2");
    // A.txt appears here while the pull of A.txt is still copying, so it exists beside a.txt; the
    // pull must leave it alone instead of overwriting it or trashing a.txt.
    meanwhile([&] { here("A.txt", "precious"); });
    Report r = run();
    EXPECT_EQ(r.downloaded, 0);
    EXPECT_EQ(here("a.txt"), "v1");
    EXPECT_EQ(here("A.txt"), "precious");
    EXPECT_TRUE(trash.moved.empty());
    EXPECT_TRUE(no_temp_files());
}

TEST_F(Actions, APullFromANasFileThatChangesWhileCopiedIsRetried) {
    // 2 MiB plus 512 KiB, which is 2621440 bytes; the NAS copy grows by four bytes at the first
    // progress callback.
    std::string big(2 * 1048576 + 524288, 'x');
    there("big.bin", big);
    meanwhile([&] { there("big.bin", big + "more"); });
    Report r = run();
    // The change is caught at the end of the copy and reported as an error, so no half-old file is
    // kept and no base is recorded.
    EXPECT_EQ(r.errors, Strings{"big.bin: changed on the NAS while copying; will retry"});
    EXPECT_EQ(rows(), Strings{"error big.bin | changed on the NAS while copying; will retry"});
    EXPECT_FALSE(here_has("big.bin"));
    EXPECT_TRUE(state.base(id).empty());
    EXPECT_TRUE(no_temp_files());

    on_progress = nullptr;
    EXPECT_EQ(run().downloaded, 1);
    EXPECT_EQ(here("big.bin"), big + "more");
}

TEST_F(Actions, AStoppedPullLeavesNothingBehind) {
    there("big.bin", std::string(3 * 1048576, 'y'));
    bool moved = false;
    // `on_stop` reports a stop request only after the copy has moved a piece, so the stop arrives
    // mid-copy; the run throws `Stopped` and must clean up its partial file.
    on_progress = [&](std::int64_t) { moved = true; };
    on_stop = [&] { return moved; };
    EXPECT_THROW(run(), Stopped);
    EXPECT_FALSE(here_has("big.bin"));
    EXPECT_TRUE(no_temp_files());
    EXPECT_TRUE(state.base(id).empty());
    EXPECT_EQ(rows(), Strings{});
}

TEST_F(Actions, AReplaceOfANasCopyThatChangedBecomesAConflict) {
    // Each mode gets its own temporary folders and link id, so the stored base and log rows of one
    // pass cannot reach the other.
    for (std::string m : {"sync", "backup"}) {
        SCOPED_TRACE(m);
        testing::TempDir t;
        here_root = t / "here";
        nas_root = t / "nas";
        fs::create_directories(nas_root);
        id = "L-" + m + ":nas";
        mode = m;
        here("a.txt", "base");
        run();
        new_rows();
        here("a.txt", "mine");
        // The NAS copy changes after the scan (sync: before the action, while
        // 0.txt travels; backup: while a.txt itself travels).
        if (m == "sync") here("0.txt", "zero");
        // The NAS copy of a.txt becomes longer and different after the scan saw it equal to the
        // base.
        meanwhile([&] { there("a.txt", "theirs, longer"); });

        Report r = run();
        EXPECT_EQ(r.conflicts, 1);
        EXPECT_EQ(r.uploaded, m == "sync" ? 1 : 0);
        EXPECT_TRUE(r.errors.empty());
        std::string copy = conflict_of("a.txt");
        EXPECT_EQ(there("a.txt"), "theirs, longer");
        // In sync the local file is renamed aside as the conflict copy and the base entry is
        // cleared, so a later run pulls the NAS version.
        if (m == "sync") {
            EXPECT_FALSE(here_has("a.txt"));
            EXPECT_EQ(here(copy), "mine");
            EXPECT_EQ(base_of("a.txt").path, "");
            EXPECT_EQ(new_rows(), (Strings{"up 0.txt", "conflict a.txt | this computer's copy kept as " + copy}));
        } else {
            EXPECT_EQ(here("a.txt"), "mine");
            EXPECT_EQ(there(copy), "mine");
            EXPECT_EQ(base_of("a.txt").sha, sha("mine"));
            EXPECT_EQ(base_of("a.txt").rid, std::nullopt);
            EXPECT_EQ(new_rows(), Strings{"conflict a.txt | backed up as " + copy +
                                          " (the copy there was changed)"});
        }
        EXPECT_TRUE(no_temp_files());
    }
}

TEST_F(Actions, AnUploadThatFailsItsCheckIsAnErrorNotAConflict) {
    here("a.txt", "base");
    run();
    new_rows();
    here("a.txt", "mine");
    // a.txt is edited again while it is being pushed, so the pushed bytes fail their check against
    // the local file.
    meanwhile([&] { here("a.txt", "mine, saved again"); });
    Report r = run();
    EXPECT_EQ(r.conflicts, 0);
    EXPECT_EQ(r.uploaded, 0);
    EXPECT_EQ(r.errors, Strings{"a.txt: a.txt changed while copying to the NAS; will retry."});
    // The NAS file and the base both still hold "base", so the next run retries the push from the
    // start.
    EXPECT_EQ(there("a.txt"), "base");
    EXPECT_EQ(base_of("a.txt").sha, sha("base"));
    EXPECT_TRUE(no_temp_files());
}

TEST_F(Actions, ABackupCopyOfAConflictIsCheckedLikeEveryNasCopy) {
    mode = "backup";
    here("a.txt", "base");
    run();
    new_rows();
    here("a.txt", "mine");
    there("a.txt", "theirs");
    // The edit hits the conflict copy being written to the NAS, which must fail its check like any
    // other upload.
    meanwhile([&] { here("a.txt", "mine, saved again while copied"); });
    Report r = run();
    EXPECT_EQ(r.conflicts, 0);
    EXPECT_EQ(r.errors, Strings{"a.txt: a.txt changed while copying to the NAS; will retry."});
    EXPECT_FALSE(there_has(conflict_of("a.txt")));
    EXPECT_EQ(base_of("a.txt").sha, sha("base"));
    EXPECT_TRUE(no_temp_files());

    on_progress = nullptr;
    // A clean rerun produces the conflict copy with the newest local bytes.
    EXPECT_EQ(run().conflicts, 1);
    EXPECT_EQ(there(conflict_of("a.txt")), "mine, saved again while copied");
}

TEST_F(Actions, ANewFileNeverReplacesOneThatAppearedOnTheNas) {
    here("0.txt", "zero");
    here("m.txt", "mine m");
    here("n.txt", "mine n");
    // While 0.txt travels m.txt appears on the NAS; while n.txt travels, n.txt.
    int copies = 0;
    // `copies` is shared by reference and counts every progress callback in the run, so each new
    // name appears at a different moment.
    on_progress = [&](std::int64_t) {
        ++copies;
        if (copies == 1) there("m.txt", "theirs m");
        if (copies == 2) there("n.txt", "theirs n");
    };
    Report r = run();
    const std::string appeared = "a file with this name appeared on the NAS; will sort it out next round";
    EXPECT_EQ(r.errors, (Strings{"m.txt: " + appeared, "n.txt: " + appeared}));
    EXPECT_EQ(there("m.txt"), "theirs m");
    EXPECT_EQ(there("n.txt"), "theirs n");
    // Only 0.txt reached the NAS; the two refused uploads leave no base entry.
    EXPECT_EQ(base_paths(), Strings{"0.txt"});
    EXPECT_TRUE(no_temp_files());

    on_progress = nullptr;
    // Both names now exist on both sides with different bytes and no base, so each becomes a
    // conflict.
    EXPECT_EQ(run().conflicts, 2);
}

TEST_F(Actions, TwoConflictsInOneMinuteKeepBothCopies) {
    for (std::string m : {"sync", "backup"}) {
        SCOPED_TRACE(m);
        testing::TempDir t;
        here_root = t / "here";
        nas_root = t / "nas";
        fs::create_directories(nas_root);
        id = "L-" + m + ":nas";
        mode = m;
        here("a.txt", "base");
        run();
        here("a.txt", "mine 1");
        there("a.txt", "theirs 1");
        EXPECT_EQ(run().conflicts, 1);
        // In sync the first run only renames the conflict copy aside; this run pushes that copy
        // and pulls theirs, so a.txt has a base again.
        if (m == "sync") run();  // the copy goes up, theirs comes down

        here("a.txt", "mine 2, longer");
        there("a.txt", "theirs 2, longer");
        EXPECT_EQ(run().conflicts, 1);
        fs::path side = m == "sync" ? here_root : nas_root;
        EXPECT_EQ(read_file(side / conflict_of("a.txt")), "mine 1");
        // A second conflict of one name within the same minute takes a numbered name, so the first
        // copy is not overwritten.
        EXPECT_EQ(read_file(side / conflict_of("a.txt", 2)), "mine 2, longer");
    }
}

TEST_F(Actions, ADeletionOfAFileChangedAfterTheScanDoesNothing) {
    here("a.txt", "a");
    here("b.txt", "b");
    run();
    new_rows();
    // a.txt deleted on the NAS but edited here; b.txt deleted here but
    // edited on the NAS; both edits land while 0.txt travels.
    fs::remove(nas_root / "a.txt");
    fs::remove(here_root / "b.txt");
    here("0.txt", "zero");
    meanwhile([&] {
        here("a.txt", "a, edited here");
        there("b.txt", "b, edited on the NAS");
    });
    // Both deletions were planned from the scan, but each target changed before its turn, so
    // neither happens and every base entry stays.
    Report r = run();
    EXPECT_EQ(r.deleted_here + r.deleted_there, 0);
    EXPECT_EQ(here("a.txt"), "a, edited here");
    EXPECT_EQ(there("b.txt"), "b, edited on the NAS");
    EXPECT_EQ(base_paths(), (Strings{"0.txt", "a.txt", "b.txt"}));
    EXPECT_EQ(new_rows(), Strings{"up 0.txt"});

    on_progress = nullptr;
    // The second run sees the edits as plain changes against the base: a.txt is pushed and b.txt
    // is pulled.
    r = run();
    EXPECT_EQ(r.uploaded, 1);
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(there("a.txt"), "a, edited here");
    EXPECT_EQ(here("b.txt"), "b, edited on the NAS");
}

TEST_F(Actions, TwoNasDeletionsOfOnePathOnOneDayKeepBoth) {
    here("docs/a.txt", "first");
    run();
    fs::remove(here_root / "docs/a.txt");
    EXPECT_EQ(run().deleted_there, 1);
    here("docs/a.txt", "second");
    run();
    fs::remove(here_root / "docs/a.txt");
    EXPECT_EQ(run().deleted_there, 1);

    // Deleted NAS files are kept under ".kstvsync-deleted", inside a folder for the local day,
    // with their subfolders kept.
    fs::path day = nas_root / ".kstvsync-deleted" / local_day(clock.wall()) / "docs";
    // A second deletion of the same path on the same day gets the whole seconds of the clock added
    // to its name; for example a wall time of 1234.9 gives "a (1234).txt".
    auto t = static_cast<std::int64_t>(std::floor(clock.wall()));
    EXPECT_EQ(read_file(day / "a.txt"), "first");
    EXPECT_EQ(read_file(day / ("a (" + std::to_string(t) + ").txt")), "second");
}

TEST_F(Actions, ADifferenceOnlyInSpellingIsRecordedOnce) {
    here("x.txt", "same");
    there("X.TXT", "same");
    // The names differ only in letter case and the bytes match, so the plan only records a base
    // and copies nothing.
    EXPECT_EQ(plan_now(), (Plan{{Action::Record, "x.txt"}}));
    run();
    EXPECT_EQ(base_of("x.txt").path, "x.txt");
    // Neither side changed; the base takes the NAS's spelling, once.
    EXPECT_EQ(plan_now(), (Plan{{Action::Record, "x.txt"}}));
    run();
    EXPECT_EQ(base_of("x.txt").path, "X.TXT");
    EXPECT_TRUE(plan_now().empty());
    EXPECT_EQ(rows(), Strings{});
}

}  // namespace
}  // namespace kstvsync
