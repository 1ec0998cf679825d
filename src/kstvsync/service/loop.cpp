// The loop thread's body in its simplest form: a round, then a wait that a
// wake-up cuts short. An unexpected failure becomes a status and a "log"
// event and a minute's wait, so the thread outlives it.
#include <exception>
#include <string>

#include "kstvsync/service/service.h"

namespace kstvsync {

void SyncService::_loop() {
    while (!_stop.is_set()) {
        double wait = 60;
        try {
            wait = static_cast<double>(_round());
        } catch (const std::exception& e) {
            try {
                _status("error", "Something went wrong; trying again shortly.");
                EventPayload report;
                report.text = std::string("round: ") + e.what();
                _event("log", report);
            } catch (const std::exception&) {
                // A callback that fails cannot be told about it.
            }
        }
        _wake.wait(wait);
        _wake.clear();
    }
}

}  // namespace kstvsync
