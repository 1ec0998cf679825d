// The freedesktop.org trash: the user's own in the data folder for a file on
// that folder's volume, else the one at the top of the volume the file
// really lies on.
#pragma once

#include <filesystem>
#include <utility>

#include "kstvsync/atomic_file.h"
#include "kstvsync/sides/trash.h"

namespace kstvsync {

class FreedesktopTrash final : public Trash {
public:
    // `seam`: for tests, what the move of a file meets on its way.
    explicit FreedesktopTrash(MoveSeam seam = {}) : seam_(std::move(seam)) {}

    // One rename into the trash's "files", under a name its info file took
    // first; never a copy from another volume. Only folders of the user's
    // own that nobody else may write to, held open from their checks on.
    bool move_to_trash(const std::filesystem::path& file,
                       const std::filesystem::path& root) override;

private:
    MoveSeam seam_;
};

}  // namespace kstvsync
