/*
 * Supplies the real Clock shared by the process: one SystemClock, made on first use as a
 * function-local static, reads std::chrono's steady and system clocks as fractional seconds, and a
 * helper formats wall seconds as local time.
 */
#include "kstvsync/clock.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

namespace kstvsync {

namespace {

class SystemClock final : public Clock {
public:
    double monotonic() const override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    double wall() const override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

}  // namespace

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

std::string local_time_text(double wall, const char* format) {
    const auto t = static_cast<std::time_t>(std::floor(wall));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    // strftime returns 0 when the text would not fit the 64-byte buffer, so the result is then an
    // empty string.
    return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

}  // namespace kstvsync
