#include "kstvsync/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kstvsync/fd.h"

namespace kstvsync {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& p, int err = errno) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

void write_all(int fd, const std::string& bytes, const fs::path& p) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", p);
        }
        done += static_cast<std::size_t>(n);
    }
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

}  // namespace kstvsync
