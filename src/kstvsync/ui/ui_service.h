// What the window needs of the sync service: its nine operations, its five
// thread-safe reads and its state store. The program hands the window the
// real service through SyncServiceRef; window tests hand it a recording fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kstvsync/service/service.h"

namespace kstvsync {
class FilesAPI;
class State;
}  // namespace kstvsync

namespace kstvsync::ui {

class UiService {
public:
    virtual ~UiService() = default;

    // Operations, for the GUI thread; none throws but replace_links.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool wait_stopped(double seconds) = 0;
    virtual void sync_now() = 0;
    virtual void set_paused(bool p) = 0;
    virtual void apply_settings() = 0;
    virtual void approve(const std::string& pair, bool ok) = 0;
    // Resets one link end: its question, approval and base go, a running run
    // of it stops, and nothing it does afterwards is kept.
    virtual void forget_pair(const std::string& pair) = 0;
    // Assigns `links` and resets the ends in `moved` in one step as rounds
    // see it; a failed save throws once both are done (the new list holds).
    virtual void replace_links(const nlohmann::ordered_json& links,
                               const std::vector<std::string>& moved) = 0;

    // Reads: copies, safe on any thread.
    virtual bool paused() const = 0;
    virtual std::shared_ptr<FilesAPI> api() const = 0;  // null while signed out
    virtual std::vector<std::string> pending_keys() const = 0;
    virtual std::vector<std::string> last_warnings() const = 0;
    virtual std::int64_t bytes_done() const = 0;

    // The sync-state store; it guards itself.
    virtual State& state() = 0;
};

// The real service, forwarded call for call.
class SyncServiceRef final : public UiService {
public:
    explicit SyncServiceRef(SyncService& svc) : svc(svc) {}

    void start() override { svc.start(); }
    void stop() override { svc.stop(); }
    bool wait_stopped(double seconds) override { return svc.wait_stopped(seconds); }
    void sync_now() override { svc.sync_now(); }
    void set_paused(bool p) override { svc.set_paused(p); }
    void apply_settings() override { svc.apply_settings(); }
    void approve(const std::string& pair, bool ok) override { svc.approve(pair, ok); }
    void forget_pair(const std::string& pair) override { svc.forget_pair(pair); }
    void replace_links(const nlohmann::ordered_json& links,
                       const std::vector<std::string>& moved) override {
        svc.replace_links(links, moved);
    }

    bool paused() const override { return svc.paused(); }
    std::shared_ptr<FilesAPI> api() const override { return svc.api(); }
    std::vector<std::string> pending_keys() const override { return svc.pending_keys(); }
    std::vector<std::string> last_warnings() const override { return svc.last_warnings(); }
    std::int64_t bytes_done() const override { return svc.bytes_done(); }

    State& state() override { return svc.state; }

    SyncService& svc;
};

}  // namespace kstvsync::ui
