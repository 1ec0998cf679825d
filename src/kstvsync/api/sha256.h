#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "kstvsync/errors.h"

namespace kstvsync {

// Lower-case hex SHA-256 of a file, read in pieces with the stop test asked
// before every read. A file that cannot be opened or read throws
// std::filesystem::filesystem_error; a stop throws Stopped.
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
