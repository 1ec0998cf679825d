// An answer of the cloud service through _check and every typed reader.
// Input: an optional three-digit HTTP status ("200" when the input does not
// begin with three digits), then the body.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "kstvsync/api/files_api.h"

namespace {

using kstvsync::ApiError;
using kstvsync::AuthError;
using kstvsync::FilesAPI;
using kstvsync::HttpResponse;
using kstvsync::fuzz::require;
using nlohmann::json;

constexpr std::int64_t OWN_CHUNK = 8388608;
// File sizes an upload answer is read against: empty, one chunk, large.
constexpr std::array<std::int64_t, 3> UPLOAD_SIZES{0, OWN_CHUNK, std::int64_t{1} << 40};

const FilesAPI& client() {
    static const FilesAPI api("https://127.0.0.1");
    return api;
}

// A reader refuses a malformed answer only with ApiError "server" at the
// answer's status; any other exception escapes and counts as a crash.
template <typename Read>
void read(int status, Read&& reader) {
    try {
        reader();
    } catch (const ApiError& e) {
        require(e.kind == "server", "a reader refuses with kind \"server\"");
        require(e.status == status, "a reader's refusal carries the answer's status");
    }
}

const json& member(const json& j, const char* name) {
    static const json none;
    auto it = j.find(name);
    return it == j.end() ? none : *it;
}

void check_readers(const json& j, int status) {
    read(status, [&] {
        auto a = kstvsync::SignInAnswer::from_json(j, status);
        require(!a.token.empty(), "a sign-in answer has a token");
    });
    read(status, [&] {
        auto a = kstvsync::LinkStartAnswer::from_json(j, status);
        require(!a.poll.is_null() && !a.poll.is_structured(), "a link start has a poll id");
    });
    read(status, [&] { kstvsync::VersionsAnswer::from_json(j, status); });
    read(status, [&] { kstvsync::TreeAnswer::from_json(j, status); });
    // The "file" of hash, restore, upload start and finish; mkdir's "folder".
    read(status, [&] {
        auto f = kstvsync::CloudFile::from_json(member(j, "file"), status);
        require(f.size >= 0, "a file's size is not negative");
    });
    read(status, [&] { kstvsync::CloudFolder::from_json(member(j, "folder"), status); });
    read(status, [&] {
        auto a = kstvsync::UploadStartAnswer::from_json(j, OWN_CHUNK, status);
        if (a.file) return;
        require(a.upload.is_string() || a.upload.is_number(), "an upload id is text or a number");
        require(a.chunk_size == OWN_CHUNK ||
                    (a.chunk_size >= 64 * 1024 && a.chunk_size <= 64 * 1024 * 1024),
                "a chunk size is ours or a sane one");
    });
    for (std::int64_t size : UPLOAD_SIZES)
        read(status, [&] {
            auto n = kstvsync::upload_received(member(j, "received"), size, status);
            require(n >= 0 && n <= size, "an upload offset lies within the file");
        });
    std::string poll = kstvsync::link_poll_status(j);
    require(poll.empty() || poll == "approved" || poll == "denied" || poll == "expired" ||
                poll == "used",
            "a poll status is one of the known ones");
}

// Every answer goes through _check: an error raises with the answer's status,
// and only a 401 with a JSON body is a rejected token.
void check_envelope(const HttpResponse& answer) {
    const int status = answer.status;
    json j;
    try {
        j = client()._check(answer);
    } catch (const AuthError& e) {
        require(status == 401, "only a 401 answer rejects the token");
        require(e.status == status, "an error carries the answer's status");
        require(e.data.is_object(), "an error's data is an object");
        return;
    } catch (const ApiError& e) {
        require(e.status == status, "an error carries the answer's status");
        require(e.data.is_object(), "an error's data is an object");
        if (status == 401)
            require(e.kind == "server" && e.data.empty(),
                    "a 401 answer that is no error record is a plain server error");
        return;
    }
    require(status < 400, "an error status is never accepted");
    require(j.is_object() && kstvsync::json_truthy(member(j, "ok")),
            "an accepted answer is an object that says ok");
    check_readers(j, status);
}

void check_chunk_answer(const HttpResponse& answer) {
    for (std::int64_t size : UPLOAD_SIZES) {
        try {
            std::int64_t n = client().next_offset(answer, size);
            require(n >= 0 && n <= size, "the next chunk lies within the file");
        } catch (const ApiError& e) {
            require(e.status == answer.status, "a chunk's refusal carries the answer's status");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = kstvsync::fuzz::bytes(data, size);
    HttpResponse answer;
    answer.status = 200;
    if (input.size() >= 3 && std::all_of(input.begin(), input.begin() + 3,
                                         [](char c) { return c >= '0' && c <= '9'; })) {
        answer.status = std::stoi(std::string(input.substr(0, 3)));
        input.remove_prefix(3);
    }
    answer.body = std::string(input);
    check_envelope(answer);
    check_chunk_answer(answer);
    return 0;
}
