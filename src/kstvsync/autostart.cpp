/*
 * Builds and installs the login entry that starts this program in its tray mode: a launch agent's
 * property list under the home folder's Library on macOS, or a desktop entry in the XDG autostart
 * folder on other Unix systems, while Windows is refused because its entry is a registry value.
 * The command comes from the running executable, is reshaped for the platform, and each argument
 * passes through the escaping its format reads back. apply_entry writes the text by way of a
 * ".tmp" sibling renamed over the entry, or removes the entry when turning off.
 */
#include "kstvsync/autostart.h"

#include <stdexcept>

#include "kstvsync/atomic_file.h"
#include "kstvsync/kstvsync.h"

namespace kstvsync::autostart {

namespace fs = std::filesystem;

std::vector<std::string> tray_command(const std::string& executable) {
    return {executable, "--tray"};
}

// fs::read_symlink throws filesystem_error where /proc/self/exe cannot be read.
std::vector<std::string> _exe() {
    return tray_command(fs::read_symlink("/proc/self/exe").string());
}

std::vector<std::string> mac_program_arguments(const std::vector<std::string>& command) {
    static const std::string inside = ".app/Contents/MacOS/";
    if (command.empty()) return command;
    // The last match: a bundle may sit in a folder whose own name ends in ".app".
    auto cut = command.front().rfind(inside);
    if (cut == std::string::npos) return command;
    // For "/Applications/Foo.app/Contents/MacOS/foo" the cut falls before ".app/Contents/MacOS/",
    // giving "/Applications/Foo.app"; the remaining arguments are dropped and "--tray" is passed
    // again after "--args".
    std::string bundle = command.front().substr(0, cut) + ".app";
    return {"/usr/bin/open", "-a", bundle, "--args", "--tray"};
}

namespace {

std::string xml_text(const std::string& s) {
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        // XML 1.0 cannot hold other control characters even escaped, so they throw rather than
        // yield a list that cannot be parsed; quotes need no escape in element text.
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
            throw std::invalid_argument("a control character cannot be written in a property list");
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string launch_agent_plist(const std::vector<std::string>& program_arguments) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Label</key>\n"
        "\t<string>" + xml_text(std::string(MAC_LABEL)) + "</string>\n"
        "\t<key>ProgramArguments</key>\n"
        "\t<array>\n";
    for (const auto& arg : program_arguments) out += "\t\t<string>" + xml_text(arg) + "</string>\n";
    out +=
        "\t</array>\n"
        "\t<key>RunAtLoad</key>\n"
        "\t<true/>\n"
        "</dict>\n"
        "</plist>\n";
    return out;
}

namespace {

// One argument as the Windows command-line parser reads it back.
std::string windows_arg(const std::string& arg) {
    // An empty argument must still be quoted, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double only before a quote.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes sit before the closing quote, so `C:\my dir\` becomes `"C:\my dir\\"`.
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

}  // namespace

std::string windows_run_value(const std::vector<std::string>& command) {
    if (command.empty()) return "";
    // The program name is read up to the closing quote, without escapes; a
    // Windows path holds no quote.
    std::string out = "\"" + command.front() + "\"";
    for (std::size_t i = 1; i < command.size(); ++i) out.append(" ").append(windows_arg(command[i]));
    return out;
}

namespace {

// One Exec argument: quoted when it holds a reserved character, with the
// quoting escapes, then "%" doubled so it is not a field code.
std::string exec_arg(const std::string& arg, bool always_quote) {
    // The program path is always quoted (always_quote is set for it alone); inside quotes only
    // `"`, backtick, `$` and backslash take a backslash, and "50%" becomes "50%%".
    bool quote = always_quote || arg.empty() ||
                 arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
    std::string out = quote ? "\"" : "";
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return quote ? out + "\"" : out;
}

// A desktop-entry string value: backslash and control characters escaped.
std::string entry_value(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string desktop_entry(const std::vector<std::string>& command) {
    std::string exec;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (i) exec += ' ';
        exec += exec_arg(command[i], i == 0);
    }
    // The Exec line is escaped twice, first as Exec quoting and then as a string value, so the
    // argument `a\b` is written as `"a\\\\b"`.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + entry_value(std::string(APP_NAME)) + "\n"
           "Exec=" + entry_value(exec) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

LoginEntry login_entry_for(Platform platform, const EnvLookup& env, const fs::path& home,
                           const std::vector<std::string>& command) {
    switch (platform) {
    case Platform::mac:
        return {home / "Library" / "LaunchAgents" / (std::string(MAC_LABEL) + ".plist"),
                launch_agent_plist(mac_program_arguments(command))};
    case Platform::windows:
        throw std::logic_error("the Windows login entry is a registry value, not a file");
    case Platform::other_unix:
        break;
    }
    // An empty XDG_CONFIG_HOME counts as unset, falling back to ~/.config.
    auto xdg = env("XDG_CONFIG_HOME");
    fs::path base = xdg && !xdg->empty() ? fs::path(*xdg) : home / ".config";
    return {base / "autostart" / std::string(DESKTOP_FILE), desktop_entry(command)};
}

void apply_entry(const LoginEntry& entry, bool on) {
    if (!on) {
        remove_file_if_exists(entry.path);
        return;
    }
    // The autostart or LaunchAgents folder may not exist yet; an entry that is already there is
    // replaced whole, never seen half-written.
    fs::create_directories(entry.path.parent_path());
    fs::path tmp = entry.path;
    tmp += ".tmp";
    replace_file_via(tmp, entry.path, entry.text);
}

void set_enabled(bool on) {
    // Turning off needs no command; reading the executable could only fail.
    std::vector<std::string> command = on ? _exe() : std::vector<std::string>{};
    apply_entry(login_entry_for(this_platform(), process_env, home_dir(), command), on);
}

}  // namespace kstvsync::autostart
