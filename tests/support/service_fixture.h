// A sync service over real folders, a real state database in its own data
// folder and the test cloud server, with a fake clock, a trash folder and
// every status and event it reports recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud_server.h"
#include "fake_clock.h"
#include "fake_credential_store.h"
#include "kstvsync/config.h"
#include "kstvsync/service/service.h"
#include "link_fixture.h"
#include "temp_env.h"

namespace kstvsync::testing {

using Status = std::pair<std::string, std::string>;

// The i-th of a row of test files: "f00.txt", "f01.txt", ...
inline std::string name_of(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "f%02d.txt", i);
    return buf;
}

class ServiceTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv env;
    FakeCredentialStore store;
    CloudServer server;
    // Ahead of the real clock, so files written by a test are never busy.
    FakeClock clock{0, static_cast<double>(std::time(nullptr)) + 600};
    FolderTrash trash{tmp / "trash"};
    std::unique_ptr<Config> cfg;
    std::unique_ptr<SyncService> svc;

    std::vector<Status> statuses;
    std::vector<std::pair<std::string, EventPayload>> events;
    // Runs inside the status callback, on the thread of the round: what the
    // GUI thread does while a round runs.
    std::function<void(const Status&)> on_status;

    void SetUp() override {
        env.set("KSTVSYNC_HOME", (tmp / "data").string());
        env.set("COMPUTERNAME", "Mac");
        std::filesystem::create_directories(tmp / "data");
        cfg = std::make_unique<Config>(tmp / "data", store);
        cfg->set("server", server.base_url());
        make_service();
    }

    void TearDown() override { svc.reset(); }

    // As if the program quit and started again: the settings read back from
    // settings.json, the state database opened again, the settings applied.
    // while_stopped runs in between.
    void restart(const std::function<void()>& while_stopped = {}) {
        svc.reset();
        if (while_stopped) while_stopped();
        cfg = std::make_unique<Config>(tmp / "data", store);
        make_service();
        svc->apply_settings();
    }

    // Stores a token the server knows and applies the settings.
    std::string sign_in() {
        std::string token = server.add_token();
        cfg->set_token(token);
        svc->apply_settings();
        return token;
    }

    // Appends an enabled link record to the settings and returns it.
    nlohmann::ordered_json add_link(const std::filesystem::path& local,
                                    const std::string& target = "cloud",
                                    std::optional<std::int64_t> folder = std::nullopt,
                                    const std::filesystem::path& nas = {},
                                    const std::string& mode = "sync") {
        auto link = new_link(local.string(), folder, "Remote", mode, target, nas.string());
        auto links = cfg->links();
        links.push_back(link);
        cfg->set("links", links);
        std::filesystem::create_directories(local);
        if (!nas.empty()) std::filesystem::create_directories(nas);
        return link;
    }

    // A round, with the statuses and events it reported.
    std::int64_t round() {
        statuses.clear();
        events.clear();
        return svc->_round();
    }

    std::vector<std::string> event_kinds() const {
        std::vector<std::string> out;
        for (const auto& [kind, payload] : events) out.push_back(kind);
        return out;
    }

    static bool exists(const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
    }

private:
    void make_service() {
        svc = std::make_unique<SyncService>(
            *cfg,
            [this](const std::string& k, const std::string& t) {
                statuses.emplace_back(k, t);
                if (on_status) on_status(statuses.back());
            },
            [this](const std::string& kind, const EventPayload& p) { events.emplace_back(kind, p); },
            clock, trash);
    }
};

}  // namespace kstvsync::testing
