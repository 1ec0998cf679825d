// The few kinds of failure the sync core raises, and the callback types that
// travel down every call chain (stop test, progress).
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace kstvsync {

// Asked before each piece of work; true ends the work with Stopped.
using StopTest = std::function<bool()>;
// Receives the byte count of each piece moved.
using Progress = std::function<void(std::int64_t)>;

// The one error family of the cloud service and of file transfers.
class ApiError : public std::runtime_error {
public:
    ApiError(int status, std::string kind, const std::string& message,
             nlohmann::json data = nlohmann::json::object())
        : std::runtime_error(message), status(status), kind(std::move(kind)),
          data(data.is_null() || data.empty() ? nlohmann::json::object() : std::move(data)) {}

    int status;
    std::string kind;
    nlohmann::json data;  // the server's whole answer, or an empty object
};

// HTTP 401 with a JSON body: the sign-in token was rejected.
class AuthError : public ApiError {
public:
    AuthError(int status, std::string kind, const std::string& message,
              nlohmann::json data = nlohmann::json::object())
        : ApiError(status, std::move(kind), message, std::move(data)) {}
};

// The interruption: a stop test said yes. Deliberately not an ApiError, so
// nothing that handles one file's failure swallows it.
class Stopped : public std::runtime_error {
public:
    Stopped() : std::runtime_error("stopped") {}
};

// A failure of the sync-state database; never mapped to another kind.
class DbError : public std::runtime_error {
public:
    DbError(int code, const std::string& message)
        : std::runtime_error(message), code(code) {}
    int code;
};

// Raises Stopped when the stop test says so.
inline void check_stop(const StopTest& stop) {
    if (stop && stop()) throw Stopped();
}

}  // namespace kstvsync
