// The weekly pause window.
#pragma once

#include <ctime>

#include "kstvsync/config.h"

namespace kstvsync {

// True while the schedule pauses syncing at the local time `now`: it is on,
// today (Monday 0 ... Sunday 6) is one of its days, and the time as "%H:%M"
// lies in [start, end), or, for a window over midnight (start after end), at
// or after start or before end. Times compare as texts; start == end never
// pauses.
bool schedule_paused(const Schedule& schedule, const std::tm& now);

}  // namespace kstvsync
