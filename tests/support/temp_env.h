// A temporary folder that is removed afterwards, and environment variables
// that are put back as they were.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kstvsync::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) variables for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Writes bytes to a file, creating its parent folders.
void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);

// Saves as many editors do: a new file written beside the name, then
// renamed over it.
void save_by_rename(const std::filesystem::path& at, const std::string& bytes);

}  // namespace kstvsync::testing
