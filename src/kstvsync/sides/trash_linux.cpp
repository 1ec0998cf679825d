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

// A folder of this user's own, made owner-only when missing. Below a
// volume's top, where others may write, never one reached through a link.
bool own_folder(const fs::path& p, bool follow = false) {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    return rc == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The highest folder above `dir` that is still on `dev`.
fs::path top_of(fs::path dir, dev_t dev) {
    for (fs::path up = dir.parent_path(); up != dir; dir = up, up = dir.parent_path()) {
        struct stat st {};
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    }
    return dir;
}

struct TrashDir {
    fs::path dir;
    fs::path top;  // set for a volume's trash, whose info paths are relative to it
};

std::optional<TrashDir> trash_for(const fs::path& file, dev_t dev) {
    const fs::path data = data_home();
    std::error_code ec;
    fs::create_directories(data, ec);
    struct stat st {};
    if (::stat(data.c_str(), &st) == 0 && st.st_dev == dev) {
        if (own_folder(data / "Trash", true)) return TrashDir{data / "Trash", {}};
        return std::nullopt;
    }
    const fs::path top = top_of(file.parent_path(), dev);
    const std::string uid = std::to_string(::geteuid());
    // A shared one the administrator made (sticky, so nobody removes
    // another's), with a folder per user; else one of the user's own.
    const fs::path shared = top / ".Trash";
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) &&
        own_folder(shared / uid))
        return TrashDir{shared / uid, top};
    if (own_folder(top / (".Trash-" + uid))) return TrashDir{top / (".Trash-" + uid), top};
    return std::nullopt;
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

bool FreedesktopTrash::move_to_trash(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return false;
    const auto trash = trash_for(file, st.st_dev);
    if (!trash || !own_folder(trash->dir / "files") || !own_folder(trash->dir / "info"))
        return false;
    const fs::path shown = trash->top.empty() ? file : file.lexically_relative(trash->top);
    const std::string info_text =
        "[Trash Info]\nPath=" + url_path(shown.native()) + "\nDeletionDate=" +
        local_time_text(system_clock().wall(), "%Y-%m-%dT%H:%M:%S") + "\n";
    const std::string name = file.filename().native();
    const std::string suffix = name_suffix(name);
    const std::string stem = name.substr(0, name.size() - suffix.size());
    for (int n = 1; n <= 1000; ++n) {
        const std::string entry = n == 1 ? name : stem + " (" + std::to_string(n) + ")" + suffix;
        // The info file takes the name first: nobody else then moves a file to it.
        const fs::path info = trash->dir / "info" / (entry + ".trashinfo");
        Fd fd(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 && errno == EEXIST) continue;
        if (fd.get() < 0) return false;
        int err = write_fully(fd.get(), info_text.data(), info_text.size());
        if (err == 0 && fd.close() != 0) err = errno;
        if (err == 0) err = rename_user_file(file, trash->dir / "files" / entry, seam_);
        if (err == 0) return true;
        ::unlink(info.c_str());
        if (err != EEXIST) return false;
    }
    return false;
}

Trash& system_trash() {
    static FreedesktopTrash trash;
    return trash;
}

}  // namespace kstvsync
