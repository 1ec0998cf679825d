// The cloud end of a link: one snapshot of the account's tree per round
// (CloudTree), and a link end over it (CloudSide) that scans the snapshot and
// writes straight through the cloud client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "kstvsync/api/files_api.h"
#include "kstvsync/errors.h"
#include "kstvsync/sides/entries.h"

namespace kstvsync {

// A folder of the tree snapshot. A parent_id of nullopt is the account root.
struct TreeFolder : CloudFolder {
    // Why the server's record cannot be used (its name missing or of the
    // wrong type); empty for a sound record. The folder that holds such a
    // record is held back with a warning.
    std::string defect;
};

// A file of the tree snapshot. A folder_id of nullopt is the account root;
// sha256 is nullopt while the server has no checksum; a null updated_at is "".
struct TreeFile : CloudFile {
    // Why the record cannot be used (a field missing or of the wrong type);
    // such a file is held back with a warning.
    std::string defect;
};

// A record of the answer that has no place in the snapshot: one without a
// name or id to be known by, somewhere below folder `in` (nullopt: the
// account root), or anywhere at all when even its folder cannot be read.
struct UnplacedRecord {
    bool anywhere = false;
    std::optional<std::int64_t> in;
    std::string what;  // the kind of record, for the warning
};

// What the cloud side, the tree and the engine need of the cloud client.
// FilesAPI serves it through cloud_api(); tests use a fake.
class CloudApi {
public:
    virtual ~CloudApi() = default;

    // The account's tree as the server answered it: "unchanged" true, or
    // "etag", "folders" and "files". An empty etag asks for the whole tree.
    // The stop test ends its waits with Stopped.
    virtual nlohmann::json tree(const std::string& if_etag, const StopTest& stop) = 0;
    // The file's checksum as the server now knows it (nullopt: none yet).
    virtual std::optional<std::string> file_hash(std::int64_t fid, const StopTest& stop) = 0;
    // Makes a folder under parent_id (nullopt: the account root); its new id.
    virtual std::int64_t mkdir(std::optional<std::int64_t> parent_id, const std::string& name,
                               const StopTest& stop) = 0;
    // A new file `name` in folder_id (nullopt: the account root).
    virtual CloudFile upload_new(const std::filesystem::path& src, const std::string& sha,
                                 std::int64_t size, std::optional<std::int64_t> folder_id,
                                 const std::string& name, const StopTest& stop,
                                 const Progress& progress) = 0;
    // A new version of file replace_id, refused ("conflict") unless the cloud
    // copy still has the content base_sha.
    virtual CloudFile upload_replace(const std::filesystem::path& src, const std::string& sha,
                                     std::int64_t size, std::int64_t replace_id,
                                     const std::string& base_sha, const StopTest& stop,
                                     const Progress& progress) = 0;
    // Moves a file to the cloud trash, refused ("conflict") unless it still has
    // the content expect_sha. The server's answer.
    virtual nlohmann::json trash_file(std::int64_t fid,
                                      const std::optional<std::string>& expect_sha,
                                      const StopTest& stop) = 0;
    // Moves a folder to the cloud trash; "not_empty" / "not_found" refusals.
    virtual nlohmann::json trash_folder(std::int64_t id, const StopTest& stop) = 0;
    // Fetches file fid into dest (continuing a partial dest) and proves it by
    // checksum; the lower-case hex SHA-256 of the written file.
    virtual std::string download(std::int64_t fid, const std::filesystem::path& dest,
                                 const std::optional<std::string>& expect_sha,
                                 const Progress& progress, const StopTest& stop) = 0;
};

// The CloudApi of a FilesAPI client; the client is kept alive by it.
std::shared_ptr<CloudApi> cloud_api(std::shared_ptr<FilesAPI> api);

// One snapshot of the account's live tree, shared by every link in a sync
// round (fetched by etag). Used on one thread at a time.
class CloudTree {
public:
    explicit CloudTree(std::shared_ptr<CloudApi> api);

    // Asks for the tree by the current etag. False when the server reports it
    // unchanged (the snapshot stays exactly as it was, stored checksums too);
    // true when a new snapshot replaced the old one whole. Failures of the
    // request pass through and leave the snapshot alone, Stopped too.
    bool refresh(const StopTest& stop = {});

    // Snapshot order; an id listed twice keeps the later record at the place
    // of the first.
    const std::vector<TreeFolder>& folders() const { return folders_; }
    // The answer's records that could not be placed, in answer order.
    const std::vector<UnplacedRecord>& unplaced() const { return unplaced_; }
    // Why the snapshot contradicts itself (a parent loop, a parent it does
    // not hold, a folder listed twice), or empty. Nothing of such a tree can
    // be taken as deleted.
    const std::string& inconsistency() const { return inconsistency_; }
    // The folder with this id, or nullptr.
    const TreeFolder* folder(std::int64_t id) const;

    std::shared_ptr<CloudApi> api;
    std::string etag;  // empty until the first refresh that brings a tree
    // Snapshot order. A scan stores a checksum it had to ask for into its
    // record, so each is asked at most once per snapshot.
    std::vector<TreeFile> files;

private:
    std::vector<TreeFolder> folders_;
    std::unordered_map<std::int64_t, std::size_t> index_;
    std::vector<UnplacedRecord> unplaced_;
    std::string inconsistency_;
};

// One link end in the cloud: a folder of the account with everything below
// it, or the whole account (root_id nullopt). Lives for one run.
class CloudSide {
public:
    // The stop test ends the waits of the requests this side makes.
    CloudSide(std::shared_ptr<CloudApi> api, std::shared_ptr<CloudTree> tree,
              std::optional<std::int64_t> root_id, std::string label = "Kestrova Files",
              StopTest stop = {});

    // True for the whole account, or when root_id is a folder of the snapshot.
    bool available() const;

    // Files and folders of the snapshot below the root, keyed by key(path).
    // Appends a warning per skipped or duplicate name. Asks the server only
    // for checksums the snapshot lacks; a failure there passes through, and
    // the side's stop test ends their waits. The argument is accepted for
    // the shape of the other sides and never asked.
    // A file whose checksum is still unknown is busy (sha nullopt). What the
    // scan cannot take (a refused name, a record the server sent incomplete,
    // a path too long for this computer) is skipped with a warning and its
    // path is unknown; a tree that contradicts itself is unknown whole.
    ScanResult scan(const StopTest& stop = {});

    // Folder id for a relative folder path, making missing folders on the way.
    // "" is the link root: root_id (nullopt for the whole account).
    std::optional<std::int64_t> folder_id_for(const std::string& rel_dir);
    std::optional<std::int64_t> make_dir(const std::string& rel);

    // Uploads the local file src as a new file at rel: named by rel's last
    // component, into rel's parent folder (made when missing); the new cloud
    // file record.
    CloudFile upload_new(const std::filesystem::path& src, const std::string& rel,
                        const std::string& sha, std::int64_t size, const StopTest& stop = {},
                        const Progress& progress = {});
    // Uploads the local file src as a new version of cloud file rid, refused
    // with "conflict" unless that file still has the content base_sha.
    CloudFile upload_replace(const std::filesystem::path& src, const std::string& sha,
                            std::int64_t size, std::int64_t rid, const std::string& base_sha,
                            const StopTest& stop = {}, const Progress& progress = {});
    // Moves cloud file rid to the cloud trash unless its content changed.
    nlohmann::json trash_file(std::int64_t rid, const std::optional<std::string>& expect_sha);
    // True when the folder went to the cloud trash; false when this side does
    // not know it or the server refused it as not empty or not found. Any
    // other failure passes through.
    bool trash_dir(const std::string& rel);

    std::shared_ptr<CloudApi> api;
    std::shared_ptr<CloudTree> tree;
    std::optional<std::int64_t> root_id;
    // The server and the account the client signs in to: with root_id, the
    // place this end syncs with. Set by whoever builds the side.
    std::string server;
    std::string account;
    std::string label;
    StopTest stop;
    // Grows with every scan; the engine moves the texts out.
    std::vector<std::string> warnings;
    // key(relative folder path) -> cloud folder id; "" -> root_id. Rebuilt by
    // every scan, extended by folder_id_for.
    std::unordered_map<std::string, std::optional<std::int64_t>> dir_ids;

private:
    using PathCache = std::unordered_map<std::int64_t, std::optional<std::string>>;
    std::optional<std::string> path_of(std::int64_t id, PathCache& paths, ScanResult& out);
    // Marks a subtree unknown, with one warning per subtree and scan.
    void hold(ScanResult& out, const std::string& path, const std::string& why);
    std::unordered_set<std::string> held_now_;  // keys held by this scan
};

}  // namespace kstvsync
