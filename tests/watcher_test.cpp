/*
 * Tests drive the inotify watcher through schedule, then start, then stop, against real folder
 * trees made in a temporary directory. A Recorder stores every path a handler reports under a
 * mutex and lets a test block until a given path shows up. settle writes a fresh marker and waits
 * for it, so every earlier report has been seen before the test checks what is missing.
 * limited_calls wraps the system add_watch so that chosen folders fail with -ENOSPC, letting tests
 * show that one failed watch stays contained. The cases cover moves, symlinks, nested roots,
 * missing inotify, bad paths and stopping under load.
 */
#include "kstvsync/service/watcher_linux.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temp_env.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

// Collects the source paths a watcher reports.
class Recorder {
public:
    // The handler captures this, so the Recorder must outlive every watcher holding it; each
    // report is appended under the lock and wakes all waiters in saw.
    ChangeHandler handler() {
        return [this](const std::string& path) {
            std::lock_guard lock(m_);
            paths_.push_back(path);
            cv_.notify_all();
        };
    }
    // Rechecks the predicate on every wakeup and returns false once wait runs out; the match is an
    // exact string compare, so the path must be spelled as the watcher reports it.
    bool saw(const fs::path& path, std::chrono::milliseconds wait = 5s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, wait, [&] { return has(path.string()); });
    }
    // Takes no lock itself; saw calls it with m_ already held.
    bool has(const std::string& path) const {
        return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
    }
    // Returns a copy so the caller can loop over it without holding the lock.
    std::vector<std::string> paths() {
        std::lock_guard lock(m_);
        return paths_;
    }
    std::size_t count() {
        std::lock_guard lock(m_);
        return paths_.size();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> paths_;
};

// Events of one inotify descriptor arrive in order, so once a later change has
// been reported every earlier one has been too.
void settle(Recorder& rec, const fs::path& folder) {
    // The counter gives each call a new name (marker-1, marker-2, ...), so a marker left by an
    // earlier settle can never satisfy this wait.
    static int n = 0;
    const fs::path marker = folder / ("marker-" + std::to_string(++n));
    write_file(marker, "x");
    // In a void helper ASSERT_TRUE returns only from settle; the calling test goes on but is
    // marked failed.
    ASSERT_TRUE(rec.saw(marker));
}

// Changes a file until the watcher reports it: a folder made a moment ago is
// watched by the watcher's thread, shortly after it appears.
bool saw_change_of(Recorder& rec, const fs::path& file) {
    // Each round writes new content and waits 50ms, so the 100 rounds allow about 5s; writes made
    // before the watch exists go unreported and are simply repeated.
    for (int i = 0; i < 100; ++i) {
        write_file(file, std::to_string(i));
        if (rec.saw(file, 50ms)) return true;
    }
    return false;
}

// Every root is scheduled before start, and a null factory result is turned into an exception so
// the test fails loudly.
std::unique_ptr<Watcher> watcher_over(const std::vector<std::pair<fs::path, Recorder*>>& trees,
                                    InotifyCalls calls = system_inotify_calls()) {
    auto w = make_inotify_watcher(std::move(calls));
    if (!w) throw std::runtime_error("no inotify");
    for (const auto& [path, rec] : trees) w->schedule(path.string(), rec->handler());
    w->start();
    return w;
}

TEST(Watcher, ReportsChangesAnywhereInTheTreeIncludingFoldersMadeLater) {
    TempDir tmp;
    fs::create_directories(tmp / "link/old");
    Recorder rec;
    auto w = watcher_over({{tmp / "link", &rec}});

    write_file(tmp / "link/a.txt", "hello");
    EXPECT_TRUE(rec.saw(tmp / "link/a.txt"));
    write_file(tmp / "link/old/b.txt", "hello");
    EXPECT_TRUE(rec.saw(tmp / "link/old/b.txt"));

    // As `mkdir -p` does: the inner folders exist before any watch on them.
    fs::create_directories(tmp / "link/new/deeper/deepest");
    // Passes only if the watcher, on seeing new, also walks into deeper and deepest, which already
    // exist and raised no events of their own.
    EXPECT_TRUE(saw_change_of(rec, tmp / "link/new/deeper/deepest/c.txt"));

    fs::remove(tmp / "link/a.txt");
    settle(rec, tmp / "link");
    const auto paths = rec.paths();
    // a.txt is reported once for the write and again for the removal; settle makes sure the
    // removal report has arrived before counting.
    EXPECT_GE(std::count(paths.begin(), paths.end(), (tmp / "link/a.txt").string()), 2);
}

TEST(Watcher, AMoveIsReportedUnderTheNameItMovedFrom) {
    TempDir tmp;
    fs::create_directories(tmp / "link");
    Recorder rec;
    auto w = watcher_over({{tmp / "link", &rec}});

    // A download: the temp file is written, then renamed into place.
    write_file(tmp / "link/.kstvdl-report.pdf", "body");
    fs::rename(tmp / "link/.kstvdl-report.pdf", tmp / "link/report.pdf");
    settle(rec, tmp / "link");
    // The rename produces no report under the destination name, only under the temp name it left.
    EXPECT_FALSE(rec.has((tmp / "link/report.pdf").string()));
    EXPECT_TRUE(rec.has((tmp / "link/.kstvdl-report.pdf").string()));

    // Moved in from outside the tree: there is no other name to give.
    write_file(tmp / "outside.txt", "x");
    fs::rename(tmp / "outside.txt", tmp / "link/inside.txt");
    EXPECT_TRUE(rec.saw(tmp / "link/inside.txt"));
}

TEST(Watcher, FoldersMovedAroundAreWatchedUnderTheirNewNames) {
    TempDir tmp;
    fs::create_directories(tmp / "link/part.kstvdl-1/sub");
    fs::create_directories(tmp / "elsewhere/inner");
    fs::create_directories(tmp / "link/leaving");
    Recorder rec;
    auto w = watcher_over({{tmp / "link", &rec}});

    fs::rename(tmp / "link/part.kstvdl-1", tmp / "link/done");
    // sub was watched under the old name; reports from it must now carry the done prefix.
    EXPECT_TRUE(saw_change_of(rec, tmp / "link/done/sub/f.txt"));

    fs::rename(tmp / "elsewhere", tmp / "link/arrived");
    EXPECT_TRUE(saw_change_of(rec, tmp / "link/arrived/inner/g.txt"));

    // A folder moved out of the tree is no longer watched.
    fs::rename(tmp / "link/leaving", tmp / "gone");
    // The first settle lets the move-out be handled before h.txt is written; the second flushes
    // any report h.txt might produce.
    settle(rec, tmp / "link");
    write_file(tmp / "gone/h.txt", "x");
    settle(rec, tmp / "link");
    for (const auto& p : rec.paths()) {
        EXPECT_EQ(p.find("h.txt"), std::string::npos) << p;
        // No report may use the pre-rename prefix once the folder is renamed.
        EXPECT_EQ(p.find("/link/part.kstvdl-1/sub/"), std::string::npos) << p;
    }
}

TEST(Watcher, ALinkedSymlinkIsFollowedButLinksBelowItAreNot) {
    TempDir tmp;
    fs::create_directories(tmp / "real");
    fs::create_directories(tmp / "other");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    fs::create_directory_symlink(tmp / "other", tmp / "real/shortcut");
    Recorder rec;
    // Given with a trailing slash, yet y.txt must come back as tmp/link/y.txt: under the link's
    // name, not real's.
    auto w = watcher_over({{(tmp / "link").string() + "/", &rec}});

    write_file(tmp / "other/x.txt", "x");
    write_file(tmp / "real/y.txt", "y");
    EXPECT_TRUE(rec.saw(tmp / "link/y.txt"));
    // shortcut points into other, so the absence of x.txt shows the nested symlink was not
    // descended.
    for (const auto& p : rec.paths()) EXPECT_EQ(p.find("x.txt"), std::string::npos) << p;
}

// The system's watch limit, reached at every folder named "full" while `limit`
// holds. Shared: the watcher's thread may outlive the test's locals.
InotifyCalls limited_calls(std::shared_ptr<std::atomic<bool>> limit) {
    InotifyCalls calls = system_inotify_calls();
    // real holds the original add_watch copied before the member is replaced, and the shared_ptr
    // copy keeps the flag alive as long as the lambda.
    calls.add_watch = [limit, real = calls.add_watch](int fd, const std::string& path, std::uint32_t mask) {
        if (*limit && path.ends_with("/full")) return -ENOSPC;
        return real(fd, path, mask);
    };
    return calls;
}

TEST(Watcher, AFolderThatCannotBeWatchedFailsAloneAndLeavesNothingBehind) {
    TempDir tmp;
    fs::create_directories(tmp / "a/inner/full");
    fs::create_directories(tmp / "b");
    auto limit = std::make_shared<std::atomic<bool>>(true);
    Recorder a, b;  // outlive the watcher
    auto w = make_inotify_watcher(limited_calls(limit));
    ASSERT_TRUE(w);
    // Fails because a/inner/full hits the limit; a's recorder later staying empty shows the
    // watches made on a and a/inner before the failure no longer report.
    EXPECT_THROW(w->schedule((tmp / "a").string(), a.handler()), WatchError);
    w->schedule((tmp / "b").string(), b.handler());
    w->start();

    write_file(tmp / "a/inner/x.txt", "x");
    write_file(tmp / "a/y.txt", "y");
    write_file(tmp / "b/z.txt", "z");
    EXPECT_TRUE(b.saw(tmp / "b/z.txt"));
    // A folder made later that hits the limit stays unwatched; the rest goes on.
    fs::create_directories(tmp / "b/in/full");
    // w.txt proves in was watched even though its child full failed.
    EXPECT_TRUE(saw_change_of(b, tmp / "b/in/w.txt"));
    write_file(tmp / "b/in/full/v.txt", "v");
    settle(b, tmp / "b");
    EXPECT_FALSE(b.has((tmp / "b/in/full/v.txt").string()));
    EXPECT_EQ(a.count(), 0u);
}

TEST(Watcher, NestedLinksBothHearAChangeAndAFailedOneKeepsTheOthersWatches) {
    TempDir tmp;
    fs::create_directories(tmp / "outer/inner/full");
    auto limit = std::make_shared<std::atomic<bool>>(false);
    Recorder outer, failed, nested;
    auto w = make_inotify_watcher(limited_calls(limit));
    // Succeeds with the limit off, so outer's tree, full included, is watched before the failing
    // schedule.
    w->schedule((tmp / "outer").string(), outer.handler());
    *limit = true;
    EXPECT_THROW(w->schedule((tmp / "outer/inner").string(), failed.handler()), WatchError);
    *limit = false;
    // full is scheduled directly with the limit off, so it overlaps outer's tree and both
    // recorders must hear f.txt.
    w->schedule((tmp / "outer/inner/full").string(), nested.handler());
    w->start();

    write_file(tmp / "outer/inner/full/f.txt", "x");
    EXPECT_TRUE(outer.saw(tmp / "outer/inner/full/f.txt"));
    EXPECT_TRUE(nested.saw(tmp / "outer/inner/full/f.txt"));
    write_file(tmp / "outer/inner/g.txt", "x");
    EXPECT_TRUE(outer.saw(tmp / "outer/inner/g.txt"));
    EXPECT_EQ(failed.count(), 0u);
}

TEST(Watcher, NoInotifyMeansNoWatcher) {
    InotifyCalls calls = system_inotify_calls();
    // Returning a negative errno from init makes the factory return null rather than throw.
    calls.init = [] { return -EMFILE; };
    EXPECT_EQ(make_inotify_watcher(calls), nullptr);
}

TEST(Watcher, MissingFoldersAndFilesCannotBeScheduledAndAnEmptyWatcherStarts) {
    TempDir tmp;
    write_file(tmp / "file.txt", "x");
    Recorder rec;
    auto w = make_file_watcher();
    ASSERT_TRUE(w);
    // A missing folder, a plain file and an empty path must each be refused; afterwards start and
    // stop still work with nothing scheduled.
    for (const auto& path : {tmp / "missing", tmp / "file.txt", fs::path()})
        EXPECT_THROW(w->schedule(path.string(), rec.handler()), WatchError) << path;
    w->start();
    w->stop();
}

TEST(Watcher, StopReturnsAtOnceAndNoHandlerRunsAfterIt) {
    TempDir tmp;
    fs::create_directories(tmp / "link");
    // Kept on the heap so reset really frees it; the handler holds only the raw pointer.
    auto alive = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> after_stop{false};
    std::atomic<int> late{0};
    auto w = make_file_watcher();
    w->schedule((tmp / "link").string(), [&, counter = alive.get()](const std::string&) {
        if (after_stop) ++late;
        ++*counter;
    });
    w->start();

    std::atomic<bool> busy{true};
    std::thread writer([&] {
        for (int i = 0; busy; ++i) write_file(tmp / "link" / ("f" + std::to_string(i % 50)), "x");
    });
    while (*alive < 20) std::this_thread::sleep_for(1ms);
    const auto t0 = std::chrono::steady_clock::now();
    w->stop();
    after_stop = true;
    // stop must return within 500ms even though the writer is still producing events.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    alive.reset();  // a handler that ran now would touch freed memory
    w.reset();
    // The writer keeps going for 50ms after stop and destruction; any handler run in that window
    // would raise late.
    std::this_thread::sleep_for(50ms);
    busy = false;
    writer.join();
    EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace kstvsync
