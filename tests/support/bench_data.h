// Data sets for the sync benchmark: folders of files written from a seed, so
// every run and every tool meets the same names, bytes and times, and the
// same changes between runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kstvsync::testing {

struct DataSet {
    std::string name;
    int files = 0;
    // Folders per level below the root, {5, 8, 10} making 400 folders at
    // the third level; files are dealt out over the deepest folders. Empty:
    // all files in the root.
    std::vector<int> fanout;
    std::int64_t min_size = 0;
    std::int64_t max_size = 0;
    std::uint64_t seed = 0;
};

DataSet set_s();        // 20,000 files of 1-16 KiB in 400 folders three levels deep
DataSet set_l();        // 20 files of 50 MiB
DataSet smoke_set();    // 200 files of 1-16 KiB in 20 folders three levels deep

// What lies in a folder written from a data set: relative paths in
// generation order, total bytes, number of folders below the root.
struct Tree {
    std::vector<std::string> files;
    std::int64_t bytes = 0;
    int folders = 0;
};

// Writes the set below root (made when missing). Every file has random
// bytes and a modification time long past, so no sync tool can take it for
// a file still being written.
Tree generate(const DataSet& set, const std::filesystem::path& root);

// One round of changes on one side.
struct Changes {
    std::vector<std::string> modified;
    std::vector<std::string> deleted;
    std::int64_t bytes = 0;  // of the modified files' new content
};

// Rewrites 1% of the tree's files (at least one) with new bytes and a new
// time, and deletes another 1%, chosen by `round`; the same set, tree and
// round always give the same changes. `tree` loses the deleted files.
Changes change_some(const DataSet& set, const std::filesystem::path& root, Tree& tree, int round);

// Where two folders differ, as "path: what" lines (at most `limit`); names
// the program keeps for itself at the root (its keep folder) are passed over.
// With `content` the bytes of files are compared too, else only their sizes.
std::vector<std::string> tree_differences(const std::filesystem::path& a,
                                          const std::filesystem::path& b, bool content,
                                          std::size_t limit = 10);

}  // namespace kstvsync::testing
