// Small file helpers for files that must never be seen half-written.
#pragma once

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

}  // namespace kstvsync
