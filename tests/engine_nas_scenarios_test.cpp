// Whole runs of a link end between this computer's folder and a NAS folder,
// each told as a story: arrange both sides, run, look at both sides, the
// base and the activity log, run again and see that nothing more happens.
#include <gtest/gtest.h>

#include "link_fixture.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testing::local_day;
using testing::read_file;

class NasScenario : public testing::LinkTest {
protected:
    // A run after which nothing is left to do.
    void expect_settled() {
        Report again = run();
        EXPECT_EQ(again.changes(), 0);
        EXPECT_TRUE(again.errors.empty()) << again.errors.front();
        EXPECT_EQ(new_rows(), Strings{});
    }
};

TEST_F(NasScenario, NewFilesTravelBothWays) {
    here("docs/a.txt", "alpha");
    there("pics/b.jpg", "beta!");

    Report r = run();
    EXPECT_EQ(r.uploaded, 1);
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(r.changes(), 2);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(there("docs/a.txt"), "alpha");
    EXPECT_EQ(here("pics/b.jpg"), "beta!");
    // No temp file is left on either side.
    EXPECT_EQ(files(here_root), (Strings{"docs/a.txt", "pics/b.jpg"}));
    EXPECT_EQ(files(nas_root), (Strings{"docs/a.txt", "pics/b.jpg"}));

    BaseEntry a = base_of("docs/a.txt");
    EXPECT_EQ(a.path, "docs/a.txt");
    EXPECT_EQ(a.sha, sha("alpha"));
    EXPECT_EQ(a.size, 5);
    EXPECT_EQ(a.rid, std::nullopt);
    EXPECT_EQ(base_of("pics/b.jpg").sha, sha("beta!"));
    EXPECT_EQ(new_rows(), (Strings{"up docs/a.txt", "down pics/b.jpg"}));
    // The folder made on the NAS this run joins the base at the next run.
    EXPECT_EQ(base_dirs(), Strings{"pics"});

    expect_settled();
    EXPECT_EQ(base_dirs(), (Strings{"docs", "pics"}));
}

TEST_F(NasScenario, EditsTravelBothWays) {
    here("a.txt", "one");
    there("b.txt", "two");
    run();
    new_rows();

    here("a.txt", "one, edited here");
    there("b.txt", "two, edited on the NAS");
    Report r = run();
    EXPECT_EQ(r.uploaded, 1);
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(there("a.txt"), "one, edited here");
    EXPECT_EQ(here("b.txt"), "two, edited on the NAS");
    EXPECT_EQ(base_of("a.txt").sha, sha("one, edited here"));
    EXPECT_EQ(base_of("b.txt").sha, sha("two, edited on the NAS"));
    EXPECT_EQ(new_rows(), (Strings{"up a.txt", "down b.txt"}));
    expect_settled();
}

TEST_F(NasScenario, TheSameEditOnBothSidesIsOnlyRecorded) {
    here("a.txt", "old");
    run();
    new_rows();

    here("a.txt", "the same new text");
    there("a.txt", "the same new text");
    Report r = run();
    EXPECT_EQ(r.changes(), 0);
    EXPECT_EQ(new_rows(), Strings{});
    EXPECT_EQ(base_of("a.txt").sha, sha("the same new text"));
    expect_settled();
}

TEST_F(NasScenario, DifferentEditsKeepBothVersions) {
    here("docs/report.txt", "base");
    run();
    new_rows();

    here("docs/report.txt", "mine");
    there("docs/report.txt", "theirs");
    std::string copy = conflict_of("docs/report.txt");
    EXPECT_EQ(copy.rfind("docs/report (conflict Mac " + local_day(clock.wall()) + " ", 0), 0u);

    Report r = run();
    EXPECT_EQ(r.conflicts, 1);
    EXPECT_EQ(r.changes(), 1);
    EXPECT_FALSE(here_has("docs/report.txt"));
    EXPECT_EQ(here(copy), "mine");
    EXPECT_EQ(there("docs/report.txt"), "theirs");
    EXPECT_EQ(base_of("docs/report.txt").path, "");
    EXPECT_EQ(new_rows(),
              Strings{"conflict docs/report.txt | this computer's copy kept as " + copy});

    // The copy goes up, the other side's version comes down.
    r = run();
    EXPECT_EQ(r.uploaded, 1);
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(there(copy), "mine");
    EXPECT_EQ(here("docs/report.txt"), "theirs");
    EXPECT_EQ(new_rows(), (Strings{"up " + copy, "down docs/report.txt"}));
    expect_settled();
}

TEST_F(NasScenario, DeletionsAreKeptAndNeverDestroyed) {
    here("docs/a.txt", "a");
    here("docs/b.txt", "b");
    here("c.txt", "c");
    run();
    new_rows();

    fs::remove(here_root / "docs/a.txt");
    fs::remove(nas_root / "docs/b.txt");
    Report r = run();
    EXPECT_EQ(r.deleted_there, 1);
    EXPECT_EQ(r.deleted_here, 1);
    std::string day = local_day(clock.wall());
    EXPECT_EQ(read_file(nas_root / ".kstvsync-deleted" / day / "docs/a.txt"), "a");
    ASSERT_EQ(trash.moved, std::vector<fs::path>{here_root / "docs/b.txt"});
    EXPECT_EQ(read_file(trash.holds(0)), "b");
    EXPECT_EQ(base_paths(), Strings{"c.txt"});
    EXPECT_EQ(new_rows(), (Strings{"deleted_there docs/a.txt | moved to .kstvsync-deleted on the NAS",
                                   "deleted_here docs/b.txt | moved to the Recycle Bin / Trash"}));
    // The emptied folder stays on both sides: neither deleted it.
    EXPECT_TRUE(fs::is_directory(here_root / "docs"));
    EXPECT_TRUE(fs::is_directory(nas_root / "docs"));
    expect_settled();

    // Without a trash the file goes to the link folder's own keep folder.
    trash.fail = true;
    fs::remove(nas_root / "c.txt");
    r = run();
    EXPECT_EQ(r.deleted_here, 1);
    EXPECT_EQ(read_file(here_root / ".kstvsync-deleted" / day / "c.txt"), "c");
    EXPECT_EQ(new_rows(), Strings{"deleted_here c.txt | moved to the Recycle Bin / Trash"});
    expect_settled();
}

TEST_F(NasScenario, AFileChangedAfterTheScanIsNotOverwrittenAndIsRetried) {
    here("a.txt", "a");
    here("b.txt", "b");
    run();
    new_rows();

    here("a.txt", "a, edited here");        // planned first: push_replace
    there("b.txt", "b, edited on the NAS");  // planned second: pull
    // While a.txt is copied, b.txt is saved again on this computer.
    on_progress = [&](std::int64_t) {
        if (here("b.txt") == "b") here("b.txt", "b, saved here meanwhile");
    };
    Report r = run();
    EXPECT_EQ(r.uploaded, 1);
    EXPECT_EQ(r.downloaded, 0);
    EXPECT_EQ(here("b.txt"), "b, saved here meanwhile");
    EXPECT_EQ(base_of("b.txt").sha, sha("b"));
    EXPECT_EQ(new_rows(), Strings{"up a.txt"});
    EXPECT_EQ(files(here_root), (Strings{"a.txt", "b.txt"}));

    // The next run sees both versions and keeps both.
    on_progress = nullptr;
    r = run();
    EXPECT_EQ(r.conflicts, 1);
    EXPECT_EQ(here(conflict_of("b.txt")), "b, saved here meanwhile");
    run();
    EXPECT_EQ(here("b.txt"), "b, edited on the NAS");
    EXPECT_EQ(there(conflict_of("b.txt")), "b, saved here meanwhile");
}

TEST_F(NasScenario, FoldersAreMadeAndRemovedOnBothSides) {
    fs::create_directories(here_root / "made_here/sub");
    fs::create_directories(here_root / "kept");
    fs::create_directories(nas_root / "made_there");
    Report r = run();
    EXPECT_EQ(r.changes(), 0);
    EXPECT_TRUE(fs::is_directory(nas_root / "made_here/sub"));
    EXPECT_TRUE(fs::is_directory(nas_root / "kept"));
    EXPECT_TRUE(fs::is_directory(here_root / "made_there"));
    run();
    EXPECT_EQ(base_dirs(), (Strings{"kept", "made_here", "made_here/sub", "made_there"}));

    // Deleted on one side, removed on the other, deepest first; a folder
    // deleted here while the NAS got a new file in it comes back.
    fs::remove_all(here_root / "made_here");
    fs::remove(nas_root / "made_there");
    fs::remove(here_root / "kept");
    there("kept/new.txt", "new");
    r = run();
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_FALSE(fs::exists(nas_root / "made_here"));
    EXPECT_FALSE(fs::exists(here_root / "made_there"));
    EXPECT_EQ(here("kept/new.txt"), "new");
    EXPECT_TRUE(fs::is_directory(nas_root / "kept"));
    EXPECT_EQ(base_dirs(), Strings{"kept"});
    EXPECT_EQ(new_rows(), Strings{"down kept/new.txt"});
    expect_settled();
    EXPECT_FALSE(fs::exists(nas_root / "made_here"));
    EXPECT_FALSE(fs::exists(here_root / "made_there"));
}

TEST_F(NasScenario, BackupNeverDownloadsNorDeletes) {
    mode = "backup";
    here("a.txt", "a");
    here("b.txt", "b");
    there("only_there.txt", "x");
    fs::create_directories(nas_root / "nas_folder");
    Report r = run();
    EXPECT_EQ(r.uploaded, 2);
    EXPECT_FALSE(here_has("only_there.txt"));
    EXPECT_FALSE(fs::exists(here_root / "nas_folder"));
    new_rows();

    // Deleted here: the NAS keeps it. Deleted on the NAS: sent again.
    // Changed on the NAS alone: left alone.
    fs::remove(here_root / "a.txt");
    fs::remove(nas_root / "only_there.txt");
    there("b.txt", "b, edited on the NAS");
    fs::create_directories(here_root / "sub");
    run();
    run();
    EXPECT_EQ(base_dirs(), Strings{"sub"});
    fs::remove(nas_root / "sub");
    r = run();
    EXPECT_EQ(r.changes(), 0);
    EXPECT_EQ(there("a.txt"), "a");
    EXPECT_EQ(there("b.txt"), "b, edited on the NAS");
    EXPECT_EQ(here("b.txt"), "b");
    EXPECT_EQ(base_paths(), Strings{"b.txt"});
    // A folder the NAS lost is made there again.
    EXPECT_TRUE(fs::is_directory(nas_root / "sub"));

    // Both changed: this computer's version is backed up beside the NAS's.
    here("b.txt", "b, edited here");
    r = run();
    EXPECT_EQ(r.conflicts, 1);
    std::string copy = conflict_of("b.txt");
    EXPECT_EQ(there(copy), "b, edited here");
    EXPECT_EQ(there("b.txt"), "b, edited on the NAS");
    EXPECT_EQ(here("b.txt"), "b, edited here");
    EXPECT_EQ(base_of("b.txt").sha, sha("b, edited here"));
    EXPECT_EQ(new_rows(), Strings{"conflict b.txt | backed up as " + copy +
                                  " (the copy there was changed)"});
    expect_settled();

    EXPECT_TRUE(trash.moved.empty());
    EXPECT_FALSE(fs::exists(here_root / ".kstvsync-deleted"));
    EXPECT_FALSE(fs::exists(nas_root / ".kstvsync-deleted"));
}

TEST_F(NasScenario, WhatAScanCannotSeeIsNeverTakenAsDeleted) {
    here("linked/x.txt", "x");
    here("plain.txt", "p");
    run();
    new_rows();

    // The folder here is now a link to another place: the scan does not
    // follow it, and must not take the NAS's files in it for deletions.
    fs::create_directories(tmp / "elsewhere");
    fs::remove_all(here_root / "linked");
    fs::create_directory_symlink(tmp / "elsewhere", here_root / "linked");
    there("linked/y.txt", "new on the NAS");
    Report r = run();
    EXPECT_EQ(r.changes(), 0);
    EXPECT_EQ(r.busy, 2);
    EXPECT_EQ(there("linked/x.txt"), "x");
    EXPECT_EQ(files(tmp / "elsewhere"), Strings{});
    EXPECT_EQ(base_paths(), (Strings{"linked/x.txt", "plain.txt"}));
    EXPECT_EQ(base_dirs(), Strings{"linked"});
    EXPECT_EQ(new_rows(), Strings{});
}

}  // namespace
}  // namespace kstvsync
