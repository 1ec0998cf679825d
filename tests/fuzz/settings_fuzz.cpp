// settings.json as a user or another program may have left it, through
// Config: load, a typed read of every setting, one assignment (which saves),
// a save, and a second load of what was saved. Input: the file's bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "fake_credential_store.h"
#include "fuzz_check.h"
#include "kstvsync/config.h"
#include "kstvsync/kstvsync.h"

namespace {

namespace fs = std::filesystem;
using namespace kstvsync;
using fuzz::require;
using Json = nlohmann::ordered_json;

// One private data folder for the whole run, emptied before every input.
const fs::path& data_folder() {
    // The lambda runs only on the first call, so every input shares one folder. mkdtemp rewrites
    // the XXXXXX in place, which is why tmpl must be a writable string. A failure aborts because
    // no input could run without the folder. The atexit hook removes the folder when the run ends.
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "kstv-fuzz-settings-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        std::atexit([] { fs::remove_all(data_folder()); });
        return fs::path(tmpl);
    }();
    return dir;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Returns the file's raw bytes with no newline translation. A file that cannot be opened gives
    // an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void read_every_setting(const Config& config) {
    // Every key in DEFAULTS is read first, then each typed getter. Nothing here catches, so any
    // getter that throws on odd input ends the run as a failure.
    for (const auto& [key, value] : DEFAULTS.items()) config.get(key);
    config.server();
    require(config.account().is_object(), "the account reads as an object");
    for (const Json& link : config.links()) require(link.is_object(), "every link is an object");
    config.speed();
    config.schedule();
    config.interval();
    config.autostart();
    config.setup_done();
    config.get_token();
}

// Two configs agree on a key when both return equal values or when both throw out_of_range for it.
// One throwing while the other returns counts as a difference.
bool same_setting(const Config& a, const Config& b, const std::string& key) {
    try {
        Json value = a.get(key);
        try {
            return b.get(key) == value;
        } catch (const std::out_of_range&) {
            return false;
        }
    } catch (const std::out_of_range&) {
        try {
            b.get(key);
            return false;
        } catch (const std::out_of_range&) {
            return true;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::bytes(data, size));
    const fs::path& dir = data_folder();
    // Everything the last input left is removed, set-aside copies included, so the count of
    // settings.json.bad- files below reflects this input alone.
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    {
        std::ofstream out(dir / "settings.json", std::ios::binary);
        out << text;
    }

    testing::FakeCredentialStore store;
    // A token is stored under the default server, so get_token has an entry to find.
    store.items[{std::string(KEYRING_SERVICE), std::string(DEFAULT_SERVER)}] = "token";
    Config config(dir, store);
    read_every_setting(config);

    Json links = config.links();
    links.push_back(new_link("/home/user/Documents", 42, "Documents"));
    // The new link is added to whatever list the loaded file produced, so the reload below must
    // give back that list with this link on the end.
    config.set("links", links);
    config.save();

    // A file that is not a settings object is kept aside, byte for byte.
    const Json file = Json::parse(text, nullptr, false);
    // With exceptions off, invalid JSON parses to a discarded value, which is not an object, so it
    // counts as unreadable. A file that starts with these three bytes also counts as unreadable,
    // even if the rest would parse.
    const bool unreadable = text.starts_with("\xEF\xBB\xBF") || !file.is_object();
    int set_aside = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.path().filename().string().starts_with("settings.json.bad-")) continue;
        ++set_aside;
        require(read_all(entry.path()) == text, "an unreadable settings file is kept unchanged");
    }
    // A readable file may still leave one copy behind. The next check only caps the count at one.
    if (unreadable) require(set_aside == 1, "an unreadable settings file is set aside");
    require(set_aside <= 1, "a settings file is set aside at most once");

    Config again(dir, store);
    read_every_setting(again);
    // The keys compared are links, every default and every top-level key of an input object. So a
    // key found only in the file must come back after the save, or be absent from both configs.
    std::set<std::string> keys{"links"};
    for (const auto& [key, value] : DEFAULTS.items()) keys.insert(key);
    if (file.is_object())
        for (const auto& [key, value] : file.items()) keys.insert(key);
    for (const std::string& key : keys)
        require(same_setting(config, again, key), "a saved setting loads as it was");
    return 0;
}
