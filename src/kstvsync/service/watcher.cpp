// The file watcher in its simplest form: none. Rounds then come from the
// timer, "Sync now", pausing, answers and re-configuration.
#include "kstvsync/service/service.h"

namespace kstvsync {

void SyncService::_watch() {
    if (_observer) _observer->stop();
}

void SyncService::_kick() {
    _kick_at = clock.wall() + 4;
    _wake.set();
}

}  // namespace kstvsync
