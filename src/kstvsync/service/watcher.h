// The system's file-change notification, behind one small interface: the
// service watches the folder tree of each enabled link and wakes its loop on
// every change. One back-end per platform; tests drive the real one on real
// folders.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace kstvsync {

// Receives the source path of every change in a watched tree: the changed
// item's path, or for a move, the path it moved from. Called on the watcher's
// own thread; it must be quick, must not throw and must not stop the watcher.
using ChangeHandler = std::function<void(const std::string& source_path)>;

// A folder tree that cannot be watched (missing, not a folder, the system's
// watch limit reached). Only that one folder is affected.
class WatchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Watcher {
public:
    virtual ~Watcher() = default;
    // Watches `folder` and everything below it, folders made later included.
    // Only before start; throws WatchError, leaving nothing of this folder
    // watched.
    virtual void schedule(const std::string& folder, ChangeHandler handler) = 0;
    // Starts delivering changes; its thread never keeps the process alive.
    virtual void start() = 0;
    // Returns at once, without waiting for the thread to end, and never
    // fails; calling it again does nothing more. Once it has returned no
    // handler is called again, so whatever a handler refers to may go away.
    virtual void stop() noexcept = 0;
};

// The platform's watcher, or null when the facility is not available here.
std::unique_ptr<Watcher> make_file_watcher();

}  // namespace kstvsync
