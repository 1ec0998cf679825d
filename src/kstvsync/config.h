// The user's settings (settings.json in the data folder), link records, and
// the sign-in token kept in the credential store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kstvsync/keyring.h"
#include "kstvsync/paths.h"

namespace kstvsync {

// The credential store's service name for the sign-in token.
inline constexpr std::string_view KEYRING_SERVICE = "Kestrova Files Sync";

// Every setting with its default, in the order settings.json lists them.
extern const nlohmann::ordered_json DEFAULTS;

// A fresh link record; it is stored only when the caller assigns `links`.
// The id is 12 lower-case hex digits of a random UUID; a remote_folder_id of
// nullopt (JSON null) is the whole account.
nlohmann::ordered_json new_link(const std::string& local,
                                std::optional<std::int64_t> remote_folder_id,
                                const std::string& remote_name,
                                const std::string& mode = "sync",
                                const std::string& target = "cloud",
                                const std::string& nas_path = "");

// Upload and download limits in KiB/s; 0 is unlimited.
struct Speed {
    std::int64_t up_kbps = 0;
    std::int64_t down_kbps = 0;
};

// The weekly pause window; days are 0 = Monday to 6 = Sunday.
struct Schedule {
    bool enabled = false;
    std::vector<int> days;
    std::string start = "08:00";
    std::string end = "17:00";
};

// One per process. Reads give a copy of the value as it stands; assigning a
// key stores the whole value and rewrites settings.json at once. Any thread
// may read while another assigns.
class Config {
public:
    // Loads settings.json from `dir`; never writes. A file that cannot be read
    // or is not a JSON object gives the defaults, and is moved aside (as
    // settings.json.bad-<UTC time>) before the first save replaces it.
    explicit Config(std::filesystem::path dir = data_dir(),
                    CredentialStore& store = system_credential_store());
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The value under `key`; std::out_of_range when there is none.
    nlohmann::ordered_json get(const std::string& key) const;
    // Stores the whole value and saves. A failed save throws
    // std::filesystem::filesystem_error and keeps the new value in memory; a
    // value that cannot be written as JSON (text that is not UTF-8) throws
    // nlohmann::json::type_error and changes nothing.
    void set(const std::string& key, nlohmann::ordered_json value);
    // Writes every setting to settings.json through settings.tmp.
    void save();

    // Readers that never throw on a hand-edited file: a missing or wrongly
    // typed member reads as its default (numbers are cut to whole ones).
    std::string server() const;
    nlohmann::ordered_json account() const;  // an object
    nlohmann::ordered_json links() const;    // an array of the objects in `links`
    Speed speed() const;
    Schedule schedule() const;
    std::int64_t interval() const;
    bool autostart() const;
    bool setup_done() const;

    // The sign-in token for the current `server`: the credential store's,
    // else the fallback file's when it was stored for this server, else none.
    std::optional<std::string> get_token() const;
    // A non-empty token is stored; none or "" clears it.
    void set_token(const std::optional<std::string>& token);
    // The private fallback file, used only when the credential store fails.
    std::filesystem::path _token_file() const;

private:
    using Snapshot = std::shared_ptr<const nlohmann::ordered_json>;
    Snapshot snapshot() const;
    void write_settings(const std::string& text);
    void set_aside_unreadable_file();
    std::filesystem::path token_server_file() const;
    void write_token_files(const std::string& token, const std::string& server);
    void remove_token_files();

    std::filesystem::path dir_;
    std::filesystem::path path_;
    CredentialStore& store_;
    // Held by every assignment and save; re-entrant so a save may run inside one.
    mutable std::recursive_mutex lock_;
    // Guards only the swap of `data_`, so reads never wait on file work.
    mutable std::mutex data_mutex_;
    Snapshot data_;
    bool load_failed_ = false;
};

}  // namespace kstvsync
