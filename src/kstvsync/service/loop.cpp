// The loop thread's body and the periodic update check.
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "kstvsync/service/service.h"
#include "kstvsync/updater.h"

namespace kstvsync {

namespace {

constexpr double UPDATE_CHECK_EVERY = 21600;
constexpr double WAIT_AFTER_FAILURE = 60;
constexpr double QUIET_STEP = 0.5;
// A wait the round asks for beyond this is cut to it: a steady-clock deadline
// that far out would overflow.
constexpr double LONGEST_WAIT = 365.0 * 24 * 3600;
constexpr const char* FAILED_TEXT = "Something went wrong; trying again shortly.";

std::string type_name(const std::type_info& type) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : type.name();
}

// The failure being handled: its kind, its message and where it arose.
std::string failure_report(const std::string& place) {
    try {
        throw;
    } catch (const std::exception& e) {
        return type_name(typeid(e)) + ": " + e.what() + " (in " + place + ")";
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return (type ? type_name(*type) : std::string("unknown failure")) + " (in " + place + ")";
    }
}

}  // namespace

// No exception may leave the thread: that would end the process.
void SyncService::_loop() try {
    struct Leaving {
        ManualResetEvent& left;
        ~Leaving() { left.set(); }
    } leaving{_left};
    const auto wait_on = [this](ManualResetEvent& event, double seconds) {
        if (_wait)
            _wait(event, seconds);
        else
            event.wait(seconds);
    };

    while (!_stop.is_set()) {
        double wait = WAIT_AFTER_FAILURE;
        const char* place = "_check_update";
        try {
            const double now = clock.wall();
            if (now - last_update_check > UPDATE_CHECK_EVERY) {
                last_update_check = now;
                _check_update();
            }
            place = "_round";
            wait = static_cast<double>(_round());
        } catch (...) {
            // Whatever the callbacks throw here too: the loop outlives it.
            try {
                const std::string report = failure_report(place);
                try {
                    _status("error", FAILED_TEXT);
                } catch (...) {
                }
                EventPayload payload;
                payload.text = report;
                _event("log", payload);
            } catch (...) {
            }
            wait = WAIT_AFTER_FAILURE;
        }

        wait_on(_wake, std::clamp(wait, 0.0, LONGEST_WAIT));
        _wake.clear();
        // Files are still changing: hold the round back until they settle.
        while (_kick_at.load() > clock.monotonic() && !_stop.is_set()) wait_on(_stop, QUIET_STEP);
    }
} catch (...) {
    // Only the waits get here, and a wait fails only when the system
    // refuses a lock: nothing is left to run rounds with.
}

void SyncService::_check_update() {
    std::optional<nlohmann::json> entry;
    try {
        entry = _update_check ? _update_check() : updater::check();
    } catch (const std::exception& e) {
        EventPayload payload;
        payload.text = std::string("update check: ") + e.what();
        _event("log", payload);
        return;
    }
    if (entry) {
        EventPayload payload;
        payload.entry = std::move(*entry);
        _event("update", payload);
    }
}

bool SyncService::wait_stopped(double seconds) {
    if (!thread.joinable()) return true;
    if (!_left.wait(seconds)) return false;
    thread.join();
    return true;
}

}  // namespace kstvsync
