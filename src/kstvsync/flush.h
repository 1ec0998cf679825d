// Making placed files and made folders durable before any row names them,
// and judging what a flush cannot be trusted with: a disk can answer a
// flush without keeping the data, so a file system is read back until a
// file read back proves it, and again once a flush there fails.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "kstvsync/atomic_file.h"

namespace kstvsync {

// A placed file, or a folder, that could not be made durable.
struct FlushFailure {
    std::filesystem::path path;
    std::filesystem::filesystem_error error;
};

// Answers whether the file at the path holds what was placed there; a file
// that cannot be read throws filesystem_error.
using PlacedCheck = std::function<bool(const std::filesystem::path& file)>;

// Makes files' data and folders' names durable; answers each file or folder
// it could not flush, with its error.
using FlushFiles = std::function<std::vector<FlushFailure>(
    const std::vector<std::filesystem::path>& files,
    const std::vector<std::filesystem::path>& folders)>;

// The real flush: an fdatasync of each file and an fsync of each folder,
// each on a descriptor of its own; for many files one syncfs per file
// system instead, and then those only on a file system that is not
// trusted, or where the syncfs failed.
std::vector<FlushFailure> flush_files(const std::vector<std::filesystem::path>& files,
                                      const std::vector<std::filesystem::path>& folders,
                                      const std::function<bool(dev_t)>& trusted = {});

// A file placed, or a folder made, as it was then: nothing that has changed
// since is ever judged or taken back as ours.
struct Placed {
    std::filesystem::path path;
    bool folder = false;
    PlacedCheck check;
    int item = 0;         // the batch item that placed it; 0 for none
    bool known = false;   // the status below was read
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};  // no tool can set it back: any change moves it

    // Reads the status of what is at the path now, just placed or made.
    static Placed file(std::filesystem::path path, PlacedCheck check);
    static Placed made_folder(std::filesystem::path path);

    bool still_as_placed(const struct stat& st) const;

    // Takes back a placed file whose flush failed: the disk may hold other
    // bytes than the page cache shows, so nothing may ever take it for its
    // source's copy. Only the very file placed, unchanged, is removed; one
    // changed since is someone's own and stays. The name is first moved
    // aside, so a save renamed over it meanwhile is never what goes; what
    // moved and is not the placed file goes back without replacing anything
    // (a name taken meanwhile keeps its file, and what moved stays beside it
    // as a conflict copy, as it does where the file system offers no way to
    // put it back that cannot replace). What stays has its cached pages
    // dropped, so the next scan hashes what the disk holds.
    void take_back(const MoveSeam& seam = {}) const;

private:
    bool remove_by_name(const struct stat& judged, const MoveSeam& seam) const;
};

// What one flush could not make durable.
struct FlushOutcome {
    // Each placed file or made folder (by its index) that is not durable,
    // and why.
    std::vector<std::pair<std::size_t, std::filesystem::filesystem_error>> lost;
    // The folders whose own flush failed: what lies below them is lost.
    std::vector<FlushFailure> folders;
};

class Flusher {
public:
    Flusher();
    void set_flush(FlushFiles flush);

    // Flushes what was placed and reads back what the file systems have not
    // earned trust for. What lies below a folder in failed_before (failed
    // in an earlier flush of the same run) is lost too, whatever its own
    // flush says. Never throws for a file's failure.
    FlushOutcome flush(const std::vector<Placed>& placed,
                       const std::vector<FlushFailure>& failed_before);

private:
    // Proven by a read-back, and no flush failed there since.
    bool trusted(dev_t dev);

    std::mutex m_;
    FlushFiles flush_;
    // The file systems where a file read back proved a flush, and those
    // where a flush failed, in this process.
    std::set<dev_t> proven_;
    std::set<dev_t> failing_;
};

}  // namespace kstvsync
