// What one side of a link cannot take (a name it refuses, a file it cannot
// read) is held back with a warning, never taken as deleted on the other
// side, and never sent again round after round.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "cloud_link_fixture.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Counts the warnings that contain name anywhere in their text. A name that also appears inside
// another warning counts there too.
long mentions(const Report& r, const std::string& name) {
    return std::count_if(r.warnings.begin(), r.warnings.end(),
                         [&](const std::string& w) { return w.find(name) != std::string::npos; });
}

class HeldBack : public testing::CloudLinkTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Runs 2 and 3 after a first run: nothing trashed on either side, nothing
    // sent, and each name in exactly one warning per run.
    void expect_held(const Strings& names, const Strings& files) {
        // Rounds are numbered from 2 because each test makes its first run before calling this.
        // SCOPED_TRACE tags each failure with its round.
        for (int round = 2; round <= 3; ++round) {
            SCOPED_TRACE("run " + std::to_string(round));
            Report r = run();
            // The streamed message is only built when the check fails, that is when errors is not
            // empty, so front() is never read on an empty list.
            EXPECT_TRUE(r.errors.empty()) << r.errors.front();
            EXPECT_EQ(cloud_ops(), Strings{});
            EXPECT_TRUE(trash.moved.empty());
            for (const auto& name : names) EXPECT_EQ(mentions(r, name), 1) << name;
            for (const auto& f : files) {
                EXPECT_TRUE(here_has(f)) << f;
                EXPECT_TRUE(cloud_has(f)) << f;
                EXPECT_TRUE(cloud_trashed(f).empty()) << f;
            }
        }
    }
};

// The first run uploads these names from here, as the asserts show. Later runs must hold them back
// with a warning and never count the files as deleted. For the folder, the warning names only
// Q&A?, not each file inside it.
TEST_P(HeldBack, NamesThisComputerCannotTakeFromTheCloudStayOnBothSides) {
    mode = GetParam();
    here("What?.txt", "question");
    here("aux.c", "int main;");
    here("Q&A?/in.txt", "inside");
    run();
    ASSERT_TRUE(cloud_has("What?.txt"));
    ASSERT_TRUE(cloud_has("Q&A?/in.txt"));
    // The result is dropped, so only operations from the later runs are checked.
    cloud_ops();
    expect_held({"What?.txt", "aux.c", "Q&A?"}, {"What?.txt", "aux.c", "Q&A?/in.txt"});
}

// The first run, always in sync mode, brings the cloud's names here. The mode then switches to the
// parameter, so a backup link must also find them here and leave them alone.
TEST_P(HeldBack, NamesTheCloudWouldChangeStayInTheCloud) {
    mode = "sync";
    const Strings names{"a  b.txt", " lead.txt", ".hidden"};
    for (const auto& n : names) cloud(n, "from the cloud " + n);
    run();
    for (const auto& n : names) ASSERT_TRUE(here_has(n)) << n;
    // A backup link then finds them here and never sends them again either.
    mode = GetParam();
    cloud_ops();
    expect_held(names, names);
}

INSTANTIATE_TEST_SUITE_P(Modes, HeldBack, ::testing::Values("sync", "backup"));

class CloudHeldBack : public testing::CloudLinkTest {};

TEST_F(CloudHeldBack, ACloudNameTooLongForThisComputerIsHeldBackWithAWarning) {
    std::string name;
    for (int i = 0; i < 128; ++i) name += "\xc3\xa9";  // 256 bytes
    cloud(name, "long");
    // Both runs must give the same single warning and no cloud operation, so the name is neither
    // fetched nor retried.
    for (int round = 1; round <= 2; ++round) {
        Report r = run();
        EXPECT_TRUE(r.errors.empty()) << r.errors.front();
        EXPECT_EQ(r.warnings,
                  Strings{"Skipped cloud file " + name + ": is too long for this computer"});
        EXPECT_EQ(cloud_ops(), Strings{});
    }
    EXPECT_TRUE(cloud_has(name));
}

// A sha256 of "" in the hash answer must count as no checksum at all: the file stays busy and is
// not downloaded.
TEST_F(CloudHeldBack, AnEmptyChecksumFromTheServerKeepsTheFileBusy) {
    cloud("x.txt", "content");
    auto fid = *cloud_file("x.txt");
    nlohmann::json answer = server.with_account([&](testing::Account& a) {
        a.files.at(fid).sha_known = false;
        nlohmann::json f = a.file_json(a.files.at(fid));
        f["sha256"] = "";
        return nlohmann::json{{"ok", true}, {"file", f}};
    });
    // The hash request now gets this JSON, with status 200, in place of the real answer.
    server.fail("hash", testing::Fault::json(200, answer));
    Report r = run();
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(r.busy, 1);
    EXPECT_FALSE(here_has("x.txt"));
    EXPECT_EQ(cloud_ops(), Strings{});
}

// A key matches when it equals a root or continues it after a slash, so "a/bc" does not match
// "a/b". An empty root matches every key, and an empty set matches none.
TEST(HeldKeys, HoldAKeyAtOrBelowAnyRootOnly) {
    const std::unordered_set<std::string> roots{"a/b", "c?", "d/e/f"};
    for (const char* k : {"a/b", "a/b/x", "a/b/x/y", "c?", "c?/z", "d/e/f/g"})
        EXPECT_TRUE(at_or_below_any(k, roots)) << k;
    for (const char* k : {"a", "a/bc", "a/c/b", "b", "c", "d/e", "x/a/b"})
        EXPECT_FALSE(at_or_below_any(k, roots)) << k;
    EXPECT_TRUE(at_or_below_any("anything/at/all", {"", "a"}));
    EXPECT_FALSE(at_or_below_any("a", {}));
}

// ------------------------------------------------------- this computer's side

class LocalHeldBack : public testing::LinkTest {};

TEST_F(LocalHeldBack, WhatThisComputerCannotReadIsNamedInAWarning) {
    // A folder whose path is too long to open: made one level at a time.
    const std::string long_name(200, 'd');
    std::string rel;
    // Each mkdirat and openat takes a single component relative to the open folder, so the tree
    // can grow past what one path can name. Twenty-five levels of 200 bytes plus a slash make 5025
    // bytes, well over 4096.
    int fd = ::open(here_root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int depth = 0; depth < 25; ++depth) {
        ASSERT_EQ(::mkdirat(fd, long_name.c_str(), 0755), 0);
        int next = ::openat(fd, long_name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        // The old descriptor is closed before next is checked, so a failed openat leaks nothing.
        ASSERT_GE(fd = next, 0);
        rel += (rel.empty() ? "" : "/") + long_name;
    }
    ::close(fd);
    here("plain.txt", "fine");
    here("locked.txt", "unreadable");

    // The hash function is injected. It throws an I/O error for locked.txt and hashes every other
    // file normally.
    DiskSide side(here_root, state, "This computer", trash, clock,
                  [](const fs::path& p, const StopTest& stop) {
                      if (p.filename() == "locked.txt")
                          throw fs::filesystem_error("open", p,
                                                     std::make_error_code(std::errc::io_error));
                      return sha256_file(p, stop);
                  });
    ScanResult res = side.scan();
    EXPECT_TRUE(res.files.at("locked.txt").busy);
    EXPECT_TRUE(res.files.at("plain.txt").sha);
    ASSERT_EQ(res.unknown.size(), 1u);
    // The reported folder is the first one the scan could not open. Its relative path must be
    // longer than what fits after here_root within 4096 bytes, less one more 201-byte level.
    EXPECT_GT(res.unknown[0].size(), 4096u - here_root.native().size() - 201);
    // An rfind at position 0 is a prefix test: the reported folder lies on the nested chain built
    // above.
    EXPECT_TRUE(rel.rfind(res.unknown[0], 0) == 0);
    const std::string io = std::make_error_code(std::errc::io_error).message();
    // The file's warning comes before the folder's. Each gives its reason from the error's message
    // text.
    EXPECT_EQ(side.warnings,
              (Strings{"Skipped locked.txt: cannot be read (" + io + ")",
                       "Skipped folder " + res.unknown[0] + ": cannot be read (" +
                           std::strerror(ENAMETOOLONG) + ")"}));
}

}  // namespace
}  // namespace kstvsync
