#include "kstvsync/engine/link_sync.h"

#include <cstdio>
#include <system_error>

#include "kstvsync/sides/cloud.h"
#include "kstvsync/sides/disk.h"
#include "kstvsync/sides/names.h"
#include "kstvsync/sides/nas.h"

namespace kstvsync {

namespace fs = std::filesystem;

namespace {

const std::string& checked_mode(const std::string& mode) {
    if (mode != "sync" && mode != "backup") throw PreconditionError();
    return mode;
}

StopTest or_never(StopTest stop) {
    if (stop) return stop;
    return [] { return false; };
}

// The error's full text as the system would print it: number, description
// and the paths concerned.
std::string full_text(const std::system_error& e) {
    std::string out = "[Errno " + std::to_string(e.code().value()) + "] " + e.code().message();
    if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        if (!fe->path1().empty()) out += ": '" + fe->path1().string() + "'";
        if (!fe->path2().empty()) out += " -> '" + fe->path2().string() + "'";
    }
    return out;
}

// A folder's path as a place: absolute, without "." or empty components
// (a trailing separator included), compared as bytes. ".." stays: what it
// names depends on the links on the way, so such a spelling is a place of
// its own.
std::string place_path(const fs::path& folder) {
    fs::path out;
    for (const auto& part : fs::absolute(folder))
        if (!part.empty() && part != ".") out /= part;
    return out.string();
}

// The folder's own name, for the user.
std::string folder_name(const fs::path& folder) {
    fs::path name;
    for (const auto& part : folder)
        if (!part.empty() && part != ".") name = part;
    return name.string();
}

}  // namespace

LinkSync::LinkSync(std::string link_id, DiskSide& local, CloudSide& other, std::string mode,
                   State& state, StopTest stop, Progress progress, bool approve_deletes,
                   Clock& clock)
    : LinkSync(std::move(link_id), local, &other, nullptr, std::move(mode), state,
               std::move(stop), std::move(progress), approve_deletes, clock) {}

LinkSync::LinkSync(std::string link_id, DiskSide& local, NasSide& other, std::string mode,
                   State& state, StopTest stop, Progress progress, bool approve_deletes,
                   Clock& clock)
    : LinkSync(std::move(link_id), local, nullptr, &other, std::move(mode), state,
               std::move(stop), std::move(progress), approve_deletes, clock) {}

LinkSync::LinkSync(std::string link_id, DiskSide& local, CloudSide* cloud_side, NasSide* nas,
                   std::string mode, State& state, StopTest stop, Progress progress,
                   bool approve_deletes, Clock& clock)
    : id((checked_mode(mode), std::move(link_id))),
      local(local),
      mode(std::move(mode)),
      state(state),
      stop(or_never(std::move(stop))),
      progress(std::move(progress)),
      approve_deletes(approve_deletes),
      cloud(cloud_side != nullptr),
      cloud_side_(cloud_side),
      nas_(nas),
      clock_(clock) {}

Places LinkSync::places_now() const {
    Places p;
    p.local = place_path(local.root);
    if (cloud) {
        p.server = cloud_side_->server;
        p.account = cloud_side_->account;
        p.folder = cloud_side_->root_id;
    } else {
        p.nas = place_path(nas_->root);
    }
    return p;
}

bool LinkSync::other_available() const {
    return cloud ? cloud_side_->available() : nas_->available();
}

const std::string& LinkSync::other_label() const {
    return cloud ? cloud_side_->label : nas_->label;
}

void LinkSync::other_make_dir(const std::string& rel) {
    if (cloud) cloud_side_->make_dir(rel);
    else nas_->make_dir(rel);
}

Report LinkSync::run() {
    if (!local.available())
        throw ApiError(0, "missing",
                       "The folder " + local.root.string() +
                           " is not there (unplugged drive or renamed?).");
    if (!other_available())
        throw ApiError(0, "missing", other_label() + " folder for this link is not there any more.");

    // The run's rows are committed a batch at a time, and whatever is held
    // when the run ends, however it ends.
    State::Batch batch(state);
    try {
        run_plan(batch);
    } catch (...) {
        unflushed_at_end(batch);
        throw;
    }
    return r;
}

void LinkSync::run_plan(State::Batch& batch) {
    ScanResult here = local.scan(stop);
    ScanResult there = cloud ? cloud_side_->scan(stop) : nas_->scan(stop);
    // A base made for other folders would take every file they lacked as
    // deleted: such a base is dropped, and the run merges both sides.
    if (!state.match_places(id, places_now()))
        state.log(id, "afresh", "",
                  "The folders of " + folder_name(local.root) +
                      " changed since its last sync, so it starts afresh: the files of both "
                      "sides are kept");
    BaseMap B = state.base(id);
    BaseDirMap Bd = state.base_dirs(id);

    auto& other_warnings = cloud ? cloud_side_->warnings : nas_->warnings;
    for (auto* w : {&local.warnings, &other_warnings}) {
        auto texts = std::exchange(*w, {});
        r.warnings.insert(r.warnings.end(), texts.begin(), texts.end());
    }

    held_.clear();
    for (const auto* unknown : {&here.unknown, &there.unknown})
        for (const auto& rel : *unknown) held_.insert(key(rel));

    Plan plan = _plan(here.files, there.files, B);
    _guard(plan, B);

    // The scans, for the names of conflict copies, while this run lasts.
    struct Scans {
        LinkSync& s;
        ~Scans() { s.L_ = s.R_ = nullptr; }
    } scans{*this};
    L_ = &here.files;
    R_ = &there.files;
    items_.clear();
    make_missing_folders(here.folders, there.folders, Bd);

    auto entry = [](const auto& m, const std::string& k) {
        auto it = m.find(k);
        return it == m.end() ? nullptr : &it->second;
    };
    for (const auto& [action, k] : plan) {
        if (stop()) throw Stopped();
        batch.tick();
        unflushed(batch);
        const ScanEntry* l = entry(here.files, k);
        const ScanEntry* o = entry(there.files, k);
        const BaseEntry* b = entry(B, k);
        const std::string& shown = l ? l->path : o ? o->path : b->path;
        const int up = r.uploaded, down = r.downloaded, kept = r.conflicts;
        items_.push_back({k, shown});
        {
            State::Batch::Item in(batch, static_cast<int>(items_.size()));
            _try([&, a = action, &k = k] { dispatch(a, k, l, o, b); }, shown);
        }
        Item& done = items_.back();
        done.uploaded = r.uploaded - up;
        done.downloaded = r.downloaded - down;
        done.conflicts = r.conflicts - kept;
    }

    if (sync()) _folder_deletes(here.folders, there.folders, Bd);
    // Everything placed is flushed before the folders are recorded: a
    // folder made whose flush failed is not.
    batch.commit();
    unflushed(batch);
    store_base_folders(there.folders, Bd, batch);
    batch.commit();
}

void LinkSync::unflushed(State::Batch& batch) {
    for (const Unflushed& u : batch.take_unflushed()) unflushed(u);
}

void LinkSync::unflushed(const Unflushed& u) {
    if (u.item <= 0 || static_cast<std::size_t>(u.item) > items_.size()) {
        failed(shown_path(u.path), u.error.code().message(), full_text(u.error));
        return;
    }
    const Item& item = items_[static_cast<std::size_t>(u.item) - 1];
    r.uploaded -= item.uploaded;
    r.downloaded -= item.downloaded;
    r.conflicts -= item.conflicts;
    // Without a base, a side that lacks the file gets it copied back,
    // never deleted on the other.
    state.drop_base(id, item.key);
    failed(item.path, u.error.code().message(), full_text(u.error));
}

void LinkSync::unflushed_at_end(State::Batch& batch) noexcept {
    try {
        batch.commit();
    } catch (...) {
        // Flushed and settled all the same; the rows wait for the batch's end.
    }
    const auto failures = batch.take_unflushed();
    if (failures.empty()) return;
    try {
        for (const Unflushed& u : failures) unflushed(u);
        batch.commit();
        return;
    } catch (...) {
        // Told below, where nothing can fail.
    }
    for (const Unflushed& u : failures) print_unflushed(u);
}

std::string LinkSync::shown_path(const std::filesystem::path& p) const {
    const DiskSide* const sides[] = {&local, nas_};
    for (const DiskSide* side : sides) {
        if (!side || side->root.empty()) continue;
        const auto rel = p.lexically_relative(side->root);
        if (!rel.empty() && rel != "." && *rel.begin() != "..") return rel.generic_string();
    }
    return p.string();
}

Plan LinkSync::_plan(const FileMap& L, const FileMap& R, const BaseMap& B) {
    return plan_files(L, R, B, sync(), held_, r.busy);
}

void LinkSync::_guard(const Plan& plan, const BaseMap& B) {
    guard_deletes(plan, B, approve_deletes, approved ? &*approved : nullptr);
}

bool LinkSync::held(const std::string& k) const { return at_or_below_any(k, held_); }

void LinkSync::dispatch(Action a, const std::string& k, const ScanEntry* l, const ScanEntry* o,
                        const BaseEntry* b) {
    switch (a) {
    case Action::PushNew: return _push_new(k, l, o, b);
    case Action::PushReplace: return _push_replace(k, l, o, b);
    case Action::Pull: return _pull(k, l, o, b);
    case Action::Record: return _record(k, l, o, b);
    case Action::Forget: return _forget(k, l, o, b);
    case Action::Conflict: return _conflict(k, l, o, b);
    case Action::DeleteHere: return _delete_here(k, l, o, b);
    case Action::DeleteThere: return _delete_there(k, l, o, b);
    }
}

void LinkSync::_try(const std::function<void()>& fn, const std::string& path) {
    try {
        fn();
    } catch (const AuthError&) {
        throw;
    } catch (const ApiError& e) {
        if (e.kind == "quota") throw;
        failed(path, e.what(), e.what());
    } catch (const std::system_error& e) {
        // Only what the operating system reported; a database error or any
        // other failure ends the run.
        const auto& category = e.code().category();
        if (category != std::generic_category() && category != std::system_category()) throw;
        std::string full = full_text(e);
        std::string description = e.code().message();
        failed(path, description.empty() ? full : description, full);
    }
}

void LinkSync::failed(const std::string& path, const std::string& text, const std::string& detail) {
    r.errors.push_back(path + ": " + text);
    state.log(id, "error", path, detail);
}

}  // namespace kstvsync
