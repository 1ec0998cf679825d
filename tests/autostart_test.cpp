/*
 * Tests the login-autostart helpers. The helpers take the command that starts this program in tray
 * mode and turn it into a macOS launch agent plist, a Windows Run value or a desktop entry, pick
 * where the entry file goes for each platform, and write or remove that file. Most cases compare
 * generated text with expected strings. parse_plist reads the plist back as XML, so structure and
 * escaping are checked apart from formatting. File tests work inside a TempDir and restore the
 * environment through ScopedEnv. The set_enabled case reads /proc/self/exe, so it needs Linux.
 */
#include "kstvsync/autostart.h"

#include <gtest/gtest.h>

#include <QXmlStreamReader>

#include "temp_env.h"

namespace kstvsync::autostart {
namespace {

namespace fs = std::filesystem;
using Command = std::vector<std::string>;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// One case: an executable path and the exact argument vector mac_program_arguments must return for
// it.
struct BundleCase {
    std::string exe;
    Command expected;
};

// Only an executable under a bundle's Contents/MacOS is started through open -a on that bundle. A
// path that merely lies inside a folder named .app runs directly. With bundles nested, the
// innermost one holding Contents/MacOS is chosen: for
// /A.app/Contents/Helpers/B.app/Contents/MacOS/B that is /A.app/Contents/Helpers/B.app.
TEST(Autostart, MacProgramArgumentsOpenTheBundleThatHoldsTheExecutable) {
    const Command open_tail = {"--args", "--tray"};
    // Builds the expected open command, with --args before --tray so the flag goes to the app and
    // not to open itself.
    auto open = [&](const std::string& bundle) {
        Command c = {"/usr/bin/open", "-a", bundle};
        c.insert(c.end(), open_tail.begin(), open_tail.end());
        return c;
    };
    const BundleCase cases[] = {
        {"/Applications/Example.app/Contents/MacOS/Example", open("/Applications/Example.app")},
        {"/usr/local/bin/kstvsync", {"/usr/local/bin/kstvsync", "--tray"}},
        {"/Users/me/Tools.app/kstvsync", {"/Users/me/Tools.app/kstvsync", "--tray"}},
        // A bundle inside a folder whose name ends in ".app": the inner bundle.
        {"/Users/me/Old.app/New Stuff/K & <Co>.app/Contents/MacOS/K",
         open("/Users/me/Old.app/New Stuff/K & <Co>.app")},
        {"/A.app/Contents/Helpers/B.app/Contents/MacOS/B", open("/A.app/Contents/Helpers/B.app")},
    };
    // Each path goes through tray_command first, so the expectations also show that tray_command
    // appends --tray.
    for (const auto& c : cases)
        EXPECT_EQ(mac_program_arguments(tray_command(c.exe)), c.expected) << c.exe;
}

// Reads the plist back as launchd would: the dict's keys and values.
struct Plist {
    // Keys in document order, so the test can check the exact set and order of keys.
    std::vector<std::string> keys;
    std::string label;
    Command arguments;
    std::string run_at_load;  // the element's name: "true", "false", "string", ...
};

// Depth counts open elements: plist is 1, dict is 2, the dict's keys and values are 3, and array
// items are 4. readElementText consumes the matching end element, so each branch that calls it
// decrements depth itself. Without that, depth would drift upward.
Plist parse_plist(const std::string& text) {
    Plist out;
    QXmlStreamReader xml(QByteArray::fromStdString(text));
    std::string last_key;
    int depth = 0;
    while (!xml.atEnd()) {
        auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            const std::string name = xml.name().toString().toStdString();
            // A key names the value that follows it. last_key carries that name into the next
            // element at the same depth.
            if (depth == 3 && name == "key") {
                last_key = xml.readElementText().toStdString();
                out.keys.push_back(last_key);
                --depth;
            } else if (depth == 3 && last_key == "Label") {
                out.label = xml.readElementText().toStdString();
                --depth;
            } else if (depth == 3 && last_key == "RunAtLoad") {
                // Booleans in a plist are empty elements such as <true/>, so the element name is
                // the value. Its end element then arrives as a normal token and lowers depth.
                out.run_at_load = name;
            } else if (depth == 4 && last_key == "ProgramArguments") {
                out.arguments.push_back(xml.readElementText().toStdString());
                --depth;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    // A parse error ends the loop early. This check turns a half-read document into a failure
    // instead of a partial result.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return out;
}

TEST(Autostart, LaunchAgentPlistHoldsExactlyThreeKeysAndEscapesThePath) {
    // The path holds &, <, > and double quotes, so the plist writer has to escape them and the
    // reader has to give the same bytes back.
    const Command args = {"/Users/me/K & <Co> \"x\"/k", "--tray"};
    const std::string text = launch_agent_plist(args);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
    EXPECT_NE(text.find("<plist version=\"1.0\">"), std::string::npos);
    EXPECT_NE(text.find("K &amp; &lt;Co&gt;"), std::string::npos);
    Plist p = parse_plist(text);
    EXPECT_EQ(p.keys, (std::vector<std::string>{"Label", "ProgramArguments", "RunAtLoad"}));
    EXPECT_EQ(p.label, MAC_LABEL);
    EXPECT_EQ(p.arguments, args);
    EXPECT_EQ(p.run_at_load, "true");
    // A control character such as 0x01 cannot appear in an XML 1.0 document, so the writer rejects
    // it instead of emitting an unreadable plist.
    EXPECT_THROW(launch_agent_plist({"/bad\x01path"}), std::invalid_argument);
}

// The executable is always quoted, even without spaces. Each further argument is quoted only when
// it holds a space or is empty. Inner quotes get a backslash.
TEST(Autostart, WindowsRunValueQuotesTheExecutable) {
    EXPECT_EQ(windows_run_value({"C:\\Program Files\\K\\k.exe", "--tray"}),
              "\"C:\\Program Files\\K\\k.exe\" --tray");
    EXPECT_EQ(windows_run_value({"C:\\K&<x>\\k.exe", "--tray"}), "\"C:\\K&<x>\\k.exe\" --tray");
    // Further arguments follow the command-line parser's rules.
    EXPECT_EQ(windows_run_value({"C:\\k.exe", "a b", "say \"hi\"", "C:\\dir\\", ""}),
              "\"C:\\k.exe\" \"a b\" \"say \\\"hi\\\"\" C:\\dir\\ \"\"");
    EXPECT_EQ(windows_run_value({"C:\\k.exe", "C:\\my dir\\"}), "\"C:\\k.exe\" \"C:\\my dir\\\\\"");
}

TEST(Autostart, DesktopEntryQuotesTheExecutableForExec) {
    struct Case {
        std::string exe;
        std::string exec;
    };
    const Case cases[] = {
        {"/usr/bin/kstvsync", R"(Exec="/usr/bin/kstvsync" --tray)"},
        {"/opt/My Apps/K & <Co>/k", R"(Exec="/opt/My Apps/K & <Co>/k" --tray)"},
        // Inside quotes: \ " ` $ escaped; then the value's own escape doubles
        // every backslash; "%" doubled so it is no field code.
        {R"(/opt/a"b`c$d\e%f/k)", R"(Exec="/opt/a\\"b\\`c\\$d\\\\e%%f/k" --tray)"},
    };
    // Each entry must start with the group header and carry the type, the name and the expected
    // Exec line as whole lines.
    for (const auto& c : cases) {
        const std::string text = desktop_entry(tray_command(c.exe));
        EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
        EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
        EXPECT_NE(text.find("\nName=Kestrova Files Sync\n"), std::string::npos);
        EXPECT_NE(text.find("\n" + c.exec + "\n"), std::string::npos) << text;
    }
}

TEST(Autostart, LoginEntryPlaces) {
    const fs::path home = "/home/u";
    // Returns a lookup that answers only XDG_CONFIG_HOME, with the given value, and nothing for
    // every other name.
    auto env = [](std::optional<std::string> xdg) {
        return [xdg](const std::string& name) -> std::optional<std::string> {
            return name == "XDG_CONFIG_HOME" ? xdg : std::nullopt;
        };
    };
    const Command cmd = {"/Applications/K.app/Contents/MacOS/K", "--tray"};
    // The mac entry ignores XDG_CONFIG_HOME and lives under home/Library/LaunchAgents. Its text is
    // the plist for the open -a form, so login_entry_for passes the command through
    // mac_program_arguments.
    auto mac = login_entry_for(Platform::mac, env("/x"), home, cmd);
    EXPECT_EQ(mac.path, "/home/u/Library/LaunchAgents/com.kestrova.sylvo.plist");
    EXPECT_EQ(mac.text, launch_agent_plist({"/usr/bin/open", "-a", "/Applications/K.app", "--args",
                                            "--tray"}));
    auto unix_entry = login_entry_for(Platform::other_unix, env("/x"), home, cmd);
    EXPECT_EQ(unix_entry.path, "/x/autostart/kestrova-sylvo.desktop");
    // On other Unix systems, the entry goes under a set XDG_CONFIG_HOME, and the text is
    // desktop_entry of the command unchanged.
    EXPECT_EQ(unix_entry.text, desktop_entry(cmd));
    // An empty XDG_CONFIG_HOME counts as unset, and both fall back to home/.config.
    EXPECT_EQ(login_entry_for(Platform::other_unix, env(""), home, cmd).path,
              "/home/u/.config/autostart/kestrova-sylvo.desktop");
    EXPECT_EQ(login_entry_for(Platform::other_unix, env(std::nullopt), home, cmd).path,
              "/home/u/.config/autostart/kestrova-sylvo.desktop");
}

TEST(Autostart, EntryFileIsWrittenOnceAndRemovedQuietly) {
    TempDir tmp;
    auto entry = login_entry_for(Platform::mac, process_env, tmp.path(),
                                 {"/Applications/K.app/Contents/MacOS/K", "--tray"});
    // apply_entry's second argument turns the entry on or off. Removing a file that does not exist
    // is not an error.
    apply_entry(entry, false);  // nothing there: no error
    apply_entry(entry, true);   // Library/LaunchAgents made on the way
    const std::string first = read_file(entry.path);
    EXPECT_EQ(first, entry.text);
    apply_entry(entry, true);
    EXPECT_EQ(read_file(entry.path), first);
    // Writing the same entry again leaves exactly one file in the folder: no leftover temporary or
    // backup file.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.path.parent_path()), fs::directory_iterator()), 1);
    apply_entry(entry, false);
    EXPECT_FALSE(fs::exists(entry.path));
    apply_entry(entry, false);

    // A file where the folder should be: the failure reaches the caller.
    write_file(tmp / "blocked" / "Library", "not a folder");
    auto blocked = login_entry_for(Platform::mac, process_env, tmp / "blocked", {"/k", "--tray"});
    EXPECT_THROW(apply_entry(blocked, true), fs::filesystem_error);
}

TEST(Autostart, SetEnabledWritesThisProgramsAutostartEntry) {
    TempDir tmp;
    // set_enabled reads the real process environment. ScopedEnv restores XDG_CONFIG_HOME when the
    // test ends.
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", tmp.path().string());
    const Command exe = _exe();
    ASSERT_EQ(exe.size(), 2u);
    // _exe resolves the running binary through /proc/self/exe and adds --tray.
    EXPECT_EQ(exe[0], fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(exe[1], "--tray");

    set_enabled(true);
    const fs::path file = tmp / "autostart" / "kestrova-sylvo.desktop";
    EXPECT_EQ(read_file(file), desktop_entry(exe));
    set_enabled(false);
    EXPECT_FALSE(fs::exists(file));
    // Disabling an entry that is already gone must not throw.
    EXPECT_NO_THROW(set_enabled(false));
}

}  // namespace
}  // namespace kstvsync::autostart
