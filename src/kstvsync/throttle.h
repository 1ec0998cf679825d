// Speed limits for file contents: one token bucket per direction, shared by
// every transfer of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "kstvsync/clock.h"
#include "kstvsync/errors.h"

namespace kstvsync {

// Holds at most one second's worth of bytes, so an idle link cannot save up
// a larger burst, and waits in steps of at most 0.25 s, so a stop is noticed
// quickly. Any thread may call any member at any time.
class Bucket {
public:
    explicit Bucket(Clock& clock = system_clock());
    Bucket(const Bucket&) = delete;
    Bucket& operator=(const Bucket&) = delete;

    // Kilobytes per second, cut toward zero; zero or less removes the limit.
    // Every call empties the bucket, also when the rate does not change.
    void set_kbps(double kb_per_s);

    // Waits from now on go through this clock (tests give UP and DOWN a
    // fake one). Empties the bucket.
    void use_clock(Clock& clock);

    // Bytes per second; 0 means no limit.
    std::int64_t rate() const { return rate_.load(); }

    // Waits until a piece of n bytes may pass. A piece larger than one
    // second's worth waits for, and takes, only one second's worth. A stop
    // test answering yes ends the wait without taking anything and without
    // raising; the caller notices the stop at its own next test.
    void take(std::int64_t n, const StopTest& stop = {});

    // Pays for the whole piece, one second's worth at a time, so the limit
    // holds however large the piece is. Returns early, without raising, when
    // the stop test says yes or the limit is removed.
    void take_all(std::int64_t n, const StopTest& stop = {});

private:
    // Waits for and takes min(n, rate) bytes and returns that amount, or
    // nullopt when the stop test ended the wait.
    std::optional<std::int64_t> pay(std::int64_t n, const StopTest& stop);

    Clock* clock_;  // under lock_
    // Atomic because the unlimited fast path reads it without the lock.
    std::atomic<std::int64_t> rate_{0};
    std::mutex lock_;
    double tokens_ = 0.0;
    double last_;
};

// Bytes going to the cloud service or a NAS share, and bytes coming from them.
extern Bucket UP;
extern Bucket DOWN;

}  // namespace kstvsync
