// The Linux watcher over inotify, with its two system calls passed in so that
// tests can make them fail (no inotify at all, the watch limit reached).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kstvsync/service/watcher.h"

namespace kstvsync {

struct InotifyCalls {
    // A new non-blocking inotify descriptor, or a negative errno value.
    std::function<int()> init;
    // A watch descriptor for the folder, or a negative errno value. Also called
    // on the watcher's thread, for folders that appear while it runs.
    std::function<int(int fd, const std::string& path, std::uint32_t mask)> add_watch;
};

// The real calls.
InotifyCalls system_inotify_calls();

// Null when inotify cannot be set up.
std::unique_ptr<Watcher> make_inotify_watcher(InotifyCalls calls);

}  // namespace kstvsync
