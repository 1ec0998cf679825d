/*
 * Tests Bucket, the rate limiter, against fake clocks, so waits are recorded instead of slept.
 * set_kbps turns KB/s into a byte rate. take waits for at most one second's worth of a piece,
 * while take_all pays for the whole piece. Both sleep in steps of at most a quarter second and ask
 * an optional stop test only when short of tokens. ScriptedClock lets a test change the limit at a
 * chosen sleep, and StalledClock lets a second thread change it while time stands still.
 */
#include "kstvsync/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "fake_clock.h"

namespace kstvsync {
namespace {

using testing::FakeClock;

constexpr std::int64_t KB100 = 100 * 1024;

// A fake clock that also counts readings and lets a test act at each sleep.
class ScriptedClock final : public Clock {
public:
    // Counts readings, so a test can show that the unlimited path never reads the clock.
    double monotonic() const override {
        ++readings;
        return inner.monotonic();
    }
    double wall() const override { return inner.wall(); }
    void sleep(double seconds) override {
        inner.sleep(seconds);
        // The hook gets the number of sleeps so far, this one included, so "== 2" acts right after
        // the second sleep.
        if (on_sleep) on_sleep(inner.sleeps().size());
    }

    FakeClock inner;
    mutable int readings = 0;
    std::function<void(std::size_t)> on_sleep;
};

// Counts how often a stop test was asked and answers yes from the given question on.
struct CountingStop {
    int yes_from = 1;
    int asked = 0;
    StopTest test() {
        // The count rises before the comparison, so yes_from 1 answers yes to the first question
        // and yes_from 7 answers no six times first.
        return [this] { return ++asked >= yes_from; };
    }
};

class BucketTest : public ::testing::Test {
protected:
    FakeClock clock;
    Bucket bucket{clock};
};

TEST_F(BucketTest, SetKbpsCutsTowardZeroAndNeverOverflows) {
    const double inf = std::numeric_limits<double>::infinity();
    // The largest whole number of KB that fits in int64. Cases: 2.9 is cut to 2 KB, which is 2048
    // bytes. NaN and negatives give 0 (unlimited). inf and 1e300 clamp to most.
    const std::int64_t most = std::numeric_limits<std::int64_t>::max() / 1024 * 1024;
    const std::pair<double, std::int64_t> cases[] = {
        {-5, 0}, {0, 0}, {0.99, 0}, {2.9, 2048}, {100, KB100},
        {std::nan(""), 0}, {-inf, 0}, {inf, most}, {1e300, most}};
    for (auto [kb, rate] : cases) {
        bucket.set_kbps(kb);
        EXPECT_EQ(bucket.rate(), rate) << kb;
    }
}

TEST(Bucket, UnlimitedPassesAtOnceWithoutAskingOrReadingTheClock) {
    ScriptedClock clock;
    Bucket bucket(clock);
    bucket.set_kbps(0);
    const int readings = clock.readings;
    CountingStop stop;
    bucket.take(std::int64_t{1} << 40, stop.test());
    bucket.take_all(std::int64_t{1} << 40, stop.test());
    EXPECT_EQ(stop.asked, 0);
    EXPECT_EQ(clock.readings, readings);
    EXPECT_TRUE(clock.inner.sleeps().empty());
}

TEST_F(BucketTest, EmptyAndNegativePiecesPassAtOnceWhenLimited) {
    bucket.set_kbps(1);
    bucket.take(0);
    bucket.take(-5);
    bucket.take_all(0);
    bucket.take_all(-5);
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(BucketTest, LargePieceWaitsForOneSecondsWorthInQuarterSeconds) {
    bucket.set_kbps(100);
    // At 100 KB/s the rate is 102400 bytes per second. The bucket starts empty and 262144 is more
    // than a second's worth, so take waits one second in four 0.25 sleeps. The next piece, ten
    // seconds' worth, waits another second, for a total of 2.0.
    bucket.take(262144);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.25, 0.25, 0.25, 0.25}));
    // It took one second's worth, not the whole piece, and left nothing.
    bucket.take(10 * KB100);
    EXPECT_DOUBLE_EQ(clock.slept(), 2.0);
}

TEST_F(BucketTest, IdleBucketHoldsOnlyOneSecondsWorth) {
    bucket.set_kbps(100);
    // After an hour idle, the bucket holds only 102400 bytes: the first KB100 passes at once and
    // the second waits a full second.
    clock.advance(3600);
    bucket.take(KB100);
    EXPECT_TRUE(clock.sleeps().empty());
    bucket.take(KB100);
    EXPECT_NEAR(clock.slept(), 1.0, 1e-9);
}

TEST_F(BucketTest, SettingTheSameRateEmptiesTheBucket) {
    bucket.set_kbps(100);
    clock.advance(10);
    // Setting the rate again, even the same one, restarts from empty, so the 10 seconds that
    // passed are lost.
    bucket.set_kbps(100);
    bucket.take(KB100);
    EXPECT_NEAR(clock.slept(), 1.0, 1e-9);
}

TEST_F(BucketTest, StopWhileShortReturnsBeforeSleepingAndKeepsTheRefill) {
    bucket.set_kbps(1);
    // At 1 KB/s, half a second refills 512 bytes. 1024 is short by 512, so the stop test is asked
    // before any sleep, and its yes returns at once. The 512 stay, so take(512) passes and take(1)
    // must sleep.
    clock.advance(0.5);
    CountingStop stop;
    bucket.take(1024, stop.test());  // nothing raised
    EXPECT_EQ(stop.asked, 1);
    EXPECT_TRUE(clock.sleeps().empty());
    // The half second refilled before the stop is still there.
    bucket.take(512);
    EXPECT_TRUE(clock.sleeps().empty());
    bucket.take(1);
    EXPECT_FALSE(clock.sleeps().empty());
}

TEST_F(BucketTest, StopIsNotAskedWhenTokensAreThere) {
    bucket.set_kbps(1);
    clock.advance(1);
    CountingStop stop;
    bucket.take(1024, stop.test());
    EXPECT_EQ(stop.asked, 0);
    bucket.take(1);  // the tokens were taken
    EXPECT_FALSE(clock.sleeps().empty());
}

TEST(Bucket, RemovingTheLimitReleasesAWaiterAtItsNextPass) {
    ScriptedClock clock;
    Bucket bucket(clock);
    bucket.set_kbps(1);
    clock.on_sleep = [&](std::size_t sleeps) {
        // Removing the limit here ends the wait after two sleeps instead of the four that 1024
        // bytes need at 1 KB/s.
        if (sleeps == 2) bucket.set_kbps(0);
    };
    bucket.take(1024);
    EXPECT_EQ(clock.inner.sleeps(), (std::vector<double>{0.25, 0.25}));
}

// Time stands still, so a waiter never gets tokens; each sleep really lasts a
// millisecond so another thread can act meanwhile.
class StalledClock final : public Clock {
public:
    double monotonic() const override { return 1000.0; }
    double wall() const override { return 1.7e9; }
    void sleep(double seconds) override {
        // Keeps the longest single sleep asked for, so the test can check that no step exceeds a
        // quarter second.
        longest = std::max(longest.load(), seconds);
        ++count;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<int> count{0};
    std::atomic<double> longest{0};
};

TEST(Bucket, WaiterOnAnotherThreadSeesTheLimitRemoved) {
    StalledClock clock;
    Bucket bucket(clock);
    bucket.set_kbps(1);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        bucket.take_all(10 * 1024);
        done = true;
    });
    while (clock.count < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(done);
    bucket.set_kbps(0);
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_LE(clock.longest.load(), 0.25);
}

TEST_F(BucketTest, TakeAllHoldsTheLimitForAPieceOfManySecondsWorth) {
    bucket.set_kbps(100);
    const std::int64_t piece = 8 * 1024 * 1024;
    bucket.take_all(piece);
    // 8388608 bytes at 102400 B/s is 81.92 seconds of sleep in total.
    EXPECT_NEAR(clock.slept(), static_cast<double>(piece) / KB100, 1e-6);
    for (double s : clock.sleeps()) EXPECT_LE(s, 0.25);
    // Fully paid: nothing is left over for the next piece.
    const double before = clock.slept();
    bucket.take(KB100);
    EXPECT_NEAR(clock.slept() - before, 1.0, 1e-6);
}

TEST_F(BucketTest, TakeAllStopsEarlyWithoutRaising) {
    bucket.set_kbps(100);
    // The stop test is asked before each sleep: six noes allow six 0.25 sleeps (1.5 s) before the
    // seventh answer, a yes, ends take_all.
    CountingStop stop{.yes_from = 7};
    bucket.take_all(8 * 1024 * 1024, stop.test());
    EXPECT_EQ(stop.asked, 7);
    EXPECT_DOUBLE_EQ(clock.slept(), 1.5);
}

TEST(Bucket, TakeAllEndsWhenTheLimitIsRemovedMidPiece) {
    ScriptedClock clock;
    Bucket bucket(clock);
    bucket.set_kbps(100);
    clock.on_sleep = [&](std::size_t sleeps) {
        // The limit goes in the tenth sleep's hook, and take_all returns with no further sleep.
        if (sleeps == 10) bucket.set_kbps(0);
    };
    bucket.take_all(8 * 1024 * 1024);
    EXPECT_EQ(clock.inner.sleeps().size(), 10u);
}

TEST(Bucket, ProcessWideBucketsStartUnlimited) {
    // UP and DOWN are two separate objects, and each starts at rate 0, which means unlimited.
    EXPECT_NE(&UP, &DOWN);
    EXPECT_EQ(UP.rate(), 0);
    EXPECT_EQ(DOWN.rate(), 0);
}

}  // namespace
}  // namespace kstvsync
