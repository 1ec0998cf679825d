/*
 * Tests how the data folder is chosen from an injected platform, environment lookup and home
 * folder, and that data_dir creates that folder on each call. Also covers how the computer name is
 * derived from an environment value or host name and shortened, and the fixed identity values.
 * env_of turns a map into a lookup that returns nullopt for absent names, so cases can tell unset
 * from empty variables.
 */
#include "kstvsync/paths.h"
#include "kstvsync/kstvsync.h"

#include <gtest/gtest.h>

#include <map>

#include "temp_env.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The map is captured by value, so the lookup stays valid after the argument is gone.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

struct DataDirCase {
    const char* name;
    Platform platform;
    std::map<std::string, std::string> env;
    fs::path expected;
};

void PrintTo(const DataDirCase& c, std::ostream* os) { *os << c.name; }

class DataDirFor : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(DataDirFor, PicksTheFolderOfEachPlatform) {
    const auto& c = GetParam();
    EXPECT_EQ(data_dir_for(c.platform, env_of(c.env), "/home/u"), c.expected);
}

// The own variable wins on every platform listed, is taken literally (no tilde expansion), and
// counts as unset when empty. Mac ignores XDG_CONFIG_HOME and APPDATA. Windows uses APPDATA,
// falling back to home/AppData/Roaming when it is unset or empty.
INSTANTIATE_TEST_SUITE_P(
    Table, DataDirFor,
    ::testing::Values(
        DataDirCase{"own_wins", Platform::other_unix, {{"KSTVSYNC_HOME", "/data/k"}, {"XDG_CONFIG_HOME", "/x"}}, "/data/k"},
        DataDirCase{"own_wins_on_mac", Platform::mac, {{"KSTVSYNC_HOME", "/data/k"}}, "/data/k"},
        DataDirCase{"tilde_is_literal", Platform::other_unix, {{"KSTVSYNC_HOME", "~x"}}, "~x"},
        DataDirCase{"empty_own_is_unset", Platform::other_unix, {{"KSTVSYNC_HOME", ""}}, "/home/u/.config/kestrova-sylvo"},
        DataDirCase{"xdg_set", Platform::other_unix, {{"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/kestrova-sylvo"},
        DataDirCase{"xdg_empty", Platform::other_unix, {{"XDG_CONFIG_HOME", ""}}, "/home/u/.config/kestrova-sylvo"},
        DataDirCase{"xdg_unset", Platform::other_unix, {}, "/home/u/.config/kestrova-sylvo"},
        DataDirCase{"mac_ignores_others", Platform::mac, {{"XDG_CONFIG_HOME", "/cfg"}, {"APPDATA", "/ad"}}, "/home/u/Library/Application Support/Kestrova/Sylvo"},
        DataDirCase{"win_appdata", Platform::windows, {{"APPDATA", "/ad"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/ad/Kestrova/Sylvo"},
        DataDirCase{"win_no_appdata", Platform::windows, {}, "/home/u/AppData/Roaming/Kestrova/Sylvo"},
        DataDirCase{"win_empty_appdata", Platform::windows, {{"APPDATA", ""}}, "/home/u/AppData/Roaming/Kestrova/Sylvo"}),
    [](const auto& info) { return std::string(info.param.name); });

// Removing the folder and calling again recreates it, so the result is not cached between calls.
TEST(DataDir, CreatesEveryMissingLevelAtEachCall) {
    TempDir tmp;
    ScopedEnv env;
    fs::path want = tmp / "a/b/c";
    env.set("KSTVSYNC_HOME", want.string());
    EXPECT_EQ(data_dir(), want);
    EXPECT_TRUE(fs::is_directory(want));
    fs::remove_all(tmp / "a");
    EXPECT_EQ(data_dir(), want);  // no cache: made again
    EXPECT_TRUE(fs::is_directory(want));
}

TEST(DataDir, DefaultsUnderXdgConfigHome) {
    TempDir tmp;
    ScopedEnv env;
    env.set("KSTVSYNC_HOME", "");
    env.set("XDG_CONFIG_HOME", (tmp / "cfg").string());
    EXPECT_EQ(data_dir(), tmp / "cfg/kestrova-sylvo");
    EXPECT_TRUE(fs::is_directory(tmp / "cfg/kestrova-sylvo"));
}

// A regular file at the path, or standing in as a parent, makes creation throw filesystem_error.
TEST(DataDir, AFileInTheWayIsAFileSystemError) {
    TempDir tmp;
    ScopedEnv env;
    testing::write_file(tmp / "taken", "x");
    env.set("KSTVSYNC_HOME", (tmp / "taken").string());
    EXPECT_THROW(data_dir(), fs::filesystem_error);
    env.set("KSTVSYNC_HOME", (tmp / "taken/below").string());
    EXPECT_THROW(data_dir(), fs::filesystem_error);
}

// A non-empty environment value wins, and the name is cut at its first dot. A leading dot yields
// "" rather than falling back to the host. Two empty sources give "Computer". Both long rows end
// at 60 characters: 70 'a' become 60, and 122 bytes of two-byte characters become 120.
TEST(ComputerName, FollowsTheSourcesAndCuts) {
    const std::string seventy(70, 'a');
    // 61 two-byte characters: the cut must fall between characters.
    std::string accented;
    for (int i = 0; i < 61; ++i) accented += "\xC3\xA9";
    struct Row {
        std::optional<std::string> env;
        std::string host;
        std::string expected;
    } rows[] = {
        {"DESK", "host", "DESK"},
        {std::nullopt, "host.example.org", "host"},
        {"", "host.example.org", "host"},
        {std::nullopt, ".x", ""},
        {".hidden", "host", ""},
        {std::nullopt, "", "Computer"},
        {"", "", "Computer"},
        {seventy, "host", std::string(60, 'a')},
        {accented, "host", accented.substr(0, 120)},
    };
    for (const auto& r : rows)
        EXPECT_EQ(computer_name_from(r.env, r.host), r.expected) << r.host;
}

// The COMPUTERNAME value is cut at its first dot, like a host name.
TEST(ComputerName, ComputernameWinsOnEverySystem) {
    ScopedEnv env;
    env.set("COMPUTERNAME", "Studio.local");
    EXPECT_EQ(computer_name(), "Studio");
}

TEST(Identity, ConstantsAndPlatform) {
    // Expects the tests to run on Linux.
    EXPECT_EQ(platform_name(), "linux");
    EXPECT_EQ(platform_name_for(Platform::mac), "mac");
    EXPECT_EQ(platform_name_for(Platform::windows), "windows");
    EXPECT_EQ(user_agent(), "Kestrova Files Sync 1.0.1");
    // The default server must use https and have no trailing slash.
    EXPECT_EQ(DEFAULT_SERVER.substr(0, 8), "https://");
    EXPECT_NE(DEFAULT_SERVER.back(), '/');
}

}  // namespace
}  // namespace kstvsync
