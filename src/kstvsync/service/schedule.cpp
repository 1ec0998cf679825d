/*
 * Decides whether the weekly schedule pauses syncing. The free function checks a given local time,
 * and the member reads the configured schedule and the clock's wall time, converts it to local
 * time and passes it on.
 */
#include "kstvsync/service/schedule.h"

#include <algorithm>
#include <string>

#include "kstvsync/service/service.h"

namespace kstvsync {

bool schedule_paused(const Schedule& schedule, const std::tm& now) {
    if (!schedule.enabled) return false;
    // tm_wday counts from Sunday 0; adding 6 mod 7 makes Monday 0, so Sunday becomes 6.
    const int weekday = (now.tm_wday + 6) % 7;
    if (std::find(schedule.days.begin(), schedule.days.end(), weekday) == schedule.days.end())
        return false;
    char buf[8];
    std::strftime(buf, sizeof buf, "%H:%M", &now);
    const std::string t = buf;
    const std::string& start = schedule.start;
    const std::string& end = schedule.end;
    if (start <= end) return start <= t && t < end;
    return t >= start || t < end;
}

bool SyncService::schedule_paused() const {
    Schedule schedule = cfg.schedule();
    if (!schedule.enabled) return false;
    auto t = static_cast<std::time_t>(clock.wall());
    std::tm now{};
    localtime_r(&t, &now);
    return kstvsync::schedule_paused(schedule, now);
}

}  // namespace kstvsync
