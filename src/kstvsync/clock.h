// Time as the rest of the core sees it: passed in, so tests can run retries,
// back-off, speed limits and quiet periods without sleeping for real.
#pragma once

#include <string>

namespace kstvsync {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a clock that never goes back; only differences mean anything.
    virtual double monotonic() const = 0;
    // Seconds since the Unix epoch.
    virtual double wall() const = 0;
    virtual void sleep(double seconds) = 0;
};

// The real clock, shared by the whole process.
Clock& system_clock();

// Wall seconds (the whole second) as local time in a strftime format.
std::string local_time_text(double wall, const char* format);

}  // namespace kstvsync
