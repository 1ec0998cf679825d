// The application's identity, fixed when the program loads.
#pragma once

#include <string>
#include <string_view>

namespace kstvsync {

inline constexpr std::string_view APP_NAME = "Kestrova Files Sync";
inline constexpr std::string_view APP_VERSION = "1.0.1";
inline constexpr std::string_view DEFAULT_SERVER = "https://files.kestrova.com";

// Name of the environment variable that replaces the update server's address.
inline constexpr std::string_view FEED_URL_ENV = "KSTVSYNC_FEED_URL";
inline constexpr std::string_view DEFAULT_FEED_URL = "https://updates.kestrova.com/sylvo";

// The update server's base address: the environment variable when it is set,
// even to an empty value, else the built-in one. Read once per process.
const std::string& feed_url();

// "Kestrova Files Sync 1.0.1": the User-Agent of every request.
std::string user_agent();

}  // namespace kstvsync
