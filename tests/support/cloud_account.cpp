// The test cloud server's account: records, lookups and the JSON it keeps
// in its data folder.
#include <algorithm>
#include <ctime>

#include "cloud_server.h"

namespace kstvsync::testing {

using nlohmann::json;

namespace {

// Turns an account into the JSON kept in the data folder and back, and answers the server's
// lookups. Lookups and the tree listing treat trashed records as absent, while the saved JSON
// keeps them, with every file version. Saved versions carry their id, number, time, hash and size
// but not their bytes, so from_json leaves contents empty. stamp() hands out the times recorded on
// saves.
json nullable(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// The reverse of nullable: a JSON null becomes nullopt, anything else must read as an integer or
// get throws.
std::optional<std::int64_t> nullable_id(const json& v) {
    if (v.is_null()) return std::nullopt;
    return v.get<std::int64_t>();
}

}  // namespace

// Each stamp is at least one second past the previous one, so two saves in the same second still
// differ: with the clock at 100 and last_stamp at 100, this yields 101. It is formatted as UTC.
std::string Account::stamp() {
    last_stamp = std::max<std::int64_t>(std::time(nullptr), last_stamp + 1);
    std::time_t t = static_cast<std::time_t>(last_stamp);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// A trashed folder reads as missing here, just like an unknown id.
StoredFolder* Account::folder(std::int64_t id) {
    auto it = folders.find(id);
    return it == folders.end() || it->second.trashed ? nullptr : &it->second;
}

StoredFile* Account::file(std::int64_t id) {
    auto it = files.find(id);
    return it == files.end() || it->second.trashed ? nullptr : &it->second;
}

// A linear scan of every folder and file; trashed children do not count, so a folder holding only
// trashed items has none.
bool Account::has_children(std::int64_t folder_id) const {
    for (const auto& [id, f] : folders)
        if (!f.trashed && f.parent_id == folder_id) return true;
    for (const auto& [id, f] : files)
        if (!f.trashed && f.folder_id == folder_id) return true;
    return false;
}

json Account::folder_json(const StoredFolder& f) const {
    return {{"id", f.id}, {"name", f.name}, {"parent_id", nullable(f.parent_id)}};
}

// The listing holds only live records, next to the account's etag.
json Account::tree_json() const {
    json out_folders = json::array(), out_files = json::array();
    for (const auto& [id, f] : folders)
        if (!f.trashed) out_folders.push_back(folder_json(f));
    for (const auto& [id, f] : files)
        if (!f.trashed) out_files.push_back(file_json(f));
    return {{"etag", etag()}, {"folders", out_folders}, {"files", out_files}};
}

// The size and time come from the current version; the hash is null unless sha_known is set.
json Account::file_json(const StoredFile& f) const {
    const auto& v = f.current();
    return {{"id", f.id},
            {"name", f.name},
            {"folder_id", nullable(f.folder_id)},
            {"size", v.content.size()},
            {"sha256", f.sha_known ? json(v.sha256) : json(nullptr)},
            {"updated_at", v.saved_at}};
}

json Account::to_json() const {
    json j = {{"login", login},         {"password", password}, {"name", name},
              {"email", email},         {"next_id", next_id},   {"revision", revision},
              {"last_stamp", last_stamp}, {"folders", json::array()}, {"files", json::array()},
              {"tokens", json::object()}};
    for (const auto& [id, f] : folders)
        j["folders"].push_back({{"id", f.id},
                                {"name", f.name},
                                {"parent_id", nullable(f.parent_id)},
                                {"trashed", f.trashed}});
    for (const auto& [id, f] : files) {
        json versions = json::array();
        for (const auto& v : f.versions)
            versions.push_back({{"id", v.id},
                                {"number", v.number},
                                {"saved_at", v.saved_at},
                                {"sha256", v.sha256},
                                {"size", v.content.size()}});
        j["files"].push_back({{"id", f.id},
                              {"name", f.name},
                              {"folder_id", nullable(f.folder_id)},
                              {"trashed", f.trashed},
                              {"versions", versions}});
    }
    for (const auto& [token, d] : tokens)
        j["tokens"][token] = {{"id", d.id}, {"name", d.name}, {"platform", d.platform}};
    return j;
}

// Contents are not in the JSON; the caller fills them in.
Account Account::from_json(const json& j) {
    Account a;
    a.login = j.at("login");
    a.password = j.at("password");
    a.name = j.at("name");
    a.email = j.at("email");
    a.next_id = j.at("next_id");
    a.revision = j.at("revision");
    // A missing last_stamp reads as 0, so the next stamp comes from the clock.
    a.last_stamp = j.value("last_stamp", std::int64_t{0});
    // Records are keyed by their id, so a repeated id keeps the later entry.
    for (const auto& f : j.at("folders"))
        a.folders[f.at("id")] = {f.at("id"), f.at("name"), nullable_id(f.at("parent_id")),
                                 f.at("trashed")};
    for (const auto& f : j.at("files")) {
        StoredFile file{f.at("id"), f.at("name"), nullable_id(f.at("folder_id")), {},
                        f.at("trashed")};
        for (const auto& v : f.at("versions"))
            file.versions.push_back({v.at("id"), v.at("number"), v.at("saved_at"), {}, v.at("sha256")});
        a.files[file.id] = std::move(file);
    }
    for (const auto& [token, d] : j.at("tokens").items())
        a.tokens[token] = {d.at("id"), d.at("name"), d.at("platform")};
    return a;
}

}  // namespace kstvsync::testing
