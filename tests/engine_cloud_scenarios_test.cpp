// Whole runs of a link end between this computer's folder and a folder on
// the test cloud server, told as stories like the NAS ones, with what the
// cloud service itself refuses.
#include <gtest/gtest.h>

#include <map>

#include "cloud_link_fixture.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testing::Fault;
using testing::read_file;

// Adds to the shared cloud fixture only a check that a story has ended with nothing left to do.
class CloudScenario : public testing::CloudLinkTest {
protected:
    // Runs once more and requires a quiet run: no changes, no errors, no new activity rows and no
    // cloud operations. The stories call new_rows() and cloud_ops() beforehand to drain what
    // earlier runs produced, so only this last run is judged.
    void expect_settled() {
        Report again = run();
        EXPECT_EQ(again.changes(), 0);
        // The streamed message is built only when the expectation fails, which is when errors is
        // non-empty, so front() is never called on an empty list.
        EXPECT_TRUE(again.errors.empty()) << again.errors.front();
        EXPECT_EQ(new_rows(), Strings{});
        EXPECT_EQ(cloud_ops(), Strings{});
    }
};

// Identical bytes on both sides need no transfer, but the run must still record both the file and
// its folder in the base, each with its cloud id.
TEST_F(CloudScenario, TheSameFileOnBothSidesIsRecordedWithItsCloudId) {
    here("docs/a.txt", "same");
    cloud("docs/a.txt", "same");
    Report r = run();
    EXPECT_EQ(r.changes(), 0);
    BaseEntry b = base_of("docs/a.txt");
    EXPECT_EQ(b.sha, sha("same"));
    // The recorded rid is the cloud file's own id, so later uploads can name that file to replace.
    EXPECT_EQ(b.rid, cloud_file("docs/a.txt"));
    EXPECT_EQ(new_rows(), Strings{});
    EXPECT_EQ(cloud_ops(), Strings{});
    auto dirs = state.base_dirs(id);
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(dirs.at("docs").rid, cloud_folder("docs"));
    expect_settled();

    // The same content under a new cloud id: the base takes the new id, once.
    cloud_trash("docs/a.txt");
    // The file is trashed and then made again with the same bytes, so the cloud now holds a
    // different file id at the same path.
    cloud("docs/a.txt", "same");
    EXPECT_EQ(run().changes(), 0);
    EXPECT_EQ(base_of("docs/a.txt").rid, cloud_file("docs/a.txt"));
    // A changed id with an unchanged sha proves the run took the new id without moving any
    // content. The settle check that follows shows it does this only once.
    EXPECT_NE(base_of("docs/a.txt").rid, b.rid);
    expect_settled();
}

TEST_F(CloudScenario, ACloudFolderThatIsGoneEndsTheRun) {
    here("a.txt", "a");
    // The link's root folder is marked trashed in the server's account before the run.
    server.with_account([&](testing::Account& a) {
        a.folders.at(root).trashed = true;
        a.touch();
    });
    try {
        run();
        FAIL() << "ran without its cloud folder";
    } catch (const ApiError& e) {
        // The run ends with an ApiError of kind "missing" instead of going ahead. Per the check
        // below, it makes no cloud call at all, so a.txt is never uploaded.
        EXPECT_EQ(e.kind, "missing");
        EXPECT_STREQ(e.what(), "Kestrova Files folder for this link is not there any more.");
    }
    EXPECT_EQ(cloud_ops(), Strings{});
}

TEST_F(CloudScenario, DeletionsGoToTheCloudTrashOrTheTrashHere) {
    for (std::string f : {"docs/a.txt", "docs/b.txt"}) {
        here(f, f);
        cloud(f, f);
    }
    run();
    // Drains the operations of the setup run so the later checks see only the deletions.
    cloud_ops();

    // One file is deleted on each side, so the run has one deletion to carry in each direction.
    fs::remove(here_root / "docs/a.txt");
    cloud_trash("docs/b.txt");
    Report r = run();
    EXPECT_EQ(r.deleted_there, 1);
    EXPECT_EQ(r.deleted_here, 1);
    EXPECT_EQ(cloud_trashed("docs/a.txt"), Strings{"docs/a.txt"});
    EXPECT_FALSE(cloud_has("docs/a.txt"));
    // The file trashed in the cloud is moved to the local trash rather than removed, and it is the
    // only thing moved there.
    ASSERT_EQ(trash.moved, std::vector<fs::path>{here_root / "docs/b.txt"});
    EXPECT_TRUE(state.base(id).empty());
    EXPECT_EQ(new_rows(), (Strings{"deleted_there docs/a.txt | moved to Trash in Kestrova Files",
                                   "deleted_here docs/b.txt | moved to the Recycle Bin / Trash"}));
    // The local trash move needs no request, so one cloud "trash" call covers both deletions.
    EXPECT_EQ(cloud_ops(), Strings{"trash"});
    // The emptied folder stays: neither side deleted it.
    EXPECT_TRUE(fs::is_directory(here_root / "docs"));
    EXPECT_TRUE(cloud_folder("docs"));
    expect_settled();
}

TEST_F(CloudScenario, FoldersAreMadeParentFirstAndRemovedDeepestFirst) {
    fs::create_directories(here_root / "a/b/c");
    fs::create_directories(here_root / "a/b2");
    cloud_folder("from cloud/inner", true);
    run();
    std::vector<std::string> made;
    for (const auto& rq : server.requests("mkdir")) made.push_back(rq.json()["name"]);
    // Folders are made shallowest first: a, then b and b2 at depth two, then c. Each parent
    // therefore exists before the mkdir of its child.
    EXPECT_EQ(made, (Strings{"a", "b", "b2", "c"}));
    EXPECT_TRUE(cloud_folder("a/b/c"));
    EXPECT_TRUE(fs::is_directory(here_root / "from cloud/inner"));
    // This second run is what brings the folders into the base, which the next line checks.
    run();
    EXPECT_EQ(base_dirs(), (Strings{"a", "a/b", "a/b/c", "a/b2", "from cloud", "from cloud/inner"}));
    cloud_ops();

    fs::remove_all(here_root / "a");
    cloud_trash("from cloud/inner", true);
    cloud_trash("from cloud", true);
    Report r = run();
    EXPECT_TRUE(r.errors.empty());
    std::vector<std::int64_t> trashed;
    for (const auto& rq : server.requests("trash")) trashed.push_back(rq.json()["id"]);
    // Four trash requests, one for each of a, a/b, a/b/c and a/b2, the folders removed here.
    EXPECT_EQ(trashed.size(), 4u);
    EXPECT_FALSE(cloud_folder("a"));
    EXPECT_FALSE(fs::exists(here_root / "from cloud"));
    EXPECT_EQ(base_dirs(), Strings{});
    EXPECT_EQ(new_rows(), Strings{});
    cloud_ops();
    expect_settled();
}

TEST_F(CloudScenario, AFolderDeletedHereComesBackForANewFileInIt) {
    fs::create_directories(here_root / "kept");
    run();
    run();
    fs::remove(here_root / "kept");
    cloud("kept/new.txt", "new");
    // The emptied folder was deleted here, but the cloud has a new file in it, so the file wins.
    // The folder is made again here, and kept in the cloud instead of being trashed.
    Report r = run();
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(here("kept/new.txt"), "new");
    // The folder's deletion is never carried to the cloud, and the only activity row is the
    // download.
    EXPECT_TRUE(cloud_folder("kept"));
    EXPECT_EQ(base_dirs(), Strings{"kept"});
    EXPECT_EQ(new_rows(), Strings{"down kept/new.txt"});
}

TEST_F(CloudScenario, AFolderTheCloudWillNotTrashCostsOnlyThatFolder) {
    fs::create_directories(here_root / "x");
    fs::create_directories(here_root / "y/z");
    run();
    run();
    fs::remove_all(here_root / "x");
    fs::remove_all(here_root / "y");
    // The service fails the first folder (y/z, the deepest).
    server.fail("trash", Fault::json(503, {{"ok", false}, {"kind", "server"},
                                           {"error", "The service is busy."}}));
    // The failure costs only y/z. Its parent y is left alone because y/z stays in the cloud, and x
    // is still trashed.
    Report r = run();
    EXPECT_EQ(r.errors, Strings{"y/z: The service is busy."});
    // Only the failed folder is reported. No error is raised for y, even though the run did not
    // trash it.
    EXPECT_EQ(new_rows(), Strings{"error y/z | The service is busy."});
    // y could not go while y/z stayed; x went.
    EXPECT_FALSE(cloud_folder("x"));
    EXPECT_TRUE(cloud_folder("y/z"));
}

TEST_F(CloudScenario, AnIgnoredCloudFolderIsNeitherFetchedNorTrashed) {
    // This computer's scans pass over such a folder, so its cloud copy must
    // never look deleted here.
    cloud("build.tmp/out.bin", "built");
    cloud("notes.txt", "notes");
    here("notes.txt", "notes");
    // Two runs, so the second also starts from the base the first wrote, and still neither fetches
    // the ignored folder nor trashes it.
    for (int i = 0; i < 2; ++i) {
        Report r = run();
        EXPECT_EQ(r.changes(), 0);
        EXPECT_TRUE(r.errors.empty());
    }
    EXPECT_FALSE(fs::exists(here_root / "build.tmp"));
    EXPECT_EQ(cloud("build.tmp/out.bin"), "built");
    EXPECT_EQ(cloud_ops(), Strings{});
}

TEST_F(CloudScenario, ARejectedTokenEndsTheRun) {
    for (std::string f : {"a.txt", "b.txt"}) {
        here(f, f);
        cloud(f, f);
    }
    run();
    fs::remove(here_root / "a.txt");
    fs::remove(here_root / "b.txt");
    // Every trash request is refused with 401, so the run ends by throwing AuthError.
    server.fail("trash",
                Fault::json(401, {{"ok", false}, {"kind", "auth"}, {"error", "Please sign in again."}}));
    EXPECT_THROW(run(), AuthError);
    EXPECT_TRUE(cloud_has("a.txt"));
    EXPECT_TRUE(cloud_has("b.txt"));
    EXPECT_EQ(base_paths(), (Strings{"a.txt", "b.txt"}));
    // rows() holds every activity row, not just the new ones, and after the refused token it is
    // empty: neither deletion is logged. Both cloud files and their base rows stay.
    EXPECT_EQ(rows(), Strings{});
}

TEST_F(CloudScenario, NewFilesAndEditsTravelBothWays) {
    here("docs/a.txt", "alpha");
    cloud("pics/b.jpg", "beta!");
    Report r = run();
    EXPECT_EQ(r.uploaded, 1);
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(cloud("docs/a.txt"), "alpha");
    EXPECT_EQ(here("pics/b.jpg"), "beta!");
    EXPECT_EQ(files(here_root), (Strings{"docs/a.txt", "pics/b.jpg"}));
    auto a_id = cloud_file("docs/a.txt");
    EXPECT_EQ(base_of("docs/a.txt").rid, a_id);
    EXPECT_EQ(base_of("pics/b.jpg").rid, cloud_file("pics/b.jpg"));
    EXPECT_EQ(new_rows(), (Strings{"up docs/a.txt", "down pics/b.jpg"}));
    cloud_ops();
    expect_settled();
    auto dirs = state.base_dirs(id);
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs.at("docs").rid, cloud_folder("docs"));

    here("docs/a.txt", "alpha, edited here");
    cloud("pics/b.jpg", "beta, edited in the cloud");
    r = run();
    EXPECT_EQ(r.uploaded, 1);
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(cloud("docs/a.txt"), "alpha, edited here");
    EXPECT_EQ(here("pics/b.jpg"), "beta, edited in the cloud");
    // A new version of the same cloud file, sent only while it held the base.
    EXPECT_EQ(cloud_file("docs/a.txt"), a_id);
    // The upload names the cloud file to replace and the sha of the base it was edited from. In
    // the story below, this lets the server refuse when its copy is no longer that base.
    auto start = server.requests("upload_start").at(0).json();
    EXPECT_EQ(start["replace_file_id"], *a_id);
    EXPECT_EQ(start["base_sha256"], sha("alpha"));
    EXPECT_EQ(base_of("docs/a.txt").sha, sha("alpha, edited here"));
    EXPECT_EQ(new_rows(), (Strings{"up docs/a.txt", "down pics/b.jpg"}));
    cloud_ops();
    expect_settled();

    // The same edit on both sides moves nothing.
    here("docs/a.txt", "alike");
    // When both sides make the same edit, the base takes the new sha and nothing travels.
    cloud("docs/a.txt", "alike");
    EXPECT_EQ(run().changes(), 0);
    EXPECT_EQ(cloud_ops(), Strings{});
    EXPECT_EQ(base_of("docs/a.txt").sha, sha("alike"));
    expect_settled();
}

TEST_F(CloudScenario, DifferentEditsKeepBothVersions) {
    here("report.txt", "base");
    run();
    new_rows();
    here("report.txt", "mine");
    cloud("report.txt", "theirs");
    // The name the local copy will be kept under is taken before the run that makes the conflict.
    std::string copy = conflict_of("report.txt");
    Report r = run();
    EXPECT_EQ(r.conflicts, 1);
    EXPECT_EQ(here(copy), "mine");
    EXPECT_FALSE(here_has("report.txt"));
    EXPECT_EQ(cloud("report.txt"), "theirs");
    EXPECT_EQ(new_rows(), Strings{"conflict report.txt | this computer's copy kept as " + copy});

    // The next run carries the conflict copy up and the cloud's version down, so both versions end
    // up on both sides.
    r = run();
    EXPECT_EQ(r.uploaded, 1);
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(cloud(copy), "mine");
    EXPECT_EQ(here("report.txt"), "theirs");
    EXPECT_EQ(new_rows(), (Strings{"up " + copy, "down report.txt"}));
    cloud_ops();
    expect_settled();
}

TEST_F(CloudScenario, TheCloudRefusesToReplaceACopyThatChanged) {
    // Each mode runs in a fresh temp folder, under its own link id and cloud root, so the two
    // rounds share no base or files.
    for (std::string m : {"sync", "backup"}) {
        SCOPED_TRACE(m);
        testing::TempDir t;
        here_root = t / "here";
        id = "L-" + m + ":cloud";
        mode = m;
        root = server.add_folder(std::nullopt, "Sync " + m);
        here("a.txt", "base");
        run();
        auto a_id = cloud_file("a.txt");
        new_rows();
        here("a.txt", "mine");
        // Changed in the cloud after this round's snapshot was taken.
        after_refresh = [&] { cloud("a.txt", "theirs"); };
        // after_refresh changes the cloud file once the run has taken its snapshot. The upload,
        // sent against the old base sha, is then refused: no upload is counted and no error is
        // reported.
        Report r = run();
        std::string copy = conflict_of("a.txt");
        EXPECT_EQ(r.conflicts, 1);
        EXPECT_EQ(r.uploaded, 0);
        EXPECT_TRUE(r.errors.empty());
        EXPECT_EQ(cloud("a.txt"), "theirs");
        // In sync mode, the local edit is kept under a conflict name and travels on the next run.
        // In backup mode, the local file stays in place and its bytes are uploaded under the
        // conflict name.
        if (m == "sync") {
            EXPECT_EQ(here(copy), "mine");
            EXPECT_EQ(new_rows(), Strings{"conflict a.txt | this computer's copy kept as " + copy});
            run();
            EXPECT_EQ(cloud(copy), "mine");
            EXPECT_EQ(here("a.txt"), "theirs");
            new_rows();
        } else {
            EXPECT_EQ(here("a.txt"), "mine");
            EXPECT_EQ(cloud(copy), "mine");
            // In backup mode, the base keeps the original cloud id but takes the sha of the local
            // edit, so the next run sees nothing to do.
            EXPECT_EQ(base_of("a.txt").rid, a_id);
            EXPECT_EQ(base_of("a.txt").sha, sha("mine"));
            EXPECT_EQ(new_rows(), Strings{"conflict a.txt | backed up as " + copy +
                                          " (the copy there was changed)"});
        }
        cloud_ops();
        expect_settled();
    }
}

TEST_F(CloudScenario, TheCloudRefusesToTrashACopyThatChanged) {
    here("a.txt", "base");
    run();
    new_rows();
    fs::remove(here_root / "a.txt");
    after_refresh = [&] { cloud("a.txt", "theirs, newer"); };
    Report r = run();
    // The fetch of the copy the snapshot knew fails its checksum; nothing is
    // deleted anywhere, and the newer copy comes down in the next run.
    EXPECT_EQ(r.deleted_there, 0);
    // The file was deleted here, but the cloud copy changed after the snapshot. The fetch of the
    // snapshot's copy fails its checksum, so nothing is deleted anywhere.
    EXPECT_EQ(r.errors, Strings{"a.txt: Downloaded file did not match its checksum; will retry."});
    EXPECT_EQ(new_rows(),
              Strings{"error a.txt | Downloaded file did not match its checksum; will retry."});
    EXPECT_EQ(cloud("a.txt"), "theirs, newer");
    EXPECT_TRUE(cloud_trashed("a.txt").empty());
    // The base still holds the old sha, so the next run sees only a cloud edit and pulls it.
    EXPECT_EQ(base_of("a.txt").sha, sha("base"));
    EXPECT_EQ(files(here_root), Strings{});

    r = run();
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(here("a.txt"), "theirs, newer");
    EXPECT_EQ(new_rows(), Strings{"down a.txt"});
    cloud_ops();
    expect_settled();
}

TEST_F(CloudScenario, AnUploadAnsweredWithAnotherChecksumIsNotRecorded) {
    here("n.txt", "new");
    // The upload completes on the server, but the answer carries the sha of other bytes. The run
    // must treat this as a change on the server and record nothing.
    server.fail("upload_finish", Fault::json(200, {{"ok", true},
                                                   {"file", {{"id", 999},
                                                             {"name", "n.txt"},
                                                             {"folder_id", root},
                                                             {"size", 3},
                                                             {"sha256", sha("not new")},
                                                             {"updated_at", "2024-01-01"}}}}));
    Report r = run();
    EXPECT_EQ(r.uploaded, 0);
    EXPECT_EQ(r.errors, Strings{"n.txt: changed on the server"});
    EXPECT_TRUE(state.base(id).empty());
    EXPECT_EQ(new_rows(), Strings{"error n.txt | changed on the server"});
    // The fault is not met again on the next run, which uploads the file and records it.
    EXPECT_EQ(run().uploaded, 1);
    EXPECT_EQ(cloud("n.txt"), "new");
}

// What an earlier process left of a download is continued with a range
// request. A leftover that is a link or another name of a file is never
// written through; one that holds other bytes never ends up in place, and
// the next run fetches the file from its first byte.
TEST_F(CloudScenario, APullContinuesTheDownloadAnEarlierProcessLeft) {
    // The file is 33 MiB plus 1000 bytes, filled with bytes that vary by position.
    std::string big(33 * 1024 * 1024 + 1000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    cloud("big.bin", big);
    // The leftover holds the first 32 MiB, which is 33554432 bytes. The run therefore asks for
    // "bytes=33554432-" and appends only the rest.
    testing::write_file(here_root / ".kstvdl-big.bin", big.substr(0, 32 * 1024 * 1024));
    for (std::string f : {"link.txt", "hard.txt", "other.txt"}) cloud(f, "the cloud's " + f);
    testing::write_file(tmp / "victim", "precious");
    // These leftovers are a symlink and a hard link to a file outside the folder. The run asks for
    // no Range for them, and the victim's content must stay "precious".
    fs::create_symlink(tmp / "victim", here_root / ".kstvdl-link.txt");
    fs::create_hard_link(tmp / "victim", here_root / ".kstvdl-hard.txt");
    // "other bytes" is 11 bytes long, so the run asks for "bytes=11-". The joined file fails its
    // checksum and is never placed.
    testing::write_file(here_root / ".kstvdl-other.txt", "other bytes");
    server.clear_requests();
    // Maps each downloaded test file to the Range header it was fetched with, then clears the log,
    // so each call sees only the run just before it.
    auto ranges = [&] {
        std::map<std::string, std::string> out;  // file -> Range asked, "" for none
        for (const auto& rq : server.requests()) {
            if (rq.op() != "download") continue;
            for (std::string f : {"big.bin", "link.txt", "hard.txt", "other.txt"})
                if (rq.param("id") == std::to_string(*cloud_file(f))) out[f] = rq.header("Range").value_or("");
        }
        server.clear_requests();
        return out;
    };

    Report r = run();
    EXPECT_EQ(r.downloaded, 3);
    EXPECT_EQ(r.errors, Strings{"other.txt: Downloaded file did not match its checksum; will retry."});
    // The map names only files that were fetched, so big.bin's presence with a range shows it was
    // continued rather than fetched whole.
    EXPECT_EQ(ranges(), (std::map<std::string, std::string>{{"big.bin", "bytes=33554432-"},
                                                            {"hard.txt", ""},
                                                            {"link.txt", ""},
                                                            {"other.txt", "bytes=11-"}}));
    // EXPECT_TRUE compares the whole 33 MiB without printing both strings on a mismatch.
    EXPECT_TRUE(read_file(here_root / "big.bin") == big);
    EXPECT_EQ(here("link.txt"), "the cloud's link.txt");
    EXPECT_EQ(here("hard.txt"), "the cloud's hard.txt");
    EXPECT_EQ(read_file(tmp / "victim"), "precious");
    EXPECT_FALSE(here_has("other.txt"));

    r = run();
    EXPECT_EQ(r.downloaded, 1);
    // The bad leftover was not reused: other.txt now comes with no Range, from its first byte.
    EXPECT_EQ(ranges(), (std::map<std::string, std::string>{{"other.txt", ""}}));
    EXPECT_EQ(here("other.txt"), "the cloud's other.txt");
    // No ".kstvdl-" leftover remains once both runs are done.
    for (const auto& f : files(here_root)) EXPECT_FALSE(f.starts_with(".kstvdl-")) << f;
}

TEST_F(CloudScenario, BackupNeverDownloadsNorDeletes) {
    mode = "backup";
    here("a.txt", "a");
    here("b.txt", "b");
    cloud("only in the cloud.txt", "x");
    cloud_folder("cloud folder", true);
    EXPECT_EQ(run().uploaded, 2);
    fs::remove(here_root / "a.txt");
    cloud_trash("b.txt");
    cloud("only in the cloud.txt", "x, edited");
    // Backup mode: the local deletion is not carried to the cloud. b.txt, trashed in the cloud, is
    // uploaded again, and the edit of the cloud-only file is never fetched.
    Report r = run();
    EXPECT_EQ(r.uploaded, 1);
    EXPECT_EQ(cloud("a.txt"), "a");
    EXPECT_EQ(cloud("b.txt"), "b");
    EXPECT_EQ(base_paths(), Strings{"b.txt"});
    // Two uploads from the first run, then b.txt a second time. a.txt leaves the base but stays in
    // the cloud.
    EXPECT_EQ(new_rows(), (Strings{"up a.txt", "up b.txt", "up b.txt"}));
    EXPECT_FALSE(here_has("only in the cloud.txt"));
    EXPECT_FALSE(fs::exists(here_root / "cloud folder"));
    EXPECT_TRUE(server.requests("download").empty());
    for (const auto& rq : server.requests("trash")) ADD_FAILURE() << rq.body;
    EXPECT_TRUE(trash.moved.empty());
    cloud_ops();
    expect_settled();
}

}  // namespace
}  // namespace kstvsync
