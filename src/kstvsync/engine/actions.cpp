// The file actions that copy, record or keep both versions: each tests again
// what the plan took from the scan where a change would otherwise be lost,
// moves one file, then writes the base, a counter and an activity row.
#include <filesystem>
#include <system_error>

#include "kstvsync/api/sha256.h"
#include "kstvsync/paths.h"
#include "kstvsync/engine/link_sync.h"
#include "kstvsync/sides/cloud.h"
#include "kstvsync/sides/disk.h"
#include "kstvsync/sides/names.h"
#include "kstvsync/sides/nas.h"

namespace kstvsync {

namespace fs = std::filesystem;

namespace {

bool something_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Removes a temp file however the block that wrote it ends.
class TempFile {
public:
    explicit TempFile(fs::path p) : path_(std::move(p)) {}
    ~TempFile() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::pair<std::string, std::string> split_last(const std::string& rel) {
    auto slash = rel.rfind('/');
    if (slash == std::string::npos) return {"", rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

const std::string& sha_of(const ScanEntry& e) {
    // Busy entries never reach an action, and only they lack a checksum.
    return e.sha.value();
}

}  // namespace

void LinkSync::_record(const std::string& k, const ScanEntry* l, const ScanEntry* o,
                       const BaseEntry* b) {
    const ScanEntry& src = l ? *l : *o;
    std::string path = src.path;
    // Neither side changed and only the other side's id or spelling differs
    // from the base: take the other side's spelling, or the same difference
    // would be recorded again in every run.
    if (l && o && b && l->sha == b->sha && o->sha == b->sha) path = o->path;
    state.set_base(id, k, path, sha_of(src), src.size, o ? o->rid : std::nullopt);
}

void LinkSync::_forget(const std::string& k, const ScanEntry*, const ScanEntry*,
                       const BaseEntry*) {
    state.drop_base(id, k);
}

void LinkSync::_push_new(const std::string& k, const ScanEntry* l, const ScanEntry*,
                         const BaseEntry*) {
    const std::string& rel = l->path;
    const std::string& sha = sha_of(*l);
    if (cloud) {
        CloudFile answer =
            cloud_side_->upload_new(local.abs(stored_path(*l)), rel, sha, l->size, stop, progress);
        if (answer.sha256 != sha) throw ApiError(409, "conflict", "changed on the server");
        state.set_base(id, k, rel, sha, l->size, answer.id);
    } else {
        auto nothing_there = [](const fs::path& at) { return !something_at(at); };
        const char* appeared = "a file with this name appeared on the NAS; will sort it out next round";
        if (!nothing_there(nas_->abs(rel))) throw ApiError(409, "conflict", appeared);
        copy_to_nas(*l, rel, nothing_there, appeared);
        state.set_base(id, k, rel, sha, l->size);
    }
    ++r.uploaded;
    state.log(id, "up", rel);
}

void LinkSync::_push_replace(const std::string& k, const ScanEntry* l, const ScanEntry* o,
                             const BaseEntry* b) {
    const std::string& rel = l->path;
    const std::string& sha = sha_of(*l);
    try {
        if (cloud) {
            CloudFile answer = cloud_side_->upload_replace(
                local.abs(stored_path(*l)), sha, l->size, o->rid.value(), b->sha, stop, progress);
            state.set_base(id, k, rel, sha, l->size, answer.id);
        } else {
            auto unchanged = [&](const fs::path& at) { return nas_->unchanged_at(at, o); };
            if (!nas_->unchanged_since_scan(o->path, o))
                throw ApiError(409, "conflict", "changed on the NAS");
            // The share's copy keeps its own spelling, as stored: on a
            // case-sensitive share a copy under this computer's spelling
            // would stand beside the old one instead of replacing it.
            copy_to_nas(*l, stored_path(*o), unchanged, "changed on the NAS");
            state.set_base(id, k, rel, sha, l->size);
        }
    } catch (const AuthError&) {
        throw;
    } catch (const ApiError& e) {
        if (e.kind != "conflict") throw;
        // The other side's copy is no longer what the scan saw.
        _conflict(k, l, nullptr, b);
        return;
    }
    ++r.uploaded;
    state.log(id, "up", rel);
}

void LinkSync::_pull(const std::string& k, const ScanEntry* l, const ScanEntry* o,
                     const BaseEntry*) {
    const std::string& rel = o->path;
    // The copy replaced is the very file the scan listed, under its stored
    // name (an NFD twin of an NFC name stays apart from it); one under
    // another spelling goes to the trash and the new file takes rel.
    const bool same_name = l && l->path == rel;
    const std::string target = same_name ? stored_path(*l) : rel;
    // This computer's copy must still be as the scan saw it (or, with no
    // copy, nothing may have appeared at rel) each time before it is replaced.
    auto untouched = [&] {
        if (!l) return local.unchanged_since_scan(rel, nullptr);
        if (!local.unchanged_since_scan(l->path, l)) return false;
        if (same_name) return true;
        // A case-sensitive disk can hold a second file under the other
        // side's spelling that the scan folded into this one.
        fs::path at = local.abs(rel);
        std::error_code ec;
        return !something_at(at) || fs::equivalent(at, local.abs(stored_path(*l)), ec);
    };
    if (!untouched()) return;

    TempFile tmp(local.tmp_for(target));
    if (cloud) {
        cloud_side_->api->download(o->rid.value(), tmp.path(), o->sha, progress, stop);
    } else {
        _copy(nas_->abs(stored_path(*o)), tmp.path(), stop, progress, false);
        if (sha256_file(tmp.path(), stop) != o->sha)
            throw ApiError(0, "changed", "changed on the NAS while copying; will retry");
    }
    if (!untouched()) return;
    if (l && !same_name) local.remove_file(stored_path(*l));
    local.place(tmp.path(), target, sha_of(*o));

    state.set_base(id, k, rel, sha_of(*o), o->size, o->rid);
    ++r.downloaded;
    state.log(id, "down", rel);
}

void LinkSync::_conflict(const std::string& k, const ScanEntry* l, const ScanEntry* o,
                         const BaseEntry* b) {
    const std::string& rel = l->path;
    const std::string& sha = sha_of(*l);
    if (sync()) {
        std::string new_rel = free_conflict_name(rel, &local);
        local.rename(stored_path(*l), new_rel);  // refuses to replace a file that appeared there
        state.drop_base(id, k);
        ++r.conflicts;
        state.log(id, "conflict", rel, "this computer's copy kept as " + new_rel);
        return;
    }
    std::string new_rel;
    if (cloud) {
        new_rel = free_conflict_name(rel, nullptr);
        auto [folder, name] = split_last(new_rel);
        cloud_side_->api->upload_new(local.abs(stored_path(*l)), sha, l->size,
                                     cloud_side_->folder_id_for(folder), name, stop, progress);
    } else {
        new_rel = free_conflict_name(rel, nas_);
        copy_to_nas(*l, new_rel, [](const fs::path& at) { return !something_at(at); },
                    "a file with this name appeared on the NAS; will sort it out next round");
    }
    std::optional<std::int64_t> rid;
    if (o && o->rid) rid = o->rid;
    else if (b) rid = b->rid;
    state.set_base(id, k, rel, sha, l->size, rid);
    ++r.conflicts;
    state.log(id, "conflict", rel, "backed up as " + new_rel + " (the copy there was changed)");
}

std::string LinkSync::free_conflict_name(const std::string& rel, const DiskSide* side) {
    std::string computer = computer_name();
    auto taken_in = [](const FileMap* scan, const std::string& k) {
        return scan && scan->count(k) > 0;
    };
    for (int copy = 1;; ++copy) {
        std::string candidate = conflict_name(rel, clock_, computer, copy);
        std::string k = key(candidate);
        if (taken_in(L_, k) || taken_in(R_, k)) continue;
        if (side && something_at(side->abs(candidate))) continue;
        return candidate;
    }
}

void LinkSync::copy_to_nas(const ScanEntry& l, const std::string& dst_rel,
                           const std::function<bool(const fs::path& target)>& still_free,
                           const std::string& refusal) {
    // The copy took its time: what it replaces is tested again just before.
    nas_->upload_as(local.abs(stored_path(l)), l.path, dst_rel, sha_of(l), stop, progress,
                    [&](const fs::path& target) {
        if (!still_free(target)) throw ApiError(409, "conflict", refusal);
    });
}

}  // namespace kstvsync
