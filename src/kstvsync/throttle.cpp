#include "kstvsync/throttle.h"

#include <algorithm>
#include <limits>

namespace kstvsync {

namespace {

constexpr double kLongestSleep = 0.25;
// The largest whole kilobyte rate whose byte count still fits in 64 bits.
constexpr std::int64_t kMaxKbps = std::numeric_limits<std::int64_t>::max() / 1024;

}  // namespace

Bucket UP;
Bucket DOWN;

Bucket::Bucket(Clock& clock) : clock_(&clock), last_(clock.monotonic()) {}

void Bucket::use_clock(Clock& clock) {
    std::lock_guard guard(lock_);
    clock_ = &clock;
    tokens_ = 0.0;
    last_ = clock_->monotonic();
}

void Bucket::set_kbps(double kb_per_s) {
    std::int64_t kb = 0;
    // Written so that NaN lands on "no limit" and infinity on the largest rate.
    if (kb_per_s >= static_cast<double>(kMaxKbps)) kb = kMaxKbps;
    else if (kb_per_s >= 1) kb = static_cast<std::int64_t>(kb_per_s);
    std::lock_guard guard(lock_);
    rate_.store(kb * 1024);
    tokens_ = 0.0;
    last_ = clock_->monotonic();
}

void Bucket::take(std::int64_t n, const StopTest& stop) {
    if (rate_.load() <= 0 || n <= 0) return;
    (void)pay(n, stop);
}

void Bucket::take_all(std::int64_t n, const StopTest& stop) {
    while (n > 0 && rate_.load() > 0) {
        const auto paid = pay(n, stop);
        if (!paid) return;
        n -= *paid;
    }
}

std::optional<std::int64_t> Bucket::pay(std::int64_t n, const StopTest& stop) {
    for (;;) {
        double wait = 0;
        Clock* clock = nullptr;
        {
            std::lock_guard guard(lock_);
            clock = clock_;
            const double now = clock->monotonic();
            // Read on every pass: a limit removed during the wait lets the
            // waiter through here (nothing to refill, nothing needed).
            const std::int64_t rate = rate_.load();
            const auto per_second = static_cast<double>(rate);
            tokens_ = std::min(per_second, tokens_ + (now - last_) * per_second);
            last_ = now;
            const std::int64_t need = std::min(n, rate);
            const auto needed = static_cast<double>(need);
            if (tokens_ >= needed) {
                tokens_ -= needed;
                return need;
            }
            wait = (needed - tokens_) / per_second;
        }
        if (stop && stop()) return std::nullopt;
        clock->sleep(std::min(wait, kLongestSleep));
    }
}

}  // namespace kstvsync
