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

// One rename of a user's name that never replaces: never a second name,
// whose removal of the first could remove a save; where the file system
// refuses RENAME_NOREPLACE, a plain rename to a name seen free.
int rename_once(int dir, const char* from, const char* to, NoReplaceWays ways) {
    const int err = rename_noreplace(dir, from, to, {ways.rename, false});
    return lacks_noreplace_rename(err) ? rename_if_free(dir, from, to) : err;
}

// Copies a file to a new dst with its times and mode; 0 or an errno, and no
// partial dst is left behind.
int copy_new(const fs::path& src, const fs::path& dst) {
    Fd in(open_regular(src));
    if (in.get() == NOT_REGULAR) return EINVAL;  // a FIFO put in its place is never waited on
    if (in.get() < 0) return errno;
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return errno;
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  st.st_mode & 07777));
    if (out.get() < 0) return errno;
    auto give_up = [&](int err) {
        ::unlink(dst.c_str());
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
    if (::futimens(out.get(), times) != 0 || ::fchmod(out.get(), st.st_mode & 07777) != 0)
        return give_up(errno);
    // The source is removed next, on another file system that commits on
    // its own: the copy, and its name, must be on the disk first.
    if (::fdatasync(out.get()) != 0 && errno != EINVAL) return give_up(errno);
    if (out.close() != 0) return give_up(errno);
    Fd dir(::open(dst.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || (::fsync(dir.get()) != 0 && errno != EINVAL)) return give_up(errno);
    return 0;
}

// Across volumes: the name is moved aside first, so nothing but the aside
// is ever removed, whatever lands at the name while the copy runs.
int move_across(const fs::path& from, const fs::path& to, const MoveSeam& seam) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    const Fd dir(::open(from.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno;
    std::string aside;
    int err = move_aside(dir.get(), from.filename().native(), "moving", seam.ways, aside);
    if (err != 0) return err;
    if (seam.meanwhile) seam.meanwhile(from);
    err = copy_new(from.parent_path() / aside, to);
    if (err == 0 && ::unlinkat(dir.get(), aside.c_str(), 0) == 0) return 0;
    if (err == 0) {
        err = errno;
        ::unlink(to.c_str());
    }
    put_back(dir.get(), from, aside, seam);
    return err;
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

int rename_if_free(int dir, const char* from, const char* to) {
    struct stat st {};
    if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return EEXIST;
    return ::renameat(dir, from, dir, to) == 0 ? 0 : errno;
}

int rename_user_file(const fs::path& from, const fs::path& to, const MoveSeam& seam) {
    if (seam.meanwhile) seam.meanwhile(from);
    if (seam.other_volume) return EXDEV;
    return rename_once(AT_FDCWD, from.c_str(), to.c_str(), seam.ways);
}

int move_user_file(const fs::path& from, const fs::path& to, const MoveSeam& seam) {
    const int err = rename_user_file(from, to, seam);
    return err == EXDEV ? move_across(from, to, seam) : err;
}

int move_aside(int dir, const std::string& name, std::string_view what, NoReplaceWays ways,
               std::string& aside) {
    std::random_device random;
    int err = EEXIST;
    for (int tries = 0; tries < 8 && err == EEXIST; ++tries) {
        char hex[20];
        std::snprintf(hex, sizeof hex, "-%08x%08x", random(), random());
        aside = ".kstvsync-" + std::string(what) + hex;
        err = rename_once(dir, name.c_str(), aside.c_str(), ways);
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
            err = guess ? rename_if_free(dir, aside.c_str(), beside.c_str())
                        : rename_noreplace(dir, aside.c_str(), beside.c_str(), seam.ways);
        } while (err == EEXIST && copy < 100);
    }
    if (err == 0) return true;
    std::cerr << "kstvsync: a file could not be put back; it is kept as "
              << (path.parent_path() / aside).string() << "\n";
    return false;
}

}  // namespace kstvsync
