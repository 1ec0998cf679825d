/*
 * Keeps the settings as an immutable JSON document behind a shared_ptr: readers copy the pointer
 * under data_mutex_ and then read without locking, while set builds a new document, serialises it,
 * swaps it in and writes settings.json. Loading lays the file's top-level members over DEFAULTS,
 * so unknown keys survive and missing ones take their defaults. A file that cannot be read or is
 * not an object sets load_failed_, and the first write then renames it aside. The sign-in token
 * goes to the credential store, with two private files bound to the server as the fallback.
 */
#include "kstvsync/config.h"

#include <QUuid>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "kstvsync/atomic_file.h"
#include "kstvsync/json_input.h"
#include "kstvsync/kstvsync.h"

namespace kstvsync {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// ordered_json keeps this insertion order in the written file; days 0 to 4 are Monday to Friday in
// Schedule's numbering.
const Json DEFAULTS = {
    {"server", std::string(DEFAULT_SERVER)},
    {"account", Json::object()},
    {"links", Json::array()},
    {"speed", {{"up_kbps", 0}, {"down_kbps", 0}}},
    {"schedule", {{"enabled", false}, {"days", {0, 1, 2, 3, 4}}, {"start", "08:00"}, {"end", "17:00"}}},
    {"autostart", true},
    {"interval", 30},
    {"setup_done", false},
};

Json new_link(const std::string& local, std::optional<std::int64_t> remote_folder_id,
              const std::string& remote_name, const std::string& mode, const std::string& target,
              const std::string& nas_path) {
    // Id128 gives 32 hex digits with no braces or hyphens; the id is the first 12 of them.
    const QString hex = QUuid::createUuid().toString(QUuid::Id128).toLower();
    Json link = Json::object();
    link["id"] = hex.left(12).toStdString();
    link["local"] = local;
    link["remote_folder_id"] = remote_folder_id ? Json(*remote_folder_id) : Json(nullptr);
    link["remote_name"] = remote_name;
    link["mode"] = mode;
    link["target"] = target;
    link["nas_path"] = nas_path;
    link["enabled"] = true;
    return link;
}

namespace {

// An all-whitespace or empty string gives "", since find_first_not_of returns npos.
std::string trim(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    auto first = s.find_first_not_of(ws);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::string utc_stamp() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// A whole number from a JSON number (fractions cut off), else nullopt.
std::optional<std::int64_t> whole(const Json& v) {
    // nlohmann counts unsigned values as integers too, so they are excluded here and range-checked
    // below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // An unsigned value above INT64_MAX, such as 2^64-1, cannot be held and reads as missing.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        // trunc cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
        double d = std::trunc(v.get<double>());
        // 2^63 is exact as a double; anything at or past it does not fit.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// The pointer points into the caller's snapshot and stays valid only while that snapshot is held.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// For example "interval": 45.7 reads as 45, while "interval": "45" reads as the fallback.
std::int64_t whole_or(const Json& obj, const char* key, std::int64_t fallback) {
    const Json* v = member(obj, key);
    if (!v) return fallback;
    return whole(*v).value_or(fallback);
}

bool bool_or(const Json& obj, const char* key, bool fallback) {
    const Json* v = member(obj, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string text_or(const Json& obj, const char* key, const std::string& fallback) {
    const Json* v = member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

}  // namespace

Config::Config(fs::path dir, CredentialStore& store)
    : dir_(std::move(dir)), path_(dir_ / "settings.json"), store_(store) {
    // A missing file leaves text empty and the defaults stand without counting as a failure.
    auto data = std::make_shared<Json>(DEFAULTS);
    std::optional<std::string> text;
    try {
        text = read_file_if_exists(path_);
    } catch (const fs::filesystem_error&) {
        load_failed_ = true;
    }
    if (text) {
        // A leading byte-order mark is not JSON, though the parser would skip it.
        bool bom = text->compare(0, 3, "\xEF\xBB\xBF") == 0;
        // A discarded value fails the is_object test below, so a file with a BOM is treated as
        // unreadable and later set aside.
        Json file = bom ? Json(Json::value_t::discarded)
                        : parse_outside_ordered_json(*text);
        if (file.is_object()) {
            // Only top-level keys are merged: a file's "speed" object replaces the default one
            // whole, not member by member.
            for (auto& [key, value] : file.items()) (*data)[key] = value;
        } else {
            load_failed_ = true;
        }
    }
    data_ = std::move(data);
}

Config::Snapshot Config::snapshot() const {
    std::lock_guard guard(data_mutex_);
    // The document behind the pointer is never changed after publication, so callers read it
    // without any lock.
    return data_;
}

Json Config::get(const std::string& key) const {
    auto snap = snapshot();
    auto it = snap->find(key);
    if (it == snap->end()) throw std::out_of_range("no setting \"" + key + "\"");
    return *it;
}

void Config::set(const std::string& key, Json value) {
    // lock_ makes assignments run one after another, so each copies the latest document and no
    // concurrent set loses another's key.
    std::lock_guard guard(lock_);
    auto next = std::make_shared<Json>(*snapshot());
    (*next)[key] = std::move(value);
    // Serialise before the swap: a value that cannot be written must not
    // stay behind to break every later save.
    std::string text = next->dump(2, ' ', /*ensure_ascii=*/true);
    {
        std::lock_guard swap(data_mutex_);
        data_ = std::move(next);
    }
    // The write comes after the swap, so a failed write still leaves the new value in memory.
    write_settings(text);
}

void Config::save() {
    std::lock_guard guard(lock_);
    write_settings(snapshot()->dump(2, ' ', /*ensure_ascii=*/true));
}

void Config::set_aside_unreadable_file() {
    std::error_code ec;
    // symlink_status makes a dangling symlink count as present, so it is moved aside too.
    if (!fs::exists(fs::symlink_status(path_, ec))) return;
    fs::path bad = path_;
    bad += ".bad-" + utc_stamp();
    fs::path candidate = bad;
    // If settings.json.bad-<stamp> is taken, the names tried next are the same with -1, -2 and so
    // on.
    for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n)
        candidate = fs::path(bad.string() + "-" + std::to_string(n));
    // When rename throws, load_failed_ is not yet cleared, so the next save tries again to set the
    // file aside.
    fs::rename(path_, candidate);
}

void Config::write_settings(const std::string& text) {
    std::lock_guard guard(lock_);
    // The user's file could not be read: keep it rather than overwrite it.
    if (load_failed_) {
        set_aside_unreadable_file();
        load_failed_ = false;
    }
    fs::path tmp = path_;
    // settings.json becomes settings.tmp.
    tmp.replace_extension(".tmp");
    replace_file_via(tmp, path_, text);
}

std::string Config::server() const {
    return text_or(*snapshot(), "server", std::string(DEFAULT_SERVER));
}

Json Config::account() const {
    auto snap = snapshot();
    const Json* v = member(*snap, "account");
    return v && v->is_object() ? *v : Json::object();
}

Json Config::links() const {
    Json out = Json::array();
    auto snap = snapshot();
    const Json* v = member(*snap, "links");
    if (v && v->is_array())
        for (const auto& link : *v)
            if (link.is_object()) out.push_back(link);
    return out;
}

Speed Config::speed() const {
    auto snap = snapshot();
    const Json* v = member(*snap, "speed");
    // A missing speed gives zeros; a speed that is not an object also gives zeros, since member
    // finds nothing in it.
    if (!v) return {};
    return {whole_or(*v, "up_kbps", 0), whole_or(*v, "down_kbps", 0)};
}

Schedule Config::schedule() const {
    Schedule s;
    auto snap = snapshot();
    const Json* v = member(*snap, "schedule");
    if (!v) return s;
    s.enabled = bool_or(*v, "enabled", false);
    if (const Json* days = member(*v, "days"); days && days->is_array())
        for (const auto& day : *days)
            if (auto d = whole(day); d && *d >= std::numeric_limits<int>::min() &&
                                     *d <= std::numeric_limits<int>::max())
                s.days.push_back(static_cast<int>(*d));
    s.start = text_or(*v, "start", s.start);
    s.end = text_or(*v, "end", s.end);
    return s;
}

std::int64_t Config::interval() const { return whole_or(*snapshot(), "interval", 30); }

bool Config::autostart() const { return bool_or(*snapshot(), "autostart", true); }

bool Config::setup_done() const { return bool_or(*snapshot(), "setup_done", false); }

// --- the sign-in token ------------------------------------------------------

fs::path Config::_token_file() const {
    // Creates the data folder as a side effect and throws filesystem_error if it cannot.
    fs::create_directories(dir_);
    return dir_ / "token.dat";
}

// The server the fallback token was stored for, so it never goes to another.
fs::path Config::token_server_file() const {
    fs::create_directories(dir_);
    return dir_ / "token.server";
}

std::optional<std::string> Config::get_token() const {
    const std::string server = this->server();
    try {
        auto token = store_.get(std::string(KEYRING_SERVICE), server);
        // An empty token from the store counts as none and falls through to the file.
        if (token && !token->empty()) return token;
    } catch (const CredentialStoreError&) {
        // Any store failure means: look at the fallback file.
    }
    auto text = read_file_if_exists(_token_file());
    if (!text) return std::nullopt;
    auto owner = read_file_if_exists(token_server_file());
    // A token stored while the server was A is not returned once the server setting is B.
    if (!owner || *owner != server) return std::nullopt;
    return trim(*text);
}

void Config::set_token(const std::optional<std::string>& token) {
    const std::string server = this->server();
    const std::string service(KEYRING_SERVICE);
    if (token && !token->empty()) {
        try {
            store_.set(service, server, *token);
            // After a store succeeds, the fallback files are removed so no stale copy remains; a
            // filesystem_error there also sends the token to the files.
            remove_token_files();
            return;
        } catch (const CredentialStoreError&) {
        } catch (const fs::filesystem_error&) {
        }
        write_token_files(*token, server);
        return;
    }
    try {
        store_.remove(service, server);
    } catch (const CredentialStoreError&) {
        // Signing out goes on; the file is what this computer still controls.
    }
    // The files are removed even when the store could not remove its entry.
    remove_token_files();
}

void Config::write_token_files(const std::string& token, const std::string& server) {
    // Unbind first: a crash between the two writes then leaves a token that
    // is returned for no server, never one bound to the wrong server.
    remove_file_if_exists(token_server_file());
    replace_private_file(_token_file(), token);
    replace_private_file(token_server_file(), server);
}

void Config::remove_token_files() {
    remove_file_if_exists(_token_file());
    remove_file_if_exists(token_server_file());
}

}  // namespace kstvsync
