// The NAS end of a link: a folder on a mounted share, driven like a local
// folder, except that deletions go to a dated folder on the share (a share
// has no trash) and files arrive by copy, proved by hash before placing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kstvsync/errors.h"
#include "kstvsync/sides/disk.h"

namespace kstvsync {

class NasSide : public DiskSide {
public:
    using DiskSide::DiskSide;

    // Always into root/".kstvsync-deleted"/<date>/rel, whatever keep_folder
    // says; the system trash is never tried. Nothing there is no error.
    void remove_file(const std::string& rel,
                     const std::optional<std::filesystem::path>& keep_folder = std::nullopt) override;

    // Copies src_side's file at rel to this share (through UP) into the temp
    // file beside the target, hashes the copy as it lies on the share, and
    // places it only when it has the content sha. Otherwise ApiError(0,
    // "changed", "<rel> changed while copying to the NAS; will retry."). The
    // temp file never outlives a failure or a stop.
    void upload(const DiskSide& src_side, const std::string& rel, const std::string& sha,
                const StopTest& stop = {}, const Progress& progress = {});
    // The same for the file at src (this computer's copy of rel, under the
    // name its scan listed), placing the copy at dst_rel; before_place runs
    // with the target's path
    // between the hash check and the replace, and may throw to refuse it (a
    // copy takes its time, so what it replaces can be tested again just before).
    void upload_as(const std::filesystem::path& src, const std::string& rel,
                   const std::string& dst_rel, const std::string& sha, const StopTest& stop,
                   const Progress& progress,
                   const std::function<void(const std::filesystem::path& target)>& before_place);
};

// Copies src to dst in pieces of 1 MiB, each paid for in UP (up) or DOWN and
// preceded by the stop test (Stopped), then reported to progress. src is never
// read through a link (filesystem_error), and one that is not a regular file
// (a FIFO, a device) gives ApiError(0, "changed", NOT_A_FILE); dst is then
// untouched. dst is made afresh: a leftover is unlinked first and the new
// file is created exclusively without following links. After both files are
// closed, dst gets src's access and modification times (ns) and permission
// bits (mode & 0777: never setuid, setgid or sticky from a share). Whatever
// was written stays on a failure or stop; the caller decides. File-system
// failures throw std::filesystem::filesystem_error.
void _copy(const std::filesystem::path& src, const std::filesystem::path& dst,
           const StopTest& stop, const Progress& progress, bool up);

}  // namespace kstvsync
