#include "kstvsync/sides/trash_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "kstvsync/clock.h"
#include "kstvsync/fd.h"
#include "kstvsync/paths.h"
#include "kstvsync/sides/disk.h"

namespace kstvsync {

namespace {

namespace fs = std::filesystem;

fs::path data_home() {
    if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return d;
    return home_dir() / ".local" / "share";
}

// The path with every link followed, or nullopt.
std::optional<fs::path> real_path(const fs::path& p) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return real;
}

// Whether the open folder `fd` really lies outside `root` (a real path):
// a trash that leads into the synced folder is found again by its scans.
bool apart_from(int fd, const fs::path& root) {
    std::error_code ec;
    const fs::path place = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return !ec && place.is_absolute() && !holds(root, place);
}

// A trash folder in `dir`, made owner-only when missing, used only when it
// is this user's own folder (a link to one only where `follow`) that nobody
// else may write to, and lies outside the synced folder `root`. It is held
// open, so a swap after the checks cannot lead the file anywhere else.
Fd own_folder(int dir, const char* name, const fs::path& root, bool follow = false) {
    if (dir < 0) return Fd();
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int got = ::openat(dir, name, flags);
    // Nothing is made in the synced folder or inside it.
    if (got < 0 && errno == ENOENT && apart_from(dir, root) &&
        (::mkdirat(dir, name, 0700) == 0 || errno == EEXIST))
        got = ::openat(dir, name, flags);
    Fd fd(got);
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !apart_from(fd.get(), root))
        return Fd();
    return fd;
}

// The highest folder above `dir` (a real path) that is still on `dev`.
fs::path top_of(fs::path dir, dev_t dev) {
    for (fs::path up = dir.parent_path(); up != dir; dir = up, up = dir.parent_path()) {
        struct stat st {};
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    }
    return dir;
}

struct OpenTrash {
    Fd trash;
    fs::path top;  // set for a volume's trash, whose info paths are relative to it
};

// The trash for a file in the real folder `folder` on `dev`: the user's own
// when the data folder is on that volume, else the volume's. None that
// would lie inside `root`, where the scans would find what it holds.
std::optional<OpenTrash> trash_for(const fs::path& folder, dev_t dev, const fs::path& root) {
    std::error_code ec;
    const fs::path data = fs::weakly_canonical(data_home(), ec);
    if (ec) return std::nullopt;
    // The data folder's volume, or where it would be made.
    struct stat st {};
    for (fs::path at = data; ::stat(at.c_str(), &st) != 0; at = at.parent_path())
        if (!at.has_relative_path()) return std::nullopt;
    if (st.st_dev == dev) {
        if (holds(root, data)) return std::nullopt;
        fs::create_directories(data, ec);
        const Fd dir(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Fd trash = own_folder(dir.get(), "Trash", root, true);
        if (trash.get() < 0) return std::nullopt;
        return OpenTrash{std::move(trash), {}};
    }
    const fs::path top = top_of(folder, dev);
    if (holds(root, top)) return std::nullopt;
    const Fd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) return std::nullopt;
    const std::string uid = std::to_string(::geteuid());
    // A shared one the administrator made (sticky, so nobody removes
    // another's), with a folder per user; else one of the user's own.
    const Fd shared(::openat(at.get(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (shared.get() >= 0 && ::fstat(shared.get(), &st) == 0 && (st.st_mode & S_ISVTX)) {
        if (Fd trash = own_folder(shared.get(), uid.c_str(), root); trash.get() >= 0)
            return OpenTrash{std::move(trash), top};
    }
    Fd trash = own_folder(at.get(), (".Trash-" + uid).c_str(), root);
    if (trash.get() < 0) return std::nullopt;
    return OpenTrash{std::move(trash), top};
}

// A path as an info file holds it: every byte but the unreserved ones and
// "/" percent-encoded.
std::string url_path(const std::string& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                           c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace

bool FreedesktopTrash::move_to_trash(const fs::path& file, const fs::path& root) {
    // A volume's top is found from where the file really lies, never from a
    // link that leads there.
    const auto folder = real_path(file.parent_path());
    const auto real_root = real_path(root);
    if (!folder || !real_root) return false;
    const std::string name = file.filename().native();
    const Fd from(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (from.get() < 0 || ::fstatat(from.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const auto trash = trash_for(*folder, st.st_dev, *real_root);
    if (!trash) return false;
    const Fd files = own_folder(trash->trash.get(), "files", *real_root);
    const Fd info = own_folder(trash->trash.get(), "info", *real_root);
    if (files.get() < 0 || info.get() < 0) return false;

    const fs::path shown =
        trash->top.empty() ? file : (*folder / name).lexically_relative(trash->top);
    const std::string info_text =
        "[Trash Info]\nPath=" + url_path(shown.native()) + "\nDeletionDate=" +
        local_time_text(system_clock().wall(), "%Y-%m-%dT%H:%M:%S") + "\n";
    const std::string suffix = name_suffix(name);
    const std::string stem = name.substr(0, name.size() - suffix.size());
    for (int n = 1; n <= 1000; ++n) {
        const std::string entry = n == 1 ? name : stem + " (" + std::to_string(n) + ")" + suffix;
        // The info file takes the name first: nobody else then moves a file to it.
        const std::string info_name = entry + ".trashinfo";
        Fd fd(::openat(info.get(), info_name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 && errno == EEXIST) continue;
        if (fd.get() < 0) return false;
        // Not flushed, as no desktop's trash does: a crash may leave it empty
        // beside a file that is whole in "files", and a deletion waits for no disk.
        int err = write_fully(fd.get(), info_text.data(), info_text.size());
        if (err == 0 && fd.close() != 0) err = errno;
        if (err == 0) {
            if (seam_.meanwhile) seam_.meanwhile(file);
            err = rename_user_file_at(from.get(), name.c_str(), files.get(), entry.c_str(),
                                      seam_.ways);
        }
        if (err == 0) return true;
        ::unlinkat(info.get(), info_name.c_str(), 0);
        if (err != EEXIST) return false;
    }
    return false;
}

Trash& system_trash() {
    static FreedesktopTrash trash;
    return trash;
}

}  // namespace kstvsync
