// The test cloud server's file transfers: downloads of the current content or
// an old version (with open-ended ranges and the "X-KSTV-SHA256" header), and
// chunked uploads whose next offset the server decides. Refusals: "not_found",
// "conflict", "exists", "bad_request", plus "range", "incomplete" and
// "checksum" of its own.
#include <algorithm>
#include <charconv>

#include "cloud_server_ops.h"
#include "kstvsync/api/sha256.h"

namespace kstvsync::testing {

using nlohmann::json;

namespace {

// This is this file's own copy of the lookup; a missing file gives 404 "not_found".
StoredFile& live_file(OpCall& c, std::int64_t id) {
    StoredFile* f = c.account.file(id);
    if (!f) throw OpFailure(404, "not_found", "No such file.");
    return *f;
}

// The first byte of an open-ended "bytes=N-" range; none for anything else,
// which gets the whole content.
std::optional<std::size_t> range_from(const std::string& header) {
    // Example: "bytes=100-" gives 100. "bytes=5-9" does not end in '-', and "bytes=-5" leaves
    // "-5", which from_chars cannot read as unsigned, so both get nullopt.
    std::string_view s = header;
    if (!s.starts_with("bytes=") || !s.ends_with("-")) return std::nullopt;
    // Strips the six characters of "bytes=" and the trailing '-'. The shortest header that gets
    // here, "bytes=-", leaves an empty view.
    s = s.substr(6, s.size() - 7);
    std::size_t from = 0;
    auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), from);
    if (err != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return from;
}

void send_content(OpCall& c, const StoredVersion& v) {
    const std::string& content = v.content;
    std::optional<std::size_t> range;
    if (c.account.serve_ranges) range = range_from(c.req.get_header_value("Range"));
    const std::size_t from = range.value_or(0);
    if (range && from >= content.size()) {
        c.res.status = 416;
        c.res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
        c.res.set_content(json{{"ok", false}, {"kind", "range"}, {"error", "Nothing to send from there."}}
                              .dump(),
                          "application/json");
        return;
    }
    // The header carries the whole version's sha256, even for a partial answer. The 416 path
    // returns before it is set.
    c.res.set_header("X-KSTV-SHA256", v.sha256);
    c.res.status = range ? 206 : 200;
    if (range)
        c.res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(content.size() - 1) + "/" +
                                              std::to_string(content.size()));
    c.res.set_content(content.data() + from, content.size() - from, "application/octet-stream");
}

void download(OpCall& c) { send_content(c, live_file(c, c.id_param("id")).current()); }

// The search covers every version, the current one included, unlike versions and restore_version.
void download_version(OpCall& c) {
    StoredFile& f = live_file(c, c.id_param("id"));
    std::int64_t vid = c.id_param("version_id");
    auto v = std::find_if(f.versions.begin(), f.versions.end(),
                          [&](const StoredVersion& s) { return s.id == vid; });
    if (v == f.versions.end()) throw OpFailure(404, "not_found", "No such version.");
    send_content(c, *v);
}

// ---- uploads ----

UploadSession& session(OpCall& c, const std::string& id) {
    // An upload that upload_finish has completed is erased, so using its id again gives 404, like
    // an unknown id.
    auto it = c.account.uploads.find(id);
    if (it == c.account.uploads.end()) throw OpFailure(404, "not_found", "No such upload.");
    return it->second;
}

// upload_chunk and upload_status take the id from the query string; upload_finish reads it from
// the JSON body instead.
UploadSession& session_of_query(OpCall& c) {
    auto id = c.param("upload");
    if (!id) throw OpFailure(400, "bad_request", "The \"upload\" parameter is missing or bad.");
    return session(c, *id);
}

// Where the upload will land must still be there (and free) when it starts
// and when it finishes.
void check_target(OpCall& c, const UploadSession& u) {
    // A replacement needs only a live file whose current sha256 matches a base that is not null;
    // folder and name are not looked at. A new file needs an existing folder (or the top level), a
    // valid name and no file of that name there. Because this runs again at finish, a file that
    // takes the name in between makes the finish fail with "exists".
    if (u.replace_id) {
        StoredFile& f = live_file(c, *u.replace_id);
        if (!u.base_sha256.is_null() && u.base_sha256 != f.current().sha256)
            throw OpFailure(409, "conflict", "The file changed on the server.");
        return;
    }
    if (u.folder_id && !c.account.folder(*u.folder_id))
        throw OpFailure(404, "not_found", "No such folder.");
    if (u.name.empty() || u.name == "." || u.name == ".." || u.name.find('/') != std::string::npos)
        throw OpFailure(400, "bad_name", "That name cannot be used.");
    if (c.account.file_named(u.folder_id, u.name))
        throw OpFailure(409, "exists", "A file of that name is already there.");
}

// Whether replace_file_id is present chooses the mode; for a replacement, folder_id and name are
// ignored, and base_sha256 must be present but may be null. A size of zero is allowed.
void upload_start(OpCall& c) {
    UploadSession u;
    u.size = c.body_id("size");
    if (u.size < 0) throw OpFailure(400, "bad_request", "The size cannot be negative.");
    u.sha256 = c.body_text("sha256");
    if (c.body.contains("replace_file_id")) {
        u.replace_id = c.body_id("replace_file_id");
        u.base_sha256 = c.body_field("base_sha256");
    } else {
        u.folder_id = c.body_nullable_id("folder_id");
        u.name = c.body_text("name");
    }
    check_target(c, u);
    if (u.replace_id) {
        // The service already holds this content: nothing to send.
        StoredFile& f = *c.account.file(*u.replace_id);
        // The content counts as held only when both sha256 and size match. The answer is then done
        // at once, with no session and no new version.
        if (f.current().sha256 == u.sha256 && static_cast<std::int64_t>(f.current().content.size()) == u.size)
            return c.ok({{"done", true}, {"file", c.account.file_json(f)}});
    }
    // Session ids are "u" followed by 16 hex characters, and chunk_size is reported only when the
    // account sets one.
    std::string id = "u";
    id += random_hex(8);
    json answer = {{"done", false}, {"upload", id}};
    if (c.account.chunk_size) answer["chunk_size"] = *c.account.chunk_size;
    c.account.uploads[id] = std::move(u);
    c.ok(answer);
}

// The offset must equal the bytes received so far. Example: with 1000 received, a chunk at offset
// 0 gets 416 with "received": 1000, so the client can resume there.
void upload_chunk(OpCall& c) {
    UploadSession& u = session_of_query(c);
    const std::int64_t offset = c.id_param("offset");
    const auto received = static_cast<std::int64_t>(u.content.size());
    if (offset != received) {
        c.res.status = 416;
        c.res.set_content(json{{"ok", false},
                               {"kind", "range"},
                               {"error", "Send from the received offset."},
                               {"received", received}}
                              .dump(),
                          "application/json");
        return;
    }
    // A chunk that would pass the announced size is refused whole and nothing is appended. An
    // empty chunk is accepted.
    if (received + static_cast<std::int64_t>(c.req.body.size()) > u.size)
        throw OpFailure(400, "bad_request", "More bytes than the upload announced.");
    u.content += c.req.body;
    c.ok({{"received", u.content.size()}});
}

void upload_status(OpCall& c) { c.ok({{"received", session_of_query(c).content.size()}}); }

// Every refusal here leaves the session stored. The size and checksum checks come before the
// target check, so an incomplete upload reports "incomplete" even when its target is gone.
void upload_finish(OpCall& c) {
    const json& id = c.body_field("upload");
    if (!id.is_string()) throw OpFailure(400, "bad_request", "The \"upload\" field is not an id.");
    UploadSession& u = session(c, id.get<std::string>());
    if (static_cast<std::int64_t>(u.content.size()) != u.size)
        throw OpFailure(400, "incomplete", "The upload is not complete.");
    if (sha256_hex(u.content) != u.sha256)
        throw OpFailure(400, "checksum", "The content does not match its checksum.");
    check_target(c, u);
    Account& a = c.account;
    // The version's id is drawn before a new file's id. For a replacement, number 1 is overwritten
    // below with the current number + 1.
    StoredVersion v{a.new_id(), 1, a.stamp(), std::move(u.content), u.sha256};
    StoredFile* f = nullptr;
    if (u.replace_id) {
        f = a.file(*u.replace_id);
        v.number = f->current().number + 1;
    } else {
        const std::int64_t fid = a.new_id();
        f = &(a.files[fid] = StoredFile{fid, u.name, u.folder_id, {}});
        // When the account keeps a names index, the new file is entered under its folder and name,
        // replacing any earlier entry for that pair.
        if (a.names) a.names->insert_or_assign({u.folder_id, u.name}, fid);
    }
    f->versions.push_back(std::move(v));
    // The content's sha256 was checked against the upload above, so it is marked known.
    f->sha_known = true;
    a.touch();
    // The session goes last, after the file has its version.
    a.uploads.erase(id.get<std::string>());
    c.ok({{"file", a.file_json(*f)}});
}

}  // namespace

void add_transfer_ops(OpTable& ops) {
    ops["download"] = {true, download};
    ops["download_version"] = {true, download_version};
    ops["upload_start"] = {true, upload_start};
    ops["upload_chunk"] = {true, upload_chunk};
    ops["upload_status"] = {true, upload_status};
    ops["upload_finish"] = {true, upload_finish};
}

}  // namespace kstvsync::testing
