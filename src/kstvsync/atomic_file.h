// Small file helpers for files that must never be seen half-written, names
// that must never be replaced, and users' files that must never be lost on
// their way to another name.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// Writes all `size` bytes, going on after a signal: 0, or an errno.
int write_fully(int fd, const char* data, std::size_t size);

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
// must be a name only this program uses; a user's file is moved by
// move_user_file. Where neither way is there (or `ways` leaves none), an
// error other than EEXIST.
int rename_noreplace(int dir, const char* from, const char* to, NoReplaceWays ways = {});

// Renames to `to` once nothing was seen there: for a `to` that nobody else
// uses, where no rename can promise not to replace.
int rename_if_free(int from_dir, const char* from, int to_dir, const char* to);

// Whether `now` is still the file `then` was, unwritten: a rename moves
// only its change time.
bool unchanged_but_renamed(const struct stat& now, const struct stat& then);

// Gives the open file or folder `fd`, which this program made to stand for
// one of the group `group`, that group: the mode bits `mode` may then stay.
// Where the group is refused (the user is not in it, or a share keeps its
// own), `mode` with its group's bits cut to the ones it gives everyone.
mode_t give_group(int fd, mode_t mode, gid_t group);

// For tests: what a move of a user's file meets on its way.
struct MoveSeam {
    // Runs at each moment another program may come between, with the
    // user's name (a save renamed over it, an edit, a removal).
    std::function<void(const std::filesystem::path& name)> meanwhile;
    // As on a file system without some of them.
    NoReplaceWays ways;
    // As when the destination lies on another volume.
    bool other_volume = false;
};

// Moves the user's file at `from` to `to`, a name nobody else saves to (a
// conflict copy's free name, a path in a keep folder or a trash), never
// replacing what is at `to`: 0, or an errno (EEXIST when `to` is taken,
// EXDEV when it lies on another volume). The user's name is moved by one
// rename and never removed, so a save renamed over it at any moment either
// is what moves or stays at the name.
int rename_user_file(const std::filesystem::path& from, const std::filesystem::path& to,
                     const MoveSeam& seam = {});

// The same between open folders, by names within them; no seam.
int rename_user_file_at(int from_dir, const char* from, int to_dir, const char* to,
                        NoReplaceWays ways = {});

// The same, and across volumes too: there the file is copied beside `to`
// under a name of this program's own that scans pass over, and flushed;
// only then is its name moved aside, and the copy named when what moved is
// still the file copied, its change time too. A file written to meanwhile
// stays or goes back as put_back says, and the move fails (EAGAIN), as does
// one that fails after the name moved; EEXIST only ever means `to` was taken
// before anything moved.
int move_user_file(const std::filesystem::path& from, const std::filesystem::path& to,
                   const MoveSeam& seam = {});

// Moves the name `name` in `dir` aside, by one rename, to
// ".kstvsync-<what>-" and 16 random hex digits: 0 and the name in `aside`,
// or an errno.
int move_aside(int dir, const std::string& name, std::string_view what, NoReplaceWays ways,
               std::string& aside);

// Moves what was moved aside back to the user's name `path` (in `dir`),
// never replacing a file there: one that took the name meanwhile keeps it,
// and what moved goes beside it under a conflict copy's name, as it does
// where the file system has no way back that cannot replace. False, with a
// message, when it had to stay where it is.
bool put_back(int dir, const std::filesystem::path& path, const std::string& aside,
              const MoveSeam& seam);

}  // namespace kstvsync
