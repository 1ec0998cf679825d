// The cloud client against answers and timing that a well-behaved service
// never produces: JSON nested without end, huge answers, odd link lifetimes,
// a file rewritten under its upload, a stop while a transfer waits, and the
// speed limits under a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "expect_throw.h"
#include "kstvsync/api/files_api.h"
#include "kstvsync/api/sha256.h"
#include "kstvsync/sides/nas.h"
#include "kstvsync/throttle.h"
#include "kstvsync/updater.h"
#include "temp_env.h"

namespace kstvsync {
namespace {

using nlohmann::json;
using testing::Account;
using testing::bytes_of;
using testing::CloudServer;
using testing::Fault;
using testing::FakeClock;
using testing::expect_throw;
using testing::write_file;

constexpr std::int64_t KiB = 1024;

// A list nested `levels` deep.
std::string nested(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
}

class Hostile : public testing::ApiTest {};

// ---- nesting ------------------------------------------------------------------

// Every answer the client reads as JSON is refused as an answer that is not
// JSON, whatever part of it nests too deep; nothing overflows the stack.
TEST_F(Hostile, DeeplyNestedAnswersAreRefusedAsMalformed) {
    const std::string deep = nested(100000);
    const std::int64_t fid = server.add_file(std::nullopt, "a.txt", "hello");
    write_file(src, bytes_of(1000, 3));
    const std::string sha = sha256_file(src);
    struct Case {
        const char* op;
        int status;
        std::string body;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"hello", 400, "{\"ok\": false, \"kind\": " + deep + ", \"error\": \"x\"}",
         [&] { api.hello(); }},
        {"hello", 401, "{\"ok\": false, \"error\": " + deep + "}", [&] { api.hello(); }},
        {"tree", 200, "{\"ok\": true, \"etag\": \"t\", \"folders\": " + deep + ", \"files\": []}",
         [&] { api.tree(); }},
        {"download", 404, "{\"ok\": false, \"kind\": " + deep + "}",
         [&] { api.download(fid, dest); }},
        {"upload_chunk", 416, "{\"ok\": false, \"received\": " + deep + "}",
         [&] { api.upload(src, sha, 1000, std::nullopt, "new.bin"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.status));
        server.fail(c.op, Fault::answer(c.status, c.body));
        expect_throw<ApiError>(c.run, [&](const ApiError& e) {
            EXPECT_FALSE(dynamic_cast<const AuthError*>(&e));
            EXPECT_EQ(e.status, c.status);
            EXPECT_EQ(e.kind, "server");
            EXPECT_TRUE(e.data.empty());
        });
        server.clear_faults();
    }
}

// The feed is refused before anything of it is looked at, its signature
// included, as any feed that is not JSON.
TEST(FeedNesting, ADeepFieldInAnUnsignedEntryIsRefusedAsNotJson) {
    CloudServer server;
    updater::FeedRow mac = updater::make_feeds(server.base_url() + "/updates").at("mac");
    const std::string entry = "{\"product\": \"" + mac.product +
                              "\", \"version\": \"9.0.0\", \"notes\": " + nested(100000) + "}";
    server.publish(mac.url.substr(server.base_url().size()) + "latest.json", entry,
                   "application/json");
    EXPECT_THROW(updater::check(mac), json::parse_error);
}

// ---- answer size -----------------------------------------------------------------

// A JSON answer is refused once it passes the bound, without being read whole.
TEST_F(Hostile, AnAnswerOverTheBoundIsAServerError) {
    std::string body = "{\"ok\": true, \"pad\": \"";
    body.append(FilesAPI::MAX_ANSWER, 'x');
    body += "\"}";
    server.fail("hello", Fault::answer(200, std::move(body)));
    expect_throw<ApiError>([&] { api.hello(); }, [](const ApiError& e) {
        EXPECT_EQ(e.status, 200);
        EXPECT_EQ(e.kind, "server");
    });
}

// ---- device-link lifetime -------------------------------------------------------------

TEST(LinkStartLifetime, WholeNumberTextIsReadAndEveryValueIsHeldToADay) {
    const std::uint64_t huge_unsigned = std::numeric_limits<std::uint64_t>::max();
    const std::pair<json, std::int64_t> accepted[] = {
        {300, 300},
        {"300", 300},
        {300.9, 300},
        {86400, 86400},
        {86401, 86400},
        {1e12, 86400},
        {1e300, 86400},
        {huge_unsigned, 86400},
        {"99999999999999999999999999", 86400},
        {-5, 0},
        {"-5", 0},
        {-1e300, 0},
        {nullptr, 600},
    };
    for (const auto& [value, seconds] : accepted) {
        SCOPED_TRACE(value.dump());
        json j = {{"poll", "p1"}, {"code", "ABCD"}, {"url", "https://example.com/link"}};
        j["expires_in"] = value;
        EXPECT_EQ(LinkStartAnswer::from_json(j).expires_in, seconds);
    }
    for (const json& value : {json("3e2"), json("abc"), json(""), json("30 0"), json(" 300"),
                              json("-"), json::array({300}), json(true)}) {
        SCOPED_TRACE(value.dump());
        json j = {{"poll", "p1"}, {"code", "ABCD"}, {"url", "https://example.com/link"}};
        j["expires_in"] = value;
        expect_throw<ApiError>([&] { LinkStartAnswer::from_json(j, 200); },
                               [](const ApiError& e) { EXPECT_EQ(e.kind, "server"); });
    }
}

// ---- a file rewritten under its upload ---------------------------------------------------

// The rewrite lands between two chunks, so the bytes sent are half one
// version and half the other: nothing of that reaches the service as a
// version, and the next upload (after a new scan) sends the new content.
TEST_F(Hostile, AFileRewrittenBetweenChunksIsNeverFinishedAndTheNextUploadSendsIt) {
    server.with_account([](Account& a) { a.chunk_size = 64 * KiB; });
    const std::string before = bytes_of(3 * 64 * KiB, 1);
    const std::string after = bytes_of(3 * 64 * KiB, 2);
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replace" : "new file");
        server.clear_requests();
        std::optional<std::int64_t> rid;
        if (replace) rid = server.add_file(std::nullopt, "old.bin", "old content");
        const std::string name = replace ? "" : "new.bin";
        auto upload = [&](const std::string& sha) {
            return api.upload(src, sha, static_cast<std::int64_t>(before.size()), std::nullopt,
                              replace ? std::nullopt : std::optional(name), rid,
                              replace ? std::optional(sha256_hex("old content")) : std::nullopt);
        };
        write_file(src, before);
        Fault rewrite;
        rewrite.on_use = [&] { write_file(src, after); };
        server.fail("upload_chunk", rewrite);

        expect_throw<ApiError>([&] { upload(sha256_hex(before)); }, [](const ApiError& e) {
            EXPECT_EQ(e.status, 0);
            EXPECT_EQ(e.kind, "changed");
            EXPECT_EQ(std::string(e.what()), "The file changed while uploading; will retry.");
        });
        EXPECT_TRUE(server.requests("upload_finish").empty());
        if (replace) EXPECT_EQ(cloud_content(*rid), "old content");
        else EXPECT_FALSE(file_named(name));

        CloudFile f = upload(sha256_hex(after));
        EXPECT_EQ(cloud_content(f.id), after);
        EXPECT_EQ(f.sha256, sha256_hex(after));
    }
}

// A jump back into the chunk just sent, or to before it, still checks the
// bytes the service ends up holding, so a file that did not change is not
// refused.
TEST_F(Hostile, AServiceThatGoesBackStillGetsAnUnchangedFileThrough) {
    server.with_account([](Account& a) { a.chunk_size = 64 * KiB; });
    const std::string content = bytes_of(3 * 64 * KiB, 4);
    write_file(src, content);
    // The second chunk is lost; the status then claims half of it (back into
    // the chunk sent), and the next chunk's answer names where the service
    // really stands (back before it).
    server.fail("upload_chunk", Fault{});
    server.fail("upload_chunk", Fault::dropped());
    server.fail("upload_status", Fault::json(200, {{"ok", true}, {"received", 96 * KiB}}));
    CloudFile f = api.upload(src, sha256_hex(content), static_cast<std::int64_t>(content.size()),
                             std::nullopt, "back.bin");
    EXPECT_EQ(cloud_content(f.id), content);
    std::vector<std::string> offsets;
    for (const auto& r : server.requests("upload_chunk")) offsets.push_back(*r.param("offset"));
    EXPECT_EQ(offsets,
              (std::vector<std::string>{"0", "65536", "65536", "98304", "65536", "131072"}));
}

// A new version whose record does not carry the checksum sent is not taken
// as that content.
TEST_F(Hostile, AReplaceAnsweredWithAnotherChecksumIsAConflict) {
    const std::int64_t rid = server.add_file(std::nullopt, "a.txt", "old");
    write_file(src, "new");
    json other = {{"id", rid},     {"name", "a.txt"}, {"folder_id", nullptr},
                  {"size", 3},     {"sha256", sha256_hex("odd")},
                  {"updated_at", "x"}};
    server.fail("upload_finish", Fault::json(200, {{"ok", true}, {"file", other}}));
    expect_throw<ApiError>(
        [&] {
            api.upload(src, sha256_hex("new"), 3, std::nullopt, std::nullopt, rid,
                       sha256_hex("old"));
        },
        [](const ApiError& e) {
            EXPECT_EQ(e.status, 409);
            EXPECT_EQ(e.kind, "conflict");
        });
}

// ---- stop during a retry sleep ----------------------------------------------------------

// The stop test says yes half a second into the first retry sleep; the
// transfer ends with the interruption well within a second of (fake) time.
TEST_F(Hostile, AStopDuringARetrySleepEndsItWithinASecond) {
    const std::int64_t fid = server.add_file(std::nullopt, "a.txt", "hello");
    write_file(src, "some bytes");
    double start = 0;
    StopTest stop = [&] { return clock.slept() - start >= 0.5; };
    struct Case {
        const char* op;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"download", [&] { api.download(fid, dest, std::nullopt, {}, stop); }},
        {"upload_chunk",
         [&] {
             api.upload(src, sha256_hex("some bytes"), 10, std::nullopt, "b.txt", std::nullopt,
                        std::nullopt, {}, stop);
         }},
        {"hello", [&] { api.call("hello", "GET", std::nullopt, {}, 3, stop); }},
        {"tree", [&] { api.tree("", stop); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        start = clock.slept();
        const std::size_t first = clock.sleeps().size();
        Fault lost = Fault::dropped();
        lost.times = -1;
        server.fail(c.op, lost);
        EXPECT_THROW(c.run(), Stopped);
        EXPECT_GE(clock.slept() - start, 0.5);
        EXPECT_LT(clock.slept() - start, 1.0);
        const auto sleeps = clock.sleeps();
        for (std::size_t i = first; i < sleeps.size(); ++i) EXPECT_LE(sleeps[i], 0.25);
        server.clear_faults();
    }
}

// A server that takes the request and then says nothing: a stop that comes
// while the client waits for the answer ends the request at once, not at
// its time-out, in every kind of request that carries a stop test.
TEST_F(Hostile, AStopWhileTheServerSaysNothingEndsTheRequest) {
    const std::int64_t fid = server.add_file(std::nullopt, "a.txt", "hello");
    write_file(src, "some bytes");
    std::atomic<bool> stopping = false;
    StopTest stop = [&] { return stopping.load(); };
    struct Case {
        const char* op;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"download", [&] { api.download(fid, dest, std::nullopt, {}, stop); }},
        {"upload_start",
         [&] {
             api.upload(src, sha256_hex("some bytes"), 10, std::nullopt, "b.txt", std::nullopt,
                        std::nullopt, {}, stop);
         }},
        {"upload_chunk",
         [&] {
             api.upload(src, sha256_hex("some bytes"), 10, std::nullopt, "c.txt", std::nullopt,
                        std::nullopt, {}, stop);
         }},
        {"tree", [&] { api.tree("", stop); }},
    };
    constexpr double SILENCE = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        stopping = false;
        Fault mute = Fault::delayed(SILENCE);
        mute.on_use = [&] { stopping = true; };  // the request is in; its answer is not
        server.fail(c.op, mute);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(c.run(), Stopped);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_TRUE(clock.sleeps().empty());
        server.clear_faults();
    }
}

// ---- speed limits -----------------------------------------------------------------------

// A limit of a quarter of one piece: the piece waits four seconds, one
// second's worth at a time, in every direction and kind of transfer.
TEST_F(Hostile, ATransferUnderALimitSmallerThanOnePieceTakesAsLongAsTheLimitSays) {
    FakeClock limit_clock;
    struct Restore {
        ~Restore() {
            for (Bucket* b : {&UP, &DOWN}) {
                b->set_kbps(0);
                b->use_clock(system_clock());
            }
        }
    } restore;
    UP.use_clock(limit_clock);
    DOWN.use_clock(limit_clock);

    const std::string piece = bytes_of(256 * KiB, 5);
    const std::string mib = bytes_of(1024 * KiB, 6);
    const std::int64_t fid = server.add_file(std::nullopt, "down.bin", piece);
    write_file(src, piece);
    write_file(tmp / "nas.bin", mib);
    struct Case {
        const char* what;
        Bucket& bucket;
        double kbps;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"download", DOWN, 64, [&] { api.download(fid, dest); }},
        {"upload", UP, 64,
         [&] { api.upload(src, sha256_hex(piece), 256 * KiB, std::nullopt, "up.bin"); }},
        {"NAS copy in", DOWN, 256, [&] { _copy(tmp / "nas.bin", tmp / "in.bin", {}, {}, false); }},
        {"NAS copy out", UP, 256, [&] { _copy(tmp / "nas.bin", tmp / "out.bin", {}, {}, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.bucket.set_kbps(c.kbps);
        const double start = limit_clock.slept();
        c.run();
        EXPECT_NEAR(limit_clock.slept() - start, 4.0, 0.05);
        c.bucket.set_kbps(0);
    }
}

}  // namespace
}  // namespace kstvsync
