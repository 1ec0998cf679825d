// The background sync service: one loop thread that runs every link end in
// rounds, the pause and the weekly pause schedule, the mass-delete questions
// and their answers, and a status and event stream for the window.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kstvsync/clock.h"
#include "kstvsync/config.h"
#include "kstvsync/engine/plan.h"
#include "kstvsync/service/watcher.h"
#include "kstvsync/sides/trash.h"
#include "kstvsync/state.h"

namespace kstvsync {

class FilesAPI;
class CloudTree;

// Stays set until cleared; any thread may set it, and a waiter wakes at once
// when it is already set.
class ManualResetEvent {
public:
    void set() {
        {
            std::lock_guard lock(m_);
            flag_ = true;
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard lock(m_);
        flag_ = false;
    }
    bool is_set() const { return flag_.load(); }
    // Waits on the steady clock until the event is set or `seconds` pass;
    // true when it is set.
    bool wait(double seconds) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                            [this] { return flag_.load(); });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<bool> flag_{false};
};

// What an event carries. "mass_delete": pair, link and question; "update":
// entry; "log": text; "signed_out" and "changes": nothing. A copy, never
// shared with the service.
struct EventPayload {
    std::string pair;
    nlohmann::ordered_json link;
    std::optional<MassDelete> question;
    nlohmann::json entry;
    std::string text;
};

// Called only on the loop thread.
using StatusCallback = std::function<void(const std::string& key, const std::string& text)>;
using EventCallback = std::function<void(const std::string& kind, const EventPayload& payload)>;

class SyncService {
public:
    // Opens state.db in the data folder (a failure reaches the caller) and
    // starts nothing. A missing callback does nothing. The clock times the
    // schedule, the scans and the client's retries; the trash takes this
    // computer's deletions.
    explicit SyncService(Config& cfg, StatusCallback on_status = {}, EventCallback on_event = {},
                         Clock& clock = system_clock(), Trash& trash = system_trash());
    // Stops the service and waits a bounded time for the loop thread to end
    // (a running transfer ends at its next stop test). A loop that is still
    // running then would outlive the members it uses: the process ends here.
    ~SyncService();
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    // The public operations, for the GUI thread. None of them throws.

    // Applies the settings, starts the loop thread and the file watcher. Once.
    void start();
    // Asks the loop to end and stops the watcher; waits for nothing.
    void stop();
    // After stop, at shut-down: waits at most `seconds` for the loop thread
    // to leave, and joins it; true when it has (or never ran). On false the
    // loop still uses the service, which must then not be destroyed: the
    // process should end without running destructors.
    bool wait_stopped(double seconds);
    // Wakes the loop for a round.
    void sync_now();
    // The user's pause; also ends the work in progress at its next stop test.
    void set_paused(bool p);
    // Speed limits, a new client and tree from `server` and the stored token
    // (none without one), a rebuilt watcher, and a wake-up. A client that
    // cannot be made (a token that cannot be read, a server address the
    // client refuses) leaves the service signed out until the next call.
    void apply_settings();
    // The answer to the mass-delete question of pair `sub`: true lets the next
    // completed run of that end carry out the listed deletions, false forgets
    // the base of every listed file so the next run copies them back; a
    // round sees either the question or all of those rows gone. No
    // question: nothing, not even a wake-up.
    void approve(const std::string& sub, bool ok);
    // A link end that goes away: drops its question and approval, stops a
    // running run of it at its next stop test, forgets its base once no run
    // of it is in flight (a run never writes it back), and wakes the loop.
    void forget_pair(const std::string& pair);
    // Assigns the settings' `links` and resets each end in `moved` as
    // forget_pair does, in one step as rounds see it: a round takes either
    // the old list, and then runs none of those ends again, or the new one,
    // and then runs them from no base. A failed save throws once both are
    // done; the new list holds in memory.
    void replace_links(nlohmann::ordered_json links, const std::vector<std::string>& moved);

    // Reads for any thread; each gives a whole copy.
    bool paused() const { return paused_.load(); }
    std::shared_ptr<FilesAPI> api() const;  // null while signed out
    std::shared_ptr<CloudTree> tree() const;
    std::map<std::string, MassDelete> pending() const;
    std::vector<std::string> pending_keys() const;
    std::set<std::string> approved() const;
    std::map<std::string, std::vector<std::string>> last_errors() const;
    std::vector<std::string> last_warnings() const;
    std::int64_t bytes_done() const { return bytes_done_.load(); }

    Config& cfg;
    // The one sync-state store of the process; it guards itself.
    State state;

    // ---- the loop's parts; open to the loop, the watcher and tests ----

    // One round over every enabled link end; the seconds to wait before the
    // next. Reports through the callbacks; failures it does not handle (a
    // broken link record, a database failure) reach the loop.
    std::int64_t _round();
    // True while the weekly pause window holds now (local time).
    bool schedule_paused() const;
    // The loop thread's body; returns once the service stops.
    void _loop();
    // Rebuilds the file watcher over the enabled links' folders.
    void _watch();
    // A file changed: hold the next round back for the quiet period, wake the loop.
    void _kick();
    // Asks the update feed for a newer version; reports through events only.
    void _check_update();
    void _status(const std::string& key, const std::string& text);
    void _event(const std::string& kind, const EventPayload& payload = {});
    void _progress(std::int64_t n) { bytes_done_ += n; }

    StatusCallback on_status;
    EventCallback on_event;
    Clock& clock;
    Trash& trash;
    ManualResetEvent _wake;  // cleared only by the loop
    ManualResetEvent _stop;  // set once, never cleared
    ManualResetEvent _left;  // set by the loop as it returns
    std::thread thread;
    std::unique_ptr<Watcher> _observer;  // GUI thread only
    // The file-event quiet period's end in the clock's monotonic seconds
    // (0: none yet), so that setting the clock back cannot hold rounds back.
    std::atomic<double> _kick_at{0.0};
    // Wall-clock start of the last update check (0: never; loop thread only).
    double last_update_check = 0;

    // Seams for tests, set before start; empty means the real thing. How the
    // loop waits on an event for at most some seconds; the update feed's
    // check; a new file watcher (null: no file watching on this system).
    std::function<void(ManualResetEvent& event, double seconds)> _wait;
    std::function<std::optional<nlohmann::json>()> _update_check;
    std::function<std::unique_ptr<Watcher>()> _make_watcher;
    // Called by the round just before it runs link end `pair`, once it found
    // no question for it.
    std::function<void(const std::string& pair)> _before_run;

private:
    struct Client {
        std::shared_ptr<FilesAPI> api;
        std::shared_ptr<CloudTree> tree;
        // The account signed in with the client's token, as the settings
        // named it when the client was made; part of a cloud end's place.
        std::string account;
    };
    struct Tally;  // what a round gathers from its link ends
    // The round's stop test: stop, pause, or the running end forgotten.
    bool stopping() const;
    // Drops the pair's question and approval and gives it up; true when a
    // run of it is in flight, which is then told to stop.
    bool give_up(const std::string& pair);
    // Forgets the bases of the ends given up (or of `only`, when it is one)
    // and lets them run again; loop thread, while none of them runs. A
    // failure leaves an end given up.
    void forget_given_up(const std::optional<std::string>& only = std::nullopt);
    Client client() const;
    void install(Client c);
    // After `rejected` met a 401: drops it when it is still the current
    // client (true), and then clears the stored token when that is the one
    // refused; a newer client is left alone (false).
    bool sign_out(const std::shared_ptr<FilesAPI>& rejected);
    // Runs one link end; nullopt when the round goes on, else its result.
    std::optional<std::int64_t> run_end(const nlohmann::ordered_json& link, const std::string& end,
                                        const std::string& mode, const Client& c,
                                        Tally& tally);

    std::atomic<bool> paused_{false};
    // Set by forget_pair for the end running now; cleared as an end starts.
    std::atomic<bool> forget_running_{false};
    std::atomic<std::int64_t> bytes_done_{0};

    // Held while a round forgets the ends given up and takes the links, and
    // while replace_links changes both; never held with m_ taken first.
    std::mutex links_m_;
    // Guards the fields below; never held while a link end runs or a
    // callback is called.
    mutable std::mutex m_;
    Client client_;
    std::map<std::string, MassDelete> pending_;
    // Each approved pair with the question it answered: the approval covers
    // those deletions only.
    std::map<std::string, MassDelete> approved_;
    std::map<std::string, std::vector<std::string>> last_errors_;
    std::vector<std::string> last_warnings_;
    // The link end whose run is in flight, "" between runs.
    std::string running_;
    // Ends given up since the round began, or whose base is still to be
    // forgotten: none of them runs before the loop forgets it.
    std::set<std::string> given_up_;
};

}  // namespace kstvsync
