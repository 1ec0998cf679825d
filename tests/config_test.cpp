/*
 * Tests Config, which loads settings.json from a directory with a fake credential store and lays
 * the file's top-level values over DEFAULTS, one key at a time. Reading goes through get, for the
 * raw value, or through typed readers that fall back when a member is missing or has the wrong
 * type. Each set saves at once, through settings.tmp, to settings.json, and an unreadable file is
 * only moved aside at the first save. Each test starts in its own empty temporary directory.
 */
#include "kstvsync/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "fake_credential_store.h"
#include "kstvsync/kstvsync.h"
#include "temp_env.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::FakeCredentialStore;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// With ordered_json, items() yields keys in insertion order, so this lets tests check the order in
// which members were written.
std::vector<std::string> keys_of(const Json& obj) {
    std::vector<std::string> out;
    for (const auto& item : obj.items()) out.push_back(item.key());
    return out;
}

// Sorted, so results don't depend on directory iteration order; "settings.json" always sorts
// before "settings.json.bad-…" because it is a prefix of it.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class ConfigTest : public ::testing::Test {
protected:
    TempDir tmp;
    FakeCredentialStore store;
    // The path Config is expected to report and write; nothing creates it until a test or a save
    // does.
    fs::path settings = tmp / "settings.json";
};

TEST_F(ConfigTest, DefaultsInOrderAndNoFileWrittenByLoading) {
    // Compact dump pins both the values and the key order of DEFAULTS, which the save order below
    // relies on.
    EXPECT_EQ(DEFAULTS.dump(),
              R"({"server":"https://files.kestrova.com","account":{},"links":[],)"
              R"("speed":{"up_kbps":0,"down_kbps":0},)"
              R"("schedule":{"enabled":false,"days":[0,1,2,3,4],"start":"08:00","end":"17:00"},)"
              R"("autostart":true,"interval":30,"setup_done":false})");
    Config cfg(tmp.path(), store);
    EXPECT_EQ(cfg.path(), settings);
    for (const auto& [key, value] : DEFAULTS.items()) EXPECT_EQ(cfg.get(key), value) << key;
    EXPECT_THROW(cfg.get("nope"), std::out_of_range);
    // Loading with no file present creates nothing, not even an empty settings.json.
    EXPECT_TRUE(files_in(tmp.path()).empty());
}

TEST_F(ConfigTest, FileValuesReplaceDefaultsWhole) {
    // The file's speed object lacks down_kbps, yet it replaces the default whole; only the typed
    // reader fills the gap with 0.
    write_file(settings, R"({"speed": {"up_kbps": 50}})");
    Config cfg(tmp.path(), store);
    EXPECT_EQ(cfg.get("speed"), Json::parse(R"({"up_kbps": 50})"));
    EXPECT_EQ(cfg.speed().up_kbps, 50);
    EXPECT_EQ(cfg.speed().down_kbps, 0);
    EXPECT_EQ(cfg.get("schedule"), DEFAULTS["schedule"]);
    EXPECT_EQ(cfg.get("server"), DEFAULTS["server"]);
}

TEST_F(ConfigTest, SaveListsDefaultKeysFirstThenExtraKeysInFileOrder) {
    // Keys out of default order plus two unknown ones; after a save, defaults come first in
    // DEFAULTS order (with file values), then zeta and alpha as the file listed them.
    write_file(settings, R"({"setup_done": true, "zeta": {"b": 1, "a": [1]}, "interval": 9,)"
                         R"( "alpha": "x", "server": "https://s.example"})");
    Config cfg(tmp.path(), store);
    cfg.set("interval", 60);
    Json saved = Json::parse(read_file(settings));
    EXPECT_EQ(keys_of(saved),
              (std::vector<std::string>{"server", "account", "links", "speed", "schedule",
                                        "autostart", "interval", "setup_done", "zeta", "alpha"}));
    // Nested members keep their file order too ("b" before "a"), so extras are stored as read, not
    // sorted.
    EXPECT_EQ(saved["zeta"].dump(), R"({"b":1,"a":[1]})");
    EXPECT_EQ(saved["interval"], 60);
    EXPECT_EQ(saved["setup_done"], true);
    EXPECT_EQ(saved["server"], "https://s.example");
    EXPECT_FALSE(fs::exists(tmp / "settings.tmp"));
}

TEST_F(ConfigTest, SavedBytesAreExactAndLoadBack) {
    Json link = Json::object();
    link["id"] = "0123456789ab";
    link["local"] = "/home/\xC3\xA9/\xF0\x9F\x98\x80";  // é and an emoji
    link["remote_folder_id"] = nullptr;
    link["remote_name"] = "";
    link["mode"] = "sync";
    link["target"] = "cloud";
    link["nas_path"] = "";
    link["enabled"] = true;
    {
        Config cfg(tmp.path(), store);
        cfg.set("links", Json::array({link}));
    }
    EXPECT_EQ(read_file(settings), R"json({
  "server": "https://files.kestrova.com",
  "account": {},
  "links": [
    {
      "id": "0123456789ab",
      "local": "/home/\u00e9/\ud83d\ude00",
      "remote_folder_id": null,
      "remote_name": "",
      "mode": "sync",
      "target": "cloud",
      "nas_path": "",
      "enabled": true
    }
  ],
  "speed": {
    "up_kbps": 0,
    "down_kbps": 0
  },
  "schedule": {
    "enabled": false,
    "days": [
      0,
      1,
      2,
      3,
      4
    ],
    "start": "08:00",
    "end": "17:00"
  },
  "autostart": true,
  "interval": 30,
  "setup_done": false
})json");
    // A fresh load decodes the escapes back to the same UTF-8 string and the same link object.
    Config again(tmp.path(), store);
    EXPECT_EQ(again.get("links")[0]["local"], link["local"]);
    EXPECT_EQ(again.get("links"), Json::array({link}));
}

struct BadFile {
    const char* name;
    std::string bytes;  // empty: settings.json is a folder
};

void PrintTo(const BadFile& bad, std::ostream* os) { *os << bad.name; }

class UnreadableSettings : public ConfigTest, public ::testing::WithParamInterface<BadFile> {};

// The user's file is never lost: defaults are used, and the first save moves
// the file aside before writing a new one.
TEST_P(UnreadableSettings, GiveDefaultsAndAreKeptAsideAtTheFirstSave) {
    const BadFile& bad = GetParam();
    // An empty byte string selects the folder case; a file is put inside so the folder is not
    // empty when it is moved aside.
    if (bad.bytes.empty()) {
        fs::create_directories(settings);
        write_file(settings / "inside", "x");
    } else {
        write_file(settings, bad.bytes);
    }
    Config cfg(tmp.path(), store);
    EXPECT_EQ(cfg.get("links"), Json::array());
    EXPECT_FALSE(cfg.setup_done());
    // Even with a bad file, loading leaves the directory exactly as it was.
    EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"settings.json"});  // loading wrote nothing

    cfg.set("interval", 5);
    cfg.set("interval", 6);  // a second save sets nothing more aside
    auto names = files_in(tmp.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0] == "settings.json");
    // The aside name is settings.json.bad- plus a compact UTC stamp: eight date digits, T, six
    // time digits, Z.
    EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(settings\.json\.bad-\d{8}T\d{6}Z)")))
        << names[1];
    // The set-aside copy keeps the user's original bytes, or the folder with its content.
    if (bad.bytes.empty()) EXPECT_EQ(read_file(tmp / names[1] / "inside"), "x");
    else EXPECT_EQ(read_file(tmp / names[1]), bad.bytes);
    EXPECT_EQ(Json::parse(read_file(settings))["interval"], 6);
}

// empty_file is one space, since empty bytes mean the folder case; the BOM case is otherwise valid
// JSON, yet it is still treated as unreadable, and so is a value nested 100000 brackets deep.
INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableSettings,
    ::testing::Values(BadFile{"not_json", "{\"links\": [}"},
                      BadFile{"invalid_utf8", "{\"server\": \"a\xFF\xFE\"}"},
                      BadFile{"byte_order_mark", "\xEF\xBB\xBF{\"setup_done\": true}"},
                      BadFile{"top_level_list", "[1, 2]"},
                      BadFile{"top_level_null", "null"},
                      BadFile{"empty_file", " "},
                      BadFile{"nested_too_deep", "{\"interval\": " + std::string(100000, '[') +
                                                     std::string(100000, ']') + "}"},
                      BadFile{"folder", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, FailedSaveThrowsKeepsTheNewValueAndTheOldFile) {
    Config cfg(tmp.path(), store);
    cfg.set("interval", 10);
    const std::string before = read_file(settings);
    // A directory squatting on settings.tmp makes the next save fail partway.
    fs::create_directories(tmp / "settings.tmp");
    EXPECT_THROW(cfg.set("interval", 20), fs::filesystem_error);
    // The new value stays in memory while settings.json keeps its previous bytes, so the temporary
    // file is written before the real one is touched.
    EXPECT_EQ(cfg.get("interval"), 20);
    EXPECT_EQ(read_file(settings), before);
}

TEST_F(ConfigTest, ValueThatCannotBeWrittenChangesNothing) {
    Config cfg(tmp.path(), store);
    cfg.set("server", "https://a.example");
    // Invalid UTF-8 fails at serialisation with type_error; unlike a failed save, the value is not
    // kept in memory.
    EXPECT_THROW(cfg.set("server", "bad \xFF text"), nlohmann::json::type_error);
    EXPECT_EQ(cfg.server(), "https://a.example");
    cfg.set("interval", 7);  // later saves still work
    EXPECT_EQ(Json::parse(read_file(settings))["server"], "https://a.example");
}

TEST_F(ConfigTest, NewLinkHasItsMembersInOrderAndAFreshId) {
    // With no remote id, remote_folder_id is null; mode, target, nas_path and enabled take the
    // values checked below.
    Json a = new_link("/home/u/Docs", std::nullopt, "Docs");
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"id", "local", "remote_folder_id", "remote_name",
                                                    "mode", "target", "nas_path", "enabled"}));
    // Ids are twelve lowercase hex digits; the next line only checks that two calls differ.
    EXPECT_TRUE(std::regex_match(a["id"].get<std::string>(), std::regex("[0-9a-f]{12}")));
    Json rest = a;
    rest.erase("id");
    EXPECT_EQ(rest.dump(), R"({"local":"/home/u/Docs","remote_folder_id":null,"remote_name":"Docs",)"
                           R"("mode":"sync","target":"cloud","nas_path":"","enabled":true})");
    EXPECT_NE(new_link("/x", 1, "X")["id"], a["id"]);
    Json b = new_link("/y", 42, "Y", "backup", "both", "/mnt/nas/y");
    EXPECT_EQ(b["remote_folder_id"], 42);
    EXPECT_EQ(b["mode"], "backup");
    EXPECT_EQ(b["target"], "both");
    EXPECT_EQ(b["nas_path"], "/mnt/nas/y");
}

TEST_F(ConfigTest, TypedReadersTolerateMissingAndWrongTypedMembers) {
    // Each member has a wrong type or is missing: non-object links are dropped, 12.9 truncates to
    // 12, days keeps 1 and 3.0 as 3 but drops "x", and a number for start gives "08:00".
    write_file(settings, R"({
        "server": 5, "account": [], "links": [{"id": "a"}, 3, "x", {"id": "b"}],
        "speed": {"up_kbps": "50", "down_kbps": 12.9},
        "schedule": {"days": [1, "x", 3.0], "start": 5},
        "autostart": "yes", "interval": "30", "setup_done": 1})");
    Config cfg(tmp.path(), store);
    EXPECT_EQ(cfg.server(), DEFAULT_SERVER);
    EXPECT_EQ(cfg.account(), Json::object());
    EXPECT_EQ(cfg.links().dump(), R"([{"id":"a"},{"id":"b"}])");
    EXPECT_EQ(cfg.speed().up_kbps, 0);
    EXPECT_EQ(cfg.speed().down_kbps, 12);
    Schedule s = cfg.schedule();
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.days, (std::vector<int>{1, 3}));
    EXPECT_EQ(s.start, "08:00");
    EXPECT_EQ(s.end, "17:00");
    EXPECT_TRUE(cfg.autostart());
    EXPECT_EQ(cfg.interval(), 30);
    EXPECT_FALSE(cfg.setup_done());
    // The raw values are still there, as the file had them.
    EXPECT_EQ(cfg.get("interval"), "30");

    // An empty schedule reads days as an empty list rather than the default weekdays, while start
    // still falls back to "08:00".
    cfg.set("schedule", Json::object());  // every member missing
    EXPECT_EQ(cfg.schedule().days, std::vector<int>{});
    EXPECT_EQ(cfg.schedule().start, "08:00");
    // An end earlier than start is read back as given, with no check that the window is in order.
    cfg.set("schedule", Json::parse(R"({"enabled": true, "days": [5, 6], "start": "22:00", "end": "06:00"})"));
    EXPECT_TRUE(cfg.schedule().enabled);
    EXPECT_EQ(cfg.schedule().end, "06:00");
    // A fractional interval truncates: 45.7 reads as 45.
    cfg.set("interval", 45.7);
    EXPECT_EQ(cfg.interval(), 45);
}

// Readers on other threads see whole old or whole new values while the GUI
// thread assigns; no read ever sees a list half replaced.
TEST_F(ConfigTest, ReadsDuringAssignmentsSeeWholeValues) {
    Config cfg(tmp.path(), store);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // Assignment n writes n entries, each tagged n, so any list mixing two assignments or cut
    // short makes some n differ from the size.
    auto whole = [](const Json& links) {
        for (const auto& l : links)
            if (l.value("n", 0) != static_cast<int>(links.size())) return false;
        return true;
    };
    auto reader = [&] {
        while (!done) {
            if (!whole(cfg.get("links"))) ++torn;
            if (!whole(cfg.links())) ++torn;
        }
    };
    std::thread r1(reader), r2(reader);
    // Sixty assignments of growing lists race against both readers; the file ends with the last
    // one, 60 entries.
    for (int n = 1; n <= 60; ++n) {
        Json links = Json::array();
        for (int i = 0; i < n; ++i) links.push_back({{"n", n}});
        cfg.set("links", links);
    }
    done = true;
    r1.join();
    r2.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(Json::parse(read_file(settings))["links"].size(), 60u);
}

}  // namespace
}  // namespace kstvsync
