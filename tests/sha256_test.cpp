/*
 * Checks that sha256_file gives the same hex digest as sha256_hex over the file's bytes, asks its
 * stop test before each read, and throws Stopped when that test answers true or filesystem_error
 * for a missing path or a folder.
 */
#include "kstvsync/api/sha256.h"

#include <gtest/gtest.h>

#include "temp_env.h"

namespace kstvsync {
namespace {

using testing::TempDir;

const char* const EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256File, HashesAndAsksTheStopTestBeforeEveryRead) {
    TempDir tmp;
    // Asks count one per read, including the read that finds the end: 0 bytes takes 1, and 1048576
    // bytes takes one full read plus the empty one, so 2, while one byte more takes 3.
    struct Row {
        std::size_t size;
        int asks;
    } rows[] = {{0, 1}, {1, 2}, {1048576, 2}, {1048577, 3}};
    for (const auto& r : rows) {
        std::string bytes(r.size, 'k');
        testing::write_file(tmp / "f", bytes);
        int asks = 0;
        // The comma returns false after counting, so the hash is never stopped.
        auto sha = sha256_file(tmp / "f", [&] { return ++asks, false; });
        EXPECT_EQ(sha, sha256_hex(bytes)) << r.size;
        EXPECT_EQ(asks, r.asks) << r.size;
    }
    // Pins sha256_hex itself to fixed digests, since the loop only compares the two functions with
    // each other.
    EXPECT_EQ(sha256_hex(""), EMPTY_SHA);
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256File, StopAndUnreadableFile) {
    TempDir tmp;
    testing::write_file(tmp / "f", "data");
    EXPECT_THROW(sha256_file(tmp / "f", [] { return true; }), Stopped);
    EXPECT_THROW(sha256_file(tmp / "missing"), std::filesystem::filesystem_error);
    EXPECT_THROW(sha256_file(tmp.path()), std::filesystem::filesystem_error);  // a folder
}

}  // namespace
}  // namespace kstvsync
