// One end of a link that is a folder in this computer's file system: scans
// through the checksum cache, writes through temp files and atomic renames,
// and deletions that never destroy a file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kstvsync/atomic_file.h"
#include "kstvsync/clock.h"
#include "kstvsync/errors.h"
#include "kstvsync/sides/entries.h"
#include "kstvsync/sides/trash.h"
#include "kstvsync/state.h"

namespace kstvsync {

// Hashes a file (lower-case hex SHA-256); a file that cannot be read throws
// std::filesystem::filesystem_error, a stop throws Stopped.
using Hasher = std::function<std::string(const std::filesystem::path&, const StopTest&)>;

// The keep folder inside a side's root, and the prefix of arriving files.
inline constexpr const char* KEEP_FOLDER = ".kstvsync-deleted";
inline constexpr const char* TMP_PREFIX = ".kstvdl-";

class DiskSide {
public:
    DiskSide(std::filesystem::path root, State& state, std::string label = "This computer",
             Trash& trash = system_trash(), Clock& clock = system_clock(), Hasher hasher = {});
    virtual ~DiskSide() = default;
    DiskSide(const DiskSide&) = delete;
    DiskSide& operator=(const DiskSide&) = delete;

    // True when root is an existing folder (a link to one counts); never for "".
    bool available() const;

    // root joined with the components of rel. Refuses ".." and any existing
    // component below root that is a symbolic link (filesystem_error). A
    // component missing under its own name is found under a stored name of
    // the same NFC form, so files and folders kept decomposed stay reachable.
    std::filesystem::path abs(const std::string& rel) const;

    ScanResult scan(const StopTest& stop = {});

    // Whether the file at rel is still as the scan saw it; entry null when
    // the scan did not list it. Uses entry->disk_path when there is one.
    bool unchanged_since_scan(const std::string& rel, const ScanEntry* entry) const;
    // The same for the file at p, a path abs gave.
    bool unchanged_at(const std::filesystem::path& p, const ScanEntry* entry) const;

    void make_dir(const std::string& rel);

    // The temp path for an arriving version of rel, beside it (its folder is
    // made): TMP_PREFIX and the start of the name, at most 80 code points and
    // short enough for the whole to fit in 255 bytes. A leftover there that
    // is a regular file of this user's with no other name stays, for a
    // download to continue; anything else is removed. A rel that names no
    // file ("", ".") is refused (filesystem_error).
    std::filesystem::path tmp_for(const std::string& rel);

    // Renames tmp over rel and caches sha for the file as placed; the store
    // flushes the file to disk before it commits any row about it. before,
    // when given, runs right before the rename with the target as abs found
    // it, and may throw to refuse the replace.
    void place(const std::filesystem::path& tmp, const std::string& rel, const std::string& sha,
               const std::function<void(const std::filesystem::path& target)>& before = {});

    // Moves the file out of the way, never destroying it: to the system trash,
    // or into keep_folder/<local date>/rel (the root's keep folder when the
    // trash fails). Nothing at rel is no error.
    virtual void remove_file(const std::string& rel,
                             const std::optional<std::filesystem::path>& keep_folder = std::nullopt);

    // True when the folder was empty and is gone; false on any file-system error.
    bool remove_dir_if_empty(const std::string& rel);

    // Renames within the side; never replaces an existing file at new_rel
    // (filesystem_error with file_exists instead).
    void rename(const std::string& rel, const std::string& new_rel);

    // For tests: what a move of a user's file meets on its way.
    void set_move_seam(MoveSeam seam) { move_seam_ = std::move(seam); }

    const std::filesystem::path root;
    State& state;
    const std::string label;
    std::vector<std::string> warnings;

protected:
    // One name of a folder listing, with what the scan needs of its status.
    struct Listed {
        enum class Kind { folder, linked_folder, file, link, other, unreadable };
        std::string name;
        Kind kind = Kind::other;
        std::int64_t size = 0;
        std::int64_t mtime_ns = 0;
    };
    // Lists a folder in the file system's order; false when it cannot be
    // listed (whatever was read stays in out). A seam for tests.
    virtual bool list_folder(const std::filesystem::path& dir, bool follow,
                             std::vector<Listed>& out);

    // Makes dir and its missing parents, telling the store of each folder
    // made, so that its name reaches the disk with the files placed in it.
    void make_folders(const std::filesystem::path& dir);

    // Moves file to keep/<local date>/<rel> without replacing anything.
    void keep(const std::filesystem::path& file, const std::string& rel,
              const std::filesystem::path& keep_folder);

    Trash& trash_;
    Clock& clock_;
    Hasher hasher_;
    MoveSeam move_seam_;
};

// A scanned file's relative path as it is stored (its disk_path, else its
// path). Every action on a file the scan listed goes through it: an NFC and
// an NFD spelling of one name can both be on disk, and abs of the NFC path
// reaches only one of them.
const std::string& stored_path(const ScanEntry& entry);

// True when p is a directory junction; this platform has none.
bool _is_junction(const std::filesystem::path& p);

// Modification time of a status in nanoseconds since the Unix epoch; one
// beyond what 64 bits of nanoseconds hold is taken as the nearest end.
std::int64_t mtime_ns_of(const struct stat& st);

// The suffix a collision number goes before: from the last "." unless that
// dot is the first or last character ("archive.tar.gz" -> ".gz", ".bashrc" -> "").
std::string name_suffix(const std::string& name);

}  // namespace kstvsync
