// A clock for tests: time moves only when someone sleeps on it or advances it.
#pragma once

#include <mutex>
#include <vector>

#include "kstvsync/clock.h"

namespace kstvsync::testing {

class FakeClock final : public Clock {
public:
    // By default monotonic time starts at 1000 and wall time at 1.7e9 seconds; the two are kept
    // apart so a test can set them to disagree.
    explicit FakeClock(double start_monotonic = 1000.0, double start_wall = 1.7e9)
        : mono_(start_monotonic), wall_(start_wall) {}

    double monotonic() const override {
        std::lock_guard lock(m_);
        return mono_;
    }
    double wall() const override {
        std::lock_guard lock(m_);
        return wall_;
    }
    // Every sleep is recorded, even zero or negative ones, but only positive ones move both clocks
    // forward.
    void sleep(double seconds) override {
        std::lock_guard lock(m_);
        sleeps_.push_back(seconds);
        if (seconds > 0) {
            mono_ += seconds;
            wall_ += seconds;
        }
    }

    void advance(double seconds) {
        std::lock_guard lock(m_);
        mono_ += seconds;
        wall_ += seconds;
    }
    // Moves only wall time and leaves monotonic time alone.
    void set_wall(double wall) {
        std::lock_guard lock(m_);
        wall_ = wall;
    }
    std::vector<double> sleeps() const {
        std::lock_guard lock(m_);
        return sleeps_;
    }
    // Sums the recorded values as given: sleeps of 2, -1 and 3 total 4, while the clocks moved 5.
    double slept() const {
        std::lock_guard lock(m_);
        double total = 0;
        for (double s : sleeps_) total += s;
        return total;
    }

private:
    // The mutex is mutable so that the const readers can lock it too.
    mutable std::mutex m_;
    double mono_;
    double wall_;
    std::vector<double> sleeps_;
};

}  // namespace kstvsync::testing
