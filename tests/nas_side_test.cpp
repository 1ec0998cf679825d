/*
 * Tests the chunked copy routine `_copy` and the share-backed `NasSide`. `_copy` asks the stop
 * test before every read, reports each piece to the progress callback, carries permission bits and
 * times over, and replaces the target instead of writing through links. `NasSide` uploads are
 * verified against an expected hash, leave no ".kstvdl-" temp file behind, and record the hash so
 * the next scan need not hash again. Deletions move into a dated ".kstvsync-deleted" folder on the
 * share. Tests that set the global UP or DOWN limiters reset them to 0 in a destructor, so later
 * tests run unlimited.
 */
#include "kstvsync/sides/nas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>

#include "fake_clock.h"
#include "kstvsync/api/sha256.h"
#include "kstvsync/throttle.h"
#include "temp_env.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One copy piece: a 2.5 MiB source reports progress as {MiB, MiB, MiB / 2}.
constexpr std::int64_t MiB = 1048576;

// Uses lstat, so a symlink reports itself rather than its target. A failure is only an EXPECT, so
// the test goes on with a zeroed stat.
struct stat status_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Splits each nanosecond count into seconds and remainder, e.g. 1'600'000'000'123'456'789 becomes
// tv_sec 1'600'000'000 and tv_nsec 123'456'789. The ASSERT returns only from this helper, not from
// the calling test.
void set_times(const fs::path& p, std::int64_t atime_ns, std::int64_t mtime_ns) {
    const struct timespec t[2] = {{atime_ns / 1'000'000'000, atime_ns % 1'000'000'000},
                                  {mtime_ns / 1'000'000'000, mtime_ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

std::int64_t ns(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Counts the stop test's questions and answers yes from question `yes_from` on.
struct StopSpy {
    // With the default of 1 << 30 the test effectively never says yes. With yes_from = 2 it
    // answers no once and then yes.
    int asks = 0;
    int yes_from = 1 << 30;
    StopTest fn() {
        return [this] { return ++asks >= yes_from; };
    }
};

// `asks` is the expected number of stop questions, one per piece plus one for the read that finds
// the end: 0 bytes gives 1, 1 MiB gives 2, 2.5 MiB gives 4.
struct CopyCase {
    const char* label;
    std::int64_t size;
    int asks;
    std::vector<std::int64_t> progress;
};

// Makes gtest print the label in failure messages instead of the raw struct.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.label; }

class CopyTable : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyTable, MovesWholePiecesAskingTheStopTestBeforeEveryRead) {
    const auto& c = GetParam();
    TempDir tmp;
    std::string bytes(static_cast<std::size_t>(c.size), '\0');
    // The value changes with each byte and each 4096-byte block, so a piece written out of order
    // or at a shifted offset fails the final comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    write_file(tmp / "src", bytes);
    ::chmod((tmp / "src").c_str(), 0640);
    set_times(tmp / "src", 1'600'000'000'123'456'789, 1'500'000'000'987'654'321);
    write_file(tmp / "dst", std::string(3 * MiB, 'x'));  // longer than any source here

    StopSpy stop;
    std::vector<std::int64_t> progress;
    // The last argument picks the direction; true pays the UP limiter, as
    // EachDirectionPaysItsOwnLimiter shows. Both limits are 0 here, so nothing waits.
    _copy(tmp / "src", tmp / "dst", stop.fn(), [&](std::int64_t n) { progress.push_back(n); },
          true);
    // Statuses first: reading may move the access times.
    struct stat st = status_of(tmp / "dst");
    struct stat src = status_of(tmp / "src");
    EXPECT_EQ(stop.asks, c.asks);
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ns(st.st_mtim), 1'500'000'000'987'654'321);
    // The target's access time is compared with the source's current one, not with the value set
    // above, because the copy's reads may have moved it.
    EXPECT_EQ(ns(st.st_atim), ns(src.st_atim));
    EXPECT_EQ(read_file(tmp / "dst"), bytes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopyTable,
                         ::testing::Values(CopyCase{"empty", 0, 1, {}},
                                           CopyCase{"one_piece", MiB, 2, {MiB}},
                                           CopyCase{"two_and_a_half", 5 * MiB / 2, 4,
                                                    {MiB, MiB, MiB / 2}}),
                         [](const auto& info) { return std::string(info.param.label); });

// Stopping at the very first question still leaves the target empty, so the target is truncated
// before anything is read. A missing source fails before the target is opened.
TEST(Copy, AStopAtOnceLeavesAnEmptyTargetAndAMissingSourceTouchesNothing) {
    TempDir tmp;
    write_file(tmp / "src", "content");
    write_file(tmp / "dst", "old and longer");
    StopSpy stop;
    stop.yes_from = 1;
    EXPECT_THROW(_copy(tmp / "src", tmp / "dst", stop.fn(), {}, false), Stopped);
    EXPECT_EQ(read_file(tmp / "dst"), "");

    write_file(tmp / "dst", "kept");
    // Empty StopTest and progress callbacks are accepted and simply not called.
    EXPECT_THROW(_copy(tmp / "missing", tmp / "dst", {}, {}, false), fs::filesystem_error);
    EXPECT_EQ(read_file(tmp / "dst"), "kept");
}

// 06755 carries setuid and setgid bits; only 0755 reaches the target. Afterwards "other" keeps its
// text and "sym" is a regular file while "elsewhere" is untouched, so the target is replaced by a
// new file rather than opened through its old link.
TEST(Copy, OnlyPermissionBitsTravelAndNothingIsWrittenThroughALink) {
    TempDir tmp;
    write_file(tmp / "src", "new");
    ASSERT_EQ(::chmod((tmp / "src").c_str(), 06755), 0);
    // A leftover with another name elsewhere, and a link planted at the target.
    write_file(tmp / "other", "someone else's");
    ASSERT_EQ(::link((tmp / "other").c_str(), (tmp / "hard").c_str()), 0);
    write_file(tmp / "elsewhere", "outside");
    fs::create_symlink(tmp / "elsewhere", tmp / "sym");

    _copy(tmp / "src", tmp / "hard", {}, {}, false);
    _copy(tmp / "src", tmp / "sym", {}, {}, false);
    EXPECT_EQ(status_of(tmp / "hard").st_mode & 07777, 0755u);
    EXPECT_EQ(read_file(tmp / "other"), "someone else's");
    EXPECT_TRUE(S_ISREG(status_of(tmp / "sym").st_mode));
    EXPECT_EQ(read_file(tmp / "sym"), "new");
    EXPECT_EQ(read_file(tmp / "elsewhere"), "outside");
}

// Which limiter pays shows in the stop test: a limited, empty bucket asks it
// while it waits (and stops waiting when told), an unlimited one never does.
TEST(Copy, EachDirectionPaysItsOwnLimiter) {
    // The limiters are process-wide, so the destructor resets both even when an assertion ends the
    // test early.
    struct Restore {
        ~Restore() {
            UP.set_kbps(0);
            DOWN.set_kbps(0);
        }
    } restore;
    TempDir tmp;
    write_file(tmp / "src", std::string(1000, 'a'));
    // The 1000 bytes fit in one piece. Unlimited: question 1 (no) before the read, the piece is
    // written, question 2 (yes) before the next read, giving 2. Limited at 1 kbps: the empty
    // bucket's wait asks question 2 (yes) and stops waiting, the piece is still written, then
    // question 3 stops the copy, giving 3.
    auto asks = [&](bool up) {
        StopSpy stop;
        stop.yes_from = 2;  // yes to everything after the first read's question
        EXPECT_THROW(_copy(tmp / "src", tmp / "dst", stop.fn(), {}, up), Stopped);
        EXPECT_EQ(read_file(tmp / "dst").size(), 1000u);  // the piece read is still written
        return stop.asks;
    };
    UP.set_kbps(1);
    DOWN.set_kbps(0);
    EXPECT_EQ(asks(true), 3);
    EXPECT_EQ(asks(false), 2);
    UP.set_kbps(0);
    DOWN.set_kbps(1);
    EXPECT_EQ(asks(true), 2);
    EXPECT_EQ(asks(false), 3);
}

// Under a limit every piece is read, paid for and written by this process.
TEST(Copy, ALimitedCopyStillMovesEveryPieceWhole) {
    struct Restore {
        ~Restore() { DOWN.set_kbps(0); }
    } restore;
    TempDir tmp;
    std::string bytes(5 * MiB / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    write_file(tmp / "src", bytes);
    DOWN.set_kbps(4'000'000);  // about a millisecond per piece
    std::vector<std::int64_t> progress;
    _copy(tmp / "src", tmp / "dst", {}, [&](std::int64_t n) { progress.push_back(n); }, false);
    // Even with a limit, progress still arrives as whole pieces.
    EXPECT_EQ(progress, (std::vector<std::int64_t>{MiB, MiB, MiB / 2}));
    EXPECT_EQ(read_file(tmp / "dst"), bytes);
}

// ------------------------------------------------------------------ NasSide

class NasSideTest : public ::testing::Test {
protected:
    NasSideTest() {
        fs::create_directories(tmp / "local");
        fs::create_directories(tmp / "share");
    }

    // Lists every entry under the share whose name starts with ".kstvdl-" (rfind at position 0),
    // as share-relative generic paths, so tests can prove no temp file survived.
    std::vector<std::string> tmp_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(tmp / "share"))
            if (e.path().filename().native().rfind(".kstvdl-", 0) == 0)
                out.push_back(e.path().lexically_relative(tmp / "share").generic_string());
        return out;
    }

    TempDir tmp;
    FakeClock clock{1000.0, 1'700'000'000.5};  // 2023-11-14 in every time zone near UTC
    State state{tmp / "state.db", clock};
    DiskSide local{tmp / "local", state};
    // Counts calls to the hasher given to `NasSide`, so a test can tell a scan that reused the
    // cached hash from one that hashed again.
    int hashes = 0;
    NasSide nas{tmp / "share", state, "NAS", system_trash(), clock,
                [this](const fs::path& p, const StopTest& stop) {
                    ++hashes;
                    return sha256_file(p, stop);
                }};
};

// The upload overwrites the old file, keeps the source's mtime, and stores the hash under path,
// size 5 and that mtime. The scan then finds the file with hashes still 0, so it trusted the
// cache.
TEST_F(NasSideTest, UploadPlacesAVerifiedCopyThatTheNextScanTrusts) {
    write_file(tmp / "local/Docs/a.txt", "hello");
    set_times(tmp / "local/Docs/a.txt", 1'600'000'000'000'000'000, 1'650'000'000'111'111'111);
    write_file(tmp / "share/Docs/a.txt", "old");
    std::vector<std::int64_t> progress;
    nas.upload(local, "Docs/a.txt", sha256_hex("hello"), {},
               [&](std::int64_t n) { progress.push_back(n); });

    EXPECT_EQ(read_file(tmp / "share/Docs/a.txt"), "hello");
    EXPECT_EQ(progress, std::vector<std::int64_t>{5});
    struct stat st = status_of(tmp / "share/Docs/a.txt");
    EXPECT_EQ(ns(st.st_mtim), 1'650'000'000'111'111'111);
    EXPECT_EQ(state.cached_sha((tmp / "share/Docs/a.txt").native(), 5, ns(st.st_mtim)),
              sha256_hex("hello"));
    EXPECT_TRUE(tmp_files().empty());

    auto r = nas.scan();
    // Scan results are keyed by the lower-cased path.
    const ScanEntry& e = r.files.at("docs/a.txt");
    EXPECT_FALSE(e.busy);
    EXPECT_EQ(e.sha, sha256_hex("hello"));
    EXPECT_EQ(hashes, 0);
}

// The local content no longer matches the hash taken at scan time. The upload throws ApiError with
// status 0 and kind "changed", and the old share file stays as it was.
TEST_F(NasSideTest, AnUploadWhoseCopyDiffersFailsWithoutATraceOnTheShare) {
    write_file(tmp / "local/Docs/a.txt", "changed since the scan");
    write_file(tmp / "share/Docs/a.txt", "old");
    try {
        nas.upload(local, "Docs/a.txt", sha256_hex("as scanned"));
        FAIL() << "no error";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.kind, "changed");
        EXPECT_STREQ(e.what(), "Docs/a.txt changed while copying to the NAS; will retry.");
    }
    EXPECT_EQ(read_file(tmp / "share/Docs/a.txt"), "old");
    EXPECT_TRUE(tmp_files().empty());
}

// The 2 MiB source is stopped after its first piece. Neither the temp file nor the target remains,
// and a missing source also leaves no temp file.
TEST_F(NasSideTest, AStoppedOrFailedUploadRemovesItsTempFile) {
    write_file(tmp / "local/a.txt", std::string(2 * MiB, 'a'));
    StopSpy stop;
    stop.yes_from = 2;
    EXPECT_THROW(nas.upload(local, "a.txt", "x", stop.fn()), Stopped);
    EXPECT_TRUE(tmp_files().empty());
    EXPECT_FALSE(fs::exists(tmp / "share/a.txt"));

    EXPECT_THROW(nas.upload(local, "missing.txt", "x"), fs::filesystem_error);
    EXPECT_TRUE(tmp_files().empty());
}

// The upload succeeds despite the read-only leftover, and the hard-linked second name keeps the
// old text. So the leftover is replaced rather than written into. The 04444 source arrives as
// 0444, without its setuid bit.
TEST_F(NasSideTest, AReadOnlyLeftoverNoLongerBlocksTheNextUpload) {
    // What an earlier, complete copy of a read-only source would leave behind;
    // the second name shows whether the new copy was written into it.
    write_file(tmp / "share/.kstvdl-r.txt", "leftover, longer than the file");
    ASSERT_EQ(::chmod((tmp / "share/.kstvdl-r.txt").c_str(), 0444), 0);
    ASSERT_EQ(::link((tmp / "share/.kstvdl-r.txt").c_str(), (tmp / "share/.kstvsync-other").c_str()), 0);
    write_file(tmp / "local/r.txt", "fresh");
    ASSERT_EQ(::chmod((tmp / "local/r.txt").c_str(), 04444), 0);

    nas.upload(local, "r.txt", sha256_hex("fresh"));
    EXPECT_EQ(read_file(tmp / "share/r.txt"), "fresh");
    EXPECT_EQ(status_of(tmp / "share/r.txt").st_mode & 07777, 0444u);
    EXPECT_EQ(read_file(tmp / "share/.kstvsync-other"), "leftover, longer than the file");
    EXPECT_TRUE(tmp_files().empty());
}

// Formats whole wall seconds as the local calendar date "YYYY-MM-DD", matching the dated folder
// name. The 16-byte buffer holds the 10 characters and the terminating NUL.
std::string local_date(double wall) {
    std::time_t t = static_cast<std::time_t>(wall);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Removing a missing file creates nothing. An existing file moves under the share's dated folder
// with its relative path kept, and the second path argument is ignored.
TEST_F(NasSideTest, DeletionsGoToTheSharesOwnDatedFolderNeverTheTrash) {
    const fs::path day = tmp / "share/.kstvsync-deleted" / local_date(clock.wall());
    nas.remove_file("Docs/missing.txt", tmp / "elsewhere");
    EXPECT_FALSE(fs::exists(tmp / "share/.kstvsync-deleted"));
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));

    write_file(tmp / "share/Docs/a.txt", "first");
    nas.remove_file("Docs/a.txt", tmp / "elsewhere");
    EXPECT_EQ(read_file(day / "Docs/a.txt"), "first");
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
    EXPECT_FALSE(fs::exists(tmp / "share/Docs/a.txt"));

    write_file(tmp / "share/Docs/a.txt", "second");
    nas.remove_file("Docs/a.txt");
    EXPECT_EQ(read_file(day / "Docs/a.txt"), "first");
    // The second file with the same name gets " (1700000000)" before its extension, the whole
    // seconds of the fake clock's 1'700'000'000.5.
    EXPECT_EQ(read_file(day / "Docs/a (1700000000).txt"), "second");
}

// After the uploads, b.txt sits in the keep folder and c.txt is a half temp file. The scan lists
// only a.txt, lists no folders, and raises no warnings.
TEST_F(NasSideTest, ScansNeverListTheKeepFolderOrTempFiles) {
    write_file(tmp / "local/a.txt", "a");
    write_file(tmp / "local/b.txt", "b");
    nas.upload(local, "a.txt", sha256_hex("a"));
    nas.upload(local, "b.txt", sha256_hex("b"));
    nas.remove_file("b.txt");
    write_file(tmp / "share/.kstvdl-c.txt", "half");
    auto r = nas.scan();
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files.begin()->second.path, "a.txt");
    EXPECT_TRUE(r.folders.empty());
    EXPECT_TRUE(nas.warnings.empty());
}

// A `NasSide` can be built from only root, state and label. The label is stored as given.
TEST(NasSide, AnEmptyRootIsNeverAvailable) {
    TempDir tmp;
    State state(tmp / "state.db");
    EXPECT_FALSE(NasSide("", state, "NAS").available());
    EXPECT_EQ(NasSide(tmp.path(), state, "NAS").label, "NAS");
}

}  // namespace
}  // namespace kstvsync
