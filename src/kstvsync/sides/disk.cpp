#include "kstvsync/sides/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "kstvsync/api/sha256.h"
#include "kstvsync/atomic_file.h"
#include "kstvsync/fd.h"
#include "kstvsync/paths.h"
#include "kstvsync/sides/names.h"

namespace kstvsync {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

[[noreturn]] void fail(const char* what, const fs::path& p1, const fs::path& p2, int err) {
    throw fs::filesystem_error(what, p1, p2, std::error_code(err, std::generic_category()));
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The components of a relative path; "" and "." are skipped, ".." refused.
std::vector<std::string> split_rel(const std::string& rel) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string part = rel.substr(start, end - start);
        if (part == "..")
            throw fs::filesystem_error("relative path leads out of the folder", fs::path(rel),
                                       std::make_error_code(std::errc::invalid_argument));
        if (!part.empty() && part != ".") out.push_back(std::move(part));
        start = end + 1;
    }
    return out;
}

// What a folder gives whom; one that cannot be read counts as its owner's alone.
struct Access {
    mode_t mode = S_IRWXU;
    gid_t group = static_cast<gid_t>(-1);
};

Access access_of(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return {};
    return {st.st_mode, st.st_gid};
}

// `dir` and each of its parents that is missing, innermost first; one there
// that is no folder fails.
std::vector<fs::path> missing_folders(const fs::path& dir) {
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) fail("cannot make folder", p, EEXIST);
            break;
        }
        if (errno != ENOENT) fail("cannot make folder", p, errno);
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    return missing;
}

// Makes the folder `dir`, its parent there: true when this call made it,
// false when it is there already (made meanwhile by someone else too).
bool make_folder(const fs::path& dir, mode_t mode) {
    if (::mkdir(dir.c_str(), mode) == 0) return true;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    fail("cannot make folder", dir, err);
}

// Makes the folder `dir` (its parent there) no more open than `like`, of
// its group and sticky where it was, yet always its owner's to enter and
// write; one already there stays as it is. A share that refuses the mode
// keeps the one it gave.
void make_folder_like(const fs::path& dir, const Access& like) {
    const mode_t want = (like.mode & (S_ISVTX | 0777)) | S_IRWXU;
    if (!make_folder(dir, want)) return;
    // The umask may have taken the owner's bits, a share given more than asked.
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return;
    const mode_t may = give_group(fd.get(), want, like.group);
    const mode_t now = st.st_mode & 07777;
    const mode_t fixed = (now & ~(0777 & ~may)) | S_IRWXU | (want & S_ISVTX);
    if (fixed != now && ::fchmod(fd.get(), fixed) != 0) {
        // Not ours to insist on.
    }
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8_seq(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_seq(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// A name for a warning: every byte that is not UTF-8 shown as U+FFFD.
std::string printable(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_seq(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

std::string nfc_name(const std::string& name) { return is_ascii(name) ? name : nfc(name); }

std::string join_rel(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

// Seconds since the epoch as whole nanoseconds; whole seconds stay exact.
std::int64_t wall_ns(double wall) {
    double sec = std::floor(wall);
    return static_cast<std::int64_t>(sec) * 1000000000LL +
           static_cast<std::int64_t>(std::llround((wall - sec) * 1e9));
}

// A name in dir whose NFC form is that of want (want itself being absent).
std::optional<std::string> find_same_nfc(const fs::path& dir, const std::string& want) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return std::nullopt;
    const std::string target = nfc(want);
    while (dirent* de = ::readdir(d.get())) {
        std::string_view name = de->d_name;
        if (is_ascii(name) || !valid_utf8(name)) continue;
        if (nfc(name) == target) return std::string(name);
    }
    return std::nullopt;
}

// base joined with comps, refusing any existing component that is a link.
fs::path join_checked(fs::path p, const std::vector<std::string>& comps) {
    bool probing = true;  // until a component is missing, nothing below it exists
    for (const auto& c : comps) {
        fs::path next = p / c;
        if (probing) {
            struct stat st;
            int rc = ::lstat(next.c_str(), &st);
            if (rc != 0 && errno == ENOENT && !is_ascii(c)) {
                if (auto stored = find_same_nfc(p, c)) {
                    next = p / *stored;
                    rc = ::lstat(next.c_str(), &st);
                }
            }
            if (rc != 0) {
                probing = false;
            } else if (S_ISLNK(st.st_mode) || _is_junction(next)) {
                fail("refusing to go through a symbolic link", next, ELOOP);
            }
        }
        p = std::move(next);
    }
    return p;
}

}  // namespace

std::int64_t mtime_ns_of(const struct stat& st) {
    constexpr std::int64_t NS = 1000000000LL;
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    const auto sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    const auto nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);  // 0 to NS - 1
    // A file system may hold a time that a corrupt or hostile source put there.
    if (sec > (MAX - nsec) / NS) return MAX;
    if (sec < MIN / NS) return MIN;
    return sec * NS + nsec;
}

const std::string& stored_path(const ScanEntry& entry) {
    return entry.disk_path.empty() ? entry.path : entry.disk_path;
}

std::string name_suffix(const std::string& name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

bool _is_junction(const fs::path&) { return false; }

DiskSide::DiskSide(fs::path root, State& state, std::string label, Trash& trash, Clock& clock,
                   Hasher hasher)
    : root(std::move(root)),
      state(state),
      label(std::move(label)),
      trash_(trash),
      clock_(clock),
      hasher_(hasher ? std::move(hasher) : Hasher([](const fs::path& p, const StopTest& stop) {
          return sha256_file(p, stop);
      })) {}

bool DiskSide::available() const {
    if (root.empty()) return false;
    struct stat st;
    return ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fs::path DiskSide::abs(const std::string& rel) const { return join_checked(root, split_rel(rel)); }

bool DiskSide::list_folder(const fs::path& dir, bool follow, std::vector<Listed>& out) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        ::close(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        dirent* de = ::readdir(d.get());
        if (!de) return errno == 0;
        std::string_view name = de->d_name;
        if (name == "." || name == "..") continue;
        Listed l{std::string(name)};
        if (de->d_type == DT_DIR) {
            l.kind = Listed::Kind::folder;
        } else if (de->d_type == DT_REG || de->d_type == DT_LNK || de->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                l.kind = Listed::Kind::unreadable;
            } else if (S_ISREG(st.st_mode)) {
                l.kind = Listed::Kind::file;
                l.size = st.st_size;
                l.mtime_ns = mtime_ns_of(st);
            } else if (S_ISDIR(st.st_mode)) {
                l.kind = Listed::Kind::folder;
            } else if (S_ISLNK(st.st_mode)) {
                bool to_dir = ::fstatat(fd, de->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
                l.kind = to_dir ? Listed::Kind::linked_folder : Listed::Kind::link;
            }
        }
        out.push_back(std::move(l));
    }
}

ScanResult DiskSide::scan(const StopTest& stop) {
    using Kind = Listed::Kind;
    static constexpr const char* NOT_UTF8 = "has characters that are not valid UTF-8";
    static constexpr const char* CANNOT_READ = "cannot be read";
    const std::int64_t start_ns = wall_ns(clock_.wall());
    const std::int64_t busy_ns = static_cast<std::int64_t>(BUSY_SECONDS) * 1000000000LL;

    struct Folder {
        fs::path full;
        std::string rel;       // NFC
        std::string disk_rel;  // as stored
        std::string key;
    };
    ScanResult out;
    const auto cache = state.cached_shas_under(root.native());
    auto cached = [&](const std::string& full, const Listed& e) -> std::optional<std::string> {
        auto it = cache.find(full);
        if (it == cache.end() || it->second.size != e.size || it->second.mtime_ns != e.mtime_ns)
            return std::nullopt;
        return it->second.sha;
    };
    out.files.reserve(cache.size());
    std::vector<Folder> todo{{root, "", "", ""}};
    std::vector<Listed> listing;
    std::vector<Folder> subs;
    while (!todo.empty()) {
        Folder dir = std::move(todo.back());
        todo.pop_back();
        check_stop(stop);
        listing.clear();
        // The root may itself be a link to the folder; nothing below it is followed.
        if (!list_folder(dir.full, dir.rel.empty(), listing)) {
            const int err = errno;
            out.unknown.push_back(dir.rel);
            warnings.push_back("Skipped folder " + (dir.rel.empty() ? root.string() : dir.rel) +
                               ": " + CANNOT_READ +
                               (err ? std::string(" (") + std::strerror(err) + ")" : ""));
        }

        // key() folds code point by code point and "/" composes with nothing,
        // so a path's key is its folder's key, "/" and the name's key.
        auto key_of = [&](const std::string& name) {
            return dir.key.empty() ? key(name) : dir.key + "/" + key(name);
        };

        subs.clear();
        // The folder's path with its separator: files' paths are made by
        // appending, without taking a path apart per file.
        const std::string prefix = (dir.full / "").native();
        for (const Listed& e : listing) {
            if (e.kind != Kind::folder && e.kind != Kind::linked_folder) continue;
            if (!valid_utf8(e.name)) {
                warnings.push_back("Skipped folder " + join_rel(dir.rel, printable(e.name)) + ": " +
                                   NOT_UTF8);
                continue;
            }
            if (ignored(e.name)) continue;
            std::string name = nfc_name(e.name);
            std::string path = join_rel(dir.rel, name);
            fs::path full = dir.full / e.name;
            // A linked folder is not walked, but its contents are not gone either.
            if (e.kind == Kind::linked_folder || _is_junction(full)) {
                out.unknown.push_back(path);
                warnings.push_back("Skipped folder " + path + ": is a link to a folder");
                continue;
            }
            // Neither synced nor gone: the other side's copy is held back too.
            if (auto why = bad_for_server(name)) {
                out.unknown.push_back(path);
                warnings.push_back("Skipped folder " + path + ": " + *why);
                continue;
            }
            std::string k = key_of(name);
            if (out.folders.count(k))
                warnings.push_back("Two folders are both called " + path +
                                   "; their files are synced as one folder.");
            out.folders[k] = FolderEntry{path, std::nullopt};
            subs.push_back({std::move(full), std::move(path), join_rel(dir.disk_rel, e.name),
                            std::move(k)});
        }

        for (const Listed& e : listing) {
            if (e.kind == Kind::folder || e.kind == Kind::linked_folder) continue;
            if (!valid_utf8(e.name)) {
                warnings.push_back("Skipped " + join_rel(dir.rel, printable(e.name)) + ": " +
                                   NOT_UTF8);
                continue;
            }
            if (ignored(e.name)) continue;
            std::string name = nfc_name(e.name);
            std::string path = join_rel(dir.rel, name);
            if (e.kind == Kind::unreadable) {
                out.unknown.push_back(path);
                warnings.push_back("Skipped " + path + ": " + CANNOT_READ);
                continue;
            }
            if (e.kind != Kind::file) continue;
            if (auto why = bad_for_server(name)) {
                out.unknown.push_back(path);
                warnings.push_back("Skipped " + path + ": " + *why);
                continue;
            }
            const std::string k = key_of(name);
            if (out.files.count(k))
                warnings.push_back("Two files are both called " + path + "; only one is synced.");
            ScanEntry entry{path, join_rel(dir.disk_rel, e.name), e.size, std::nullopt, false,
                            e.mtime_ns, std::nullopt};
            const std::string full = prefix + e.name;
            if (auto sha = cached(full, e)) {
                entry.sha = std::move(sha);
            } else if (e.mtime_ns > start_ns - busy_ns) {
                entry.busy = true;
            } else {
                try {
                    entry.sha = hasher_(full, stop);
                } catch (const fs::filesystem_error& err) {
                    // Unreadable for now; a later scan tries again.
                    entry.busy = true;
                    warnings.push_back("Skipped " + path + ": " + CANNOT_READ + " (" +
                                       err.code().message() + ")");
                }
                if (entry.sha) state.put_sha(full, e.size, e.mtime_ns, *entry.sha);
            }
            out.files[k] = std::move(entry);
        }

        for (auto it = subs.rbegin(); it != subs.rend(); ++it) todo.push_back(std::move(*it));
    }
    return out;
}

bool DiskSide::unchanged_since_scan(const std::string& rel, const ScanEntry* entry) const {
    return unchanged_at(abs(entry ? stored_path(*entry) : rel), entry);
}

bool DiskSide::unchanged_at(const fs::path& p, const ScanEntry* entry) const {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return entry == nullptr;
        fail("cannot read file status", p, errno);
    }
    if (!entry) return false;
    return st.st_size == entry->size && entry->mtime_ns && mtime_ns_of(st) == *entry->mtime_ns;
}

void DiskSide::make_dir(const std::string& rel) { make_folders(abs(rel)); }

void DiskSide::make_folders(const fs::path& dir) {
    const std::vector<fs::path> missing = missing_folders(dir);
    // One made meanwhile by someone else is theirs to flush.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (make_folder(*it, 0777)) state.made_folder(*it);
}

fs::path DiskSide::tmp_for(const std::string& rel) {
    if (split_rel(rel).empty())
        fail("no file name to make a temporary file for", fs::path(rel), EINVAL);
    const fs::path target = abs(rel);
    const fs::path dir = target.parent_path();
    make_folders(dir);
    // A name may have 255 bytes, the prefix's among them.
    constexpr std::size_t NAME_MAX_BYTES = 255;
    const std::string name = utf8_cut(utf8_prefix(target.filename().native(), 80),
                                      NAME_MAX_BYTES - std::string_view(TMP_PREFIX).size());
    fs::path tmp = dir / (TMP_PREFIX + name);
    // What an earlier process left of a download is continued (the download
    // proves the whole file by its checksum); anything else there (a link,
    // another name of someone else's file) must not be written through.
    struct stat st;
    if (::lstat(tmp.c_str(), &st) != 0) {
        if (errno == ENOENT) return tmp;
        fail("cannot read temporary file status", tmp, errno);
    }
    if (own_single_file(st)) return tmp;
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        fail("cannot remove a leftover temporary file", tmp, errno);
    return tmp;
}

void DiskSide::place(const fs::path& tmp, const std::string& rel, const std::string& sha,
                     const std::function<void(const fs::path& target)>& before) {
    const fs::path target = abs(rel);
    struct stat st;
    if (::lstat(tmp.c_str(), &st) != 0) fail("cannot read temporary file status", tmp, errno);
    if (!S_ISREG(st.st_mode)) fail("temporary file is not a regular file", tmp, EINVAL);
    if (before) before(target);
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        fail("cannot move file into place", tmp, target, errno);
    state.placed(target, [sha](const fs::path& file) { return sha256_file(file) == sha; });
    if (::stat(target.c_str(), &st) != 0) fail("cannot read file status", target, errno);
    state.put_sha(target.native(), st.st_size, mtime_ns_of(st), sha);
}

void DiskSide::remove_file(const std::string& rel, const std::optional<fs::path>& keep_folder) {
    const fs::path file = abs(rel);
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        fail("cannot read file status", file, errno);
    }
    if (keep_folder) {
        keep(file, rel, *keep_folder);
        return;
    }
    bool trashed = false;
    try {
        trashed = trash_.move_to_trash(file, root);
    } catch (const std::exception&) {
        // Any failure of the trash leads to the keep folder.
    }
    if (!trashed) keep(file, rel, root / KEEP_FOLDER);
}

void DiskSide::keep(const fs::path& file, const std::string& rel, const fs::path& keep_folder) {
    const double now = clock_.wall();
    std::vector<std::string> comps;
    // Below the root, the keep folder is held to the same no-links rule as rel.
    fs::path base = keep_folder;
    fs::path inside = keep_folder.lexically_relative(root);
    if (!inside.empty() && *inside.begin() != "..") {
        base = root;
        comps = split_rel(inside.generic_string());
    }
    comps.push_back(local_time_text(now, "%Y-%m-%d"));
    const std::vector<std::string> rel_comps = split_rel(rel);
    comps.insert(comps.end(), rel_comps.begin(), rel_comps.end());
    const fs::path dest = join_checked(base, comps);

    // What the keep makes is no more open than what it stands for: a rebuilt
    // folder as its original, read before the move, the day and keep
    // folders (and any missing parent) as the root. A file from a private
    // folder stays private.
    const std::vector<fs::path> missing = missing_folders(dest.parent_path());
    std::vector<Access> like;
    fs::path original = file.parent_path();
    for (std::size_t i = 0; i < missing.size(); ++i, original = original.parent_path())
        like.push_back(access_of(i + 1 < rel_comps.size() ? original : root));
    for (std::size_t i = missing.size(); i-- > 0;) make_folder_like(missing[i], like[i]);

    int err = move_user_file(file, dest, move_seam_);
    if (err == EEXIST) {
        const std::string name = dest.filename().native();
        const std::string suffix = name_suffix(name);
        const std::string stamp =
            name.substr(0, name.size() - suffix.size()) + " (" +
            std::to_string(static_cast<std::int64_t>(std::floor(now))) + ")";
        // Two deletions of one path within a second: count on, never replace.
        for (int n = 1; err == EEXIST && n <= 1000; ++n) {
            std::string alt = stamp + (n > 1 ? " (" + std::to_string(n) + ")" : "") + suffix;
            err = move_user_file(file, dest.parent_path() / alt, move_seam_);
        }
    }
    if (err != 0) fail("cannot move file to the keep folder", file, dest, err);
}

bool DiskSide::remove_dir_if_empty(const std::string& rel) {
    try {
        return ::rmdir(abs(rel).c_str()) == 0;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

void DiskSide::rename(const std::string& rel, const std::string& new_rel) {
    const fs::path from = abs(rel);
    const fs::path to = abs(new_rel);
    int err = move_user_file(from, to, move_seam_);
    if (err == EEXIST) fail("cannot rename: a file of that name already exists", from, to, err);
    if (err != 0) fail("cannot rename", from, to, err);
}

}  // namespace kstvsync
