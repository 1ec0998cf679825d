#include "kstvsync/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <random>
#include <system_error>
#include <vector>

#include "kstvsync/api/sha256.h"
#include "kstvsync/clock.h"
#include "kstvsync/fd.h"
#include "kstvsync/paths.h"
#include "kstvsync/sides/names.h"

namespace kstvsync {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& p, int err = errno) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

void write_all(int fd, const std::string& bytes, const fs::path& p) {
    if (const int err = write_fully(fd, bytes.data(), bytes.size())) fail("cannot write", p, err);
}

void finish_replace(Fd& fd, const fs::path& tmp, const fs::path& target, const std::string& bytes) {
    try {
        write_all(fd.get(), bytes, tmp);
        if (::fsync(fd.get()) != 0) fail("cannot flush", tmp);
        if (fd.close() != 0) fail("cannot write", tmp);
        if (::rename(tmp.c_str(), target.c_str()) != 0) fail("cannot replace", target);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

// ".kstvsync-<what>-" and 16 random hex digits: a name scans pass over.
std::string own_name(std::string_view what) {
    static thread_local std::random_device random;
    char hex[20];
    std::snprintf(hex, sizeof hex, "-%08x%08x", random(), random());
    return ".kstvsync-" + std::string(what) + hex;
}

// Copies the regular file `src` into `dir` under a new name of our own, with
// its times and permission bits, flushed to disk: 0, the copy's name and
// the source's status as the copy began, or an errno (and no copy left).
int copy_beside(const fs::path& src, int dir, std::string& copy, struct stat& st) {
    Fd in(open_regular(src));
    if (in.get() == NOT_REGULAR) return EINVAL;  // a FIFO put in its place is never waited on
    if (in.get() < 0) return errno;
    if (::fstat(in.get(), &st) != 0) return errno;
    // Never a set-id bit: the copy's owner may not be the file's.
    const mode_t mode = st.st_mode & 0777;
    int fd = -1;
    for (int tries = 0; tries < 8 && fd < 0; ++tries) {
        copy = own_name("copying");
        // The owner's alone until it has the file's group.
        fd = ::openat(dir, copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    Fd out(fd);
    auto give_up = [&](int err) {
        ::unlinkat(dir, copy.c_str(), 0);
        return err;
    };
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return give_up(errno);
        if (n == 0) break;
        if (const int err = write_fully(out.get(), buf.data(), static_cast<std::size_t>(n)))
            return give_up(err);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0 ||
        ::fchmod(out.get(), give_group(out.get(), mode, st.st_gid)) != 0)
        return give_up(errno);
    if (::fdatasync(out.get()) != 0 && errno != EINVAL) return give_up(errno);
    if (out.close() != 0) return give_up(errno);
    return 0;
}

// Whether `now` is still the file `then` was, its change time too: an edit
// that keeps the size and puts the modification time back shows only there.
bool untouched(const struct stat& now, const struct stat& then) {
    return unchanged_but_renamed(now, then) && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// Across volumes the user's file stays at its name while it is copied, and
// the copy waits, flushed, under a name of our own beside `to`. Only then is
// the name moved aside, and the copy named when what moved is the file that
// was copied, unchanged; else it goes back. A kill at any moment leaves the
// file whole at its name or at `to`; only between the last two renames is
// it kept under the aside's name. The rename moves the change time, so an
// edit is told by it before the rename and from right after it on.
int move_across(const fs::path& from, const fs::path& to, const MoveSeam& seam) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    const Fd dir(::open(from.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Fd dest(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || dest.get() < 0) return errno;
    std::string copy;
    struct stat copied {};
    int err = copy_beside(from, dest.get(), copy, copied);
    if (err != 0) return err;
    if (seam.meanwhile) seam.meanwhile(from);
    const std::string user_name = from.filename().native();
    struct stat now {};
    if (::fstatat(dir.get(), user_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !untouched(now, copied)) {
        // Written to meanwhile: the next round sees the change.
        ::unlinkat(dest.get(), copy.c_str(), 0);
        return EAGAIN;
    }
    std::string aside;
    err = move_aside(dir.get(), user_name, "moving", seam.ways, aside);
    if (err != 0) {
        ::unlinkat(dest.get(), copy.c_str(), 0);
        return err;
    }
    struct stat renamed {};
    if (::fstatat(dir.get(), aside.c_str(), &renamed, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
    // Whether what moved is still the file copied, unwritten since the rename.
    auto still = [&] {
        struct stat moved {};
        return ::fstatat(dir.get(), aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
               unchanged_but_renamed(moved, copied) && untouched(moved, renamed);
    };
    if (seam.meanwhile) seam.meanwhile(from);
    if (err == 0 && !still()) err = EAGAIN;
    const std::string name = to.filename().native();
    if (err == 0)
        err = rename_user_file_at(dest.get(), copy.c_str(), dest.get(), name.c_str(), seam.ways);
    if (err == 0) {
        copy = name;
        // The name must be on the disk before the aside goes.
        if (::fsync(dest.get()) != 0 && errno != EINVAL) err = errno;
        else if (!still()) err = EAGAIN;
        else if (::unlinkat(dir.get(), aside.c_str(), 0) == 0) return 0;
        else err = errno;
    }
    ::unlinkat(dest.get(), copy.c_str(), 0);
    put_back(dir.get(), from, aside, seam);
    // Something moved and went back: not a taken name to try another for.
    return err == EEXIST ? EAGAIN : err;
}

}  // namespace

std::optional<std::string> read_file_if_exists(const fs::path& p) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("cannot open", p);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", p);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

void replace_file_via(const fs::path& tmp, const fs::path& target, const std::string& bytes,
                      mode_t mode) {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) fail("cannot write", tmp);
    finish_replace(fd, tmp, target, bytes);
}

void replace_private_file(const fs::path& target, const std::string& bytes) {
    std::string name = target.string() + ".XXXXXX";
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) fail("cannot create", target);
    const fs::path tmp(name);
    // The umask may have taken bits away; the file must be exactly 0600.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail("cannot make private", tmp, err);
    }
    finish_replace(fd, tmp, target, bytes);
}

void remove_file_if_exists(const fs::path& p) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) fail("cannot remove", p);
}

int write_fully(int fd, const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

bool lacks_noreplace_rename(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

int rename_noreplace(int dir, const char* from, const char* to, NoReplaceWays ways) {
    int err = EINVAL;
    if (ways.rename) {
        if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
        err = errno;
        if (!lacks_noreplace_rename(err)) return err;
    }
    if (!ways.link) return err;
    // A second name never replaces either.
    if (::linkat(dir, from, dir, to, 0) != 0) return errno;
    if (::unlinkat(dir, from, 0) != 0) {
        err = errno;
        ::unlinkat(dir, to, 0);
        return err;
    }
    return 0;
}

int rename_if_free(int from_dir, const char* from, int to_dir, const char* to) {
    struct stat st {};
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return EEXIST;
    return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

// Never a second name, whose removal of the first could remove a save.
int rename_user_file_at(int from_dir, const char* from, int to_dir, const char* to,
                        NoReplaceWays ways) {
    if (ways.rename) {
        if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
        if (!lacks_noreplace_rename(errno)) return errno;
    }
    return rename_if_free(from_dir, from, to_dir, to);
}

bool unchanged_but_renamed(const struct stat& now, const struct stat& then) {
    return now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_size == then.st_size &&
           now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

mode_t give_group(int fd, mode_t mode, gid_t group) {
    struct stat st {};
    // A share may take the call and keep its own group: only what is there counts.
    auto has = [&] { return ::fstat(fd, &st) == 0 && st.st_gid == group; };
    if (has() || (::fchown(fd, static_cast<uid_t>(-1), group) == 0 && has())) return mode;
    return (mode & ~S_IRWXG) | (mode & (mode & S_IRWXO) << 3);
}

int rename_user_file(const fs::path& from, const fs::path& to, const MoveSeam& seam) {
    if (seam.meanwhile) seam.meanwhile(from);
    if (seam.other_volume) return EXDEV;
    return rename_user_file_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), seam.ways);
}

int move_user_file(const fs::path& from, const fs::path& to, const MoveSeam& seam) {
    const int err = rename_user_file(from, to, seam);
    return err == EXDEV ? move_across(from, to, seam) : err;
}

int move_aside(int dir, const std::string& name, std::string_view what, NoReplaceWays ways,
               std::string& aside) {
    int err = EEXIST;
    for (int tries = 0; tries < 8 && err == EEXIST; ++tries) {
        aside = own_name(what);
        err = rename_user_file_at(dir, name.c_str(), dir, aside.c_str(), ways);
    }
    return err;
}

bool put_back(int dir, const fs::path& path, const std::string& aside, const MoveSeam& seam) {
    if (seam.meanwhile) seam.meanwhile(path);
    const std::string name = path.filename().native();
    // A second name is fine here: what it removes is the aside, ours alone.
    int err = rename_noreplace(dir, aside.c_str(), name.c_str(), seam.ways);
    if (err != 0) {
        // Nobody saves to a conflict copy's name, so one seen free will do
        // where nothing else can promise not to replace.
        const bool guess = err != EEXIST;
        int copy = 0;
        do {
            const std::string beside = conflict_name(name, system_clock(), computer_name(), ++copy);
            err = guess ? rename_if_free(dir, aside.c_str(), dir, beside.c_str())
                        : rename_noreplace(dir, aside.c_str(), beside.c_str(), seam.ways);
        } while (err == EEXIST && copy < 100);
    }
    if (err == 0) return true;
    std::cerr << "kstvsync: a file could not be put back; it is kept as "
              << (path.parent_path() / aside).string() << "\n";
    return false;
}

}  // namespace kstvsync
