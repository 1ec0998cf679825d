// The test cloud server's small operations: sign-in and device link, the
// tree, and folder and file changes. Its refusals use the kinds the client
// tests for: "auth", "not_found", "conflict", "not_empty", plus "exists" and
// "bad_request" of its own.
#include <algorithm>
#include <cctype>
#include <random>

#include "cloud_server_ops.h"

namespace kstvsync::testing {

using nlohmann::json;

// Returns 2 × bytes lowercase hex characters, high nibble first, so random_hex(3) gives six
// characters. Each byte is the low 8 bits of one draw from a per-thread 64-bit Mersenne Twister,
// seeded once per thread from random_device.
std::string random_hex(int bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        auto b = static_cast<unsigned>(rng() & 0xFF);
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

// A missing query parameter gives nullopt, while a parameter that is present but empty gives "".
std::optional<std::string> OpCall::param(const std::string& name) const {
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name);
}

// The fields are merged over {"ok": true} with update, so a key "ok" in fields would replace the
// flag.
void OpCall::ok(const json& fields) {
    json answer = {{"ok", true}};
    answer.update(fields);
    res.status = 200;
    res.set_content(answer.dump(), "application/json");
}

// Accepts only a parameter that stoll reads to its last character: "42" gives 42, but "42x" (2 of
// 3 used) or "" is refused. An out-of-range number is also refused, because invalid_argument and
// out_of_range are both logic_errors and fall through to the 400.
std::int64_t OpCall::id_param(const std::string& name) const {
    auto v = param(name);
    try {
        std::size_t used = 0;
        if (v) {
            std::int64_t id = std::stoll(*v, &used);
            if (used == v->size()) return id;
        }
    } catch (const std::logic_error&) {
    }
    throw OpFailure(400, "bad_request", "The \"" + name + "\" parameter is missing or bad.");
}

// When body is null (no body, or one that is not JSON) or is not an object, every field read is
// refused. A field that is present with a JSON null is returned as it is, which body_nullable_id
// relies on.
const json& OpCall::body_field(const std::string& name) const {
    if (!body.is_object() || !body.contains(name))
        throw OpFailure(400, "bad_request", "The \"" + name + "\" field is missing.");
    return body.at(name);
}

// Only JSON integers pass: 7 is read, while 7.0, "7" or true are refused with 400.
std::int64_t OpCall::body_id(const std::string& name) const {
    const json& v = body_field(name);
    if (!v.is_number_integer())
        throw OpFailure(400, "bad_request", "The \"" + name + "\" field is not an id.");
    return v.get<std::int64_t>();
}

// Tells a field set to null (nullopt, which callers read as the top level) from a missing field,
// which body_field refuses with 400.
std::optional<std::int64_t> OpCall::body_nullable_id(const std::string& name) const {
    if (body_field(name).is_null()) return std::nullopt;
    return body_id(name);
}

std::string OpCall::body_text(const std::string& name) const {
    const json& v = body_field(name);
    if (!v.is_string())
        throw OpFailure(400, "bad_request", "The \"" + name + "\" field is not text.");
    return v.get<std::string>();
}

namespace {

json user_json(const Account& a) { return {{"name", a.name}, {"email", a.email}}; }

// A new device signed in: its token and the sign-in answer's fields.
json sign_in(OpCall& c, const std::string& device_name, const std::string& platform) {
    // Each sign-in makes a fresh 48-character token mapped to a new device such as "d17". Signing
    // in twice from one machine therefore leaves two devices.
    std::string token = random_hex(24);
    Device d{"d" + std::to_string(c.account.new_id()), device_name, platform};
    c.account.tokens[token] = d;
    return {{"token", token}, {"user", user_json(c.account)}, {"device_id", d.id}};
}

// Turns an id that Account::file does not return into 404 "not_found".
StoredFile& live_file(OpCall& c, std::int64_t id) {
    StoredFile* f = c.account.file(id);
    if (!f) throw OpFailure(404, "not_found", "No such file.");
    return *f;
}

StoredFolder& live_folder(OpCall& c, std::int64_t id) {
    StoredFolder* f = c.account.folder(id);
    if (!f) throw OpFailure(404, "not_found", "No such folder.");
    return *f;
}

// Refuses, with 400 "bad_name", an empty name, "." and "..", and any name holding '/'. Every other
// character passes, backslash included.
void check_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw OpFailure(400, "bad_name", "That name cannot be used.");
}

// A nullopt parent means the top level and always passes; a given id must be found by live_folder,
// or the answer is 404.
void check_parent(OpCall& c, const std::optional<std::int64_t>& parent) {
    if (parent) live_folder(c, *parent);
}

// A null expectation skips the check. Any other JSON value, even a non-string, must equal the
// current version's sha256, or the answer is 409 "conflict".
void check_sha(const StoredFile& f, const json& expect) {
    if (!expect.is_null() && expect != f.current().sha256)
        throw OpFailure(409, "conflict", "The file changed on the server.");
}

// ---- account ----

void hello(OpCall& c) { c.ok({{"service", "Kestrova Files"}, {"api", "1.1.0"}}); }

// The || stops early, so a wrong login gives 401 without reading password. device_name and
// platform are read as sign_in's arguments before it runs, so when either is missing the answer is
// 400 and no token is stored.
void login(OpCall& c) {
    if (c.body_text("login") != c.account.login || c.body_text("password") != c.account.password)
        throw OpFailure(401, "auth", "Wrong e-mail, user name or password.");
    c.ok(sign_in(c, c.body_text("device_name"), c.body_text("platform")));
}

// The poll id (32 hex characters) keys the request, and the user's code is 6 hex characters
// upper-cased, such as "3FA09C". Both body fields are read before the request is stored, so a
// missing one stores nothing. The 600-second expiry is only reported in the answer.
void link_start(OpCall& c) {
    LinkRequest l;
    l.poll = random_hex(16);
    std::string code = random_hex(3);
    for (auto& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    l.code = code;
    l.device_name = c.body_text("device_name");
    l.platform = c.body_text("platform");
    c.account.links[l.poll] = l;
    c.ok({{"poll", l.poll},
          {"code", l.code},
          {"url", c.base_url + "/sync-link.php?code=" + l.code},
          {"expires_in", 600}});
}

// A poll that is not a string is treated like an unknown one and gets 404.
void link_poll(OpCall& c) {
    const json& poll = c.body_field("poll");
    auto it = poll.is_string() ? c.account.links.find(poll.get<std::string>()) : c.account.links.end();
    if (it == c.account.links.end()) throw OpFailure(404, "not_found", "No such sign-in request.");
    LinkRequest& l = it->second;
    // Any status but "approved", "used" included, is reported back without a token.
    if (l.status != "approved") return c.ok({{"status", l.status}});
    l.status = "used";  // a code signs in one computer, once
    json answer = sign_in(c, l.device_name, l.platform);
    answer["status"] = "approved";
    c.ok(answer);
}

void whoami(OpCall& c) { c.ok({{"user", user_json(c.account)}, {"device_id", c.device->id}}); }

// Removes only this call's token; the tokens of other sign-ins stay.
void logout(OpCall& c) {
    c.account.tokens.erase(*c.token);
    c.ok();
}

// ---- tree and items ----

void tree(OpCall& c) {
    // When the client's if_etag equals the account's etag, only {"unchanged": true} is sent
    // instead of the whole tree.
    if (c.param("if_etag") == c.account.etag()) return c.ok({{"unchanged", true}});
    c.ok(c.account.tree_json());
}

// Sets sha_known and answers with the file. There is no touch() call, since nothing else changes.
void hash(OpCall& c) {
    StoredFile& f = live_file(c, c.id_param("id"));
    f.sha_known = true;
    c.ok({{"file", c.account.file_json(f)}});
}

// Both fields are read before any check, so a missing field gives 400 before a missing parent
// gives 404, and a bad parent is reported before a bad name. The duplicate scan looks only at
// folders that are not trashed, under the same parent, with exactly the same name, so a trashed
// folder's name can be reused.
void mkdir(OpCall& c) {
    auto parent = c.body_nullable_id("parent_id");
    std::string name = c.body_text("name");
    check_parent(c, parent);
    check_name(name);
    for (const auto& [id, f] : c.account.folders)
        if (!f.trashed && f.parent_id == parent && f.name == name)
            throw OpFailure(409, "exists", "A folder of that name is already there.");
    StoredFolder f{c.account.new_id(), name, parent};
    c.account.folders[f.id] = f;
    c.account.touch();
    c.ok({{"folder", c.account.folder_json(f)}});
}

// Name and parent are checked before the type, so a bad name is refused even when the type is
// unknown. For a file, expect_sha256 is optional and a null one skips the check.
void move(OpCall& c) {
    std::string type = c.body_text("type");
    std::int64_t id = c.body_id("id");
    std::optional<std::string> name;
    if (c.body.contains("name")) check_name(*(name = c.body_text("name")));
    // The outer optional says whether parent_id was sent at all; the inner nullopt means the top
    // level. So {"parent_id": null} moves the item to the top, while leaving the field out keeps
    // its parent.
    std::optional<std::optional<std::int64_t>> parent;
    if (c.body.contains("parent_id")) check_parent(c, *(parent = c.body_nullable_id("parent_id")));
    if (type == "file") {
        StoredFile& f = live_file(c, id);
        if (c.body.contains("expect_sha256")) check_sha(f, c.body["expect_sha256"]);
        if (name) f.name = *name;
        if (parent) f.folder_id = *parent;
        c.account.touch();
        return c.ok({{"file", c.account.file_json(f)}});
    }
    if (type != "folder") throw OpFailure(400, "bad_request", "Unknown item type.");
    StoredFolder& f = live_folder(c, id);
    // Walks up from the new parent to the top. Example: moving folder 5 into 9, whose parent is 5,
    // visits 9 and then 5 and is refused with 409. Moving 5 into 5 is refused at the first step.
    if (parent) {
        // A folder cannot go inside itself.
        for (auto p = *parent; p; p = c.account.folders.at(*p).parent_id)
            if (*p == id) throw OpFailure(409, "conflict", "A folder cannot move into itself.");
        f.parent_id = *parent;
    }
    if (name) f.name = *name;
    c.account.touch();
    c.ok({{"folder", c.account.folder_json(f)}});
}

// For files, expect_sha256 must be present (body_field refuses it otherwise), though null skips
// the check. A folder is trashed only when has_children says it is empty. Either way only the
// trashed flag is set.
void trash(OpCall& c) {
    std::string type = c.body_text("type");
    std::int64_t id = c.body_id("id");
    if (type == "file") {
        StoredFile& f = live_file(c, id);
        check_sha(f, c.body_field("expect_sha256"));
        f.trashed = true;
    } else if (type == "folder") {
        StoredFolder& f = live_folder(c, id);
        if (c.account.has_children(id)) throw OpFailure(409, "not_empty", "The folder is not empty.");
        f.trashed = true;
    } else {
        throw OpFailure(400, "bad_request", "Unknown item type.");
    }
    c.account.touch();
    c.ok();
}

// size is the byte count of that version's content.
json version_json(const StoredVersion& v) {
    return {{"id", v.id},
            {"version", v.number},
            {"saved_at", v.saved_at},
            {"size", v.content.size()},
            {"sha256", v.sha256}};
}

// Versions are kept oldest first with the current one at the back; rbegin() + 1 skips it and lists
// the rest newest first. Example: v1, v2, v3 gives [v2, v1].
void versions(OpCall& c) {
    StoredFile& f = live_file(c, c.id_param("id"));
    json list = json::array();
    for (auto it = f.versions.rbegin() + 1; it < f.versions.rend(); ++it)
        list.push_back(version_json(*it));
    c.ok({{"file", c.account.file_json(f)}, {"versions", list}});
}

// base_sha256 is checked before the lookup, so a stale base gives 409 even for an unknown version.
// version_id must be a JSON number equal to an id: "12" never matches. The search stops before the
// current version, so naming it gives 404. Restoring v1 of v1..v3 appends v4, holding v1's content
// and sha256, and keeps the history.
void restore_version(OpCall& c) {
    StoredFile& f = live_file(c, c.body_id("id"));
    const json& vid = c.body_field("version_id");
    check_sha(f, c.body_field("base_sha256"));
    auto old = std::find_if(f.versions.begin(), f.versions.end() - 1,
                            [&](const StoredVersion& v) { return vid == v.id; });
    if (old == f.versions.end() - 1) throw OpFailure(404, "not_found", "No such version.");
    StoredVersion v{c.account.new_id(), f.current().number + 1, c.account.stamp(), old->content,
                    old->sha256};
    f.versions.push_back(v);
    c.account.touch();
    c.ok({{"file", c.account.file_json(f)}});
}

}  // namespace

// Each entry is keyed by the op name, and assigning again would replace an earlier entry of that
// name.
void add_account_ops(OpTable& ops) {
    ops["hello"] = {false, hello};
    ops["login"] = {false, login};
    ops["link_start"] = {false, link_start};
    ops["link_poll"] = {false, link_poll};
    ops["whoami"] = {true, whoami};
    ops["logout"] = {true, logout};
}

void add_item_ops(OpTable& ops) {
    ops["tree"] = {true, tree};
    ops["hash"] = {true, hash};
    ops["mkdir"] = {true, mkdir};
    ops["move"] = {true, move};
    ops["trash"] = {true, trash};
    ops["versions"] = {true, versions};
    ops["restore_version"] = {true, restore_version};
}

}  // namespace kstvsync::testing
