// One round over every enabled link end, and the answers to mass-delete
// questions.
#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "kstvsync/engine/link_sync.h"
#include "kstvsync/service/service.h"
#include "kstvsync/sides/cloud.h"
#include "kstvsync/sides/disk.h"
#include "kstvsync/sides/names.h"
#include "kstvsync/sides/nas.h"

namespace kstvsync {

using Json = nlohmann::ordered_json;

struct SyncService::Tally {
    std::int64_t changes = 0;
    std::vector<std::string> problems;  // in the order they arose
    std::vector<std::string> warnings;
};

namespace {

// A field the round cannot do without; a missing one or one that is not text
// throws, which ends the round as an unexpected failure.
const std::string& required_text(const Json& link, const char* field) {
    return link.at(field).get_ref<const std::string&>();
}

bool enabled(const Json& link) {
    auto it = link.find("enabled");
    return it != link.end() && it->is_boolean() && it->get<bool>();
}

// `field` when it is one of the two words, else the fallback.
std::string one_of(const Json& link, const char* field, const char* a, const char* b,
                   const char* fallback) {
    const Json& v = link.at(field);
    if (v.is_string() && (v == a || v == b)) return v.get<std::string>();
    return fallback;
}

std::vector<std::string> ends_of(const Json& link) {
    const Json& target = link.at("target");
    if (target == "both") return {"cloud", "nas"};
    if (target == "nas") return {"nas"};
    return {"cloud"};
}

std::optional<std::int64_t> remote_folder_id(const Json& link) {
    auto it = link.find("remote_folder_id");
    if (it == link.end() || it->is_null()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::string nas_path(const Json& link) {
    auto it = link.find("nas_path");
    if (it == link.end() || it->is_null()) return "";
    return it->get<std::string>();
}

// The last component of the folder's path, a trailing separator ignored.
std::string folder_name(std::string local) {
    auto separator = [](char ch) { return ch == '/' || (IS_WIN && ch == '\\'); };
    while (!local.empty() && separator(local.back())) local.pop_back();
    auto at = std::find_if(local.rbegin(), local.rend(), separator);
    return std::string(at.base(), local.end());
}

}  // namespace

bool SyncService::stopping() const {
    return _stop.is_set() || paused() || forget_running_.load();
}

void SyncService::forget_given_up(const std::optional<std::string>& only) {
    std::set<std::string> pairs;
    {
        std::lock_guard lock(m_);
        if (!only) pairs = given_up_;
        else if (given_up_.count(*only)) pairs.insert(*only);
    }
    for (const auto& pair : pairs) {
        try {
            state.forget_link(pair);
        } catch (const std::exception&) {
            continue;  // the pair stays given up: no run of it starts
        }
        std::lock_guard lock(m_);
        given_up_.erase(pair);
    }
}

std::int64_t SyncService::_round() {
    std::vector<Json> links;
    {
        // Never between the new list and the resets of a replace_links.
        std::lock_guard lock(links_m_);
        forget_given_up();
        for (const auto& link : cfg.links())
            if (enabled(link)) links.push_back(link);
    }
    const Client c = client();
    if (!c.api) {
        _status("signin", "Not signed in");
        return 300;
    }
    if (paused()) {
        _status("paused", "Paused");
        return 3600;
    }
    if (schedule_paused()) {
        _status("paused", "Paused by schedule");
        return 60;
    }
    if (links.empty()) {
        _status("idle", "No folders yet - add one");
        return 300;
    }

    // One snapshot per round serves every cloud end, also when only NAS ends run.
    try {
        c.tree->refresh([this] { return _stop.is_set() || paused(); });
    } catch (const Stopped&) {
        return 1;
    } catch (const AuthError&) {
        if (!sign_out(c.api)) return 1;
        _status("signin", "Signed out - this computer was removed from Kestrova Files");
        _event("signed_out");
        return 300;
    } catch (const ApiError& e) {
        _status("offline", std::string("Offline - ") + e.what());
        return 60;
    }

    Tally tally;
    for (const auto& link : links) {
        const std::string mode = one_of(link, "mode", "sync", "backup", "backup");
        for (const auto& end : ends_of(link))
            if (auto result = run_end(link, end, mode, c, tally)) return *result;
    }

    std::sort(tally.warnings.begin(), tally.warnings.end());
    tally.warnings.erase(std::unique(tally.warnings.begin(), tally.warnings.end()),
                         tally.warnings.end());
    bool asking = false;
    {
        std::lock_guard lock(m_);
        last_warnings_ = tally.warnings;
        asking = !pending_.empty();
        if (!asking) {
            last_errors_.clear();
            if (!tally.problems.empty()) last_errors_["all"] = tally.problems;
        }
    }
    if (asking)
        _status("attention", "Waiting for you - a lot of files would be deleted");
    else if (!tally.problems.empty())
        _status("error", std::to_string(tally.problems.size()) + " problem(s) - see Activity");
    else
        _status("ok", "Up to date");
    return tally.changes != 0 ? 1 : cfg.interval();
}

std::optional<std::int64_t> SyncService::run_end(const Json& link, const std::string& end,
                                                 const std::string& mode, const Client& c,
                                                 Tally& tally) {
    const std::string pair = required_text(link, "id") + ":" + end;
    std::optional<MassDelete> approval;
    {
        std::lock_guard lock(m_);
        if (pending_.count(pair) || given_up_.count(pair)) return std::nullopt;
        if (auto it = approved_.find(pair); it != approved_.end()) approval = it->second;
    }
    if (_before_run) _before_run(pair);
    if (_stop.is_set() || paused()) return 1;
    // The settings were applied during the round: the next round starts over
    // with the new client, its own snapshot and the links as they are now.
    if (api() != c.api) return 1;

    const std::string& local = required_text(link, "local");
    const std::string name = folder_name(local);
    _status("syncing", "Syncing " + name + "\u2026");

    StopTest stop = [this] { return stopping(); };
    Progress progress = [this](std::int64_t n) { _progress(n); };
    auto run = [&](auto& there) {
        DiskSide here(local, state, "This computer", trash, clock);
        LinkSync sync(pair, here, there, mode, state, stop, progress, approval.has_value(), clock);
        // The approval lifts the guard only for the deletions the user was shown.
        sync.approved = approval;
        return sync.run();
    };

    {
        std::lock_guard lock(m_);
        if (given_up_.count(pair)) return std::nullopt;  // given up just now
        running_ = pair;
        forget_running_ = false;
    }
    // Once the run is over, whatever its end, a forget_pair that came
    // meanwhile takes the base it left.
    struct Landing {
        SyncService& svc;
        const std::string& pair;
        ~Landing() {
            try {
                {
                    std::lock_guard lock(svc.m_);
                    svc.running_.clear();
                    svc.forget_running_ = false;
                }
                svc.forget_given_up(pair);
            } catch (...) {
                // Whatever is still given up is forgotten before the next round.
            }
        }
    } landing{*this, pair};
    const auto given_up = [&] {
        std::lock_guard lock(m_);
        return given_up_.count(pair) != 0;
    };

    try {
        Report report;
        if (end == "cloud") {
            CloudSide there(c.tree->api, c.tree, remote_folder_id(link), "Kestrova Files", stop);
            there.server = c.api->shown_base();
            there.account = c.account;
            report = run(there);
        } else {
            NasSide there(nas_path(link), state, "NAS", trash, clock);
            report = run(there);
        }
        {
            std::lock_guard lock(m_);
            approved_.erase(pair);
        }
        tally.changes += report.changes();
        tally.problems.insert(tally.problems.end(), report.errors.begin(), report.errors.end());
        tally.warnings.insert(tally.warnings.end(), report.warnings.begin(), report.warnings.end());
        if (report.changes() != 0) _event("changes");
    } catch (const MassDelete& asked) {
        {
            std::lock_guard lock(m_);
            approved_.erase(pair);
            if (given_up_.count(pair)) return std::nullopt;  // nobody left to ask
            pending_.insert_or_assign(pair, asked);
        }
        EventPayload question;
        question.pair = pair;
        question.link = link;
        question.question = asked;
        _event("mass_delete", question);
    } catch (const AuthError&) {
        if (!sign_out(c.api)) return 1;
        _event("signed_out");
        return 300;
    } catch (const Stopped&) {
        // An end given up while it ran stops alone; the round goes on.
        if (_stop.is_set() || paused() || !given_up()) return 1;
    } catch (const ApiError& e) {
        tally.problems.push_back(name + ": " + e.what());
    }
    return std::nullopt;
}

}  // namespace kstvsync
