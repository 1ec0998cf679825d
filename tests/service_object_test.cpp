// The service object: construction, start and stop of its loop thread, the
// settings it derives (speed limits, client, tree), pause, wake-ups, answers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kstvsync/api/files_api.h"
#include "kstvsync/sides/cloud.h"
#include "kstvsync/throttle.h"
#include "service_fixture.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using testing::Status;

// Checks a sync service built by the shared fixture apart from any real sync work: what
// construction leaves in place, how start and stop drive the loop thread, what apply_settings
// derives from the config, and which calls set the wake event. Each test calls the service and
// reads its state back; one starts the real loop and waits on a condition variable for its status
// reports. The speed limits live in the shared UP and DOWN throttles, so a test sets them first to
// show apply_settings overwrites them.
class ServiceObject : public testing::ServiceTest {};

TEST_F(ServiceObject, BuiltItOpensTheStateStoreInTheDataFolderAndStartsNothing) {
    EXPECT_TRUE(exists(tmp / "data" / "state.db"));
    EXPECT_FALSE(svc->paused());
    EXPECT_FALSE(svc->api());
    EXPECT_FALSE(svc->tree());
    EXPECT_TRUE(svc->pending().empty());
    EXPECT_TRUE(svc->last_warnings().empty());
    EXPECT_EQ(svc->bytes_done(), 0);
    EXPECT_FALSE(svc->thread.joinable());
    EXPECT_FALSE(svc->_wake.is_set());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ServiceObject, WithoutCallbacksEverythingRunsAndReportsToNobody) {
    svc.reset();
    SyncService quiet(*cfg, {}, {}, clock, trash);
    // A round returns the wait before the next one in seconds: 300 while no token is set, 30 once
    // signed in with a link.
    EXPECT_EQ(quiet._round(), 300);
    cfg->set_token(server.add_token());
    add_link(tmp / "here", "nas", std::nullopt, tmp / "nas");
    quiet.apply_settings();
    EXPECT_EQ(quiet._round(), 30);
    // Starting and at once stopping must return without hanging, even with empty callbacks.
    quiet.start();
    quiet.stop();
}

TEST_F(ServiceObject, StartedWithoutATokenEveryRoundSaysNotSignedInAndStopEndsTheLoop) {
    svc.reset();
    std::mutex m;
    std::condition_variable cv;
    std::vector<Status> seen;
    SyncService s(
        *cfg,
        [&](const std::string& k, const std::string& t) {
            std::lock_guard lock(m);
            seen.emplace_back(k, t);
            cv.notify_all();
        },
        {}, clock, trash);
    s.start();
    EXPECT_FALSE(s.api());
    EXPECT_FALSE(s.tree());
    {
        // The first round runs at once, and the wake-up that applying the
        // settings left set brings a second; then the loop waits 300 s.
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= 2; }));
        EXPECT_EQ(seen, std::vector<Status>(2, {"signin", "Not signed in"}));
    }
    s.stop();
    // A second stop must be harmless. Stop only sets the stop event and leaves the thread
    // joinable, so the test joins it itself.
    s.stop();
    EXPECT_TRUE(s._stop.is_set());
    s.thread.join();
    std::lock_guard lock(m);
    // Checked after the join, so no round the loop could still start is missed.
    EXPECT_EQ(seen.size(), 2u) << "no round after the stop";
}

TEST_F(ServiceObject, ApplySettingsSetsTheLimitsAndBuildsAFreshClientAndTreeEveryTime) {
    // Both limits start at 10 so a missing up_kbps is seen to reset the rate to 0 rather than keep
    // the old one; rates are bytes per second, so 64 kbps gives 64 * 1024 = 65536.
    UP.set_kbps(10);
    DOWN.set_kbps(10);
    cfg->set("speed", {{"down_kbps", 64}});
    svc->apply_settings();
    EXPECT_EQ(UP.rate(), 0) << "a missing up_kbps is unlimited";
    EXPECT_EQ(DOWN.rate(), 64 * 1024);
    EXPECT_FALSE(svc->api()) << "no token, no client";
    EXPECT_TRUE(svc->_wake.is_set());

    const std::string token = sign_in();
    auto first = svc->api();
    auto first_tree = svc->tree();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first_tree);
    EXPECT_EQ(first->base(), server.base_url());
    EXPECT_EQ(first->token(), token);
    add_link(tmp / "here", "cloud");
    EXPECT_EQ(round(), 30);
    // The round fills the first tree's etag, so the empty etag of the tree built below shows it is
    // new, not reused.
    EXPECT_FALSE(first_tree->etag.empty());

    svc->_wake.clear();
    svc->apply_settings();
    EXPECT_TRUE(svc->_wake.is_set());
    EXPECT_NE(svc->api(), first);
    EXPECT_NE(svc->tree(), first_tree);
    EXPECT_TRUE(svc->tree()->etag.empty()) << "the next round fetches the whole tree";
    EXPECT_NO_THROW(first->whoami()) << "whoever took the old client can still use it";
}

TEST_F(ServiceObject, AClientThatCannotBeMadeLeavesTheServiceSignedOutWithoutThrowing) {
    auto signed_in = [&] {
        sign_in();
        ASSERT_TRUE(svc->api());
    };
    {
        SCOPED_TRACE("a server address the client refuses");
        signed_in();
        cfg->set("server", "http://files.example.com");
        cfg->set_token("tok");
        svc->_wake.clear();
        EXPECT_NO_THROW(svc->apply_settings());
        EXPECT_FALSE(svc->api());
        EXPECT_FALSE(svc->tree());
        EXPECT_TRUE(svc->_wake.is_set());
    }
    {
        SCOPED_TRACE("a token file that cannot be read");
        cfg->set("server", server.base_url());
        signed_in();
        store.fail_all();
        cfg->set_token("tok");
        fs::path file = cfg->_token_file();
        ASSERT_TRUE(exists(file));
        fs::remove(file);
        // With the credential store failing and a directory where the token file was, no token can
        // be read; apply_settings must swallow that and leave no client.
        fs::create_directory(file);
        EXPECT_NO_THROW(svc->apply_settings());
        EXPECT_FALSE(svc->api());
        EXPECT_EQ(round(), 300);
        EXPECT_EQ(statuses, std::vector<Status>({{"signin", "Not signed in"}}));
    }
}

TEST_F(ServiceObject, PauseSyncNowAndAnswersWakeTheLoop) {
    svc->set_paused(true);
    EXPECT_TRUE(svc->paused());
    EXPECT_TRUE(svc->_wake.is_set());
    svc->_wake.clear();
    svc->sync_now();
    EXPECT_TRUE(svc->_wake.is_set());
    EXPECT_TRUE(svc->paused()) << "sync now does not end a pause";
    svc->_wake.clear();
    svc->set_paused(false);
    EXPECT_FALSE(svc->paused());
    EXPECT_TRUE(svc->_wake.is_set());

    svc->_wake.clear();
    // With no pending question for the key, neither answer records an approval or sets the wake
    // event.
    svc->approve("nothing:cloud", true);
    svc->approve("nothing:cloud", false);
    EXPECT_FALSE(svc->_wake.is_set()) << "no question, no wake-up";
    EXPECT_TRUE(svc->approved().empty());
}

TEST_F(ServiceObject, BytesDoneOnlyGrows) {
    // Progress adds up: 1000 + 24 = 1024, and neither apply_settings nor a pause resets it.
    svc->_progress(1000);
    svc->_progress(24);
    svc->apply_settings();
    svc->set_paused(true);
    EXPECT_EQ(svc->bytes_done(), 1024);
}

TEST(ManualResetEvent, StaysSetUntilClearedAndWakesAWaiter) {
    ManualResetEvent e;
    EXPECT_FALSE(e.wait(0.001));
    e.set();
    EXPECT_TRUE(e.wait(0));
    EXPECT_TRUE(e.wait(0)) << "waiting does not clear it";
    e.clear();
    EXPECT_FALSE(e.is_set());
    std::thread setter([&] { e.set(); });
    // The setter may run before or after the wait starts; either way the event stays set, so the
    // wait returns true.
    EXPECT_TRUE(e.wait(30));
    setter.join();
}

}  // namespace
}  // namespace kstvsync
