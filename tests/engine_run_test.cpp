// The run driver: construction, the availability checks, the order of a
// run around the guard and the stop test, the capture of one file's failure,
// and the folder pass.
#include <gtest/gtest.h>

#include <future>

#include "link_fixture.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testing::local_day;
using testing::read_file;
using testing::TempDir;

class LinkRun : public testing::LinkTest {};

// Mode names are matched exactly, so "Sync" is refused like "two-way", and the PreconditionError
// for a bad mode carries an empty message.
TEST_F(LinkRun, OnlySyncAndBackupAreModes) {
    DiskSide local(here_root, state, "This computer", trash, clock);
    NasSide nas(nas_root, state, "NAS", trash, clock);
    for (std::string bad : {"", "Sync", "two-way"}) {
        try {
            LinkSync link(id, local, nas, bad, state);
            ADD_FAILURE() << "accepted mode " << bad;
        } catch (const PreconditionError& e) {
            EXPECT_STREQ(e.what(), "");
        }
    }
    for (std::string good : {"sync", "backup"})
        EXPECT_EQ(LinkSync(id, local, nas, good, state).mode, good);
}

// Both roots are missing here, and the error names this computer's folder, so that side is checked
// first.
TEST_F(LinkRun, AMissingFolderEndsTheRunBeforeAnythingIsLookedAt) {
    here("a.txt", "a");
    fs::path gone = tmp / "unplugged";
    {
        DiskSide local(gone, state, "This computer", trash, clock);
        NasSide nas(tmp / "also gone", state, "NAS", trash, clock);
        LinkSync link(id, local, nas, mode, state);
        try {
            link.run();
            ADD_FAILURE() << "ran without its folder";
        } catch (const ApiError& e) {
            // The missing-folder ApiError has status 0 and kind "missing", and its text quotes the
            // path as given.
            EXPECT_EQ(e.status, 0);
            EXPECT_EQ(e.kind, "missing");
            EXPECT_EQ(std::string(e.what()),
                      "The folder " + gone.string() + " is not there (unplugged drive or renamed?).");
        }
    }
    // A NAS path that does not exist and an empty path give the same error, whose text names no
    // path.
    for (fs::path nas_path : {tmp / "gone", fs::path()}) {
        DiskSide local(here_root, state, "This computer", trash, clock);
        NasSide nas(nas_path, state, "NAS", trash, clock);
        LinkSync link(id, local, nas, mode, state);
        try {
            link.run();
            ADD_FAILURE() << "ran without its NAS folder";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind, "missing");
            EXPECT_STREQ(e.what(), "NAS folder for this link is not there any more.");
        }
    }
    // No base entries and no activity rows show that the checks ran before any scan or action.
    EXPECT_TRUE(state.base(id).empty());
    EXPECT_EQ(rows(), Strings{});
}

// Twenty files synced and then removed on the NAS would mean twenty deletions on this computer,
// which the guard holds back.
TEST_F(LinkRun, AMassDeletionChangesNothingUntilApproved) {
    for (int i = 0; i < 20; ++i) here("f" + std::to_string(i) + ".txt", "x");
    run();
    new_rows();
    for (int i = 0; i < 20; ++i) fs::remove(nas_root / ("f" + std::to_string(i) + ".txt"));
    fs::create_directories(here_root / "new folder");
    fs::create_directories(nas_root / "nas folder");
    here(" lead.txt", "skipped here");
    there("two  blanks.txt", "skipped on the NAS");

    DiskSide local(here_root, state, "This computer", trash, clock);
    NasSide nas(nas_root, state, "NAS", trash, clock);
    // The link is built by hand with false where approval goes, so the guard raises MassDelete
    // instead of deleting.
    LinkSync link(id, local, nas, mode, state, {}, {}, false, clock);
    try {
        link.run();
        FAIL() << "no MassDelete";
    } catch (const MassDelete& e) {
        EXPECT_EQ(e.here.size(), 20u);
        EXPECT_TRUE(e.there.empty());
        EXPECT_EQ(e.here.front(), "f0.txt");
    }
    EXPECT_TRUE(local.warnings.empty());
    EXPECT_TRUE(nas.warnings.empty());
    // The names with a leading space and with two blanks land in the link's report, not in either
    // side's warnings, even though the run then ends.
    EXPECT_EQ(link.r.warnings.size(), 2u);
    EXPECT_EQ(link.r.warnings.at(0).rfind("Skipped  lead.txt: ", 0), 0u);
    EXPECT_EQ(link.r.warnings.at(1).rfind("Skipped two  blanks.txt: ", 0), 0u);
    // 20 synced files plus " lead.txt" make 21: nothing was deleted or moved.
    EXPECT_EQ(files(here_root).size(), 21u);
    // Neither new folder was copied across, so the guard runs before the folder steps.
    EXPECT_FALSE(fs::exists(nas_root / "new folder"));
    EXPECT_FALSE(fs::exists(here_root / "nas folder"));
    EXPECT_EQ(state.base(id).size(), 20u);
    EXPECT_EQ(base_dirs(), Strings{});
    EXPECT_TRUE(trash.moved.empty());
    EXPECT_EQ(new_rows(), Strings{});

    approve = true;
    // With approve set, the same state runs through: the 20 files go to the trash and the base
    // empties.
    Report r = run();
    EXPECT_EQ(r.deleted_here, 20);
    EXPECT_EQ(trash.moved.size(), 20u);
    EXPECT_TRUE(state.base(id).empty());
}

TEST_F(LinkRun, AStopEndsTheRunBeforeTheNextAction) {
    here("a.txt", "a");
    there("b.txt", "b");
    run();
    new_rows();
    auto dirs_before = base_dirs();

    // From the start: the scan of this computer ends at once.
    on_stop = [] { return true; };
    // A stop test that is always true ends the run at its first question, during the scan.
    EXPECT_THROW(run(), Stopped);

    // After the scans: the folder steps still run, no action does.
    fs::create_directories(here_root / "made here");
    fs::create_directories(nas_root / "made there");
    here("new.txt", "new");
    // The stop turns true only once the folder step has made "made here" on the NAS, so both
    // folder steps finish but the upload of new.txt does not.
    on_stop = [&] { return fs::exists(nas_root / "made here"); };
    EXPECT_THROW(run(), Stopped);
    EXPECT_TRUE(fs::is_directory(here_root / "made there"));
    EXPECT_FALSE(there_has("new.txt"));
    // A stopped run stores no folders in the base.
    EXPECT_EQ(base_dirs(), dirs_before);
    EXPECT_EQ(new_rows(), Strings{});

    // With nothing to do the stop test is asked only by the scans, once per
    // folder, and the run goes on to store the folders both sides have.
    on_stop = nullptr;
    run();
    new_rows();
    int asked = 0;
    on_stop = [&] { return ++asked, false; };
    Report r = run();
    EXPECT_EQ(r.changes(), 0);
    // Each side is asked for its root and its two folders: 3 + 3 = 6.
    EXPECT_EQ(asked, 6);  // the root and two folders, on each side
    EXPECT_EQ(base_dirs(), (Strings{"made here", "made there"}));
}

// One failure, thrown from the third of five copies.
struct Failure {
    const char* name;
    std::function<void(const fs::path&)> raise;
    const char* error;   // the report's entry after "f3.txt: ", or "" when the run ends
    const char* detail;  // the start of the activity row's detail
    const std::type_info* passes = nullptr;  // what ends the run, unchanged
};

TEST_F(LinkRun, OneFilesFailureCostsOnlyThatFileUnlessItEndsTheRun) {
    // The first three failures cost only f3.txt. The rest end the run with their own type,
    // including a system_error whose code comes from a non-errno category.
    const Failure failures[] = {
        {"offline", [](const fs::path&) {
             throw ApiError(0, "offline", "Upload kept failing; will retry later.");
         }, "Upload kept failing; will retry later.", "Upload kept failing; will retry later."},
        {"permission", [](const fs::path& p) {
             throw fs::filesystem_error("open", p, std::error_code(EACCES, std::generic_category()));
         }, "Permission denied", "[Errno 13] Permission denied: '"},
        {"system", [](const fs::path&) {
             throw std::system_error(EACCES, std::system_category(), "open");
         }, "Permission denied", "[Errno 13] Permission denied"},
        {"auth", [](const fs::path&) { throw AuthError(401, "auth", "Please sign in again."); },
         "", "", &typeid(AuthError)},
        {"quota", [](const fs::path&) { throw ApiError(507, "quota", "Your storage is full."); },
         "", "", &typeid(ApiError)},
        {"stop", [](const fs::path&) { throw Stopped(); }, "", "", &typeid(Stopped)},
        {"database", [](const fs::path&) { throw DbError(5, "database is locked"); }, "", "",
         &typeid(DbError)},
        {"other system error", [](const fs::path&) {
             throw std::system_error(std::make_error_code(std::future_errc::broken_promise));
         }, "", "", &typeid(std::system_error)},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        // Each case gets new roots in a fresh temporary folder, so files from one case never reach
        // the next.
        TempDir t;
        here_root = t / "here";
        nas_root = t / "nas";
        for (int i = 1; i <= 5; ++i) here("f" + std::to_string(i) + ".txt", "content");
        fs::create_directories(here_root / "d");
        fs::create_directories(nas_root / "d");
        int copies = 0;
        // The progress hook fires once per copy, so the third call fails during f3.txt's upload,
        // given that copies run in name order.
        on_progress = [&](std::int64_t) {
            if (++copies == 3) f.raise(nas_root / "f3.txt");
        };
        std::vector<std::string> before = rows();
        bool ends = f.passes != nullptr;
        Report r;
        if (ends) {
            try {
                run();
                ADD_FAILURE() << "the run went on";
            } catch (const std::exception& e) {
                EXPECT_EQ(typeid(e), *f.passes) << e.what();
            }
            // When the run ends, only the two finished copies are on the NAS and no folder is
            // stored, even though "d" exists on both sides.
            EXPECT_EQ(files(nas_root), (Strings{"f1.txt", "f2.txt"}));
            EXPECT_EQ(base_dirs(), Strings{});
        } else {
            r = run();
            EXPECT_EQ(r.uploaded, 4);
            EXPECT_EQ(r.errors, Strings{"f3.txt: " + std::string(f.error)});
            EXPECT_EQ(files(nas_root), (Strings{"f1.txt", "f2.txt", "f4.txt", "f5.txt"}));
            EXPECT_EQ(base_dirs(), Strings{"d"});
        }
        auto after = rows();
        // Only the rows this case added are looked at, because rows() keeps those of the earlier
        // cases.
        std::vector<std::string> added(after.begin() + static_cast<long>(before.size()), after.end());
        ASSERT_GE(added.size(), 2u);
        EXPECT_EQ(added[0], "up f1.txt");
        EXPECT_EQ(added[1], "up f2.txt");
        if (!ends) {
            std::string want = "error f3.txt | " + std::string(f.detail);
            EXPECT_EQ(added[2].substr(0, want.size()), want);
            // Five rows: up f1, up f2, the error for f3, up f4, up f5.
            EXPECT_EQ(added.size(), 5u);
        } else {
            EXPECT_EQ(added.size(), 2u);
        }
        // The base holds only the files that were copied: 2 when the run ends, 4 when it goes on.
        EXPECT_EQ(base_paths().size(), ends ? 2u : 4u);
        // The next case's folders are new ones: a pair made afresh.
        state.forget_link(id);
    }
}

TEST_F(LinkRun, AFailedDeletionIsShownUnderTheOtherSidesSpelling) {
    here("docs/a.txt", "a");
    run();
    new_rows();
    // The NAS copy now differs in case from the base's "docs/a.txt", in both the folder and the
    // file name.
    fs::rename(nas_root / "docs/a.txt", nas_root / "docs/A.txt");
    fs::rename(nas_root / "docs", nas_root / "Docs");
    fs::remove(here_root / "docs/a.txt");
    // A keep folder that leads off the share is never written through.
    fs::create_directories(tmp / "off the share");
    // The NAS keep folder is a link that leads outside the share, so the deletion, which would go
    // through it, fails with ELOOP.
    fs::create_directory_symlink(tmp / "off the share", nas_root / ".kstvsync-deleted");

    Report r = run();
    // The error names the file as the NAS spells it, "Docs/A.txt", not as the base or this
    // computer spelled it.
    EXPECT_EQ(r.errors, Strings{"Docs/A.txt: Too many levels of symbolic links"});
    auto added = new_rows();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].rfind("error Docs/A.txt | [Errno 40] Too many levels of symbolic links: '", 0),
              0u);
    EXPECT_EQ(there("Docs/A.txt"), "a");
    EXPECT_EQ(files(tmp / "off the share"), Strings{});
    // The failed deletion leaves the base entry under its old spelling, so a later run tries
    // again.
    EXPECT_EQ(base_of("docs/a.txt").path, "docs/a.txt");
}

TEST_F(LinkRun, FoldersListedNowIncludeLinksAndTheKeepFolderButNothingBelowALink) {
    fs::create_directories(here_root / "a/b");
    fs::create_directories(here_root / ".kstvsync-deleted/2024-01-01");
    fs::create_directories(tmp / "elsewhere/inner");
    fs::create_directory_symlink(tmp / "elsewhere", here_root / "a/Link");
    DiskSide local(here_root, state, "This computer", trash, clock);
    // Each entry pairs a key with the path as spelled on disk: "a/Link" keys as "a/link".
    auto listed = LinkSync::_dirs_now(local);
    std::sort(listed.begin(), listed.end());
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The link itself is listed, but "inner" below it is not, and the keep folder is listed like
    // any other.
    EXPECT_EQ(listed, (Pairs{{".kstvsync-deleted", ".kstvsync-deleted"},
                             {".kstvsync-deleted/2024-01-01", ".kstvsync-deleted/2024-01-01"},
                             {"a", "a"},
                             {"a/b", "a/b"},
                             {"a/link", "a/Link"}}));
    DiskSide gone(tmp / "gone", state, "This computer", trash, clock);
    // A root that is not there gives an empty list rather than an error.
    EXPECT_TRUE(LinkSync::_dirs_now(gone).empty());
}

TEST_F(LinkRun, FoldersOfTheBaseAreThoseBothSidesHaveAtTheEnd) {
    fs::create_directories(here_root / "both/inner");
    fs::create_directories(nas_root / "both/inner");
    fs::create_directories(nas_root / "Only There");
    run();
    // The second run finds nothing to do.
    run();
    auto dirs = state.base_dirs(id);
    EXPECT_EQ(base_dirs(), (Strings{"Only There", "both", "both/inner"}));
    // Folders between two disk sides carry no rid.
    for (const auto& [k, d] : dirs) EXPECT_EQ(d.rid, std::nullopt);

    // This computer's folder vanishes during the run: no folder is shared.
    there("x.txt", "x");
    // Removing this computer's root during the copy of x.txt makes that file fail, and with no
    // folders left here none is stored as shared.
    on_progress = [&](std::int64_t) { fs::remove_all(here_root); };
    Report r = run();
    EXPECT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(base_dirs(), Strings{});
}

}  // namespace
}  // namespace kstvsync
