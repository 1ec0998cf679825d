/*
 * Works out where the app keeps its data and how it names this computer and platform. data_dir_for
 * takes the platform, the environment lookup and the home folder as arguments and creates nothing;
 * data_dir gives it this_platform, process_env and home_dir, then makes the folder. The UTF-8
 * helpers cut text only on code point boundaries, and computer_name_from uses utf8_prefix to hold
 * names to 60 code points.
 */
#include "kstvsync/paths.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace kstvsync {

namespace fs = std::filesystem;

Platform this_platform() {
    if (IS_WIN) return Platform::windows;
    if (IS_MAC) return Platform::mac;
    return Platform::other_unix;
}

std::optional<std::string> process_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

fs::path data_dir_for(Platform platform, const EnvLookup& env, const fs::path& home) {
    // A set but empty variable counts as unset, so KSTVSYNC_HOME="" falls through to the platform
    // folder.
    auto non_empty = [&](const char* name) -> std::optional<std::string> {
        auto v = env(name);
        if (v && !v->empty()) return v;
        return std::nullopt;
    };
    if (auto own = non_empty("KSTVSYNC_HOME")) return fs::path(*own);
    switch (platform) {
    case Platform::windows: {
        // A set but empty APPDATA counts as unset, as XDG_CONFIG_HOME does;
        // otherwise the folder would land in whatever the working folder is.
        auto appdata = non_empty("APPDATA");
        fs::path base = appdata ? fs::path(*appdata) : home / "AppData" / "Roaming";
        return base / "Kestrova" / "Sylvo";
    }
    case Platform::mac:
        return home / "Library" / "Application Support" / "Kestrova" / "Sylvo";
    case Platform::other_unix:
        break;
    }
    // Linux and other Unix systems use the XDG folder: home /home/u with no XDG_CONFIG_HOME gives
    // /home/u/.config/kestrova-sylvo.
    auto xdg = non_empty("XDG_CONFIG_HOME");
    fs::path base = xdg ? fs::path(*xdg) : home / ".config";
    return base / "kestrova-sylvo";
}

fs::path home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    // The buffer holds the passwd record's strings; when getpwuid_r fails or finds no entry, the
    // root folder is returned.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir)
        return fs::path(found->pw_dir);
    return fs::path("/");
}

fs::path data_dir() {
    fs::path dir = data_dir_for(this_platform(), process_env, home_dir());
    fs::create_directories(dir);  // tolerates a folder made concurrently
    // This check makes a path that exists as something other than a folder a not_a_directory error
    // for the caller.
    if (!fs::is_directory(dir))
        throw fs::filesystem_error("data folder is not a folder", dir,
                                   std::make_error_code(std::errc::not_a_directory));
    return dir;
}

std::string utf8_prefix(const std::string& text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A code point starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Reaching the start byte of code point n+1 ends the prefix just before it: for
            // "héllo" with n=2, the cut falls at byte 3 and gives "hé".
            if (count == n) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

std::string utf8_cut(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string computer_name_from(const std::optional<std::string>& computername,
                               const std::string& hostname) {
    std::string name;
    if (computername && !computername->empty()) name = *computername;
    else if (!hostname.empty()) name = hostname;
    else name = "Computer";
    // With no dot, find gives npos and substr keeps the whole name; "desk.example.lan" becomes
    // "desk".
    name = name.substr(0, name.find('.'));
    return utf8_prefix(name, 60);
}

std::string computer_name() {
    std::string host;
    utsname u{};
    if (uname(&u) == 0) host = u.nodename;
    return computer_name_from(process_env("COMPUTERNAME"), host);
}

std::string platform_name_for(Platform platform) {
    switch (platform) {
    case Platform::windows: return "windows";
    case Platform::mac: return "mac";
    case Platform::other_unix: break;
    }
    return "linux";
}

std::string platform_name() { return platform_name_for(this_platform()); }

bool holds(const fs::path& outer, const fs::path& inner) {
    // std::mismatch stops at the first differing component, so /x/Docs against /x/Docs2 stops at
    // Docs and Docs2 and outer is not fully matched.
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

}  // namespace kstvsync
