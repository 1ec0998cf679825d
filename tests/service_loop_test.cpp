// The loop thread: rounds and the waits between them, wake-ups, the quiet
// period after file changes, the update check every six hours, unexpected
// failures, stop; and the file watching that feeds the quiet period.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kstvsync/service/watcher.h"
#include "kstvsync/throttle.h"
#include "service_fixture.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::write_file;

// What the loop reported, each line with the fake wall time it came at.
class Log {
public:
    struct Line {
        std::string text;
        double at;
    };
    void add(std::string text, double at) {
        std::lock_guard lock(m_);
        lines_.push_back({std::move(text), at});
        cv_.notify_all();
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(m_);
        return lines_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) out.push_back(l.text);
        return out;
    }
    // The fake times of the lines that start with `prefix`.
    std::vector<double> times_of(const std::string& prefix) const {
        std::vector<double> out;
        for (const auto& l : lines())
            if (l.text.starts_with(prefix)) out.push_back(l.at);
        return out;
    }
    bool wait_for_count(const std::string& prefix, std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] {
            std::size_t count = 0;
            for (const auto& l : lines_) count += l.text.starts_with(prefix);
            return count >= n;
        });
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
};

// The loop's waits on a fake clock. A wait on the wake event blocks for real
// until the event is set, or until the test lets it time out, which moves the
// clock on by the wait's length; the first `auto_time_outs` waits time out at
// once. Quiet-period steps (waits on the stop event) pass at once on the clock.
class FakeWaits {
public:
    FakeWaits(SyncService& svc, FakeClock& clock) : svc_(svc), clock_(clock) {}

    void operator()(ManualResetEvent& event, double seconds) {
        if (&event == &svc_._stop) {
            {
                std::lock_guard lock(m_);
                steps_.push_back(seconds);
            }
            if (on_step) on_step(clock_.monotonic());
            if (!event.is_set()) clock_.advance(seconds);
            return;
        }
        std::unique_lock lock(m_);
        const std::size_t index = waits_.size();
        waits_.push_back(seconds);
        cv_.notify_all();
        for (;;) {
            if (event.is_set()) return;
            if (index < auto_time_outs || released_ > index) {
                clock_.advance(seconds);
                return;
            }
            // A wake-up from another thread does not notify this cv: look again shortly.
            cv_.wait_for(lock, 2ms);
        }
    }

    // Waits (for real) until the loop has begun its n-th wait on the wake event.
    bool reached(std::size_t n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 10s, [&] { return waits_.size() >= n; });
    }
    // The wait in progress ends by its time-out.
    void time_out() {
        std::lock_guard lock(m_);
        released_ = waits_.size();
    }
    std::vector<double> waits() const {
        std::lock_guard lock(m_);
        return waits_;
    }
    std::vector<double> steps() const {
        std::lock_guard lock(m_);
        return steps_;
    }

    std::size_t auto_time_outs = 0;            // set before start
    std::function<void(double now)> on_step;   // runs on the loop thread at each quiet step

private:
    SyncService& svc_;
    FakeClock& clock_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<double> waits_;
    std::vector<double> steps_;
    std::size_t released_ = 0;
};

// A watcher that only remembers what it was given.
struct FakeWatcher final : Watcher {
    struct Log {
        std::vector<std::string> scheduled;
        std::vector<ChangeHandler> handlers;
        int made = 0;
        int started = 0;
        int stopped = 0;
    };
    explicit FakeWatcher(Log& log) : log(log) { ++log.made; }
    void schedule(const std::string& folder, ChangeHandler handler) override {
        if (folder.find("refused") != std::string::npos) throw WatchError(folder + ": No space left on device");
        log.scheduled.push_back(folder);
        log.handlers.push_back(std::move(handler));
    }
    void start() override { ++log.started; }
    void stop() noexcept override { ++log.stopped; }
    Log& log;
};

// Records, for every change the real watcher reports, whether the service's
// handler woke the loop. The loop is not running, so only the handler sets
// the wake event.
struct KickSpy final : Watcher {
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<std::string, bool>> changes;
        bool wait_for(const fs::path& path) {
            std::unique_lock lock(m);
            return cv.wait_for(lock, 50ms, [&] {
                for (const auto& [p, kicked] : changes)
                    if (p == path.string()) return true;
                return false;
            });
        }
    };
    KickSpy(SyncService& svc, Seen& seen) : svc(svc), seen(seen), inner(make_file_watcher()) {}
    void schedule(const std::string& folder, ChangeHandler handler) override {
        inner->schedule(folder, [this, handler](const std::string& path) {
            svc._wake.clear();
            handler(path);
            std::lock_guard lock(seen.m);
            seen.changes.emplace_back(path, svc._wake.is_set());
            seen.cv.notify_all();
        });
    }
    void start() override { inner->start(); }
    void stop() noexcept override { inner->stop(); }
    SyncService& svc;
    Seen& seen;
    std::unique_ptr<Watcher> inner;
};

class Loop : public testing::ServiceTest {
protected:
    Log log;
    std::unique_ptr<FakeWaits> waits;
    std::function<std::optional<nlohmann::json>()> check = [] { return std::nullopt; };
    // Callbacks that fail, as a window that went away would.
    std::function<void(const std::string& key)> status_throws;
    std::function<void(const std::string& kind, const std::string& text)> event_throws;
    double t0 = 0;  // the fake wall time when the test began
    // Watchers the service holds refer to these until TearDown stops them.
    FakeWatcher::Log watched;
    KickSpy::Seen seen;

    void SetUp() override {
        ServiceTest::SetUp();
        svc.reset();
        svc = std::make_unique<SyncService>(
            *cfg,
            [this](const std::string& key, const std::string& text) {
                log.add("status " + key + " " + text, clock.wall());
                if (status_throws) status_throws(key);
            },
            [this](const std::string& kind, const EventPayload& p) {
                log.add("event " + kind + " " + (kind == "update" ? p.entry.dump() : p.text),
                        clock.wall());
                if (event_throws) event_throws(kind, p.text);
            },
            clock, trash);
        svc->_update_check = [this] {
            log.add("check", clock.wall());
            return check();
        };
        svc->_make_watcher = [] { return std::unique_ptr<Watcher>(); };
        t0 = clock.wall();
    }

    void TearDown() override {
        svc->stop();
        EXPECT_TRUE(svc->wait_stopped(10));
        ServiceTest::TearDown();
    }

    void use_fake_waits() {
        waits = std::make_unique<FakeWaits>(*svc, clock);
        svc->_wait = std::ref(*waits);
    }

    // The fake times of the rounds so far, each from the start of the test:
    // signed out, every round begins with "Not signed in".
    std::vector<double> rounds() const {
        std::vector<double> out;
        for (double at : log.times_of("status signin")) out.push_back(at - t0);
        return out;
    }
};

TEST_F(Loop, StartChecksForUpdatesThenRunsRoundsWithNoWaitBeforeThem) {
    use_fake_waits();
    svc->start();
    // start's own settings wake-up is still set after the first round: a
    // second follows at once, then the loop waits what the round asked.
    ASSERT_TRUE(waits->reached(2));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"check", "status signin Not signed in",
                                                     "status signin Not signed in"}));
    EXPECT_EQ(rounds(), (std::vector<double>{0, 0}));
    EXPECT_EQ(waits->waits(), (std::vector<double>{300, 300}));

    waits->time_out();
    ASSERT_TRUE(waits->reached(3));
    EXPECT_EQ(rounds(), (std::vector<double>{0, 0, 300}));
    EXPECT_EQ(log.times_of("check").size(), 1u);
    EXPECT_TRUE(waits->steps().empty()) << "no quiet period without file changes";
}

TEST_F(Loop, AWakeUpEndsTheWaitAtOnceAndStopEndsTheLoopWithoutAnotherRound) {
    // Real waits: signed in without links a round answers 300 s, paused 3600 s.
    sign_in();
    svc->start();
    ASSERT_TRUE(log.wait_for_count("status idle", 2));
    std::this_thread::sleep_for(10ms);
    auto asked = std::chrono::steady_clock::now();
    svc->sync_now();
    ASSERT_TRUE(log.wait_for_count("status idle", 3));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

    svc->set_paused(true);
    ASSERT_TRUE(log.wait_for_count("status paused", 1));
    std::this_thread::sleep_for(10ms);
    asked = std::chrono::steady_clock::now();
    svc->stop();
    EXPECT_TRUE(svc->wait_stopped(5));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(log.texts().back(), "status paused Paused") << "no round after the stop";
    EXPECT_FALSE(svc->thread.joinable());
}

TEST_F(Loop, TheUpdateCheckRunsWhenMoreThanSixHoursPassedSinceTheLastOneBegan) {
    use_fake_waits();
    waits->auto_time_outs = 80;
    int calls = 0;
    check = [&]() -> std::optional<nlohmann::json> {
        if (++calls == 1) throw std::runtime_error("feed down");
        return nlohmann::json{{"version", "9.9.9"}};
    };
    svc->start();
    ASSERT_TRUE(waits->reached(81));

    // Rounds come every 300 s after the first two; the one exactly 21600 s
    // after the first check does not check, the next one does.
    std::vector<double> checks;
    for (double at : log.times_of("check")) checks.push_back(at - t0);
    EXPECT_EQ(checks, (std::vector<double>{0, 21900}));
    const auto r = rounds();
    EXPECT_NE(std::find(r.begin(), r.end(), 21600.0), r.end());

    // The failed check is reported and its pass's round still runs.
    const auto texts = log.texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[1], "event log update check: feed down");
    EXPECT_EQ(texts[2], "status signin Not signed in");
    EXPECT_EQ(log.times_of("event update"), std::vector<double>{t0 + 21900});
    EXPECT_EQ(std::count(texts.begin(), texts.end(), R"(event update {"version":"9.9.9"})"), 1);
}

TEST_F(Loop, AnUnexpectedFailureReportsAnErrorWaitsAMinuteAndTheLoopGoesOn) {
    use_fake_waits();
    std::atomic<int> signins{0};
    status_throws = [&](const std::string& key) {
        if (key == "signin" && ++signins == 1) throw std::runtime_error("window gone");
    };
    svc->start();
    ASSERT_TRUE(waits->reached(2));
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[2], "status error Something went wrong; trying again shortly.");
    EXPECT_NE(texts[3].find("event log std::runtime_error: window gone"), std::string::npos) << texts[3];
    EXPECT_NE(texts[3].find("_round"), std::string::npos) << texts[3];
    EXPECT_EQ(texts[4], "status signin Not signed in");
    EXPECT_EQ(waits->waits(), (std::vector<double>{60, 300}));

    // Callbacks that fail even while the failure is reported: still alive.
    status_throws = [](const std::string&) { throw std::logic_error("gone for good"); };
    event_throws = [](const std::string&, const std::string&) { throw 42; };
    svc->sync_now();
    ASSERT_TRUE(waits->reached(3));
    EXPECT_EQ(waits->waits().back(), 60);
    waits->time_out();
    ASSERT_TRUE(waits->reached(4));
    EXPECT_EQ(log.times_of("status error").back() - t0, 60);
}

TEST_F(Loop, AFailureWhileReportingTheUpdateCheckSkipsTheRoundOfItsPass) {
    use_fake_waits();
    check = []() -> std::optional<nlohmann::json> { throw std::runtime_error("feed down"); };
    event_throws = [](const std::string& kind, const std::string& text) {
        if (kind == "log" && text.starts_with("update check: ")) throw std::runtime_error("no window");
    };
    svc->start();
    ASSERT_TRUE(waits->reached(2));
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "check");
    EXPECT_EQ(texts[1], "event log update check: feed down");
    EXPECT_EQ(texts[2], "status error Something went wrong; trying again shortly.");
    EXPECT_NE(texts[3].find("no window (in _check_update)"), std::string::npos) << texts[3];
    // The next pass does not check again: six hours from the failed one.
    EXPECT_EQ(texts[4], "status signin Not signed in");
    EXPECT_EQ(waits->waits(), (std::vector<double>{60, 300}));
}

TEST_F(Loop, FileChangesHoldTheNextRoundUntilFourSecondsAfterTheLast) {
    use_fake_waits();
    svc->start();
    ASSERT_TRUE(waits->reached(2));
    const double start = clock.monotonic();
    // Ten changes a second apart: the first wakes the loop from its wait,
    // the other nine come during the quiet period.
    waits->on_step = [&](double now) {
        const double since = now - start;
        if (since > 0 && since <= 9 && since == static_cast<int>(since)) svc->_kick();
    };
    svc->_kick();
    ASSERT_TRUE(waits->reached(4));
    EXPECT_EQ(rounds(), (std::vector<double>{0, 0, 13, 13}))
        << "a round 4 s after the last change, and one more for the changes after the wake-up";
    const auto steps = waits->steps();
    EXPECT_EQ(steps.size(), 26u);
    for (double s : steps) EXPECT_EQ(s, 0.5);
}

TEST_F(Loop, StopDuringTheQuietPeriodEndsTheLoopWithoutAnotherRound) {
    use_fake_waits();
    svc->start();
    ASSERT_TRUE(waits->reached(2));
    int steps = 0;
    waits->on_step = [&](double) {
        if (++steps == 3) svc->stop();
    };
    svc->_kick();
    EXPECT_TRUE(svc->wait_stopped(5));
    EXPECT_EQ(rounds().size(), 2u);
    EXPECT_EQ(waits->steps().size(), 3u);
}

TEST_F(Loop, WatchingCoversEnabledLinksWhoseFolderExistsAndIgnoresAFolderThatCannotBeWatched) {
    svc->_make_watcher = [&] { return std::make_unique<FakeWatcher>(watched); };
    for (const char* dir : {"on", "off", "refused", "both", "later", "yes"}) fs::create_directories(tmp / dir);
    write_file(tmp / "file.txt", "x");
    fs::create_directory_symlink(tmp / "on", tmp / "alias");
    const auto link = [&](nlohmann::ordered_json local, nlohmann::ordered_json enabled,
                          const std::string& target = "cloud") {
        auto l = new_link("x", std::nullopt, "Remote", "sync", target);
        l["local"] = local;
        if (enabled.is_null())
            l.erase("enabled");
        else
            l["enabled"] = enabled;
        return l;
    };
    const std::string p = tmp.path().string();
    cfg->set("links", nlohmann::ordered_json::array({
                          link(p + "/on", true),
                          link(p + "/off", false),
                          link(p + "/missing", true),
                          link("", true),
                          link(p + "/file.txt", true),
                          link(p + "/alias", true),
                          link(p + "/refused", true),
                          link(p + "/both", true, "both"),
                          link(p + "/yes", "yes"),
                          link(p + "/on", nullptr),
                          link(42, true),
                          link(p + "/later/", true),
                      }));
    svc->_wake.clear();
    svc->apply_settings();
    EXPECT_EQ(watched.scheduled,
              (std::vector<std::string>{p + "/on", p + "/alias", p + "/both", p + "/later/"}));
    EXPECT_EQ(watched.made, 1);
    EXPECT_EQ(watched.started, 1);
    EXPECT_TRUE(svc->_wake.is_set());

    // Every re-configuration replaces the watcher; no link still gives one.
    cfg->set("links", nlohmann::ordered_json::array());
    svc->apply_settings();
    EXPECT_EQ(watched.made, 2);
    EXPECT_EQ(watched.stopped, 1);
    EXPECT_EQ(watched.started, 2);
    EXPECT_EQ(watched.scheduled.size(), 4u);

    // No file watching on this system: the settings still apply and wake the loop.
    svc->_make_watcher = [] { return std::unique_ptr<Watcher>(); };
    svc->_wake.clear();
    svc->apply_settings();
    EXPECT_TRUE(svc->_wake.is_set());
    EXPECT_EQ(watched.stopped, 1) << "the running watcher is left as it was";
    svc->stop();
    EXPECT_EQ(watched.stopped, 2);
}

TEST_F(Loop, OnlyChangesOtherThanPartialDownloadsStartTheQuietPeriod) {
    svc->_make_watcher = [&] { return std::make_unique<FakeWatcher>(watched); };
    add_link(tmp / "here");
    svc->apply_settings();
    ASSERT_EQ(watched.handlers.size(), 1u);
    const std::string here = (tmp / "here").string();
    const struct {
        std::string path;
        bool kicks;
    } cases[] = {
        {here + "/.kstvdl-report.pdf", false},   // a download's temp file, and its move into place
        {here + "/a.kstvdl-b/c.txt", false},     // anything in a folder so named
        {here + "/sub/x.kstvdl-", false},
        {here + "/~$x.docx", true},              // names the scans skip still wake the loop
        {here + "/.DS_Store", true},
        {here + "/.kstvsync-deleted/old.txt", true},
        {here + "/report.pdf", true},
    };
    for (const auto& c : cases) {
        svc->_wake.clear();
        svc->_kick_at = 0.0;
        clock.advance(1);
        watched.handlers[0](c.path);
        EXPECT_EQ(svc->_wake.is_set(), c.kicks) << c.path;
        EXPECT_EQ(svc->_kick_at.load(), c.kicks ? clock.monotonic() + 4 : 0.0) << c.path;
    }
}

TEST_F(Loop, RealFoldersTheUsersChangesKickAndPartialDownloadsDoNot) {
    svc->_make_watcher = [&] { return std::make_unique<KickSpy>(*svc, seen); };
    add_link(tmp / "here");
    svc->apply_settings();
    const fs::path here = tmp / "here";
    const auto changed = [&](const fs::path& file) {
        for (int i = 0; i < 100; ++i) {
            write_file(file, std::to_string(i));
            if (seen.wait_for(file)) return true;
        }
        return false;
    };

    write_file(here / ".kstvdl-report.pdf", "body");
    fs::rename(here / ".kstvdl-report.pdf", here / "report.pdf");
    EXPECT_TRUE(changed(here / "notes.txt"));
    fs::create_directories(here / "new/deeper");
    EXPECT_TRUE(changed(here / "new/deeper/later.txt")) << "a folder made after the watch began";

    std::lock_guard lock(seen.m);
    for (const auto& [path, kicked] : seen.changes) {
        EXPECT_NE(path, (here / "report.pdf").string()) << "a move is reported by its old name";
        EXPECT_EQ(kicked, path.find(".kstvdl-") == std::string::npos) << path;
    }
}

TEST_F(Loop, AFileSavedInALinkedFolderStartsARoundFourSecondsLater) {
    svc->_make_watcher = [] { return make_file_watcher(); };
    add_link(tmp / "here");
    use_fake_waits();
    svc->start();
    ASSERT_TRUE(waits->reached(2));
    const double waiting_since = clock.wall() - t0;
    write_file(tmp / "here" / "notes.txt", "hello");
    ASSERT_TRUE(log.wait_for_count("status signin", 3));
    const auto r = rounds();
    EXPECT_GE(r[2], waiting_since + 4) << "the quiet period";
    EXPECT_LT(r[2], waiting_since + 300) << "the change, not the timer";
    EXPECT_FALSE(waits->steps().empty());
}

TEST_F(Loop, StopEndsACopyInProgressPromptly) {
    sign_in();
    add_link(tmp / "here", "nas", std::nullopt, tmp / "nas");
    write_file(tmp / "here" / "big.bin", std::string(16 << 20, 'x'));
    cfg->set("speed", {{"up_kbps", 1024}});  // sixteen seconds for the file
    svc->start();
    const auto moving = std::chrono::steady_clock::now() + 10s;
    while (svc->bytes_done() == 0 && std::chrono::steady_clock::now() < moving)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(svc->bytes_done(), 0);
    const auto asked = std::chrono::steady_clock::now();
    svc->stop();
    EXPECT_TRUE(svc->wait_stopped(5));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_LT(svc->bytes_done(), 16 << 20);
    UP.set_kbps(0);
}

}  // namespace
}  // namespace kstvsync
