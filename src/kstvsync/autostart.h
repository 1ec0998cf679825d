// Start with the computer: a LaunchAgent on macOS, the per-user Run key on
// Windows, a freedesktop autostart entry elsewhere. The user's choice lives
// in the `autostart` setting; this module only writes or removes the entry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kstvsync/paths.h"

namespace kstvsync::autostart {

// The value's name under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
inline constexpr std::string_view NAME = "KestrovaSylvo";
// The launchd job label, also the property list's file stem.
inline constexpr std::string_view MAC_LABEL = "com.kestrova.sylvo";
// The freedesktop autostart entry's file name.
inline constexpr std::string_view DESKTOP_FILE = "kestrova-sylvo.desktop";

// The command that starts this program hidden: its executable and "--tray".
std::vector<std::string> _exe();
std::vector<std::string> tray_command(const std::string& executable);

// macOS: an executable inside an application bundle is started through
// "open -a <bundle>" so that launchd opens the app as the Finder would. The
// bundle is the one that directly holds Contents/MacOS/<executable>.
std::vector<std::string> mac_program_arguments(const std::vector<std::string>& command);
// The LaunchAgent property list: Label, ProgramArguments, RunAtLoad.
std::string launch_agent_plist(const std::vector<std::string>& program_arguments);

// Windows: the Run value, a command line in which the executable is always
// quoted, so a path with spaces cannot start another program.
std::string windows_run_value(const std::vector<std::string>& command);

// Linux and other Unix systems: the autostart entry's text.
std::string desktop_entry(const std::vector<std::string>& command);

// Where the entry lives and what it holds, for one platform.
struct LoginEntry {
    std::filesystem::path path;
    std::string text;
};
// macOS and other Unix systems keep the entry in a file; Windows keeps it in
// the registry and has none.
LoginEntry login_entry_for(Platform platform, const EnvLookup& env,
                           const std::filesystem::path& home,
                           const std::vector<std::string>& command);

// Writes the entry (its folder made as needed; the same command gives the
// same bytes) or removes it (a missing one is no error). Throws
// std::filesystem::filesystem_error when that fails.
void apply_entry(const LoginEntry& entry, bool on);

// Writes (on) or removes (off) this user's login entry for this program.
void set_enabled(bool on);

}  // namespace kstvsync::autostart
