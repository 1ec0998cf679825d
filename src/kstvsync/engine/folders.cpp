// Folders beside the file plan: made on the side that lacks them before the
// actions, removed after them when one side deleted them and they are empty,
// and the folders both sides share stored as the next run's base.
#include <algorithm>
#include <filesystem>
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
    // Folders still to visit, as (full path, relative path).
    std::vector<std::pair<fs::path, std::string>> todo{{side.root, ""}};
    for (std::size_t i = 0; i < todo.size(); ++i) {
        auto [dir, rel] = todo[i];
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code kind_ec;
            if (!it->is_directory(kind_ec)) continue;
            std::string name = it->path().filename().string();
            std::string child = rel.empty() ? name : rel + "/" + name;
            out.emplace_back(key(child), child);
            if (!it->is_symlink(kind_ec)) todo.emplace_back(it->path(), child);
        }
    }
    return out;
}

void LinkSync::store_base_folders(const FolderMap& Rd, const BaseDirMap& Bd) {
    std::unordered_map<std::string, FolderEntry> dirs;
    std::unordered_set<std::string> here_now;
    for (const auto& [k, _] : _dirs_now(local)) here_now.insert(k);
    for (const auto& [k, e] : Rd)
        if (here_now.count(k)) dirs[k] = e;
    // What a scan could not see keeps the base it had.
    for (const auto& [k, e] : Bd)
        if (held(k)) dirs.try_emplace(k, FolderEntry{e.path, e.rid});
    state.set_dirs(id, dirs);
}

}  // namespace kstvsync
