#include "kstvsync/sides/nas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "kstvsync/api/sha256.h"
#include "kstvsync/fd.h"
#include "kstvsync/throttle.h"

namespace kstvsync {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t PIECE = 1048576;

[[noreturn]] void fail(const char* what, const fs::path& p, int err = errno) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

[[noreturn]] void fail(const char* what, const fs::path& p1, const fs::path& p2, int err = errno) {
    throw fs::filesystem_error(what, p1, p2, std::error_code(err, std::generic_category()));
}

// Moves up to one piece from in to out inside the kernel and answers its
// length; 0 at the end of the file, or when this pair of files cannot be
// copied that way (in_kernel is then cleared and nothing has moved).
std::size_t kernel_piece(int in, int out, bool& in_kernel, const fs::path& src,
                         const fs::path& dst) {
    std::size_t got = 0;
    while (got < PIECE) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, PIECE - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL ||
            errno == EBADF || errno == EPERM) {
            in_kernel = false;
            break;  // the bytes moved so far count; the rest goes by read and write
        }
        fail("copy", src, dst);
    }
    return got;
}

// Linux files carry no flags (chflags) to copy.
void copy_file_flags(const struct stat&, int) {}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

void _copy(const fs::path& src, const fs::path& dst, const StopTest& stop,
           const Progress& progress, bool up) {
    Bucket& limiter = up ? UP : DOWN;

    Fd in(open_regular(src));
    if (in.get() == NOT_REGULAR) throw ApiError(0, "changed", NOT_A_FILE);
    if (in.get() < 0) fail("open", src);
    // Made afresh, never through a link that someone put in its place, and
    // never blocked by a leftover that a read-only source left unwritable.
    if (::unlink(dst.c_str()) != 0 && errno != ENOENT) fail("unlink", dst);
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) fail("open", dst);

    // Not zero-filled: most copies move inside the kernel and only read the
    // end of the file through it, and a run copies thousands of small files.
    auto buf = std::make_unique_for_overwrite<char[]>(PIECE);
    bool in_kernel = true;
    for (;;) {
        check_stop(stop);
        // Without a limit the piece moves inside the kernel (as cp does),
        // which on one volume, or a share that copies server-side, saves
        // the round trip through this process.
        if (in_kernel && limiter.rate() == 0) {
            std::size_t got = kernel_piece(in.get(), out.get(), in_kernel, src, dst);
            if (got > 0) {
                limiter.take_all(static_cast<std::int64_t>(got), stop);
                if (progress) progress(static_cast<std::int64_t>(got));
                continue;
            }
            // The end, or no kernel copy here: a read tells which.
        }
        std::size_t got = 0;
        while (got < PIECE) {
            ssize_t n = ::read(in.get(), buf.get() + got, PIECE - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("read", src);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == 0) break;
        limiter.take_all(static_cast<std::int64_t>(got), stop);
        for (std::size_t done = 0; done < got;) {
            ssize_t n = ::write(out.get(), buf.get() + done, got - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("write", dst);
            }
            done += static_cast<std::size_t>(n);
        }
        if (progress) progress(static_cast<std::int64_t>(got));
    }

    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail("stat", src);
    if (out.close() != 0) fail("close", dst);
    if (in.close() != 0) fail("close", src);

    // Metadata goes on after closing, since a share may stamp its own time
    // while it takes the written data at close. The file is opened again
    // without following a link or waiting on anything put in its place.
    Fd meta(::open(dst.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (meta.get() < 0) fail("open", dst);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(meta.get(), times) != 0) fail("set times", dst);
    // Only the permission bits: setuid or setgid set by someone on a share
    // must not arrive on this computer.
    if (::fchmod(meta.get(), st.st_mode & 0777) != 0) fail("chmod", dst);
    copy_file_flags(st, meta.get());
}

void NasSide::remove_file(const std::string& rel,
                          const std::optional<std::filesystem::path>& /*keep_folder*/) {
    DiskSide::remove_file(rel, root / KEEP_FOLDER);
}

void NasSide::upload(const DiskSide& src_side, const std::string& rel, const std::string& sha,
                     const StopTest& stop, const Progress& progress) {
    upload_as(src_side.abs(rel), rel, rel, sha, stop, progress, {});
}

void NasSide::upload_as(const fs::path& src, const std::string& rel, const std::string& dst_rel,
                        const std::string& sha, const StopTest& stop, const Progress& progress,
                        const std::function<void(const fs::path& target)>& before_place) {
    fs::path tmp = tmp_for(dst_rel);
    // A temp file left behind would carry the source's bits and could block
    // the next copy; it never outlives this call unless placed.
    try {
        _copy(src, tmp, stop, progress, true);
        if (sha256_file(tmp, stop) != sha)
            throw ApiError(0, "changed", rel + " changed while copying to the NAS; will retry.");
        place(tmp, dst_rel, sha, before_place);
    } catch (...) {
        remove_quietly(tmp);
        throw;
    }
}

}  // namespace kstvsync
