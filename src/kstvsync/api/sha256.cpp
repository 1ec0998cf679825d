/*
 * Computes lower-case hex SHA-256 digests with OpenSSL's EVP interface: of a file read in chunks,
 * of bytes in memory, or piece by piece through Sha256. sha256_file reaches its file through
 * open_regular, which refuses anything but a regular file. Every digest ends in finish_hex, and
 * Sha256::hex finishes a copy so the original can keep taking bytes.
 */
#include "kstvsync/api/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <openssl/evp.h>

#include "kstvsync/fd.h"

namespace kstvsync {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Throws rather than return an empty or uninitialised context, so every caller holds a usable one.
MdCtx new_sha256() {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    return ctx;
}

// Finishing uses up the context. Each digest byte becomes two characters, high nibble first: 0xA7
// gives "a7", so SHA-256's 32 bytes give 64 characters.
std::string finish_hex(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xF];
    }
    return out;
}

[[noreturn]] void fs_fail(const char* what, const std::filesystem::path& p, int err = errno) {
    throw std::filesystem::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

}  // namespace

bool own_single_file(const struct stat& st) {
    // st_nlink == 1 turns away a file that has a second name; the owner is compared with the
    // effective user id.
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

int open_regular(const std::filesystem::path& path, int access) {
    // O_NONBLOCK keeps the open itself from waiting for a FIFO's other end.
    const int fd = ::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    int flags = 0;
    if (::fstat(fd, &st) != 0 || (flags = ::fcntl(fd, F_GETFL)) < 0) {
        // errno is saved first because close may overwrite it before the caller reads it.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return NOT_REGULAR;
    }
    // Clearing O_NONBLOCK restores ordinary blocking reads and writes once the file is known to be
    // regular.
    if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::string sha256_file(const std::filesystem::path& path, const StopTest& stop,
                        std::size_t chunk) {
    Fd f(open_regular(path));
    // NOT_REGULAR is -2, so it must be tested before the general negative check.
    if (f.get() == NOT_REGULAR) fs_fail("not a regular file", path, EINVAL);
    if (f.get() < 0) fs_fail("cannot open file", path);
    auto ctx = new_sha256();
    // Not zero-filled: hashing many small files must not cost a whole
    // piece of writing each.
    auto buf = std::make_unique_for_overwrite<char[]>(chunk);
    for (;;) {
        check_stop(stop);
        ssize_t n = ::read(f.get(), buf.get(), chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            fs_fail("cannot read file", path);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
    }
    return finish_hex(ctx.get());
}

std::string sha256_hex(std::string_view bytes) {
    auto ctx = new_sha256();
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    return finish_hex(ctx.get());
}

void Sha256::Free::operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }

Sha256::Sha256() : ctx_(new_sha256().release()) {}

Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256& Sha256::operator=(const Sha256& other) {
    // Builds the copy first and then move-assigns it, so a failed copy leaves *this unchanged.
    if (this != &other) *this = Sha256(other);
    return *this;
}

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex() const {
    // Finishing a copy leaves this object's state open for more update calls.
    Sha256 done(*this);
    return finish_hex(done.ctx_.get());
}

}  // namespace kstvsync
