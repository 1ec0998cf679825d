// File watching: every change in an enabled link's folder holds the next
// round back for a quiet period and wakes the loop.
#include <filesystem>
#include <string>
#include <system_error>

#include "kstvsync/service/service.h"
#include "kstvsync/service/watcher.h"
#include "kstvsync/sides/disk.h"

namespace kstvsync {

namespace {

constexpr double QUIET_PERIOD = 4;

// The folder to watch for a link: its `local` text as stored, when the link
// is enabled and that is an existing folder (a symbolic link to one counts).
std::optional<std::string> watched_folder(const nlohmann::ordered_json& link) {
    if (!link.is_object()) return std::nullopt;
    const auto enabled = link.find("enabled");
    if (enabled == link.end() || !enabled->is_boolean() || !enabled->get<bool>()) return std::nullopt;
    const auto local = link.find("local");
    if (local == link.end() || !local->is_string()) return std::nullopt;
    const std::string path = local->get<std::string>();
    // Never "" for the working folder.
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
    return path;
}

}  // namespace

void SyncService::_watch() {
    std::unique_ptr<Watcher> watcher = _make_watcher ? _make_watcher() : make_file_watcher();
    if (!watcher) return;  // no file watching here: rounds come from the timer and wake-ups
    if (_observer) _observer->stop();

    for (const auto& link : cfg.links()) {
        const auto folder = watched_folder(link);
        if (!folder) continue;
        try {
            watcher->schedule(*folder, [this](const std::string& source) {
                // The program's own partial downloads, and anything in a
                // folder so named, are no change of the user's.
                if (source.find(TMP_PREFIX) == std::string::npos) _kick();
            });
        } catch (const WatchError&) {
            // This folder's changes wait for a round that runs for another reason.
        }
    }
    watcher->start();
    _observer = std::move(watcher);
}

void SyncService::_kick() {
    _kick_at = clock.monotonic() + QUIET_PERIOD;
    _wake.set();
}

}  // namespace kstvsync
