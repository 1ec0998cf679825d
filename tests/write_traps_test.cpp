// What the file system can put in a sync's way: a link planted where a
// download writes, names too long for a temp file or a conflict copy, a FIFO
// swapped in for a file after the scan, a modification time beyond what
// nanoseconds in 64 bits hold. None may write outside the link folder, lose
// a file, hang the run or end it with undefined behaviour.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_link_fixture.h"
#include "kstvsync/paths.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using testing::CloudLinkTest;
using testing::Fault;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Code that wrongly waits to open a FIFO is set free after a time far
// beyond any open, so its test fails instead of hanging.
class FifoRescue {
public:
    explicit FifoRescue(fs::path fifo) : fifo_(std::move(fifo)), thread_([this] { watch(); }) {}
    ~FifoRescue() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    FifoRescue(const FifoRescue&) = delete;
    FifoRescue& operator=(const FifoRescue&) = delete;
    bool needed() {
        std::lock_guard lock(m_);
        return needed_;
    }

private:
    void watch() {
        std::unique_lock lock(m_);
        if (cv_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) return;
        needed_ = true;
        // A writer that comes and goes gives a waiting reader its end of
        // file; a reader that comes and goes lets a waiting writer through.
        while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
            for (int mode : {O_WRONLY, O_RDONLY}) {
                int fd = ::open(fifo_.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
        }
    }
    fs::path fifo_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool needed_ = false;
    std::thread thread_;
};

class WriteTrapsTest : public CloudLinkTest {
protected:
    // One run against the cloud (else the NAS) whose scan of this computer
    // hashes through `hasher`.
    Report run_with(bool to_cloud, Hasher hasher) {
        id = to_cloud ? "L1:cloud" : "L1:nas";
        DiskSide local(here_root, state, "This computer", trash, clock, std::move(hasher));
        if (!to_cloud) {
            NasSide nas(nas_root, state, "NAS", trash, clock);
            return LinkSync(id, local, nas, mode, state, {}, {}, approve, clock).run();
        }
        tree->refresh();
        CloudSide cloud_side(api, tree, root);
        return LinkSync(id, local, cloud_side, mode, state, {}, {}, approve, clock).run();
    }
};

// ---- the download's temp file ----

TEST_F(WriteTrapsTest, DownloadNeverWritesThroughALinkAtItsTempPath) {
    const std::string content(300000, 'c');
    const fs::path outside = tmp / "outside.txt";
    const std::string precious(1000, 'p');
    struct Row {
        const char* name;
        bool during_retry;  // else planted before the call
        bool fifo;          // else a link
    } rows[] = {{"planted before the call", false, false},
                {"planted during a retry", true, false},
                {"a FIFO planted during a retry", true, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        server.clear_faults();
        write_file(outside, precious);
        const fs::path dest = here_root / (std::string(TMP_PREFIX) + r.name);
        const auto fid = server.add_file(root, r.name, content);
        auto plant = [&] {
            fs::remove(dest);
            if (r.fifo) ASSERT_EQ(::mkfifo(dest.c_str(), 0600), 0);
            else fs::create_symlink(outside, dest);
        };
        if (r.during_retry) {
            FifoRescue rescue(dest);
            // The first attempt leaves 1000 bytes; the link replaces them
            // while the client waits to resume.
            server.fail("download", Fault::cut(1000));
            Fault second;
            second.on_use = plant;
            server.fail("download", second);
            EXPECT_THROW(client->download(fid, dest, sha256_hex(content)), fs::filesystem_error);
            EXPECT_FALSE(rescue.needed()) << "the download waited on the FIFO";
        } else {
            plant();
            EXPECT_EQ(client->download(fid, dest, sha256_hex(content)), sha256_hex(content));
            EXPECT_FALSE(fs::is_symlink(dest));
            EXPECT_EQ(read_file(dest), content);
            // Nothing was resumed from the link's target.
            EXPECT_FALSE(server.requests("download").back().header("Range"));
        }
        EXPECT_EQ(read_file(outside), precious);
    }
}

// ---- names at the file system's limit ----

TEST_F(WriteTrapsTest, NameOfSixtyOneEmojiPullsThroughAShortEnoughTempName) {
    std::string name;
    for (int i = 0; i < 61; ++i) name += "\xF0\x9F\x98\x80";  // U+1F600
    name += ".txt";
    ASSERT_EQ(name.size(), 248u);
    cloud(name, "smile");
    Report r = run();
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(here(name), "smile");

    DiskSide side(here_root, state, "This computer", trash, clock);
    const std::string tmp_name = side.tmp_for(name).filename().native();
    EXPECT_LE(tmp_name.size(), 255u);
    EXPECT_EQ(tmp_name, TMP_PREFIX + utf8_cut(name, 247));
    EXPECT_TRUE(tmp_name.ends_with(".tx"));
    for (const char* rel : {"", ".", "./", "/"})
        EXPECT_THROW(side.tmp_for(rel), fs::filesystem_error) << '"' << rel << '"';
}

TEST_F(WriteTrapsTest, ConflictNamesAlwaysPassBothNameRules) {
    std::string emoji61;
    for (int i = 0; i < 61; ++i) emoji61 += "\xF0\x9F\x98\x80";
    std::string wide_computer;
    for (int i = 0; i < 60; ++i) wide_computer += "\xE6\x97\xA5";  // 180 bytes
    struct Row {
        std::string rel;
        std::string computer;
        std::string ext;  // the extension the copy keeps ("" for none)
    } rows[] = {
        {"notes .txt", "Mac", ".txt"},
        {"a/b/notes .txt", "Mac", ".txt"},
        {"x y", "Mac", ""},
        {std::string(251, 'x') + ".txt", "Mac", ".txt"},
        {emoji61 + ".txt", "Mac", ".txt"},
        {"notes " + emoji61 + ".txt", wide_computer, ".txt"},
        {"a." + std::string(250, 'e'), "Mac", ""},
        {"report.pdf", wide_computer, ".pdf"},
    };
    for (const auto& r : rows) {
        for (int copy : {1, 12}) {
            const std::string got = conflict_name(r.rel, clock, r.computer, copy);
            const std::string name = got.substr(got.rfind('/') + 1);
            SCOPED_TRACE(r.rel + " -> " + got);
            EXPECT_EQ(got.substr(0, got.size() - name.size()), r.rel.substr(0, r.rel.rfind('/') + 1));
            EXPECT_LE(name.size(), 255u);
            EXPECT_EQ(bad_for_server(name), std::nullopt);
            EXPECT_EQ(bad_for_disk(name), std::nullopt);
            EXPECT_NE(name.find(" (conflict "), std::string::npos);
            EXPECT_TRUE(name.ends_with((copy > 1 ? ") 12" : ")") + r.ext));
        }
    }
    // The blank before the tag stands alone.
    EXPECT_EQ(conflict_of("notes .txt"), conflict_of("notes.txt"));
}

TEST_F(WriteTrapsTest, ConflictCopyOfANameEndingInABlankSyncsOnTheNextRun) {
    const std::string rel = "notes .txt";
    here(rel, "v1");
    run();
    ASSERT_EQ(cloud(rel), "v1");

    here(rel, "mine, edited here");
    cloud(rel, "theirs, edited there");
    Report r = run();
    EXPECT_EQ(r.conflicts, 1);
    const std::string copy = conflict_of(rel);
    EXPECT_EQ(here(copy), "mine, edited here");

    r = run();
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(cloud(copy), "mine, edited here");
    EXPECT_EQ(here(rel), "theirs, edited there");
    EXPECT_EQ(run().changes(), 0);
}

// ---- special files ----

TEST_F(WriteTrapsTest, FifoSwappedInAfterTheScanFailsThatFileWithoutWaiting) {
    for (bool to_cloud : {false, true}) {
        SCOPED_TRACE(to_cloud ? "upload to the cloud" : "copy to the NAS");
        const fs::path file = here_root / (to_cloud ? "up.txt" : "copy.txt");
        write_file(file, "content");
        // The scan hashes the file, then a FIFO takes its place.
        Hasher swap = [&](const fs::path& p, const StopTest& stop) {
            std::string sha = sha256_file(p, stop);
            fs::remove(p);
            EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
            return sha;
        };
        FifoRescue rescue(file);
        Report r = run_with(to_cloud, swap);
        EXPECT_FALSE(rescue.needed()) << "the run waited on the FIFO";
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0], file.filename().native() + ": " + NOT_A_FILE);
        EXPECT_EQ(r.uploaded, 0);
        EXPECT_FALSE(to_cloud ? cloud_has("up.txt") : there_has("copy.txt"));
    }
}

TEST_F(WriteTrapsTest, HashingAFifoFailsAtOnce) {
    const fs::path fifo = tmp / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FifoRescue rescue(fifo);
    EXPECT_THROW(sha256_file(fifo), fs::filesystem_error);
    EXPECT_FALSE(rescue.needed());
    EXPECT_EQ(open_regular(fifo), NOT_REGULAR);
    fs::create_symlink(fifo, tmp / "link");
    EXPECT_EQ(open_regular(tmp / "link"), -1);
    EXPECT_EQ(errno, ELOOP);
}

// ---- modification times ----

TEST_F(WriteTrapsTest, TimesBeyondSixtyFourBitsOfNanosecondsSaturate) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    struct Row {
        std::int64_t sec;
        long nsec;
        std::int64_t ns;
    } rows[] = {
        {1'700'000'000, 5, 1'700'000'000'000'000'005},
        {-1, 999'999'999, -1},
        {9'223'372'036, 854'775'807, MAX},
        {9'223'372'036, 854'775'808, MAX},
        {10'000'000'000, 0, MAX},
        {std::numeric_limits<time_t>::max(), 999'999'999, MAX},
        {-9'223'372'036, 0, -9'223'372'036'000'000'000},
        {-9'223'372'037, 0, MIN},
        {std::numeric_limits<time_t>::min(), 0, MIN},
    };
    for (const auto& r : rows) {
        struct stat st {};
        st.st_mtim.tv_sec = r.sec;
        st.st_mtim.tv_nsec = r.nsec;
        EXPECT_EQ(mtime_ns_of(st), r.ns) << r.sec << " s " << r.nsec << " ns";
    }

    // A file the year 2286 modified: listed, and the scan goes on.
    here("far.txt", "far");
    here("near.txt", "near");
    const timespec far[2] = {{10'000'000'000, 0}, {10'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (here_root / "far.txt").c_str(), far, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat((here_root / "far.txt").c_str(), &st), 0);
    if (st.st_mtim.tv_sec != far[1].tv_sec) GTEST_SKIP() << "the file system cannot hold that time";
    DiskSide side(here_root, state, "This computer", trash, clock);
    ScanResult res = side.scan();
    ASSERT_EQ(res.files.size(), 2u);
    EXPECT_EQ(res.files.at("far.txt").mtime_ns, MAX);
    EXPECT_EQ(res.files.at("near.txt").sha, sha256_hex("near"));
}

}  // namespace
}  // namespace kstvsync
