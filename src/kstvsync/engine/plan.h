// The decision core of a link run: the three-way plan over this computer's
// scan, the other side's scan and the base, the mass-delete guard and the
// run's result record.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kstvsync/sides/entries.h"
#include "kstvsync/state.h"

namespace kstvsync {

// Fewest planned file deletions that can stop a run.
inline constexpr int MASS_DELETE_MIN = 20;
// The planned deletions must be more than this share of the base to stop it.
inline constexpr double MASS_DELETE_SHARE = 0.25;

// A run that would delete many files stops before anything changes. The
// lists hold base paths in plan order.
class MassDelete : public std::exception {
public:
    MassDelete(std::vector<std::string> here, std::vector<std::string> there);
    const char* what() const noexcept override { return message_.c_str(); }

    std::vector<std::string> here;
    std::vector<std::string> there;

private:
    std::string message_;
};

// What one link run did.
struct Report {
    int uploaded = 0;
    int downloaded = 0;
    int deleted_here = 0;
    int deleted_there = 0;
    int conflicts = 0;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    int busy = 0;

    // Files moved, deleted or kept as conflicts; busy, errors and warnings do not count.
    int changes() const {
        return uploaded + downloaded + deleted_here + deleted_there + conflicts;
    }
};

enum class Action { PushNew, PushReplace, Pull, Record, Forget, Conflict, DeleteHere, DeleteThere };

// The plan word of an action: "push_new", "pull", ...
std::string_view to_word(Action a);

struct PlanStep {
    Action action;
    std::string key;
    bool operator==(const PlanStep&) const = default;
};
using Plan = std::vector<PlanStep>;

using FileMap = decltype(ScanResult::files);
using BaseMap = std::unordered_map<std::string, BaseEntry>;

// True when `key` is `root` or lies below it; the empty root holds every key.
bool at_or_below(const std::string& key, const std::string& root);

// True when `key` is at or below one of `roots`: one look-up per level of
// the key, however many roots a scan held back.
bool at_or_below_any(const std::string& key, const std::unordered_set<std::string>& roots);

// The three-way plan, keys in code-point order. A key that a side reports
// busy, or that lies at or below a subtree a scan could not see (`held`), gets
// no pair and counts once in `busy`: what a scan did not see is never taken
// for a deletion.
Plan plan_files(const FileMap& L, const FileMap& R, const BaseMap& B, bool sync,
                const std::unordered_set<std::string>& held, int& busy);

// Throws MassDelete when the plan deletes at least MASS_DELETE_MIN files and
// more than MASS_DELETE_SHARE of the base, unless the user approved it. With
// `approved` (the question the user answered) an approval covers only the
// deletions that were listed; any other one asks again.
void guard_deletes(const Plan& plan, const BaseMap& B, bool approve_deletes,
                   const MassDelete* approved = nullptr);

}  // namespace kstvsync
