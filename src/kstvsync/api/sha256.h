#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "kstvsync/errors.h"

namespace kstvsync {

// What open_regular answers when something other than a regular file stands
// at the path (a FIFO, a device, a socket, a folder).
inline constexpr int NOT_REGULAR = -2;
// The "changed" failure of a copy or an upload whose file was replaced by
// something that is not a regular file.
inline constexpr const char* NOT_A_FILE = "The file is no longer a regular file; will retry.";

// Opens a file for reading (or with the access flags given, such as
// O_WRONLY | O_APPEND) only when it is a regular file: never through a
// symbolic link, and never waiting on a FIFO or device put in its place.
// The open descriptor (blocking I/O, close-on-exec); -1 with errno set
// when the open fails (ELOOP for a link); NOT_REGULAR otherwise.
int open_regular(const std::filesystem::path& path, int access = O_RDONLY);

// Whether a file's status (lstat) is that of a leftover of our own we may
// write on: a regular file with no other name, owned by this user.
bool own_single_file(const struct stat& st);

// Lower-case hex SHA-256 of a file, read in pieces with the stop test asked
// before every read. A file that cannot be opened or read, or that is not a
// regular file, throws std::filesystem::filesystem_error; a stop throws Stopped.
std::string sha256_file(const std::filesystem::path& path, const StopTest& stop = {},
                        std::size_t chunk = 1048576);

// Lower-case hex SHA-256 of bytes in memory.
std::string sha256_hex(std::string_view bytes);

// A SHA-256 fed piece by piece. A copy carries on from the state so far.
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&&) noexcept = default;
    Sha256& operator=(Sha256&&) noexcept = default;
    ~Sha256() = default;

    void update(std::string_view bytes);
    // Lower-case hex of everything fed so far; feeding may go on afterwards.
    std::string hex() const;

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const noexcept;
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace kstvsync
