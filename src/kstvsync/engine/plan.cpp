/*
 * Decides one action per file key from this computer's scan (L), the other side's scan (R) and the
 * base (B), then checks that plan for a mass deletion before anything runs. plan_files takes the
 * keys of all three maps once each, sorted, and picks an action from which maps hold the key and
 * whether each side's hash differs from the base's. Keys in a held subtree or with a busy entry
 * get no action and only raise the busy count. guard_deletes throws MassDelete when the plan's
 * deletions pass both a minimum count and a share of the base, unless the user approved them.
 */
#include "kstvsync/engine/plan.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "kstvsync/sides/names.h"

namespace kstvsync {

MassDelete::MassDelete(std::vector<std::string> here_, std::vector<std::string> there_)
    : here(std::move(here_)), there(std::move(there_)),
      message_(std::to_string(here.size()) + " file(s) would be deleted on this computer and " +
               std::to_string(there.size()) + " on the other side") {}

std::string_view to_word(Action a) {
    switch (a) {
    case Action::PushNew: return "push_new";
    case Action::PushReplace: return "push_replace";
    case Action::Pull: return "pull";
    case Action::Record: return "record";
    case Action::Forget: return "forget";
    case Action::Conflict: return "conflict";
    case Action::DeleteHere: return "delete_here";
    case Action::DeleteThere: return "delete_there";
    }
    return "";
}

// A match needs the whole root followed by '/' or the key's end: "a/b" is below "a", but "ab" is
// not. An empty root covers every key.
bool at_or_below(const std::string& key, const std::string& root) {
    if (root.empty()) return true;
    return key.size() >= root.size() && key.compare(0, root.size(), root) == 0 &&
           (key.size() == root.size() || key[root.size()] == '/');
}

// Tries each prefix that ends before a '/', then the key itself: for "a/b/c" it asks for "a",
// "a/b" and "a/b/c".
bool at_or_below_any(const std::string& key, const std::unordered_set<std::string>& roots) {
    if (roots.empty()) return false;
    if (roots.count("")) return true;
    for (std::size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1))
        if (roots.count(key.substr(0, slash))) return true;
    return roots.count(key) > 0;
}

namespace {

template <class Map>
const typename Map::mapped_type* find(const Map& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
}

}  // namespace

Plan plan_files(const FileMap& L, const FileMap& R, const BaseMap& B, bool sync,
                const std::unordered_set<std::string>& held, int& busy) {
    // Every key once, in UTF-8 byte order (which is code-point order); the
    // keys are pointed at, not copied, as a scan holds tens of thousands.
    // Most keys are in all three maps: each is taken from the first that
    // has it, so only as many keys are sorted as there are files.
    std::vector<const std::string*> keys;
    keys.reserve(L.size() + R.size() + B.size());
    for (const auto& [k, _] : L) keys.push_back(&k);
    for (const auto& [k, _] : R)
        if (!L.count(k)) keys.push_back(&k);
    for (const auto& [k, _] : B)
        if (!L.count(k) && !R.count(k)) keys.push_back(&k);
    std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });

    Plan plan;
    auto add = [&](Action a, const std::string& k) { plan.push_back({a, k}); };
    for (const std::string* key_at : keys) {
        const std::string& k = *key_at;
        const ScanEntry* l = find(L, k);
        const ScanEntry* r = find(R, k);
        const BaseEntry* b = find(B, k);

        // A skipped key gets no action, so its base stays and nothing is pushed, pulled or deleted
        // for it this run.
        bool unseen = at_or_below_any(k, held);
        if (unseen || (l && l->busy) || (r && r->busy)) {
            ++busy;
            continue;
        }
        // Without a base, equal hashes are only recorded. A file on the other side alone is pulled
        // in sync mode and left alone in backup mode.
        if (!b) {
            if (l && r) add(l->sha == r->sha ? Action::Record : Action::Conflict, k);
            else if (l) add(Action::PushNew, k);
            else if (sync) add(Action::Pull, k);
            continue;
        }
        std::optional<std::string> base_sha = b->sha;
        bool changed_here = l && l->sha != base_sha;
        bool changed_there = r && r->sha != base_sha;
        if (l && r) {
            if (!changed_here && !changed_there) {
                // Neither side changed: a row is written only when the other side's id or path
                // moved.
                if (r->rid != b->rid || r->path != b->path) add(Action::Record, k);
            } else if (changed_here && !changed_there) {
                add(Action::PushReplace, k);
            } else if (!changed_here) {
                if (sync) add(Action::Pull, k);
            } else {
                add(l->sha == r->sha ? Action::Record : Action::Conflict, k);
            }
        } else if (l) {
            // A file only here that is unchanged since the base was deleted there, so sync mode
            // deletes it here. A changed file, or any file in backup mode, is pushed again.
            add(changed_here || !sync ? Action::PushNew : Action::DeleteHere, k);
        } else if (r) {
            if (!sync) add(Action::Forget, k);
            else add(changed_there ? Action::Pull : Action::DeleteThere, k);
        } else {
            // Gone from both sides: only the base row is dropped.
            add(Action::Forget, k);
        }
    }
    return plan;
}

namespace {

// Whether every path of `asked` has its key among those of `allowed`.
bool listed(const std::vector<std::string>& asked, const std::vector<std::string>& allowed) {
    std::unordered_set<std::string> keys;
    for (const auto& p : allowed) keys.insert(key(p));
    return std::all_of(asked.begin(), asked.end(),
                       [&](const std::string& p) { return keys.count(key(p)) > 0; });
}

}  // namespace

void guard_deletes(const Plan& plan, const BaseMap& B, bool approve_deletes,
                   const MassDelete* approved) {
    std::vector<std::string> here, there;
    for (const auto& step : plan) {
        if (step.action == Action::DeleteHere) here.push_back(step.key);
        if (step.action == Action::DeleteThere) there.push_back(step.key);
    }
    std::size_t n = here.size() + there.size();
    // A plan with fewer deletions than MASS_DELETE_MIN is never guarded. The max with 1 keeps an
    // empty base from giving a limit of zero.
    if (n == 0 || n < static_cast<std::size_t>(MASS_DELETE_MIN)) return;
    double limit = MASS_DELETE_SHARE * static_cast<double>(std::max<std::size_t>(1, B.size()));
    if (static_cast<double>(n) <= limit) return;
    // Delete actions are only planned for keys with a base entry, so at() finds each of them. The
    // user is shown the base paths.
    for (auto& k : here) k = B.at(k).path;
    for (auto& k : there) k = B.at(k).path;
    // Approval given without a stored question lets every deletion through. With a question, each
    // path must be one it listed, compared by key.
    if (approve_deletes &&
        (!approved || (listed(here, approved->here) && listed(there, approved->there))))
        return;
    throw MassDelete(std::move(here), std::move(there));
}

}  // namespace kstvsync
