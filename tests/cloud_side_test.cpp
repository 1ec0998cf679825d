/*
 * Tests CloudTree and CloudSide. CloudTree keeps the latest snapshot from the tree endpoint: its
 * etag, folders and files. CloudSide turns that snapshot into a ScanResult keyed by case-folded
 * path, for example docs/sub/a.txt for Docs/Sub/a.txt. It also creates folders, uploads and
 * trashes through a CloudApi. A tree must be refreshed before a side scans it, and a scan fills
 * dir_ids, which folder_id_for, make_dir and trash_dir then use. FakeCloud answers from memory and
 * records every call, so tests can count which questions were asked. The CloudServer tests run the
 * same steps through FilesAPI against a test server.
 */
#include "kstvsync/sides/cloud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "cloud_server.h"
#include "kstvsync/api/sha256.h"
#include "kstvsync/sides/disk.h"
#include "kstvsync/state.h"
#include "temp_env.h"

namespace kstvsync {
namespace {

using json = nlohmann::json;
using testing::Account;
using testing::CloudServer;
using testing::TempDir;
using testing::write_file;

// A folder record as the tree answer holds it. A missing parent gives a null parent_id, meaning
// the top of the account.
json folder(std::int64_t id, const std::string& name, std::optional<std::int64_t> parent) {
    return {{"id", id}, {"name", name}, {"parent_id", parent ? json(*parent) : json(nullptr)}};
}

// size is id * 10, so a test can predict it: id 11 gives 110. A null sha makes the side ask
// file_hash for the checksum.
json file(std::int64_t id, const std::string& name, std::optional<std::int64_t> in,
          json sha = std::string(64, 'a'), json updated = "2024-01-01 10:00:00") {
    return {{"id", id},       {"name", name},           {"folder_id", in ? json(*in) : json(nullptr)},
            {"size", id * 10}, {"sha256", std::move(sha)}, {"updated_at", std::move(updated)}};
}

json tree_of(json folders, json files, const std::string& etag = "e1") {
    return {{"etag", etag}, {"folders", std::move(folders)}, {"files", std::move(files)}};
}

// The cloud as the side sees it: answers from memory, every call recorded.
class FakeCloud : public CloudApi {
public:
    // The reply every tree call returns until a test replaces it.
    json answer = tree_of(json::array(), json::array());
    std::vector<std::string> tree_asks;
    // Per-id checksum answers. An id set to nullopt stands for a checksum the server does not have
    // yet, and an id not listed gets 64 'h' characters.
    std::map<std::int64_t, std::optional<std::string>> hashes;
    std::vector<std::int64_t> hash_asks;
    std::set<std::int64_t> hash_fails;
    std::vector<std::pair<std::optional<std::int64_t>, std::string>> mkdirs;
    std::set<std::string> mkdir_fails;
    // mkdir and upload_new share this counter, so ids come out in call order: the first new folder
    // is 500, the next 501.
    std::int64_t next_id = 500;
    std::vector<std::int64_t> trashed_folders;
    std::exception_ptr trash_error;  // thrown as it is, so AuthError stays itself
    std::exception_ptr tree_error;
    // One record for both kinds of upload. A new upload has no replace_id and an empty base_sha,
    // and a replacement has no folder_id and an empty name.
    struct Upload {
        std::filesystem::path src;
        std::string sha;
        std::int64_t size;
        std::optional<std::int64_t> folder_id;
        std::string name;
        std::optional<std::int64_t> replace_id;
        std::string base_sha;
    };
    std::vector<Upload> uploads;
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> trashed_files;

    json tree(const std::string& if_etag, const StopTest&) override {
        tree_asks.push_back(if_etag);
        if (tree_error) std::rethrow_exception(tree_error);
        return answer;
    }
    std::optional<std::string> file_hash(std::int64_t fid, const StopTest&) override {
        hash_asks.push_back(fid);
        if (hash_fails.count(fid)) throw ApiError(0, "offline", "Can't reach the server.");
        // operator[] is used only after count has found the id, so the map never gains an entry
        // here.
        return hashes.count(fid) ? hashes[fid] : std::optional<std::string>(std::string(64, 'h'));
    }
    std::int64_t mkdir(std::optional<std::int64_t> parent_id, const std::string& name,
                       const StopTest&) override {
        // A failing name throws before it is recorded, so mkdirs lists only folders that were
        // made.
        if (mkdir_fails.count(name)) throw ApiError(500, "server", "mkdir failed");
        mkdirs.emplace_back(parent_id, name);
        return next_id++;
    }
    CloudFile upload_new(const std::filesystem::path& src, const std::string& sha,
                         std::int64_t size, std::optional<std::int64_t> folder_id,
                         const std::string& name, const StopTest&, const Progress&) override {
        uploads.push_back({src, sha, size, folder_id, name, std::nullopt, ""});
        CloudFile f;
        f.id = next_id++;
        f.name = name;
        f.sha256 = sha;
        return f;
    }
    CloudFile upload_replace(const std::filesystem::path& src, const std::string& sha,
                             std::int64_t size, std::int64_t replace_id,
                             const std::string& base_sha, const StopTest&,
                             const Progress&) override {
        uploads.push_back({src, sha, size, std::nullopt, "", replace_id, base_sha});
        CloudFile f;
        // A replacement keeps the id of the file it replaces.
        f.id = replace_id;
        f.sha256 = sha;
        return f;
    }
    json trash_file(std::int64_t fid, const std::optional<std::string>& expect_sha,
                    const StopTest&) override {
        trashed_files.emplace_back(fid, expect_sha);
        return {{"ok", true}};
    }
    json trash_folder(std::int64_t id, const StopTest&) override {
        // The id is recorded before any error is thrown, so refused attempts also appear in
        // trashed_folders.
        trashed_folders.push_back(id);
        if (trash_error) std::rethrow_exception(trash_error);
        return {{"ok", true}};
    }
    std::string download(std::int64_t, const std::filesystem::path&,
                         const std::optional<std::string>&, const Progress&,
                         const StopTest&) override {
        // Downloads are tested only against the server below.
        throw ApiError(0, "offline", "not in this fake");
    }
};

class CloudSideTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeCloud> api = std::make_shared<FakeCloud>();
    // The tree and every side made by side() share the same FakeCloud.
    std::shared_ptr<CloudTree> tree = std::make_shared<CloudTree>(api);

    // A side over a fresh snapshot of these records.
    CloudSide side(json folders, json files, std::optional<std::int64_t> root = std::nullopt) {
        // Loads the records, refreshes the shared tree and builds a side rooted at root, or at the
        // account top when root is empty.
        api->answer = tree_of(std::move(folders), std::move(files));
        tree->refresh();
        return CloudSide(api, tree, root);
    }
};

// Display paths of the scanned files, sorted so comparisons do not depend on the ScanResult's
// order.
std::vector<std::string> paths(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& [k, e] : r.files) out.push_back(e.path);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> folder_paths(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& [k, e] : r.folders) out.push_back(e.path);
    std::sort(out.begin(), out.end());
    return out;
}

using Strings = std::vector<std::string>;

// ------------------------------------------------------------------ the tree

TEST_F(CloudSideTest, RefreshTakesANewTreeWholeAndKeepsAnUnchangedOneExactly) {
    // The first refresh sends an empty if_etag because no etag is known yet.
    EXPECT_EQ(tree->etag, "");
    api->answer = tree_of(json::array({folder(1, "A", std::nullopt), folder(2, "B", std::nullopt),
                                       folder(1, "A2", std::nullopt)}),
                          json::array({file(10, "x.txt", 1, nullptr)}), "e1");
    EXPECT_TRUE(tree->refresh());
    EXPECT_EQ(api->tree_asks, Strings{""});
    EXPECT_EQ(tree->etag, "e1");
    // An id listed twice: the later record, at the place of the first.
    ASSERT_EQ(tree->folders().size(), 2u);
    // The later record for id 1 keeps the position of the first, so the order is A2 then B.
    EXPECT_EQ(tree->folders()[0].name, "A2");
    EXPECT_EQ(tree->folder(1)->name, "A2");
    EXPECT_EQ(tree->folders()[1].name, "B");
    // Such a tree contradicts itself: its scans take nothing as deleted.
    EXPECT_EQ(tree->inconsistency(), "a folder is listed twice");
    // A scan of such a tree reports only the empty path as unknown, which holds back the whole
    // side, and asks no checksum.
    EXPECT_EQ(CloudSide(api, tree, std::nullopt).scan().unknown, Strings{""});
    EXPECT_TRUE(api->hash_asks.empty());

    // A scan stores the checksum it asked for; an unchanged answer keeps it.
    api->answer = tree_of(json::array({folder(1, "A", std::nullopt), folder(2, "B", std::nullopt)}),
                          json::array({file(10, "x.txt", 1, nullptr)}), "e1");
    // refresh returns true for any answer other than unchanged, even one with the same etag. It
    // sent e1 because that etag was now known.
    EXPECT_TRUE(tree->refresh());
    EXPECT_EQ(tree->inconsistency(), "");
    CloudSide(api, tree, std::nullopt).scan();
    ASSERT_EQ(tree->files[0].sha256, std::string(64, 'h'));
    // An unchanged answer keeps the whole snapshot, the checksum stored by the scan included.
    api->answer = {{"unchanged", 1}};
    EXPECT_FALSE(tree->refresh());
    EXPECT_EQ(api->tree_asks, (Strings{"", "e1", "e1"}));
    EXPECT_EQ(tree->etag, "e1");
    EXPECT_EQ(tree->folders().size(), 2u);
    EXPECT_EQ(tree->files[0].sha256, std::string(64, 'h'));

    // A new snapshot replaces everything, the stored checksum included.
    api->answer = tree_of(json::array(), json::array({file(10, "x.txt", std::nullopt, nullptr)}), "e2");
    // The new file record has a null sha256, so the stored checksum is dropped with the old
    // snapshot.
    EXPECT_TRUE(tree->refresh());
    EXPECT_EQ(tree->etag, "e2");
    EXPECT_TRUE(tree->folders().empty());
    EXPECT_EQ(tree->folder(1), nullptr);
    EXPECT_EQ(tree->files[0].sha256, std::nullopt);
}

TEST_F(CloudSideTest, AFailingOrIncompleteTreeLeavesTheSnapshotAlone) {
    api->answer = tree_of(json::array({folder(1, "A", std::nullopt)}), json::array(), "e1");
    tree->refresh();

    api->tree_error = std::make_exception_ptr(AuthError(401, "auth", "Signed out"));
    // The AuthError reaches the caller as itself, not as a general ApiError.
    EXPECT_THROW(tree->refresh(), AuthError);
    api->tree_error = nullptr;
    // Without its file list the account would look emptied.
    api->answer = {{"etag", "e2"}, {"folders", json::array()}};
    try {
        // An answer without a files list is rejected as a server error instead of being read as an
        // empty account.
        tree->refresh();
        FAIL();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind, "server");
    }
    // After both failures, the snapshot from the first refresh is still in place.
    EXPECT_EQ(tree->etag, "e1");
    EXPECT_NE(tree->folder(1), nullptr);
}

TEST_F(CloudSideTest, AvailableForTheWholeAccountOrAKnownFolder) {
    api->answer = tree_of(json::array(), json::array());
    tree->refresh();
    // A whole-account side is available even on an empty tree. A side rooted at a folder is
    // available only while that id is in the snapshot.
    EXPECT_TRUE(CloudSide(api, tree, std::nullopt).available());
    EXPECT_FALSE(CloudSide(api, tree, 7).available());
    api->answer = tree_of(json::array({folder(7, "X", std::nullopt)}), json::array(), "e2");
    tree->refresh();
    EXPECT_TRUE(CloudSide(api, tree, 7).available());
}

// ------------------------------------------------------------------- paths

TEST_F(CloudSideTest, WholeAccountPathsStartAtTheTop) {
    // Folder 2 sits inside folder 1, so its path is built through the parent chain: Docs/Sub.
    auto s = side(json::array({folder(1, "Docs", std::nullopt), folder(2, "Sub", 1)}),
                  json::array({file(10, "top.txt", std::nullopt), file(11, "a.txt", 2)}));
    auto r = s.scan();
    EXPECT_EQ(paths(r), (Strings{"Docs/Sub/a.txt", "top.txt"}));
    EXPECT_EQ(folder_paths(r), (Strings{"Docs", "Docs/Sub"}));
    // Result maps are keyed by the case-folded path, and rid is the record's id.
    EXPECT_EQ(r.folders.at("docs/sub").rid, 2);
    const ScanEntry& e = r.files.at("docs/sub/a.txt");
    EXPECT_EQ(e.rid, 11);
    EXPECT_EQ(e.size, 110);
    EXPECT_EQ(e.sha, std::string(64, 'a'));
    EXPECT_FALSE(e.busy);
    // Cloud entries carry no modification time.
    EXPECT_FALSE(e.mtime_ns);
    EXPECT_TRUE(s.warnings.empty());
    // dir_ids maps the empty key to no id for the account top, and each folder key to its id.
    EXPECT_EQ(s.dir_ids.at(""), std::nullopt);
    EXPECT_EQ(s.dir_ids.at("docs/sub"), 2);
}

TEST_F(CloudSideTest, ASideOnOneFolderSeesOnlyWhatLiesBelowIt) {
    // Rooted at folder 1: paths are relative to it, and records elsewhere (top, Other, Below) are
    // left out without warnings.
    auto s = side(json::array({folder(1, "X", std::nullopt), folder(2, "In", 1),
                               folder(3, "Other", std::nullopt), folder(4, "Below", 3)}),
                  json::array({file(10, "a.txt", 1), file(11, "b.txt", 2),
                               file(12, "top.txt", std::nullopt), file(13, "c.txt", 3),
                               file(14, "d.txt", 4)}),
                  1);
    auto r = s.scan();
    EXPECT_EQ(paths(r), (Strings{"In/b.txt", "a.txt"}));
    EXPECT_EQ(folder_paths(r), Strings{"In"});
    EXPECT_TRUE(s.warnings.empty());
    EXPECT_EQ(s.dir_ids.at(""), 1);
}

TEST_F(CloudSideTest, AnUnfitFolderNameIsWarnedOnceAndHidesItsSubtree) {
    // CON is a reserved name on Windows. Its folder gets one warning, and everything below it,
    // down to Deeper and y.txt, is hidden without further warnings.
    auto s = side(json::array({folder(1, "A", std::nullopt), folder(2, "CON", 1),
                               folder(3, "Deep", 2), folder(4, "Deeper", 3)}),
                  json::array({file(10, "x.txt", 2), file(11, "y.txt", 4),
                               file(12, "notes.", std::nullopt), file(13, "ok.txt", 1)}));
    auto r = s.scan();
    EXPECT_EQ(paths(r), Strings{"A/ok.txt"});
    EXPECT_EQ(folder_paths(r), Strings{"A"});
    EXPECT_EQ(s.warnings, (Strings{"Skipped cloud folder A/CON: is a reserved Windows name",
                                   "Skipped cloud file notes.: ends with a space or dot"}));
}

TEST_F(CloudSideTest, NamesThatAreNotOnePathComponentNeverBecomePaths) {
    // Names with a slash or backslash, ".." and empty names are never used as a path step. The
    // files inside the rejected folders add no warnings.
    auto s = side(json::array({folder(1, "a/b", std::nullopt), folder(2, "..", std::nullopt),
                               folder(3, "", std::nullopt)}),
                  json::array({file(10, "../../evil.sh", std::nullopt), file(11, "", std::nullopt),
                               file(12, "x\\..\\y", std::nullopt), file(13, "in.txt", 1),
                               file(14, "in2.txt", 2), file(15, "in3.txt", 3)}));
    auto r = s.scan();
    EXPECT_TRUE(r.files.empty());
    EXPECT_TRUE(r.folders.empty());
    // A folder and a file without a name could be anything at the top: the
    // whole side is held back, with one warning for both.
    EXPECT_EQ(std::count(r.unknown.begin(), r.unknown.end(), ""), 1);
    // The five warnings are one each for a/b, "..", ../../evil.sh and x\..\y, plus the shared one
    // for the two empty names.
    EXPECT_EQ(s.warnings.size(), 5u);
    for (const auto& w : s.warnings)
        EXPECT_TRUE(w.rfind("Skipped cloud ", 0) == 0 || w.rfind("Nothing in ", 0) == 0) << w;
}

TEST_F(CloudSideTest, DecomposedNamesAreTestedAndListedInNfc) {
    const std::string nfd_e = "e\xcc\x81";   // e + combining acute
    const std::string nfc_e = "\xc3\xa9";    // é
    // The side normalizes names to NFC before it tests them, lists them and writes warnings.
    auto s = side(json::array({folder(1, "Caf" + nfd_e, std::nullopt)}),
                  json::array({file(10, "r" + nfd_e + "sum" + nfd_e + ".txt", 1),
                               file(11, "n" + nfd_e + ".", 1)}));
    auto r = s.scan();
    EXPECT_EQ(paths(r), Strings{"Caf" + nfc_e + "/r" + nfc_e + "sum" + nfc_e + ".txt"});
    EXPECT_EQ(folder_paths(r), Strings{"Caf" + nfc_e});
    EXPECT_EQ(s.warnings,
              Strings{"Skipped cloud file Caf" + nfc_e + "/n" + nfc_e + ".: ends with a space or dot"});
}

TEST_F(CloudSideTest, IgnoredNamesAreLeftOutSilentlyFoldersWithEverythingBelow) {
    // Ignored names are left out without a warning. An ignored folder takes its whole subtree with
    // it, and the folder is not entered in dir_ids.
    auto s = side(json::array({folder(1, ".kstvsync-deleted", std::nullopt), folder(2, "In", 1),
                               folder(3, "build.tmp", std::nullopt), folder(4, "Docs", std::nullopt)}),
                  json::array({file(10, "x.txt", 1), file(11, "y.txt", 2), file(12, "z.txt", 3),
                               file(13, "desktop.ini", 4), file(14, "~$report.docx", 4),
                               file(15, "kept.txt", 4)}));
    auto r = s.scan();
    EXPECT_EQ(paths(r), Strings{"Docs/kept.txt"});
    EXPECT_EQ(folder_paths(r), Strings{"Docs"});
    EXPECT_TRUE(s.warnings.empty());
    EXPECT_EQ(s.dir_ids.count(".kstvsync-deleted"), 0u);
}

TEST_F(CloudSideTest, MalformedRecordsAreHeldBackNeverACrash) {
    // Records that keep a place hold back what they could be, with a warning.
    json folders = json::array({folder(1, "Docs", std::nullopt), folder(5, "Pics", std::nullopt),
                                {{"id", 2}, {"parent_id", 1}}});  // no name
    // Bad file records: a missing name, an id given as text, a size given as text, and a sha256
    // given as a number. File 15 lies in the nameless folder.
    json files = json::array({file(10, "ok.txt", 1), file(20, "p.txt", 5),
                              {{"id", 11}, {"folder_id", 5}, {"size", 1}},  // no name
                              {{"id", "12"}, {"name", "id.txt"}, {"folder_id", 1}, {"size", 1}},
                              {{"id", 13}, {"name", "size.txt"}, {"folder_id", 1}, {"size", "big"}},
                              {{"id", 14}, {"name", "sha.txt"}, {"folder_id", 1}, {"size", 1},
                               {"sha256", 5}},
                              {{"id", 15}, {"name", "in.txt"}, {"folder_id", 2}, {"size", 1}}});
    auto s = side(folders, files);
    auto r = s.scan();
    // Good records are still listed beside the bad ones. in.txt is hidden with no warning of its
    // own because its folder never became a path.
    EXPECT_EQ(paths(r), (Strings{"Docs/ok.txt", "Pics/p.txt"}));
    EXPECT_EQ(folder_paths(r), (Strings{"Docs", "Pics"}));
    const std::string why = ": the server sent an incomplete record";
    // A record with a usable place but no usable name holds back its parent's path, and the
    // warning names the parent. A file with a bad field holds back its own path.
    EXPECT_EQ(s.warnings,
              (Strings{"Skipped cloud folder Pics: the server sent a file record without a usable name",
                       "Skipped cloud folder Docs: the server sent a folder record without a usable name",
                       "Skipped cloud file Docs/id.txt" + why, "Skipped cloud file Docs/size.txt" + why,
                       "Skipped cloud file Docs/sha.txt" + why}));
    std::sort(r.unknown.begin(), r.unknown.end());
    EXPECT_EQ(r.unknown, (Strings{"Docs", "Docs/id.txt", "Docs/sha.txt", "Docs/size.txt", "Pics"}));

    // Records without a place could be anywhere: the whole side is held back.
    for (const json& stray : {json(42), json(nullptr), json("junk"), json::array(),
                              json{{"id", 4}, {"name", "P"}, {"parent_id", "1"}}}) {
        s = side(json::array({folder(1, "Docs", std::nullopt), stray}),
                 json::array({file(10, "ok.txt", 1)}));
        r = s.scan();
        EXPECT_EQ(r.unknown, Strings{""}) << stray;
        ASSERT_EQ(s.warnings.size(), 1u) << stray;
        // Each such record gives exactly one warning, starting with this fixed prefix.
        EXPECT_EQ(s.warnings[0].rfind("Nothing in Kestrova Files is synced this round: ", 0), 0u);
    }
}

// -------------------------------------------------------------- duplicates

TEST_F(CloudSideTest, OfTwoFoldersWithOneKeyTheFirstWinsAndTheOtherIsHiddenWhole) {
    // docs' contents come before docs itself in the snapshot.
    auto s = side(json::array({folder(3, "Inner", 2), folder(4, "inner", 1), folder(1, "Docs", std::nullopt),
                               folder(2, "docs", std::nullopt), folder(5, "Deep", 3)}),
                  json::array({file(10, "a.txt", 2), file(11, "b.txt", 5), file(12, "c.txt", 1),
                               file(13, "d.txt", 4)}));
    // Docs (id 1) and docs (id 2) share the key docs. The first record in snapshot order wins,
    // even though folder 2's child Inner is listed earlier. Folder 2's whole subtree is hidden,
    // and the winner's own child inner (id 4) stays.
    auto r = s.scan();
    EXPECT_EQ(folder_paths(r), (Strings{"Docs", "Docs/inner"}));
    EXPECT_EQ(paths(r), (Strings{"Docs/c.txt", "Docs/inner/d.txt"}));
    EXPECT_EQ(r.folders.at("docs").rid, 1);
    EXPECT_EQ(s.dir_ids.at("docs"), 1);
    EXPECT_EQ(s.dir_ids.at("docs/inner"), 4);
    // The warning names the shared key in its folded form.
    EXPECT_EQ(s.warnings, Strings{"Two cloud folders are both called docs; only one is synced."});
}

struct DuplicateCase {
    const char* label;
    // Values for updated_at. A json null stands for a missing time.
    std::vector<json> updated;  // one per record, in snapshot order
    std::int64_t winner;        // the id listed
    // The number of warnings expected.
    std::size_t warnings;
};

// Lets gtest print a case by its label in failure messages.
void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.label; }

class CloudDuplicateFiles : public CloudSideTest,
                            public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(CloudDuplicateFiles, TheNewestRecordWinsAndATieKeepsTheFirst) {
    const auto& c = GetParam();
    // All three spellings fold to the key d/a.txt, and records get ids 10, 11 and 12 in this
    // order.
    const char* names[] = {"a.txt", "A.TXT", "a.TXT"};
    json files = json::array();
    for (std::size_t i = 0; i < c.updated.size(); ++i)
        files.push_back(file(static_cast<std::int64_t>(10 + i), names[i], 1, nullptr, c.updated[i]));
    auto s = side(json::array({folder(1, "D", std::nullopt)}), files);
    auto r = s.scan();
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files.at("d/a.txt").rid, c.winner);
    EXPECT_EQ(r.files.at("d/a.txt").path, std::string("D/") + names[c.winner - 10]);
    EXPECT_EQ(s.warnings.size(), c.warnings);
    // In every case the first warning spells the path as the second record does.
    EXPECT_EQ(s.warnings[0], "Two cloud files are both called D/A.TXT; syncing the newest one only.");
    // Only a record that is taken is asked for its checksum.
    std::vector<std::int64_t> asked = api->hash_asks;
    EXPECT_TRUE(std::find(asked.begin(), asked.end(), c.winner) != asked.end());
    // Records after the winner are never asked for a checksum. The winner always is.
    for (std::int64_t id : asked) EXPECT_LE(id, c.winner);
}

// A later updated_at wins. Equal or both-null times keep the first record. A record with a time
// beats one without. Three records give two warnings.
INSTANTIATE_TEST_SUITE_P(
    Table, CloudDuplicateFiles,
    ::testing::Values(
        DuplicateCase{"newer_second", {"2024-01-01", "2024-02-01"}, 11, 1},
        DuplicateCase{"older_second", {"2024-02-01", "2024-01-01"}, 10, 1},
        DuplicateCase{"tie", {"2024-01-01", "2024-01-01"}, 10, 1},
        DuplicateCase{"both_null", {nullptr, nullptr}, 10, 1},
        DuplicateCase{"null_then_text", {nullptr, "2000"}, 11, 1},
        DuplicateCase{"three_records", {"2024-01-01", "2024-03-01", "2024-02-01"}, 11, 2}),
    [](const auto& info) { return std::string(info.param.label); });

// --------------------------------------------------------------- checksums

TEST_F(CloudSideTest, AMissingChecksumIsAskedOncePerSnapshot) {
    // Only file 10 lacks a checksum, so it alone is asked.
    auto s = side(json::array(), json::array({file(10, "a.txt", std::nullopt, nullptr),
                                              file(11, "b.txt", std::nullopt)}));
    auto r = s.scan();
    EXPECT_EQ(api->hash_asks, std::vector<std::int64_t>{10});
    EXPECT_EQ(r.files.at("a.txt").sha, std::string(64, 'h'));
    EXPECT_FALSE(r.files.at("a.txt").busy);

    // A second side on the same snapshot uses the checksum the first scan stored in the tree.
    CloudSide(api, tree, std::nullopt).scan();
    EXPECT_EQ(api->hash_asks.size(), 1u);

    api->answer = tree_of(json::array(), json::array({file(10, "a.txt", std::nullopt, nullptr)}), "e2");
    tree->refresh();
    CloudSide(api, tree, std::nullopt).scan();
    // A new snapshot drops the stored checksum, so the question is asked once more.
    EXPECT_EQ(api->hash_asks, (std::vector<std::int64_t>{10, 10}));
}

TEST_F(CloudSideTest, AChecksumTheServerStillLacksHoldsTheFileBack) {
    api->hashes[10] = std::nullopt;
    auto s = side(json::array(), json::array({file(10, "a.txt", std::nullopt, nullptr)}));
    auto r = s.scan();
    const ScanEntry& e = r.files.at("a.txt");
    // A file whose checksum is still missing is listed as busy, with no sha.
    EXPECT_TRUE(e.busy);
    EXPECT_EQ(e.sha, std::nullopt);
}

TEST_F(CloudSideTest, AFailingChecksumQuestionFailsTheScanButKeepsWhatCameBefore) {
    // File 9 is skipped with a warning before any question. File 10's checksum is asked and
    // stored. Then the question for file 11 fails.
    api->hash_fails = {11};
    auto s = side(json::array(), json::array({file(9, "bad.", std::nullopt),
                                              file(10, "a.txt", std::nullopt, nullptr),
                                              file(11, "b.txt", std::nullopt, nullptr)}));
    EXPECT_THROW(s.scan(), ApiError);
    // tree->files follows snapshot order, so index 1 is file 10: its checksum was kept in the tree
    // even though the scan threw.
    EXPECT_EQ(tree->files[1].sha256, std::string(64, 'h'));
    EXPECT_EQ(s.warnings.size(), 1u);
}

// ------------------------------------------------------------------ writes

TEST_F(CloudSideTest, FolderIdsAreFoundByKeyOrMadeFromTheTopDown) {
    auto s = side(json::array({folder(1, "a", std::nullopt)}), json::array());
    s.scan();
    // For a whole-account side, the root has no id, and nothing is created.
    EXPECT_EQ(s.folder_id_for(""), std::nullopt);
    EXPECT_TRUE(api->mkdirs.empty());

    // Folder a exists as id 1, so only b (500, under 1) and then c (501, under 500) are made, from
    // the top down.
    EXPECT_EQ(s.folder_id_for("a/b/c"), 501);
    ASSERT_EQ(api->mkdirs.size(), 2u);
    EXPECT_EQ(api->mkdirs[0], (std::pair<std::optional<std::int64_t>, std::string>{1, "b"}));
    EXPECT_EQ(api->mkdirs[1], (std::pair<std::optional<std::int64_t>, std::string>{500, "c"}));
    EXPECT_EQ(s.make_dir("a/b/c"), 501);
    // Lookups fold case, and the new folders were entered in dir_ids, so no further mkdir is sent.
    EXPECT_EQ(s.folder_id_for("A/B"), 500);
    EXPECT_EQ(api->mkdirs.size(), 2u);

    api->mkdir_fails = {"z"};
    // y is made (502) before z fails. It stays in dir_ids, so a retry starts below it.
    EXPECT_THROW(s.folder_id_for("a/y/z"), ApiError);
    EXPECT_EQ(s.dir_ids.at("a/y"), 502);  // made before the failure, kept
    EXPECT_EQ(s.folder_id_for("x"), 503);
    // A folder with no parent key is made at the account top, with no parent id.
    EXPECT_EQ(api->mkdirs.back(), (std::pair<std::optional<std::int64_t>, std::string>{std::nullopt, "x"}));

    // On a side over a folder, the root is that folder.
    auto t = CloudSide(api, tree, 1);
    t.scan();
    EXPECT_EQ(t.folder_id_for(""), 1);
}

TEST_F(CloudSideTest, TrashDirOutcomes) {
    auto s = side(json::array({folder(1, "a", std::nullopt)}), json::array());
    s.scan();
    // An unknown key or the root returns false without calling the api.
    EXPECT_FALSE(s.trash_dir("unknown"));
    EXPECT_FALSE(s.trash_dir(""));
    EXPECT_TRUE(api->trashed_folders.empty());

    EXPECT_TRUE(s.trash_dir("A"));
    EXPECT_EQ(api->trashed_folders, std::vector<std::int64_t>{1});
    // The server's not_empty and not_found answers count as not trashed, not as errors.
    for (const char* kind : {"not_empty", "not_found"}) {
        api->trash_error = std::make_exception_ptr(ApiError(409, kind, "refused"));
        EXPECT_FALSE(s.trash_dir("a")) << kind;
    }
    api->trash_error = std::make_exception_ptr(ApiError(507, "quota", "full"));
    // Other ApiErrors, like quota or offline, reach the caller.
    EXPECT_THROW(s.trash_dir("a"), ApiError);
    api->trash_error = std::make_exception_ptr(ApiError(0, "offline", "Can't reach"));
    EXPECT_THROW(s.trash_dir("a"), ApiError);
    api->trash_error = std::make_exception_ptr(AuthError(401, "not_found", "signed out"));
    // An AuthError is rethrown even when its kind is not_found.
    EXPECT_THROW(s.trash_dir("a"), AuthError);
    // The entry for a is still in dir_ids after all these attempts.
    EXPECT_EQ(s.dir_ids.at("a"), 1);
}

TEST_F(CloudSideTest, UploadsGoThroughTheClientWithTheLocalPath) {
    TempDir tmp;
    State state(tmp / "state.db");
    DiskSide local(tmp / "local", state);
    auto s = side(json::array({folder(1, "Docs", std::nullopt)}), json::array());
    s.scan();

    // Arguments are the local source, the path relative to the side, the sha and the size. A path
    // with no folder part uploads to the account top.
    CloudFile made = s.upload_new(local.abs("x.txt"), "x.txt", "s1", 5);
    EXPECT_EQ(made.sha256, "s1");
    ASSERT_EQ(api->uploads.size(), 1u);
    EXPECT_EQ(api->uploads[0].src, local.abs("x.txt"));
    EXPECT_EQ(api->uploads[0].folder_id, std::nullopt);
    EXPECT_EQ(api->uploads[0].name, "x.txt");
    EXPECT_EQ(api->uploads[0].size, 5);

    s.upload_new(local.abs("docs/New/y.txt"), "docs/New/y.txt", "s2", 6);
    // The folder part docs/New finds Docs (id 1) by its folded key and creates New under it.
    EXPECT_EQ(api->mkdirs.back(), (std::pair<std::optional<std::int64_t>, std::string>{1, "New"}));
    // mkdir took 500 and the upload took 501 from the shared counter, so next_id - 2 is the new
    // folder.
    EXPECT_EQ(api->uploads[1].folder_id, api->next_id - 2);
    EXPECT_EQ(api->uploads[1].name, "y.txt");

    // A replacement passes the id to replace and the sha the local copy was based on.
    s.upload_replace(local.abs("Docs/z.txt"), "s3", 7, 44, "old");
    EXPECT_EQ(api->uploads[2].src, local.abs("Docs/z.txt"));
    EXPECT_EQ(api->uploads[2].replace_id, 44);
    EXPECT_EQ(api->uploads[2].base_sha, "old");

    // trash_file passes on the checksum the file is expected to have.
    s.trash_file(44, std::string("s3"));
    EXPECT_EQ(api->trashed_files.back(),
              (std::pair<std::int64_t, std::optional<std::string>>{44, "s3"}));
}

// ------------------------------------------------- against the test server

class CloudSideServerTest : public ::testing::Test {
protected:
    CloudServer server;
    // The client talks to the test server with a fresh token. The tree asks through cloud_api over
    // that client.
    std::shared_ptr<FilesAPI> files = std::make_shared<FilesAPI>(server.base_url(), server.add_token());
    std::shared_ptr<CloudTree> tree = std::make_shared<CloudTree>(cloud_api(files));

    std::optional<std::string> if_etag_of_last_tree() const {
        // The if_etag parameter of the most recent tree request, empty when none was sent.
        return server.requests("tree").back().param("if_etag");
    }
};

TEST_F(CloudSideServerTest, OneTreeQuestionPerRoundAndOneChecksumQuestionPerSnapshot) {
    auto docs = server.add_folder(std::nullopt, "Docs");
    auto sub = server.add_folder(docs, "Sub");
    auto a = server.add_file(docs, "a.txt", "alpha");
    auto b = server.add_file(sub, "b.txt", "beta");
    server.add_file(std::nullopt, "outside.txt", "x");
    // The server does not know b's checksum, so the side has to ask for it.
    server.with_account([&](Account& acc) { acc.files[b].sha_known = false; });

    EXPECT_TRUE(tree->refresh());
    // The first request carries no etag.
    EXPECT_EQ(if_etag_of_last_tree(), std::nullopt);
    CloudSide side(tree->api, tree, docs);
    EXPECT_TRUE(side.available());
    auto r = side.scan();
    EXPECT_EQ(paths(r), (Strings{"Sub/b.txt", "a.txt"}));
    EXPECT_EQ(r.files.at("a.txt").sha, sha256_hex("alpha"));
    EXPECT_EQ(r.files.at("a.txt").rid, a);
    EXPECT_EQ(r.files.at("sub/b.txt").sha, sha256_hex("beta"));
    EXPECT_EQ(r.files.at("sub/b.txt").size, 4);
    EXPECT_EQ(r.folders.at("sub").rid, sub);
    // Only b needed a question; a's checksum came with the tree.
    EXPECT_EQ(server.requests("hash").size(), 1u);

    EXPECT_FALSE(tree->refresh());
    // The next round sends the known etag. The server answers unchanged, and the stored checksum
    // saves a second hash request.
    EXPECT_EQ(if_etag_of_last_tree(), tree->etag);
    CloudSide(tree->api, tree, docs).scan();
    EXPECT_EQ(server.requests("hash").size(), 1u);

    server.add_file(docs, "c.txt", "gamma");
    // A new file changes the etag, so the refresh takes a new snapshot.
    EXPECT_TRUE(tree->refresh());
    EXPECT_EQ(CloudSide(tree->api, tree, docs).scan().files.size(), 3u);
}

TEST_F(CloudSideServerTest, FoldersAreMadeOnceAndTrashedOnlyWhenEmpty) {
    auto docs = server.add_folder(std::nullopt, "Docs");
    auto keep = server.add_file(docs, "keep.txt", "x");
    tree->refresh();
    CloudSide side(tree->api, tree, std::nullopt);
    side.scan();

    // Docs exists, so New and Deep are made: two mkdir requests. The server then shows Deep inside
    // New, inside Docs.
    auto deep = side.folder_id_for("docs/New/Deep");
    ASSERT_TRUE(deep);
    EXPECT_EQ(server.requests("mkdir").size(), 2u);
    server.with_account([&](Account& acc) {
        auto* f = acc.folder(*deep);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->name, "Deep");
        EXPECT_EQ(acc.folder(*f->parent_id)->name, "New");
        EXPECT_EQ(acc.folder(*f->parent_id)->parent_id, docs);
    });
    // A different spelling of the same path finds the entry in dir_ids and sends no request.
    EXPECT_EQ(side.make_dir("Docs/new/deep"), deep);
    EXPECT_EQ(server.requests("mkdir").size(), 2u);

    // The server refuses to trash Docs while it holds keep.txt.
    EXPECT_FALSE(side.trash_dir("Docs"));  // not empty
    EXPECT_TRUE(side.trash_dir("Docs/New/Deep"));
    EXPECT_FALSE(side.trash_dir("Docs/New/Deep"));  // gone already
    server.with_account([&](Account& acc) {
        EXPECT_EQ(acc.folder(*deep), nullptr);
        EXPECT_NE(acc.folder(docs), nullptr);
    });

    try {
        // The server refuses with a conflict when the expected checksum does not match the file's
        // content.
        side.trash_file(keep, sha256_hex("not what it holds"));
        FAIL() << "no refusal";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind, "conflict");
    }
    side.trash_file(keep, sha256_hex("x"));
    server.with_account([&](Account& acc) { EXPECT_EQ(acc.file(keep), nullptr); });
}

TEST_F(CloudSideServerTest, UploadsArriveAsNewFilesAndNewVersions) {
    TempDir tmp;
    State state(tmp / "state.db");
    DiskSide local(tmp / "local", state);
    write_file(tmp / "local/Docs/Notes/n.txt", "first");
    // The cloud folder is docs, lower case, while the local path says Docs. Folding makes them one
    // folder.
    auto docs = server.add_folder(std::nullopt, "docs");
    tree->refresh();
    CloudSide side(tree->api, tree, std::nullopt);
    side.scan();

    CloudFile made = side.upload_new(local.abs("Docs/Notes/n.txt"), "Docs/Notes/n.txt",
                                     sha256_hex("first"), 5);
    EXPECT_EQ(made.sha256, sha256_hex("first"));
    server.with_account([&](Account& acc) {
        const auto* f = acc.file(made.id);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->name, "n.txt");
        EXPECT_EQ(acc.folder(*f->folder_id)->name, "Notes");
        EXPECT_EQ(acc.folder(*f->folder_id)->parent_id, docs);
        EXPECT_EQ(f->current().content, "first");
    });

    write_file(tmp / "local/Docs/Notes/n.txt", "second");
    std::int64_t sent = 0;
    // The progress callback receives byte counts, here summing to the 6 bytes of "second".
    side.upload_replace(local.abs("Docs/Notes/n.txt"), sha256_hex("second"), 6, made.id,
                        sha256_hex("first"), {}, [&](std::int64_t n) { sent += n; });
    EXPECT_EQ(sent, 6);
    write_file(tmp / "local/Docs/Notes/n.txt", "third");
    try {
        // The base sha is still that of "first" while the server already holds "second", so the
        // replacement is refused as a conflict.
        side.upload_replace(local.abs("Docs/Notes/n.txt"), sha256_hex("third"), 5, made.id,
                            sha256_hex("first"));
        FAIL() << "no refusal";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind, "conflict");
    }

    EXPECT_TRUE(tree->refresh());
    auto r = CloudSide(tree->api, tree, std::nullopt).scan();
    EXPECT_EQ(r.files.at("docs/notes/n.txt").sha, sha256_hex("second"));
    // Listed paths keep the cloud's own spelling: docs from the server, Notes from the folder the
    // side created.
    EXPECT_EQ(r.files.at("docs/notes/n.txt").path, "docs/Notes/n.txt");

    // The engine pulls through the same seam.
    std::int64_t got = 0;
    // download writes to the target path, checks the expected sha, and returns the checksum of
    // what it wrote.
    EXPECT_EQ(side.api->download(made.id, tmp / "pulled", sha256_hex("second"),
                                 [&](std::int64_t n) { got += n; }, {}),
              sha256_hex("second"));
    EXPECT_EQ(testing::read_file(tmp / "pulled"), "second");
    EXPECT_EQ(got, 6);
}

}  // namespace
}  // namespace kstvsync
