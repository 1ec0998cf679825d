/*
 * Tests FilesAPI downloads and uploads against the fake cloud server from the ApiTest fixture,
 * which uses a fake clock that records each sleep instead of waiting. Each test programs answers
 * for named server operations with server.fail, and can shape them with with_header and times. It
 * then calls api.download or api.upload and checks four things: the bytes on disk or in the cloud,
 * the counts passed to progress, the recorded requests, and clock.sleeps(). FakeLimit lets a test
 * slow a speed-limit bucket and raise a stop exactly when that bucket first waits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "kstvsync/api/files_api.h"
#include "kstvsync/api/sha256.h"
#include "kstvsync/throttle.h"
#include "temp_env.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Account;
using testing::bytes_of;
using testing::CloudServer;
using testing::Fault;
using testing::FakeClock;
using testing::RecordedRequest;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Largest single progress report the download tests allow; it also places the cut after three
// pieces, at byte 786432.
constexpr std::int64_t PIECE = 262144;
// Chunk size the fake account names in most upload tests, so 200000 bytes goes as 65536, 65536,
// 65536 and 3392.
constexpr std::int64_t SMALL_CHUNK = 65536;

// Runs f and returns the E it throws, so the test can inspect it; if f returns normally, a
// runtime_error fails the test, and an exception of another type propagates unchanged.
template <typename E = ApiError, typename F>
E raised(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    throw std::runtime_error("expected an exception");
}

// The message is compared only when text is non-empty, so table rows with "" check just the status
// and kind.
void expect_api_error(const ApiError& e, int status, const std::string& kind,
                      const std::string& text = "") {
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(e.kind, kind);
    if (!text.empty()) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// Totals progress counts in 64 bits, so a download's total can be compared with its file size.
std::int64_t sum(const std::vector<std::int64_t>& v) {
    return std::accumulate(v.begin(), v.end(), std::int64_t{0});
}

// A speed limit whose waits go to a clock of its own, so a test can make a
// stop arrive with the limiter's wait.
struct FakeLimit {
    // Points the bucket at this object's clock before setting the rate, so the limiter's waits
    // land in clock.sleeps() rather than the fixture's clock.
    FakeLimit(Bucket& bucket, double kbps) : b(bucket) {
        b.use_clock(clock);
        b.set_kbps(kbps);
    }
    // Restores rate 0 and the system clock on the shared bucket, so later tests do not inherit
    // this limiter's settings.
    ~FakeLimit() {
        b.set_kbps(0);
        b.use_clock(system_clock());
    }
    // A stop test that says yes from the limiter's next wait on.
    StopTest stop_at_next_wait() {
        // Counts the waits recorded so far; the returned test answers yes once one more is
        // recorded. It captures this, so the FakeLimit must outlive the transfer it is passed to.
        const std::size_t waits = clock.sleeps().size();
        return [this, waits] { return clock.sleeps().size() > waits; };
    }
    // Refers to a bucket that lives outside the test, such as DOWN or UP.
    Bucket& b;
    FakeClock clock;
};

// Takes the fault by value and returns a copy with one more response header.
Fault with_header(Fault f, const std::string& name, const std::string& value) {
    f.headers.emplace_back(name, value);
    return f;
}

// Sets how many requests the fault applies to; the tests use -1 for every request.
Fault times(Fault f, int n) {
    f.times = n;
    return f;
}

class Transfers : public testing::ApiTest {
protected:
    // Every count passed to progress, in order; table-driven tests clear it between rows.
    std::vector<std::int64_t> pieces;
    Progress progress = [this](std::int64_t n) { pieces.push_back(n); };

    // nullopt leaves the account naming no chunk size; a json value lets tests try null, zero,
    // negative and oversized sizes.
    void set_chunk_size(std::optional<json> size) {
        server.with_account([&](Account& a) { a.chunk_size = std::move(size); });
    }
    // Parses the offset parameter of each recorded upload_chunk in order; it dereferences the
    // parameter, so every chunk request must carry one.
    std::vector<std::int64_t> put_offsets() const {
        std::vector<std::int64_t> out;
        for (const auto& r : server.requests("upload_chunk")) out.push_back(std::stoll(*r.param("offset")));
        return out;
    }
};

// ---- download -----------------------------------------------------------------

TEST_F(Transfers, DownloadWritesTheWholeFileInBoundedPieces) {
    // 700000 bytes is two 262144-byte pieces plus 175712, so the file arrives in more than one
    // piece.
    const std::string content = bytes_of(700000);
    const auto id = server.add_file(std::nullopt, "a.bin", content);
    // With no checksum given, download still returns the SHA-256 hex of what it wrote.
    EXPECT_EQ(api.download(id, dest, std::nullopt, progress), sha256_hex(content));
    EXPECT_EQ(read_file(dest), content);
    EXPECT_EQ(sum(pieces), 700000);
    EXPECT_LE(*std::max_element(pieces.begin(), pieces.end()), PIECE);

    auto reqs = server.requests("download");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].query_text(), "op=download&id=" + std::to_string(id));
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + token);
    // No file at dest means nothing to resume, so no Range header is sent.
    EXPECT_FALSE(reqs[0].header("Range"));
}

TEST_F(Transfers, DownloadResumesAPartialFileOrStartsOver) {
    const std::string content = bytes_of(300000);
    struct Row {
        const char* name;
        bool serve_ranges;
        std::string on_disk;
        std::optional<Fault> fault;
        // Bytes reported to progress: 299000 when the 1000 bytes on disk are kept, 300000 when the
        // file is written from the start.
        std::int64_t reported;
    } rows[] = {
        {"206 appends", true, content.substr(0, 1000), std::nullopt, 299000},
        {"200 rewrites", false, std::string(1000, 'x'), std::nullopt, 300000},
        // A partial answer that starts elsewhere than asked is not appended.
        {"206 from byte 0", true, std::string(1000, 'x'),
         with_header(Fault::answer(206, content, "application/octet-stream"), "Content-Range",
                     "bytes 0-299999/300000"),
         300000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        server.clear_requests();
        pieces.clear();
        const auto id = server.add_file(std::nullopt, r.name, content);
        // With ranges off, the fake server ignores Range and answers 200 with the whole file.
        server.with_account([&](Account& a) { a.serve_ranges = r.serve_ranges; });
        if (r.fault) server.fail("download", *r.fault);
        // The 'x' rows leave bytes that match content only if the download discards them.
        write_file(dest, r.on_disk);

        EXPECT_EQ(api.download(id, dest, sha256_hex(content), progress), sha256_hex(content));
        EXPECT_EQ(read_file(dest), content);
        EXPECT_EQ(sum(pieces), r.reported);
        auto reqs = server.requests("download");
        ASSERT_EQ(reqs.size(), 1u);
        // Each row asks from byte 1000, the length on disk, whatever the answer turns out to be.
        EXPECT_EQ(reqs[0].header("Range"), "bytes=1000-");
    }
    // None of these rows retries, so nothing sleeps.
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Transfers, OldVersionIsFetchedWholeAndNeverResumed) {
    const std::string old = bytes_of(5000, 1), now = bytes_of(6000, 2);
    const auto id = server.add_file(std::nullopt, "a.bin", old);
    server.add_version(id, now);
    // versions.front() is the older content, since add_version made the newer one current.
    const auto vid = server.with_account([&](Account& a) { return a.files.at(id).versions.front().id; });
    write_file(dest, old.substr(0, 500));

    // The arguments after the checksum are progress, stop and the version id; even with 500 bytes
    // on disk, the test expects no Range header and a fully replaced file.
    EXPECT_EQ(api.download(id, dest, sha256_hex(old), {}, {}, vid), sha256_hex(old));
    EXPECT_EQ(read_file(dest), old);
    auto reqs = server.requests("download_version");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query_text(),
              "op=download_version&id=" + std::to_string(id) + "&version_id=" + std::to_string(vid));
    EXPECT_FALSE(reqs[0].header("Range"));
}

TEST_F(Transfers, RangeNotSatisfiableDeletesTheFileAndStartsOverAtOnce) {
    const std::string content = bytes_of(3000);
    const auto id = server.add_file(std::nullopt, "a.bin", content);

    // More on disk than the file holds: the server cannot serve the rest.
    write_file(dest, content + "tail");
    // 3004 bytes on disk give "bytes=3004-"; the 416 deletes the file, and the second request has
    // no Range and no sleep before it.
    EXPECT_EQ(api.download(id, dest), sha256_hex(content));
    EXPECT_EQ(read_file(dest), content);
    auto reqs = server.requests("download");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Range"), "bytes=3004-");
    EXPECT_FALSE(reqs[1].header("Range"));

    // Five in a row use up the attempts without sleeping. Something keeps
    // putting a file back, so each 416 has one to delete.
    server.clear_requests();
    // on_use writes dest back before each of the five 416 answers, so each one finds a file to
    // delete; after the fifth, the download gives up with status 0 and kind offline.
    Fault refuse = times(Fault::json(416, {{"ok", false}, {"kind", "range"}}), 5);
    refuse.on_use = [&] { write_file(dest, "again"); };
    server.fail("download", refuse);
    expect_api_error(raised([&] { api.download(id, dest); }), 0, "offline",
                     "Download kept failing; will retry later.");
    EXPECT_EQ(server.requests("download").size(), 5u);
    EXPECT_FALSE(fs::exists(dest));

    // Without a file to delete, the deletion's failure is what the caller sees.
    server.fail("download", Fault::json(416, {{"ok", false}}));
    // The 416 from the second call on finds nothing at dest, so removing it throws
    // filesystem_error, which reaches the caller.
    raised<fs::filesystem_error>([&] { api.download(id, dest); });
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Transfers, BrokenTransfersAreResumedAfterGrowingSleeps) {
    const std::string content = bytes_of(1000000);
    const auto id = server.add_file(std::nullopt, "a.bin", content);

    // Cut after three pieces, then whole: the rest is asked for after 2 s.
    server.fail("download", Fault::cut(3 * PIECE));
    EXPECT_EQ(api.download(id, dest, std::nullopt, progress), sha256_hex(content));
    EXPECT_EQ(read_file(dest), content);
    EXPECT_EQ(sum(pieces), 1000000);
    EXPECT_EQ(clock.sleeps(), std::vector<double>({2}));
    auto reqs = server.requests("download");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("Range"), "bytes=" + std::to_string(3 * PIECE) + "-");

    struct Row {
        const char* name;
        Fault fault;
        std::optional<std::string> kept;
    } rows[] = {
        {"cut every time", times(Fault::cut(1000), -1), content.substr(0, 5000)},
        {"lost every time", times(Fault::dropped(), -1), std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove(dest);
        server.clear_faults();
        server.clear_requests();
        FakeClock fresh;
        // A fresh client with its own clock, so sleeps are counted from zero for each row.
        FilesAPI client(server.base_url(), token, 60, fresh);
        server.fail("download", r.fault);
        expect_api_error(raised([&] { client.download(id, dest); }), 0, "offline",
                         "Download kept failing; will retry later.");
        // Five requests and five sleeps, each 2 s longer than the one before, before the offline
        // error.
        EXPECT_EQ(fresh.sleeps(), std::vector<double>({2, 4, 6, 8, 10}));
        EXPECT_EQ(server.requests("download").size(), 5u);
        if (r.kept) {
            EXPECT_EQ(read_file(dest), *r.kept);
        } else {
            EXPECT_FALSE(fs::exists(dest));
        }
    }
}

TEST_F(Transfers, ChecksumFromTheCallerElseFromTheHeader) {
    const std::string content = bytes_of(4000);
    const std::string sha = sha256_hex(content);
    const std::string other = sha256_hex("something else");
    std::string upper = sha;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Row {
        const char* name;
        std::optional<std::string> expect;
        // An empty string is sent as an empty header value, which the "neither" row shows counts
        // as no checksum.
        std::optional<std::string> header;  // none: the server's own; "": no header
        bool accepted;
    } rows[] = {
        {"caller's beats the header", sha, other, true},
        {"empty expectation: header counts", "", std::nullopt, true},
        {"header alone can refuse", "", other, false},
        {"neither: not checked", std::nullopt, "", true},
        {"caller's can refuse", other, std::nullopt, false},
        {"letter case counts", upper, std::nullopt, false},
    };
    const auto id = server.add_file(std::nullopt, "a.bin", content);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove(dest);
        // Fault{} keeps the server's normal answer and only overrides the checksum header.
        if (r.header) server.fail("download", with_header(Fault{}, "X-KSTV-SHA256", *r.header));
        if (r.accepted) {
            EXPECT_EQ(api.download(id, dest, r.expect), sha);
            EXPECT_EQ(read_file(dest), content);
        } else {
            expect_api_error(raised([&] { api.download(id, dest, r.expect); }), 0, "checksum",
                             "Downloaded file did not match its checksum; will retry.");
            // A refused download leaves no file at dest.
            EXPECT_FALSE(fs::exists(dest));
        }
    }
}

TEST_F(Transfers, DownloadStopsBeforeAPieceAndKeepsWhatIsOnDisk) {
    const std::string content = bytes_of(600000);
    const auto id = server.add_file(std::nullopt, "a.bin", content);
    write_file(dest, content.substr(0, 1000));
    // The stop test says yes at once, so Stopped comes before the first piece; the 1000 bytes on
    // disk stay and progress gets nothing.
    raised<Stopped>([&] { api.download(id, dest, std::nullopt, progress, [] { return true; }); });
    EXPECT_EQ(read_file(dest), content.substr(0, 1000));
    EXPECT_TRUE(pieces.empty());
}

TEST_F(Transfers, StopDuringASpeedLimitWaitStillWritesThatPiece) {
    FakeLimit limit(DOWN, 1);
    struct Row {
        std::size_t size;
        std::int64_t written;  // the piece in hand when the stop came
    } rows[] = {{600000, PIECE}, {5000, 5000}};  // stopped at the next piece / in hashing
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        fs::remove(dest);
        pieces.clear();
        const std::string content = bytes_of(r.size);
        const auto id = server.add_file(std::nullopt, "f" + std::to_string(r.size), content);
        raised<Stopped>([&] {
            api.download(id, dest, std::nullopt, progress, limit.stop_at_next_wait());
        });
        EXPECT_EQ(read_file(dest), content.substr(0, static_cast<std::size_t>(r.written)));
        EXPECT_EQ(pieces, std::vector<std::int64_t>({r.written}));
    }
}

TEST_F(Transfers, DownloadErrorAnswersAreRaisedAtOnce) {
    write_file(dest, "keep me");
    // An unknown id gives 404 not_found; both failures are single requests with no sleep, and the
    // existing file at dest is untouched.
    expect_api_error(raised([&] { api.download(999, dest); }), 404, "not_found", "No such file.");
    const auto id = server.add_file(std::nullopt, "a.bin", "x");
    FilesAPI stranger(server.base_url(), "wrong token", 60, clock);
    raised<AuthError>([&] { stranger.download(id, dest); });
    EXPECT_EQ(server.requests("download").size(), 2u);
    EXPECT_EQ(read_file(dest), "keep me");
    EXPECT_TRUE(clock.sleeps().empty());
}

// ---- upload -------------------------------------------------------------------

TEST_F(Transfers, UploadSendsTheChunksTheServerAsksForAndFinishes) {
    const std::string content = bytes_of(200000);
    const std::string sha = sha256_hex(content);
    write_file(src, content);
    set_chunk_size(SMALL_CHUNK);
    const auto folder = server.add_folder(std::nullopt, "Docs");

    // The arguments are path, checksum, size, folder, name, replaced file id, base checksum and
    // progress.
    CloudFile f = api.upload(src, sha, 200000, folder, "a.bin", std::nullopt, std::nullopt, progress);
    EXPECT_EQ(f.name, "a.bin");
    EXPECT_EQ(f.folder_id, folder);
    EXPECT_EQ(f.sha256, sha);
    EXPECT_EQ(f.size, 200000);
    EXPECT_EQ(cloud_content(f.id), content);
    // 3392 = 200000 - 3 * 65536, the tail after three full chunks.
    EXPECT_EQ(pieces, std::vector<std::int64_t>({65536, 65536, 65536, 3392}));

    auto start = server.requests("upload_start");
    ASSERT_EQ(start.size(), 1u);
    // Compared as exact text, so the key order and spacing of the start body matter.
    EXPECT_EQ(start[0].body, R"({"size":200000,"sha256":")" + sha + R"(","folder_id":)" +
                                 std::to_string(folder) + R"(,"name":"a.bin"})");
    auto chunks = server.requests("upload_chunk");
    ASSERT_EQ(chunks.size(), 4u);
    // The upload id comes from the first chunk and is expected on every later request.
    const std::string upload_id = *chunks[0].param("upload");
    EXPECT_EQ(chunks[1].method, "PUT");
    EXPECT_EQ(chunks[1].query_text(), "op=upload_chunk&upload=" + upload_id + "&offset=65536");
    EXPECT_EQ(chunks[1].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(chunks[1].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(chunks[3].body, content.substr(196608));
    auto finish = server.requests("upload_finish");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0].body, R"({"upload":")" + upload_id + R"("})");
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Transfers, NewVersionNamesTheFileAndTheBaseItReplaces) {
    const auto id = server.add_file(std::nullopt, "a.bin", "first");
    const std::string content = "second version";
    write_file(src, content);
    const std::string sha = sha256_hex(content);

    CloudFile f = api.upload(src, sha, content.size(), std::nullopt, std::nullopt, id);
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(cloud_content(id), content);
    // A replacement names no folder or name, and sends base_sha256 as null when no base is given.
    EXPECT_EQ(server.requests("upload_start")[0].body,
              R"({"size":14,"sha256":")" + sha + R"(","replace_file_id":)" + std::to_string(id) +
                  R"(,"base_sha256":null})");

    // A base the cloud file has moved on from is refused before any chunk.
    server.clear_requests();
    write_file(src, "third");
    // The base checksum is "first", but the cloud now holds "second version", so the start answers
    // 409 and no chunk is sent.
    expect_api_error(raised([&] {
                         api.upload(src, sha256_hex("third"), 5, std::nullopt, std::nullopt, id,
                                    sha256_hex("first"));
                     }),
                     409, "conflict");
    EXPECT_TRUE(server.requests("upload_chunk").empty());
}

TEST_F(Transfers, ContentTheServerHoldsIsDoneAtOnce) {
    const auto id = server.add_file(std::nullopt, "a.bin", "same");
    // Never opened: the path does not even exist.
    CloudFile f = api.upload(tmp / "missing", sha256_hex("same"), 4, std::nullopt, std::nullopt, id,
                             sha256_hex("same"), progress);
    EXPECT_EQ(f.id, id);

    json record = {{"id", 77}, {"name", "n.bin"}, {"folder_id", nullptr}, {"size", 4},
                   {"sha256", sha256_hex("same")}, {"updated_at", "now"}};
    // A start answer with done true and a file record ends the upload with that record, here id
    // 77.
    server.fail("upload_start", Fault::json(200, {{"ok", true}, {"done", true}, {"file", record}}));
    EXPECT_EQ(api.upload(tmp / "missing", sha256_hex("same"), 4, std::nullopt, "n.bin").id, 77);

    EXPECT_TRUE(pieces.empty());
    EXPECT_TRUE(server.requests("upload_chunk").empty());
    EXPECT_TRUE(server.requests("upload_finish").empty());
}

TEST_F(Transfers, EmptyFileSendsNoChunk) {
    write_file(src, "");
    // Size 0 gives no chunk, but upload_finish is still sent.
    CloudFile f = api.upload(src, sha256_hex(""), 0, std::nullopt, "empty.txt");
    EXPECT_EQ(f.size, 0);
    EXPECT_TRUE(server.requests("upload_chunk").empty());
    EXPECT_EQ(server.requests("upload_finish").size(), 1u);
    // The file is still opened, so a missing one fails.
    raised<fs::filesystem_error>(
        [&] { api.upload(tmp / "missing", sha256_hex(""), 0, std::nullopt, "other.txt"); });
}

TEST_F(Transfers, ChunkLengthTheServerNamesWithinBounds) {
    // 8388608 + 1 bytes, so a first chunk of 8388608 leaves one byte over.
    constexpr std::int64_t size = 8388609;  // one byte more than our own chunk
    const std::string content = bytes_of(size);
    write_file(src, content);
    struct Row {
        std::optional<json> named;
        std::int64_t first;
    } rows[] = {
        {std::nullopt, 8388608},  {json(nullptr), 8388608},     {json(0), 8388608},
        {json(4096), 8388608},    {json(-1), 8388608},          {json(1000000000000), 8388608},
        {json(67108865), 8388608}, {json(SMALL_CHUNK), SMALL_CHUNK}, {json(67108864), size},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.named ? r.named->dump() : "missing");
        server.clear_requests();
        set_chunk_size(r.named);
        // The stop test says yes once progress has fired, so exactly one chunk goes out; the
        // Stopped it raises is swallowed.
        bool sent = false;  // one chunk is enough to see its length
        try {
            // ++n gives each row a new file name.
            api.upload(src, sha256_hex(content), size, std::nullopt, "big" + std::to_string(++n),
                       std::nullopt, std::nullopt, [&](std::int64_t) { sent = true; },
                       [&] { return sent; });
        } catch (const Stopped&) {
        }
        auto chunks = server.requests("upload_chunk");
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(static_cast<std::int64_t>(chunks[0].body.size()), r.first);
    }
}

TEST_F(Transfers, UploadGoesWhereTheServerSays) {
    const std::string content = bytes_of(200000);
    write_file(src, content);
    set_chunk_size(SMALL_CHUNK);
    // A 200 answer to a chunk that names the offset the server holds.
    auto accepted = [](std::int64_t received) { return Fault::json(200, {{"ok", true}, {"received", received}}); };
    struct Row {
        const char* name;
        Fault fault;  // the answer to the first chunk
        std::vector<std::int64_t> offsets;
        std::int64_t reported;
    } rows[] = {
        // The real server then refuses 150000 with a 416 naming 0.
        {"accepted, ahead", accepted(150000), {0, 150000, 0, 65536, 131072, 196608}, 265536},
        {"accepted, behind", accepted(0), {0, 0, 65536, 131072, 196608}, 265536},
        {"416 naming an offset", Fault::json(416, {{"ok", false}, {"received", 4096}}),
         {0, 4096, 0, 65536, 131072, 196608}, 200000},
        {"416 naming none", Fault::json(416, {{"ok", false}}), {0, 0, 65536, 131072, 196608}, 200000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        server.clear_requests();
        pieces.clear();
        server.fail("upload_chunk", r.fault);
        CloudFile f = api.upload(src, sha256_hex(content), 200000, std::nullopt, r.name, std::nullopt,
                                 std::nullopt, progress);
        EXPECT_EQ(cloud_content(f.id), content);
        EXPECT_EQ(put_offsets(), r.offsets);
        EXPECT_EQ(sum(pieces), r.reported);
    }
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Transfers, UploadGivesUpOnAServerThatNeverMovesOn) {
    write_file(src, bytes_of(1000));
    Fault rows[] = {times(Fault::json(200, {{"ok", true}, {"received", 0}}), -1),
                    times(Fault::json(416, {{"ok", false}, {"received", 0}}), -1)};
    for (const auto& fault : rows) {
        // Whether the server answers 200 or 416, a received offset stuck at 0 ends the upload
        // after five chunk requests, with no sleep.
        SCOPED_TRACE(fault.status);
        server.clear_faults();
        server.clear_requests();
        server.fail("upload_chunk", fault);
        expect_api_error(raised([&] { api.upload(src, sha256_hex(bytes_of(1000)), 1000, std::nullopt, "x"); }),
                         0, "offline", "Upload kept failing; will retry later.");
        EXPECT_EQ(server.requests("upload_chunk").size(), 5u);
    }
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Transfers, LostChunksAreSentAgainAfterAskingWhereTheServerStands) {
    const std::string content = bytes_of(200000);
    write_file(src, content);
    set_chunk_size(SMALL_CHUNK);

    // Five lost in a row, then through: a status query after each sleep.
    server.fail("upload_chunk", times(Fault::dropped(), 5));
    CloudFile f = api.upload(src, sha256_hex(content), 200000, std::nullopt, "a.bin");
    EXPECT_EQ(cloud_content(f.id), content);
    EXPECT_EQ(clock.sleeps(), std::vector<double>({2, 4, 6, 8, 10}));
    // The HTTP client itself sends a request again, once, when a kept-alive
    // connection dies unanswered; count what the upload did.
    std::vector<std::string> ops;
    // Runs of the same operation collapse into one entry, so a repeat sent by the HTTP client
    // itself does not change the sequence.
    for (const auto& r : server.requests())
        if (ops.empty() || ops.back() != r.op()) ops.push_back(r.op());
    std::vector<std::string> expected = {"upload_start"};
    for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {"upload_chunk", "upload_status"});
    expected.insert(expected.end(), {"upload_chunk", "upload_finish"});
    EXPECT_EQ(ops, expected);
}

TEST_F(Transfers, SixLostChunksInARowEndTheUpload) {
    write_file(src, "data");
    // Dropped every time, so the sleeps and status queries stop at five before the offline error.
    server.fail("upload_chunk", times(Fault::dropped(), -1));
    expect_api_error(raised([&] { api.upload(src, sha256_hex("data"), 4, std::nullopt, "a.bin"); }), 0,
                     "offline", "Upload kept failing; will retry later.");
    EXPECT_EQ(clock.sleeps(), std::vector<double>({2, 4, 6, 8, 10}));
    EXPECT_EQ(server.requests("upload_status").size(), 5u);
}

TEST_F(Transfers, UnanswerableStatusQueryResendsTheSameChunk) {
    const std::string content = bytes_of(200000);
    write_file(src, content);
    set_chunk_size(SMALL_CHUNK);
    // Two faults queued on one operation: the first passes the normal answer, the second drops the
    // next chunk.
    server.fail("upload_chunk", Fault{});  // the first goes through
    server.fail("upload_chunk", Fault::dropped());
    server.fail("upload_status", times(Fault::dropped(), -1));
    CloudFile f = api.upload(src, sha256_hex(content), 200000, std::nullopt, "a.bin");
    EXPECT_EQ(cloud_content(f.id), content);
    // The chunk after the failed status query starts where the lost one did.
    auto reqs = server.requests();
    auto last_status = std::find_if(reqs.rbegin(), reqs.rend(),
                                    [](const RecordedRequest& r) { return r.op() == "upload_status"; });
    ASSERT_NE(last_status, reqs.rend());
    // base() of a reverse iterator points one past its element, here the request just after the
    // last status query.
    const RecordedRequest& next = *(last_status.base());
    EXPECT_EQ(next.op(), "upload_chunk");
    EXPECT_EQ(next.param("offset"), "65536");
    // The chunk's own sleep, then the status query's three tries.
    EXPECT_EQ(clock.sleeps(), std::vector<double>({2, 1.5, 3, 4.5}));
}

TEST_F(Transfers, FileThatShrinksUnderTheUploadFailsAsChanged) {
    const std::string content = bytes_of(200000);
    set_chunk_size(SMALL_CHUNK);
    struct Row {
        const char* name;
        std::function<void()> after_first_chunk;
        std::vector<std::int64_t> sizes;
    } rows[] = {
        {"shorter before the first chunk", nullptr, {}},
        {"shorter during the upload", [&] { fs::resize_file(src, 100000); }, {65536, 34464}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        server.clear_requests();
        // The first row starts with an empty file, so the file is too short before any chunk.
        write_file(src, r.after_first_chunk ? content : "");
        bool first = true;
        Progress shrink = [&](std::int64_t) {
            // std::exchange returns the old flag, so the shrink runs only on the first progress
            // call.
            if (std::exchange(first, false) && r.after_first_chunk) r.after_first_chunk();
        };
        expect_api_error(raised([&] {
                             api.upload(src, sha256_hex(content), 200000, std::nullopt, r.name,
                                        std::nullopt, std::nullopt, shrink);
                         }),
                         0, "changed", "The file got shorter while uploading; will retry.");
        std::vector<std::int64_t> sizes;
        for (const auto& c : server.requests("upload_chunk"))
            sizes.push_back(static_cast<std::int64_t>(c.body.size()));
        EXPECT_EQ(sizes, r.sizes);
        EXPECT_TRUE(server.requests("upload_finish").empty());
    }
}

TEST_F(Transfers, UploadStopsAtAChunkBoundary) {
    write_file(src, bytes_of(200000));
    set_chunk_size(SMALL_CHUNK);
    bool sent = false;
    // The stop test says yes once a chunk is reported, so Stopped comes after one chunk and before
    // upload_finish.
    raised<Stopped>([&] {
        api.upload(src, sha256_hex(bytes_of(200000)), 200000, std::nullopt, "a.bin", std::nullopt,
                   std::nullopt, [&](std::int64_t) { sent = true; }, [&] { return sent; });
    });
    EXPECT_EQ(server.requests("upload_chunk").size(), 1u);
    EXPECT_TRUE(server.requests("upload_finish").empty());
}

TEST_F(Transfers, StopDuringTheLastChunksSpeedLimitWaitStillFinishes) {
    FakeLimit limit(UP, 1);
    const std::string content = bytes_of(5000);
    write_file(src, content);
    // The only chunk is 5000 bytes; its speed-limit wait raises the stop, yet the upload still
    // completes and returns the file.
    CloudFile f = api.upload(src, sha256_hex(content), 5000, std::nullopt, "a.bin", std::nullopt,
                             std::nullopt, progress, limit.stop_at_next_wait());
    EXPECT_EQ(cloud_content(f.id), content);
    EXPECT_EQ(pieces, std::vector<std::int64_t>({5000}));
}

TEST_F(Transfers, UploadRefusesAnswersItCannotFollow) {
    write_file(src, bytes_of(1000));
    struct Row {
        const char* name;
        Fault answer;
        int status;
        std::string kind;
        std::string text;
    } rows[] = {
        {"negative offset", Fault::json(200, {{"ok", true}, {"received", -5}}), 200, "server", ""},
        {"offset past the end", Fault::json(200, {{"ok", true}, {"received", 1001}}), 200, "server", ""},
        {"no offset", Fault::json(200, {{"ok", true}}), 200, "server", ""},
        {"416 with a negative offset", Fault::json(416, {{"ok", false}, {"received", -5}}), 416, "server", ""},
        {"416 that is not JSON", Fault::html(416), 416, "server", "The server answered HTTP 416."},
        {"refused chunk", Fault::json(507, {{"ok", false}, {"kind", "quota"}, {"error", "Full."}}), 507,
         "quota", "Full."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        server.clear_requests();
        server.fail("upload_chunk", r.answer);
        // Each of these answers is raised after the single chunk request, with no retry or sleep.
        expect_api_error(raised([&] { api.upload(src, sha256_hex(bytes_of(1000)), 1000, std::nullopt, r.name); }),
                         r.status, r.kind, r.text);
        EXPECT_EQ(server.requests("upload_chunk").size(), 1u);
    }
    EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
}  // namespace kstvsync
