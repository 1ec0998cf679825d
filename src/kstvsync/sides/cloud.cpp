#include "kstvsync/sides/cloud.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <variant>

#include "kstvsync/json_input.h"
#include "kstvsync/sides/names.h"

namespace kstvsync {

namespace {

using json = nlohmann::json;

// The reason given for a record the scan cannot use.
constexpr const char* INCOMPLETE = "the server sent an incomplete record";
constexpr const char* TOO_LONG = "the path is too long for this computer";
// The longest relative path a scan takes, in bytes: the platform's limit.
constexpr std::size_t MAX_PATH_BYTES = 4096;

// A true value as the server may spell it: true, a non-zero number, a
// non-empty text, list or object.
bool truthy(const json& v) {
    switch (v.type()) {
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0.0;
    case json::value_t::string:
    case json::value_t::array:
    case json::value_t::object: return !v.empty();
    default: return false;
    }
}

const json& field(const json& o, const char* name) {
    static const json none;
    auto it = o.find(name);
    return it == o.end() ? none : *it;
}

// A parent reference: null or missing is the account root. False when the
// value cannot name a folder, so the record cannot be placed in the tree.
bool parent_ref(const json& v, std::optional<std::int64_t>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    out = int64_of(v);
    return out.has_value();
}

// A parsed record: placed in the snapshot, or unplaced.
template <class Rec>
using Parsed = std::variant<Rec, UnplacedRecord>;

UnplacedRecord anywhere(std::string what) { return {true, std::nullopt, std::move(what)}; }

// A folder whose parent cannot be read could be anywhere; one without an id
// lies somewhere in its parent. A name that cannot be used marks the record
// defective: it keeps its place, so what lies inside it still has one.
Parsed<TreeFolder> parse_folder(const json& r) {
    if (!r.is_object()) return anywhere("a folder entry that is not a record");
    TreeFolder f;
    if (!parent_ref(field(r, "parent_id"), f.parent_id))
        return anywhere("a folder record whose parent cannot be read");
    auto id = int64_of(field(r, "id"));
    if (!id) return UnplacedRecord{false, f.parent_id, "a folder record without a usable id"};
    f.id = *id;
    const json& name = field(r, "name");
    if (name.is_string() && !name.get_ref<const std::string&>().empty())
        f.name = name.get<std::string>();
    else f.defect = "a folder record without a usable name";
    return f;
}

// A file needs its folder and its name to have a place; any other unusable
// field marks it defective.
Parsed<TreeFile> parse_file(const json& r) {
    if (!r.is_object()) return anywhere("a file entry that is not a record");
    TreeFile f;
    if (!parent_ref(field(r, "folder_id"), f.folder_id))
        return anywhere("a file record whose folder cannot be read");
    const json& name = field(r, "name");
    if (!name.is_string() || name.get_ref<const std::string&>().empty())
        return UnplacedRecord{false, f.folder_id, "a file record without a usable name"};
    f.name = name.get<std::string>();
    bool sound = true;
    if (auto id = int64_of(field(r, "id"))) f.id = *id;
    else sound = false;
    auto size = int64_of(field(r, "size"));
    if (size && *size >= 0) f.size = *size;
    else sound = false;
    const json& sha = field(r, "sha256");
    if (sha.is_string()) {
        // An empty checksum is no checksum: ask for it like a missing one.
        if (!sha.get_ref<const std::string&>().empty()) f.sha256 = sha.get<std::string>();
    } else if (!sha.is_null()) {
        sound = false;
    }
    const json& updated = field(r, "updated_at");
    if (updated.is_string()) f.updated_at = updated.get<std::string>();
    else if (!updated.is_null()) sound = false;
    if (!sound) f.defect = INCOMPLETE;
    return f;
}

// Why the placed records contradict each other, or empty: a folder listed
// twice, a parent the snapshot does not hold, a loop of parents.
std::string contradiction(const std::vector<TreeFolder>& folders,
                          const std::unordered_map<std::int64_t, std::size_t>& index,
                          bool listed_twice, const std::vector<TreeFile>& files,
                          const std::vector<UnplacedRecord>& unplaced) {
    if (listed_twice) return "a folder is listed twice";
    auto known = [&](const std::optional<std::int64_t>& id) { return !id || index.count(*id); };
    for (const TreeFolder& f : folders)
        if (!known(f.parent_id)) return "a folder's parent is missing";
    for (const TreeFile& f : files)
        if (!known(f.folder_id)) return "a file's folder is missing";
    for (const UnplacedRecord& u : unplaced)
        if (!u.anywhere && !known(u.in)) return "a record's folder is missing";
    // Every folder climbs to the account root once: 0 unseen, 1 on the
    // current climb, 2 known to reach the root.
    std::vector<char> mark(folders.size(), 0);
    std::vector<std::size_t> climb;
    for (std::size_t start = 0; start < folders.size(); ++start) {
        climb.clear();
        std::optional<std::size_t> at = start;
        while (at && mark[*at] == 0) {
            mark[*at] = 1;
            climb.push_back(*at);
            const auto& parent = folders[*at].parent_id;
            at = parent ? std::optional<std::size_t>(index.at(*parent)) : std::nullopt;
        }
        if (at && mark[*at] == 1) return "folders are each other's parents";
        for (std::size_t i : climb) mark[i] = 2;
    }
    return {};
}

// "a/b/name" -> ("a/b", "name"); "name" -> ("", "name").
std::pair<std::string, std::string> split_parent(const std::string& rel) {
    auto slash = rel.rfind('/');
    if (slash == std::string::npos) return {"", rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string join(const std::string& base, const std::string& name) {
    return base.empty() ? name : base + "/" + name;
}

}  // namespace

// ---------------------------------------------------------------- CloudTree

CloudTree::CloudTree(std::shared_ptr<CloudApi> api) : api(std::move(api)) {}

bool CloudTree::refresh(const StopTest& stop) {
    json answer = api->tree(etag, stop);
    // A tree without its lists would look like an emptied account and lead to
    // mass deletions; refuse it and keep the old snapshot. "Unchanged" is no
    // answer to a question that named no snapshot.
    const bool unchanged = answer.is_object() && truthy(field(answer, "unchanged"));
    if (unchanged && !etag.empty()) return false;
    if (unchanged || !answer.is_object() || !field(answer, "folders").is_array() ||
        !field(answer, "files").is_array())
        throw ApiError(0, "server", "The server sent an incomplete folder tree.");

    std::vector<TreeFolder> folders;
    std::unordered_map<std::int64_t, std::size_t> index;
    std::vector<UnplacedRecord> unplaced;
    bool listed_twice = false;
    for (const json& r : answer["folders"]) {
        auto parsed = parse_folder(r);
        if (auto* u = std::get_if<UnplacedRecord>(&parsed)) {
            unplaced.push_back(std::move(*u));
            continue;
        }
        auto& f = std::get<TreeFolder>(parsed);
        auto [it, fresh] = index.try_emplace(f.id, folders.size());
        if (fresh) folders.push_back(std::move(f));
        else folders[it->second] = std::move(f), listed_twice = true;
    }
    std::vector<TreeFile> files;
    files.reserve(answer["files"].size());
    for (const json& r : answer["files"]) {
        auto parsed = parse_file(r);
        if (auto* u = std::get_if<UnplacedRecord>(&parsed)) unplaced.push_back(std::move(*u));
        else files.push_back(std::move(std::get<TreeFile>(parsed)));
    }
    std::string inconsistency = contradiction(folders, index, listed_twice, files, unplaced);

    const json& tag = field(answer, "etag");
    etag = tag.is_string() ? tag.get<std::string>() : std::string();
    folders_ = std::move(folders);
    index_ = std::move(index);
    unplaced_ = std::move(unplaced);
    inconsistency_ = std::move(inconsistency);
    this->files = std::move(files);
    return true;
}

const TreeFolder* CloudTree::folder(std::int64_t id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &folders_[it->second];
}

// ---------------------------------------------------------------- CloudSide

CloudSide::CloudSide(std::shared_ptr<CloudApi> api, std::shared_ptr<CloudTree> tree,
                     std::optional<std::int64_t> root_id, std::string label, StopTest stop)
    : api(std::move(api)), tree(std::move(tree)), root_id(root_id), label(std::move(label)),
      stop(std::move(stop)) {}

bool CloudSide::available() const { return !root_id || tree->folder(*root_id) != nullptr; }

void CloudSide::hold(ScanResult& out, const std::string& path, const std::string& why) {
    if (!held_now_.insert(key(path)).second) return;
    out.unknown.push_back(path);
    if (path.empty()) warnings.push_back("Nothing in " + label + " is synced this round: " + why);
    else warnings.push_back("Skipped cloud folder " + path + ": " + why);
}

std::optional<std::string> CloudSide::path_of(std::int64_t id, PathCache& paths,
                                              ScanResult& out) {
    if (auto it = paths.find(id); it != paths.end()) return it->second;

    std::vector<const TreeFolder*> chain;
    std::unordered_set<std::int64_t> met;
    std::optional<std::int64_t> cur = id;
    bool missing = false;
    while (cur && !paths.count(*cur) && !met.count(*cur)) {
        const TreeFolder* f = tree->folder(*cur);
        if (!f) {
            missing = true;
            break;
        }
        met.insert(*cur);
        chain.push_back(f);
        cur = f->parent_id;
    }

    std::optional<std::string> base;
    if (missing) {
        // A parent the snapshot does not hold (the tree then holds the whole
        // scan back). Remembering that for the chain spares repeated climbs.
        base = std::nullopt;
    } else if (!cur) {
        if (!root_id) base = "";  // the account root is this side's root
    } else if (auto it = paths.find(*cur); it != paths.end()) {
        base = it->second;
    }  // else a loop, held back as well

    // Every path is built once, from its parent's, and none grows past what
    // this computer can open: a deep chain costs no more than one such path
    // per folder down to that depth.
    for (auto f = chain.rbegin(); f != chain.rend(); ++f) {
        const TreeFolder& rec = **f;
        if (!base) {
            paths[rec.id] = std::nullopt;
            continue;
        }
        if (!rec.defect.empty()) {
            // Without a name, whatever it holds could be anywhere in its parent.
            hold(out, *base, "the server sent " + rec.defect);
            paths[rec.id] = base = std::nullopt;
            continue;
        }
        std::string n = nfc(rec.name);
        if (ignored(n)) {
            // Never synced, like the same folder on this computer.
            paths[rec.id] = base = std::nullopt;
            continue;
        }
        std::string p = join(*base, n);
        std::optional<std::string> reason = bad_for_disk(n);
        if (!reason && p.size() > MAX_PATH_BYTES) reason = TOO_LONG;
        if (reason) {
            hold(out, p, *reason);
            paths[rec.id] = base = std::nullopt;
            continue;
        }
        base = std::move(p);
        paths[rec.id] = base;
    }
    return paths[id];
}

ScanResult CloudSide::scan(const StopTest& /*stop*/) {
    ScanResult out;
    PathCache paths;
    if (root_id) paths[*root_id] = "";
    dir_ids.clear();
    dir_ids[""] = root_id;
    held_now_.clear();

    if (!tree->inconsistency().empty()) {
        hold(out, "", "the server sent an inconsistent folder tree (" + tree->inconsistency() + ").");
        return out;
    }
    for (const UnplacedRecord& u : tree->unplaced()) {
        std::optional<std::string> base;
        if (u.anywhere) base = "";
        else if (u.in) base = path_of(*u.in, paths, out);
        else if (!root_id) base = "";
        if (base) hold(out, *base, "the server sent " + u.what);
    }

    // Resolve every folder, then settle shared keys from the top down.
    struct Found {
        std::size_t depth;
        const TreeFolder* rec;
        const std::string* path;  // in the path cache, whose nodes stay put
    };
    std::vector<Found> found;
    for (const TreeFolder& f : tree->folders()) {
        if (!path_of(f.id, paths, out)) continue;
        const std::string& p = *paths.at(f.id);
        if (p.empty()) continue;
        found.push_back({static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')), &f, &p});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.depth < b.depth; });
    std::unordered_set<std::int64_t> losers;
    for (const Found& f : found) {
        if (f.rec->parent_id && losers.count(*f.rec->parent_id)) {
            losers.insert(f.rec->id);
            continue;
        }
        std::string k = key(*f.path);
        if (out.folders.count(k)) {
            losers.insert(f.rec->id);
            warnings.push_back("Two cloud folders are both called " + *f.path +
                               "; only one is synced.");
            continue;
        }
        out.folders.emplace(k, FolderEntry{*f.path, f.rec->id});
        dir_ids[k] = f.rec->id;
    }
    found.clear();
    for (std::int64_t id : losers) paths[id] = std::nullopt;

    // Files in snapshot order; of one key the newest record wins.
    std::unordered_map<std::string, std::size_t> holder;
    for (std::size_t i = 0; i < tree->files.size(); ++i) {
        TreeFile& f = tree->files[i];
        std::optional<std::string> base;
        if (!f.folder_id) {
            if (!root_id) base = "";
        } else {
            base = path_of(*f.folder_id, paths, out);
        }
        if (!base) continue;

        std::string n = nfc(f.name);
        std::string rp = join(*base, n);
        std::optional<std::string> reason =
            f.defect.empty() ? bad_for_disk(n) : std::optional<std::string>(f.defect);
        if (reason) {
            // Neither to be synced nor gone: held back on both sides.
            warnings.push_back("Skipped cloud file " + rp + ": " + *reason);
            out.unknown.push_back(rp);
            continue;
        }
        if (ignored(n)) continue;

        std::string k = key(rp);
        auto [held, first] = holder.try_emplace(k, i);
        if (!first) {
            warnings.push_back("Two cloud files are both called " + rp +
                               "; syncing the newest one only.");
            // Byte order of UTF-8 is code-point order.
            if (!(f.updated_at > tree->files[held->second].updated_at)) continue;
            held->second = i;
        }
        if (!f.sha256) f.sha256 = api->file_hash(f.id, stop);
        // An empty checksum is none, as in the tree.
        if (f.sha256 && f.sha256->empty()) f.sha256.reset();

        ScanEntry e;
        e.path = rp;
        e.size = f.size;
        e.sha = f.sha256;
        // Without a checksum the file cannot be compared: hold it back.
        e.busy = !f.sha256;
        e.rid = f.id;
        out.files.insert_or_assign(k, std::move(e));
    }
    return out;
}

std::optional<std::int64_t> CloudSide::folder_id_for(const std::string& rel_dir) {
    if (rel_dir.empty()) return root_id;
    std::string k = key(rel_dir);
    if (auto it = dir_ids.find(k); it != dir_ids.end()) return it->second;
    auto [parent, name] = split_parent(rel_dir);
    std::optional<std::int64_t> parent_id = folder_id_for(parent);
    std::int64_t id = api->mkdir(parent_id, name, stop);
    dir_ids[k] = id;
    return id;
}

std::optional<std::int64_t> CloudSide::make_dir(const std::string& rel) {
    return folder_id_for(rel);
}

CloudFile CloudSide::upload_new(const std::filesystem::path& src, const std::string& rel,
                               const std::string& sha, std::int64_t size, const StopTest& stop,
                               const Progress& progress) {
    auto [parent, name] = split_parent(rel);
    std::optional<std::int64_t> folder_id = folder_id_for(parent);
    return api->upload_new(src, sha, size, folder_id, name, stop, progress);
}

CloudFile CloudSide::upload_replace(const std::filesystem::path& src, const std::string& sha,
                                   std::int64_t size, std::int64_t rid,
                                   const std::string& base_sha, const StopTest& stop,
                                   const Progress& progress) {
    return api->upload_replace(src, sha, size, rid, base_sha, stop, progress);
}

nlohmann::json CloudSide::trash_file(std::int64_t rid,
                                     const std::optional<std::string>& expect_sha) {
    return api->trash_file(rid, expect_sha, stop);
}

bool CloudSide::trash_dir(const std::string& rel) {
    auto it = dir_ids.find(key(rel));
    // The link root is not a folder below it, and the account root has no id.
    if (it == dir_ids.end() || rel.empty() || !it->second) return false;
    try {
        api->trash_folder(*it->second, stop);
        return true;
    } catch (const AuthError&) {
        throw;
    } catch (const ApiError& e) {
        if (e.kind == "not_empty" || e.kind == "not_found") return false;
        throw;
    }
}

}  // namespace kstvsync
