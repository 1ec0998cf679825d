// The system trash, behind one call so that a side can fall back to its keep
// folder and tests can make the trash fail.
#pragma once

#include <filesystem>

namespace kstvsync {

class Trash {
public:
    virtual ~Trash() = default;
    // Moves a file below the synced folder `root` to the trash; false when
    // it could not, the file then still being where it was. A trash that
    // would lie inside `root` is no trash: the scans would find its files.
    virtual bool move_to_trash(const std::filesystem::path& file,
                               const std::filesystem::path& root) = 0;
};

// This platform's trash (the freedesktop.org trash on Linux).
Trash& system_trash();

}  // namespace kstvsync
