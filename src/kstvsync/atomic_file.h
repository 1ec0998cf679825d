// Small file helpers for files that must never be seen half-written, and
// names that must never be replaced.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kstvsync {

// The whole file, or nullopt when it does not exist. Any other failure throws
// std::filesystem::filesystem_error, as do the functions below.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& p);

// Writes `bytes` to `tmp`, flushes them to disk and renames `tmp` over
// `target`. On failure `tmp` is removed and `target` keeps its old content.
void replace_file_via(const std::filesystem::path& tmp, const std::filesystem::path& target,
                      const std::string& bytes, mode_t mode = 0666);

// As above through a temp file of a unique name that is owner-only (0600)
// from its creation, so no other user ever sees the bytes.
void replace_private_file(const std::filesystem::path& target, const std::string& bytes);

// A file that is not there is no error.
void remove_file_if_exists(const std::filesystem::path& p);

// Whether renameat2's RENAME_NOREPLACE failed because the file system has no
// such rename (NFS, many shares), not because the rename itself failed.
bool lacks_noreplace_rename(int err);

// The ways rename_noreplace may take; tests turn them off, as a file system
// without them would.
struct NoReplaceWays {
    bool rename = true;  // renameat2 with RENAME_NOREPLACE
    bool link = true;    // a second name, then the first removed
};

// Renames `from` to `to`, both relative to `dir` (AT_FDCWD: as they are),
// without ever replacing what is at `to`: 0, or an errno (EEXIST when `to`
// is taken). Where the file system has no such rename, `to` is made a second
// name of the file, which never replaces either, and `from` is removed: a
// save renamed over `from` between the two would be what goes, so `from`
// should be a name nobody else saves to. Where neither way is there (or
// `ways` leaves none), an error other than EEXIST.
int rename_noreplace(int dir, const char* from, const char* to, NoReplaceWays ways = {});

}  // namespace kstvsync
