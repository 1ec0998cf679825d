// A running file watcher: threads of its own that report changes in the
// enabled links' folders to the service.
#pragma once

namespace kstvsync {

class Watcher {
public:
    virtual ~Watcher() = default;
    // Stops reporting; returns without waiting for its threads. Safe to call
    // more than once.
    virtual void stop() = 0;
};

}  // namespace kstvsync
