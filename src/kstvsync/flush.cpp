#include "kstvsync/flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "kstvsync/api/sha256.h"
#include "kstvsync/atomic_file.h"
#include "kstvsync/fd.h"

namespace kstvsync {

namespace fs = std::filesystem;

namespace {

fs::filesystem_error flush_error(const char* what, const fs::path& p, int err) {
    return fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// Makes one file's data, or one folder's names, durable; a file or folder
// that is gone since (moved on by a later action, or by someone) has nothing
// left to flush. Always on a descriptor of its own: a write-back error not
// yet reported reaches every new one, once.
std::optional<FlushFailure> flush_one(const fs::path& p, bool folder) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : O_NONBLOCK)));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
        return FlushFailure{p, flush_error("cannot open a written file to flush it", p, errno)};
    }
    if ((folder ? ::fsync(fd.get()) : ::fdatasync(fd.get())) != 0 && errno != EINVAL)
        return FlushFailure{p, flush_error("cannot flush a written file to disk", p, errno)};
    return std::nullopt;
}

// One syncfs for each file system the folders are on; the file system of
// each folder whose syncfs ran without an error.
std::unordered_map<std::string, dev_t> sync_file_systems(const std::vector<fs::path>& folders) {
    std::unordered_map<dev_t, bool> synced;
    std::unordered_map<std::string, dev_t> out;
    for (const auto& folder : folders) {
        const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) continue;
        auto it = synced.find(st.st_dev);
        if (it == synced.end()) it = synced.emplace(st.st_dev, ::syncfs(fd.get()) == 0).first;
        if (it->second) out.emplace(folder.native(), st.st_dev);
    }
    return out;
}

// Runs `one` over items on up to four threads (several flushes at once
// share the journal's commits); what it answers, where it answers anything.
template <class R, class T, class One>
std::vector<R> on_threads(const std::vector<T>& items, One one) {
    constexpr std::size_t PER_THREAD = 32, THREADS = 4;
    const std::size_t n = std::clamp<std::size_t>((items.size() + PER_THREAD - 1) / PER_THREAD, 1, THREADS);
    auto share = [&](std::size_t t) {
        std::vector<R> out;
        for (std::size_t i = t; i < items.size(); i += n)
            if (std::optional<R> r = one(items[i])) out.push_back(std::move(*r));
        return out;
    };
    std::vector<std::future<std::vector<R>>> helpers;
    for (std::size_t t = 1; t < n; ++t) helpers.push_back(std::async(std::launch::async, share, t));
    std::vector<R> out = share(0);
    for (auto& h : helpers)
        for (auto& r : h.get()) out.push_back(std::move(r));
    return out;
}

// A read-back's verdict on the placed file at `index`: none when it held
// what was placed, else why not.
struct Verdict {
    std::size_t index;
    std::optional<fs::filesystem_error> failure;
};

// Reads a flushed file back from the disk, not from memory. No verdict when
// there is nothing to judge: no check, or the file is gone or not ours any
// more.
std::optional<Verdict> read_back(const Placed& p, std::size_t index) {
    if (!p.check) return std::nullopt;
    {
        const Fd fd(open_regular(p.path));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !p.still_as_placed(st)) return std::nullopt;
        // Flushed pages are clean, so this drops them all.
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    }
    try {
        if (p.check(p.path)) return Verdict{index, std::nullopt};
        return Verdict{index, flush_error("the disk does not hold what was written to it", p.path, EIO)};
    } catch (const fs::filesystem_error& e) {
        return Verdict{index, e};
    }
}

}  // namespace

// Measured here: an fdatasync costs about 0.2 ms a file, and CPU time in the
// file system's journal; a syncfs costs less for hundreds of files, but also
// waits for whatever else the machine wrote to that file system (up to
// seconds when others are busy). So a few files are flushed one by one, and
// many are first written back with one syncfs per file system. A syncfs
// reports a write-back error only to the first caller that sees it (maybe
// another program), and never which file, while a file's own error stays
// with the file until a flush of that file sees it. So where a syncfs
// failed, or on a file system not yet trusted, each file and folder is then
// flushed on its own still, which tells; once the data is written back that
// costs 0.05 to 0.25 ms a file, as much as the syncfs, so not everywhere.
std::vector<FlushFailure> flush_files(const std::vector<fs::path>& files,
                                      const std::vector<fs::path>& folders,
                                      const std::function<bool(dev_t)>& trusted) {
    constexpr std::size_t MANY = 256;
    std::vector<fs::path> each_file = files, each_folder = folders;
    if (files.size() > MANY) {
        const auto synced = sync_file_systems(folders);
        auto done = [&](const fs::path& folder) {
            auto it = synced.find(folder.native());
            return it != synced.end() && trusted && trusted(it->second);
        };
        std::erase_if(each_file, [&](const fs::path& f) { return done(f.parent_path()); });
        std::erase_if(each_folder, done);
    }
    auto flush_file = [](const fs::path& p) { return flush_one(p, false); };
    auto flush_folder = [](const fs::path& p) { return flush_one(p, true); };
    std::vector<FlushFailure> failed = on_threads<FlushFailure>(each_file, flush_file);
    for (auto& f : on_threads<FlushFailure>(each_folder, flush_folder)) failed.push_back(std::move(f));
    return failed;
}

Placed Placed::file(fs::path path, PlacedCheck check) {
    Placed p{std::move(path), false, std::move(check)};
    struct stat st {};
    if (::lstat(p.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        p.known = true;
        p.dev = st.st_dev;
        p.ino = st.st_ino;
        p.size = st.st_size;
        p.mtime = st.st_mtim;
        p.ctime = st.st_ctim;
    }
    return p;
}

Placed Placed::made_folder(fs::path path) {
    Placed p{std::move(path), true, {}};
    struct stat st {};
    if (::lstat(p.path.c_str(), &st) == 0) {
        p.known = true;
        p.dev = st.st_dev;
        p.ino = st.st_ino;
    }
    return p;
}

bool Placed::still_as_placed(const struct stat& st) const {
    return known && !folder && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino &&
           st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec &&
           st.st_mtim.tv_nsec == mtime.tv_nsec && st.st_ctim.tv_sec == ctime.tv_sec &&
           st.st_ctim.tv_nsec == ctime.tv_nsec;
}

void Placed::take_back(const MoveSeam& seam) const {
    if (folder || !known) return;
    const Fd fd(open_regular(path));
    if (fd.get() < 0) return;
    struct stat st {};
    const bool ours = ::fstat(fd.get(), &st) == 0 && still_as_placed(st);
    if (!ours || !remove_by_name(st, seam))
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

// The name may lead to another file by now (a save renamed over it): it is
// moved aside first, and what moved is removed only when it is the file
// judged, still as placed.
bool Placed::remove_by_name(const struct stat& judged, const MoveSeam& seam) const {
    const Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return false;
    if (seam.meanwhile) seam.meanwhile(path);
    std::string aside;
    if (move_aside(dir.get(), path.filename().native(), "takeback", seam.ways, aside) != 0)
        return false;

    struct stat moved {};
    const bool same = ::fstatat(dir.get(), aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
                      unchanged_but_renamed(moved, judged);
    if (same && ::unlinkat(dir.get(), aside.c_str(), 0) == 0) return true;

    // Someone's file: back to its name, or beside what took the name.
    put_back(dir.get(), path, aside, seam);
    return false;
}

Flusher::Flusher()
    : flush_([this](const std::vector<fs::path>& files, const std::vector<fs::path>& folders) {
          return flush_files(files, folders, [this](dev_t dev) { return trusted(dev); });
      }) {}

bool Flusher::trusted(dev_t dev) {
    std::lock_guard g(m_);
    return proven_.count(dev) && !failing_.count(dev);
}

void Flusher::set_flush(FlushFiles flush) {
    std::lock_guard g(m_);
    flush_ = std::move(flush);
}

FlushOutcome Flusher::flush(const std::vector<Placed>& placed,
                            const std::vector<FlushFailure>& failed_before) {
    std::vector<fs::path> files, folders;
    for (const Placed& p : placed) {
        if (!p.folder) files.push_back(p.path);
        folders.push_back(p.path.parent_path());
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    FlushFiles flush;
    {
        std::lock_guard g(m_);
        flush = flush_;
    }
    std::vector<FlushFailure> failed;
    try {
        failed = flush(files, folders);
    } catch (const fs::filesystem_error& e) {
        // A flush that cannot say what failed fails it all.
        failed.push_back(FlushFailure{fs::path(), e});
    }

    // A failure at a placed file is its own; any other is a folder's, and
    // takes what lies below it.
    FlushOutcome out;
    std::unordered_map<std::string, const FlushFailure*> own;
    for (const auto& p : files) own.emplace(p.native(), nullptr);
    for (const auto& f : failed) {
        auto it = f.path.empty() ? own.end() : own.find(f.path.native());
        if (it != own.end()) it->second = &f;
        else out.folders.push_back(f);
    }
    // The failed folders by path; the empty path (a failure that names
    // nothing) is above everything.
    std::unordered_map<std::string, const FlushFailure*> below;
    for (const auto& f : failed_before) below.emplace(f.path.native(), &f);
    for (const auto& f : out.folders) below.emplace(f.path.native(), &f);
    const auto everything = below.find("");
    auto folder_above = [&](const fs::path& p) -> const FlushFailure* {
        if (everything != below.end()) return everything->second;
        for (fs::path at = p.parent_path(); !at.empty(); at = at.parent_path()) {
            if (auto it = below.find(at.native()); it != below.end()) return it->second;
            if (at == at.parent_path()) break;
        }
        return nullptr;
    };

    std::set<dev_t> failing;
    for (const auto& f : out.folders) {
        struct stat st {};
        if (!f.path.empty() && ::lstat(f.path.c_str(), &st) == 0) failing.insert(st.st_dev);
    }
    std::vector<std::pair<const Placed*, std::size_t>> flushed;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const Placed& p = placed[i];
        const FlushFailure* hit = nullptr;
        if (!p.folder)
            if (auto it = own.find(p.path.native()); it != own.end()) hit = it->second;
        if (!hit && !below.empty()) hit = folder_above(p.path);
        if (hit) {
            out.lost.emplace_back(i, hit->error);
            if (p.known) failing.insert(p.dev);
        } else if (!p.folder && p.known) {
            flushed.emplace_back(&p, i);
        }
    }
    // A disk can answer a flush without keeping the data, and one that fails
    // a flush may well do so: until a file read back proves a file system,
    // and on every flush there once a flush failed, flushed files are read
    // back.
    {
        std::lock_guard g(m_);
        failing_.insert(failing.begin(), failing.end());
    }
    std::erase_if(flushed, [&](const auto& f) { return trusted(f.first->dev); });
    auto verdicts = on_threads<Verdict>(flushed, [](const auto& f) { return read_back(*f.first, f.second); });
    std::lock_guard g(m_);
    for (auto& v : verdicts)
        if (v.failure) failing_.insert(placed[v.index].dev);
    for (auto& v : verdicts) {
        if (v.failure) out.lost.emplace_back(v.index, std::move(*v.failure));
        else if (!failing_.count(placed[v.index].dev)) proven_.insert(placed[v.index].dev);
    }
    return out;
}

}  // namespace kstvsync
