#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "kstvsync/errors.h"

namespace kstvsync {

// Lower-case hex SHA-256 of a file, read in pieces with the stop test asked
// before every read. A file that cannot be opened or read throws
// std::filesystem::filesystem_error; a stop throws Stopped.
std::string sha256_file(const std::filesystem::path& path, const StopTest& stop = {},
                        std::size_t chunk = 1048576);

// Lower-case hex SHA-256 of bytes in memory.
std::string sha256_hex(std::string_view bytes);

}  // namespace kstvsync
