// Where the app keeps its settings and sync state (never inside a synced folder).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kstvsync {

enum class Platform { windows, mac, other_unix };

#if defined(_WIN32)
inline constexpr bool IS_WIN = true;
inline constexpr bool IS_MAC = false;
#elif defined(__APPLE__)
inline constexpr bool IS_WIN = false;
inline constexpr bool IS_MAC = true;
#else
inline constexpr bool IS_WIN = false;
inline constexpr bool IS_MAC = false;
#endif

Platform this_platform();

// Looks an environment variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> process_env(const std::string& name);

// The data folder for a platform, from the environment and the home folder;
// creates nothing.
std::filesystem::path data_dir_for(Platform platform, const EnvLookup& env,
                                   const std::filesystem::path& home);

// The data folder of this process, created with its parents at every call.
// Throws std::filesystem::filesystem_error when it cannot be made.
std::filesystem::path data_dir();

// The user's home folder: $HOME, else the password database.
std::filesystem::path home_dir();

// `outer` is `inner` or one of its ancestors, by whole components, so /x/Docs
// holds /x/Docs/a but not /x/Docs2. Both normalised alike.
bool holds(const std::filesystem::path& outer, const std::filesystem::path& inner);

// The first non-empty of COMPUTERNAME, the host name and "Computer", cut at
// its first "." and kept to 60 code points.
std::string computer_name_from(const std::optional<std::string>& computername,
                               const std::string& hostname);
std::string computer_name();

std::string platform_name_for(Platform platform);
std::string platform_name();

// The first n code points of UTF-8 text (never a cut inside a character).
std::string utf8_prefix(const std::string& text, std::size_t n);
// The longest start of UTF-8 text of at most max_bytes bytes that does not
// end inside a character.
std::string utf8_cut(const std::string& text, std::size_t max_bytes);

}  // namespace kstvsync
