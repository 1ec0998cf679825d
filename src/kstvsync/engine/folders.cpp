// Folders beside the file plan: made on the side that lacks them before the
// actions, removed after them when one side deleted them and they are empty,
// and the folders both sides share stored as the next run's base.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "kstvsync/engine/link_sync.h"
#include "kstvsync/sides/cloud.h"
#include "kstvsync/sides/disk.h"
#include "kstvsync/sides/names.h"
#include "kstvsync/sides/nas.h"

namespace kstvsync {

namespace fs = std::filesystem;

namespace {

struct Folder {
    std::string key;
    std::string path;
};

long depth(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

// Shallowest (or deepest) first; folders of one depth in key order, since a
// scan's maps keep no listing order.
template <class Map>
std::vector<Folder> by_depth(const Map& m, bool deepest_first) {
    std::vector<Folder> out;
    for (const auto& [k, e] : m) out.push_back({k, e.path});
    std::sort(out.begin(), out.end(), [](const Folder& a, const Folder& b) { return a.key < b.key; });
    std::stable_sort(out.begin(), out.end(), [&](const Folder& a, const Folder& b) {
        return deepest_first ? depth(a.path) > depth(b.path) : depth(a.path) < depth(b.path);
    });
    return out;
}

}  // namespace

void LinkSync::make_missing_folders(const FolderMap& Ld, const FolderMap& Rd,
                                    const BaseDirMap& Bd) {
    for (const auto& [k, path] : by_depth(Ld, false)) {
        // In sync mode a folder the base knows and the other side lacks was
        // deleted there; it is removed here after the actions instead.
        if (Rd.count(k) || (sync() && Bd.count(k)) || held(k)) continue;
        _try([&, &path = path] { other_make_dir(path); }, path);
    }
    if (!sync()) return;
    for (const auto& [k, path] : by_depth(Rd, false)) {
        if (Ld.count(k) || Bd.count(k) || held(k)) continue;
        _try([&, &path = path] { local.make_dir(path); }, path);
    }
}

void LinkSync::_folder_deletes(const FolderMap& Ld, const FolderMap& Rd, const BaseDirMap& Bd) {
    for (const auto& [k, path] : by_depth(Bd, true)) {
        if (held(k)) continue;
        bool here = Ld.count(k) > 0, there = Rd.count(k) > 0;
        if (!here && there) {
            if (cloud) _try([&, &path = path] { cloud_side_->trash_dir(path); }, path);
            else nas_->remove_dir_if_empty(path);
        } else if (here && !there) {
            local.remove_dir_if_empty(path);
        }
    }
}

std::vector<std::pair<std::string, std::string>> LinkSync::_dirs_now(const DiskSide& side) {
    std::vector<std::pair<std::string, std::string>> out;
    if (side.root.empty()) return out;
    // Folders still to visit, as (full path, relative path). Listed with
    // readdir, whose entry types spare a status call for all but links:
    // every run ends here, over every folder of the side.
    std::vector<std::pair<std::string, std::string>> todo{{side.root.native(), ""}};
    for (std::size_t i = 0; i < todo.size(); ++i) {
        const std::string dir = todo[i].first, rel = todo[i].second;
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
        if (!d) continue;
        while (const dirent* de = ::readdir(d.get())) {
            const std::string_view name = de->d_name;
            if (name == "." || name == "..") continue;
            bool folder = de->d_type == DT_DIR, link = false;
            if (de->d_type == DT_LNK || de->d_type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(d.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                link = S_ISLNK(st.st_mode);
                folder = S_ISDIR(st.st_mode) ||
                         (link && ::fstatat(::dirfd(d.get()), de->d_name, &st, 0) == 0 &&
                          S_ISDIR(st.st_mode));
            }
            if (!folder) continue;
            std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
            out.emplace_back(key(child), child);
            if (!link) todo.emplace_back(dir + "/" + std::string(name), std::move(child));
        }
    }
    return out;
}

void LinkSync::store_base_folders(const FolderMap& Rd, const BaseDirMap& Bd,
                                  const State::Batch& batch) {
    std::unordered_map<std::string, FolderEntry> dirs;
    std::unordered_set<std::string> here_now;
    // A folder made here whose name may not be on the disk yet is left to
    // the next run, which makes it again if it is gone.
    for (const auto& [k, rel] : _dirs_now(local))
        if (!batch.lost(local.root / rel)) here_now.insert(k);
    for (const auto& [k, e] : Rd)
        if (here_now.count(k)) dirs[k] = e;
    // What a scan could not see keeps the base it had.
    for (const auto& [k, e] : Bd)
        if (held(k)) dirs.try_emplace(k, FolderEntry{e.path, e.rid});
    state.set_dirs(id, dirs);
}

}  // namespace kstvsync
