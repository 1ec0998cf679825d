// One run over one link end: this computer's folder against a cloud folder or
// a NAS folder. Scans both, plans every file against the base, refuses a mass
// deletion before anything changes, carries out the plan one file at a time
// and returns the run's Report.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kstvsync/clock.h"
#include "kstvsync/engine/plan.h"
#include "kstvsync/errors.h"
#include "kstvsync/sides/entries.h"
#include "kstvsync/state.h"

namespace kstvsync {

class DiskSide;
class NasSide;
class CloudSide;

// A caller broke a rule of construction (a link mode other than "sync" or
// "backup"). Carries no message; never ends the program.
class PreconditionError : public std::logic_error {
public:
    PreconditionError() : std::logic_error("") {}
};

using FolderMap = decltype(ScanResult::folders);
using BaseDirMap = std::unordered_map<std::string, BaseDir>;

class LinkSync {
public:
    // mode is "sync" (two-way) or "backup" (this computer to the other side
    // only); anything else throws PreconditionError. No stop test means the
    // run is never stopped. The clock names conflict copies.
    LinkSync(std::string link_id, DiskSide& local, CloudSide& other, std::string mode,
             State& state, StopTest stop = {}, Progress progress = {},
             bool approve_deletes = false, Clock& clock = system_clock());
    LinkSync(std::string link_id, DiskSide& local, NasSide& other, std::string mode,
             State& state, StopTest stop = {}, Progress progress = {},
             bool approve_deletes = false, Clock& clock = system_clock());
    LinkSync(const LinkSync&) = delete;
    LinkSync& operator=(const LinkSync&) = delete;

    // Runs once. Ends early with ApiError "missing" (a folder is not there),
    // a scan's or the database's failure, MassDelete, Stopped, AuthError,
    // ApiError "quota", or any failure that is neither a service error nor a
    // file-system error; every other failure costs only its own file.
    Report run();

    const std::string id;  // the pair id: link id, ":", "cloud" or "nas"
    DiskSide& local;
    const std::string mode;
    State& state;
    const StopTest stop;
    const Progress progress;
    const bool approve_deletes;
    // The question the user approved: with it, only the deletions it listed
    // are carried out past the guard.
    std::optional<MassDelete> approved;
    Report r;
    const bool cloud;  // the other side is the cloud, else a NAS share

    // The steps of a run, open to tests of one step.
    Plan _plan(const FileMap& L, const FileMap& R, const BaseMap& B);
    void _guard(const Plan& plan, const BaseMap& B);
    // Calls fn; a service or file-system failure becomes "path: error" in the
    // report and an "error" activity row. Stopped, AuthError, "quota" and
    // every other failure pass on.
    void _try(const std::function<void()>& fn, const std::string& path);

    // The actions, each with the key and the entries of this computer, the
    // other side and the base (null where absent).
    void _record(const std::string& k, const ScanEntry* l, const ScanEntry* o, const BaseEntry* b);
    void _forget(const std::string& k, const ScanEntry* l, const ScanEntry* o, const BaseEntry* b);
    void _push_new(const std::string& k, const ScanEntry* l, const ScanEntry* o, const BaseEntry* b);
    void _push_replace(const std::string& k, const ScanEntry* l, const ScanEntry* o,
                       const BaseEntry* b);
    void _pull(const std::string& k, const ScanEntry* l, const ScanEntry* o, const BaseEntry* b);
    void _conflict(const std::string& k, const ScanEntry* l, const ScanEntry* o, const BaseEntry* b);
    void _delete_here(const std::string& k, const ScanEntry* l, const ScanEntry* o,
                      const BaseEntry* b);
    void _delete_there(const std::string& k, const ScanEntry* l, const ScanEntry* o,
                       const BaseEntry* b);

    // Removes folders deleted on one side from the other, when empty (sync mode).
    void _folder_deletes(const FolderMap& Ld, const FolderMap& Rd, const BaseDirMap& Bd);
    // Every folder below the side's root as (key, relative path), top down;
    // links to folders are listed but not entered, unreadable folders passed
    // over, no name rules applied. A missing root gives none.
    static std::vector<std::pair<std::string, std::string>> _dirs_now(const DiskSide& side);

private:
    LinkSync(std::string link_id, DiskSide& local, CloudSide* cloud_side, NasSide* nas,
             std::string mode, State& state, StopTest stop, Progress progress,
             bool approve_deletes, Clock& clock);

    bool sync() const { return mode == "sync"; }
    // The places this run syncs, as the pair's base records them.
    Places places_now() const;
    bool other_available() const;
    const std::string& other_label() const;
    void other_make_dir(const std::string& rel);

    void dispatch(Action a, const std::string& k, const ScanEntry* l, const ScanEntry* o,
                  const BaseEntry* b);
    void make_missing_folders(const FolderMap& Ld, const FolderMap& Rd, const BaseDirMap& Bd);
    // The scans, the plan and its actions, and the folders: all of run()
    // but its batch.
    void run_plan(State::Batch& batch);
    // Leaves out the folders made in this run whose flush failed.
    void store_base_folders(const FolderMap& Rd, const BaseDirMap& Bd, const State::Batch& batch);
    bool held(const std::string& key) const;
    void failed(const std::string& path, const std::string& text, const std::string& detail);

    // The first conflict name for rel that is free: nothing at it on `side`
    // and its key in neither scan. Only the other side's scan is asked for a
    // cloud copy (nothing to look at on disk).
    std::string free_conflict_name(const std::string& rel, const DiskSide* side);
    // Copies this computer's file that the scan listed as l to the NAS at
    // dst_rel through a temp file proved by l's hash ("changed" otherwise),
    // and places it only when still_free() holds right before (a 409
    // "conflict" with `refusal` otherwise). The temp file never outlives a failure.
    void copy_to_nas(const ScanEntry& l, const std::string& dst_rel,
                     const std::function<bool(const std::filesystem::path& target)>& still_free,
                     const std::string& refusal);

    // A file's action of this run: its key, the path it is reported under
    // and what it added to the counters, taken back when its file cannot
    // be flushed.
    struct Item {
        std::string key;
        std::string path;
        int uploaded = 0;
        int downloaded = 0;
        int conflicts = 0;
    };
    // Reports each action whose placed file could not be flushed as failed,
    // and each folder made that could not be.
    void unflushed(State::Batch& batch);
    void unflushed(const Unflushed& u);
    // The same when the run ends by a failure of its own: the failure is
    // reported and its base dropped all the same, or, when even that cannot
    // be saved, printed.
    void unflushed_at_end(State::Batch& batch) noexcept;
    // Relative to the side's folder it lies in, else as it is.
    std::string shown_path(const std::filesystem::path& p) const;

    CloudSide* cloud_side_;
    NasSide* nas_;
    Clock& clock_;
    // Keys of the subtrees the scans could not see, and the scans themselves
    // while the plan runs.
    std::unordered_set<std::string> held_;
    std::vector<Item> items_;  // item n is items_[n - 1]
    const FileMap* L_ = nullptr;
    const FileMap* R_ = nullptr;
};

}  // namespace kstvsync
