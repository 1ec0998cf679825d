// The file of an update package while it arrives: private to this user, never
// reached through a link, and under its real name only once it matches the
// signed entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kstvsync/errors.h"

namespace kstvsync::updater {

class PackageFile {
public:
    // Nothing is created until the first write (or finish, for an empty body):
    // then a new folder under parent (mkdtemp, mode 0700) and in it
    // "<name>.part", created exclusively without following links (0600).
    PackageFile(std::filesystem::path parent, std::string name, std::int64_t size,
                std::string sha256, Progress progress = {});
    // Removes an unfinished file and its folder.
    ~PackageFile();
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;

    // Writes, hashes and counts one piece, then reports its length. A piece
    // that would take the file past the signed size removes the file and
    // throws UpdateError MSG_MISMATCH without being written.
    void write(std::string_view piece);

    // Closes the file and compares its digest and length with the signed
    // ones: a match renames it to the package name and returns that path; a
    // mismatch removes it and throws UpdateError MSG_MISMATCH.
    std::filesystem::path finish();

private:
    void open();
    void discard() noexcept;

    std::filesystem::path parent_;
    std::string name_;
    std::int64_t size_;
    std::string sha256_;
    Progress progress_;

    std::filesystem::path dir_;  // empty until opened
    int fd_ = -1;
    std::int64_t count_ = 0;
    struct Hash;
    std::unique_ptr<Hash> hash_;
    bool done_ = false;
};

}  // namespace kstvsync::updater
