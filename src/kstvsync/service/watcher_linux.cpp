#include "kstvsync/service/watcher_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "kstvsync/fd.h"

namespace fs = std::filesystem;

namespace kstvsync {

namespace {

constexpr std::uint32_t CHANGES = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// A link's own folder may be a symbolic link to a folder; nothing below it is
// followed, or a link inside the tree could pull in half the disk.
constexpr std::uint32_t ROOT_MASK = CHANGES | IN_ONLYDIR;
constexpr std::uint32_t SUB_MASK = CHANGES | IN_ONLYDIR | IN_DONT_FOLLOW;

// Moves whose far end has not been seen yet; the two halves of a rename
// arrive next to each other, so a short memory is enough.
constexpr std::size_t MOVE_MEMORY = 64;

// Failures that only mean the folder went away or cannot be entered: the
// folder is skipped. Anything else (the watch limit above all) is a failure
// to watch the tree.
bool skippable(int err) {
    return err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP;
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool inside(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

struct Root {
    std::string path;
    ChangeHandler handler;
};

struct Watch {
    std::string path;
    std::vector<std::size_t> roots;  // the trees this folder belongs to (nested links share one)
};

// Everything the reader thread touches. The thread holds it by shared
// pointer, so the watcher object may go while the thread is still ending.
class Inotify {
public:
    Inotify(InotifyCalls calls, Fd fd, Fd wake)
        : calls_(std::move(calls)), fd_(std::move(fd)), wake_(std::move(wake)) {}

    void schedule(const std::string& folder, ChangeHandler handler) {
        std::lock_guard lock(table_);
        if (started_) throw std::logic_error("watcher already started");
        const std::size_t root = roots_.size();
        roots_.push_back({without_trailing_slashes(folder), std::move(handler)});
        if (const int err = add_tree(roots_.back().path, {root}, Tree::root); err != 0) {
            drop_root(root);
            roots_.pop_back();
            throw WatchError(folder + ": " + std::strerror(err));
        }
    }

    void mark_started() {
        std::lock_guard lock(table_);
        if (started_) throw std::logic_error("watcher already started");
        started_ = true;
    }

    void stop() {
        {
            std::lock_guard lock(deliver_);
            stopped_ = true;
        }
        stopping_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        while (!stopping_) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (stopping_ || (fds[1].revents & POLLIN)) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            if (fds[0].revents & POLLIN) {
                // A failure here (out of memory, say) costs the events of one
                // read, never the thread: the next round scans anyway.
                try {
                    read_events();
                } catch (const std::exception&) {
                }
            }
        }
    }

private:
    void read_events() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) return;  // EAGAIN: drained
            std::lock_guard lock(table_);
            for (ssize_t at = 0; at < n && !stopping_;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                handle(*ev);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
            if (stopping_) return;
        }
    }

    void handle(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            // Events were lost, folders made meanwhile among them: watch
            // what is missing and tell every tree.
            for (std::size_t r = 0; r < roots_.size(); ++r) {
                add_tree(roots_[r].path, {r}, Tree::root_again);
                deliver({r}, roots_[r].path);
            }
            return;
        }
        if (ev.mask & IN_IGNORED) {
            watches_.erase(ev.wd);
            return;
        }
        const auto it = watches_.find(ev.wd);
        if (it == watches_.end()) return;  // a folder already dropped
        const std::vector<std::size_t> owners = it->second.roots;
        const std::string path = ev.len ? it->second.path + "/" + ev.name : it->second.path;
        std::string source = path;
        const bool folder = ev.mask & IN_ISDIR;

        if (ev.mask & IN_MOVED_FROM) {
            if (moves_.size() == MOVE_MEMORY) moves_.pop_front();
            moves_.emplace_back(ev.cookie, path);
            // Its watches would go on reporting under the old name, or from
            // outside the tree; the far end of the move watches it afresh.
            if (folder) drop_tree(path);
        } else if (ev.mask & IN_MOVED_TO) {
            const auto from = std::find_if(moves_.begin(), moves_.end(),
                                           [&](const auto& m) { return m.first == ev.cookie; });
            if (from != moves_.end()) {
                source = from->second;
                moves_.erase(from);
            }
            if (folder) add_tree(path, owners, Tree::inner);
        } else if ((ev.mask & IN_CREATE) && folder) {
            // Watch it, then look inside: `mkdir -p` makes sub-folders before
            // this watch exists.
            add_tree(path, owners, Tree::inner);
        }
        deliver(owners, source);
    }

    void deliver(const std::vector<std::size_t>& owners, const std::string& path) {
        std::lock_guard lock(deliver_);
        if (stopped_) return;
        for (const std::size_t r : owners) roots_[r].handler(path);
    }

    // A link's folder when scheduled (every failure counts), the same when
    // watched again after lost events, or a folder inside a tree (failures
    // there only leave that folder unwatched).
    enum class Tree { root, root_again, inner };

    // Watches `top` and every folder below it, each before its listing so
    // that nothing made meanwhile is missed. Returns 0, or for Tree::root the
    // errno that kept a folder from being watched (a folder that went away
    // below the top does not count).
    int add_tree(const std::string& top, const std::vector<std::size_t>& owners, Tree kind) {
        std::vector<std::string> todo{top};
        bool first = true;
        while (!todo.empty() && !stopping_) {
            const std::string dir = std::move(todo.back());
            todo.pop_back();
            const bool is_root = first && kind != Tree::inner;
            first = false;
            const int wd = calls_.add_watch(fd_.get(), dir, is_root ? ROOT_MASK : SUB_MASK);
            if (wd < 0) {
                if (kind == Tree::root && (is_root || !skippable(-wd))) return -wd;
                continue;
            }
            Watch& w = watches_[wd];
            if (w.path.empty()) w.path = dir;
            for (const std::size_t r : owners)
                if (std::find(w.roots.begin(), w.roots.end(), r) == w.roots.end()) w.roots.push_back(r);

            std::error_code ec;
            fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
            for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
                std::error_code sec;
                if (it->symlink_status(sec).type() == fs::file_type::directory)
                    todo.push_back(dir + "/" + it->path().filename().string());
            }
        }
        return 0;
    }

    // Takes one tree out of every watch, ending the watches nobody else shares.
    void drop_root(std::size_t root) {
        for (auto it = watches_.begin(); it != watches_.end();) {
            auto& owners = it->second.roots;
            owners.erase(std::remove(owners.begin(), owners.end(), root), owners.end());
            if (owners.empty()) {
                ::inotify_rm_watch(fd_.get(), it->first);
                it = watches_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void drop_tree(const std::string& folder) {
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (inside(it->second.path, folder)) {
                ::inotify_rm_watch(fd_.get(), it->first);
                it = watches_.erase(it);
            } else {
                ++it;
            }
        }
    }

    const InotifyCalls calls_;
    const Fd fd_;
    const Fd wake_;
    std::atomic<bool> stopping_{false};

    std::mutex table_;  // roots_, watches_, moves_, started_
    std::vector<Root> roots_;
    std::map<int, Watch> watches_;
    std::deque<std::pair<std::uint32_t, std::string>> moves_;
    bool started_ = false;

    std::mutex deliver_;  // held while a handler runs, so stop() can promise none runs after it
    bool stopped_ = false;
};

class InotifyWatcher final : public Watcher {
public:
    explicit InotifyWatcher(std::shared_ptr<Inotify> inotify) : inotify_(std::move(inotify)) {}
    ~InotifyWatcher() override { inotify_->stop(); }

    void schedule(const std::string& folder, ChangeHandler handler) override {
        inotify_->schedule(folder, std::move(handler));
    }

    void start() override {
        inotify_->mark_started();
        std::thread([inotify = inotify_] { inotify->run(); }).detach();
    }

    void stop() noexcept override { inotify_->stop(); }

private:
    std::shared_ptr<Inotify> inotify_;
};

}  // namespace

InotifyCalls system_inotify_calls() {
    return {
        [] {
            const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            return fd < 0 ? -errno : fd;
        },
        [](int fd, const std::string& path, std::uint32_t mask) {
            const int wd = ::inotify_add_watch(fd, path.c_str(), mask);
            return wd < 0 ? -errno : wd;
        },
    };
}

std::unique_ptr<Watcher> make_inotify_watcher(InotifyCalls calls) {
    Fd fd(calls.init());
    if (fd.get() < 0) return nullptr;
    Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0) return nullptr;
    auto inotify = std::make_shared<Inotify>(std::move(calls), std::move(fd), std::move(wake));
    return std::make_unique<InotifyWatcher>(std::move(inotify));
}

std::unique_ptr<Watcher> make_file_watcher() {
    return make_inotify_watcher(system_inotify_calls());
}

}  // namespace kstvsync
