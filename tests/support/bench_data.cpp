/*
 * Writes reproducible benchmark trees, changes them, and compares two trees. generate builds the
 * folder paths level by level from the fanout, deals files round-robin over the deepest folders,
 * and writes each file's bytes from a generator seeded by the set seed mixed with the file index,
 * with a modification time of WRITTEN_AT plus that index. change_some edits a Tree in place: it
 * picks disjoint indices with a generator seeded by the round, rewrites one slice of files and
 * deletes the next, and keeps tree.files and tree.bytes in step with the disk. tree_differences
 * lists both roots by relative path and size, and can also compare bytes in fixed-size chunks.
 */
#include "bench_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

namespace kstvsync::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;
// The chunk size for both writing and comparing, so a 50 MiB file never needs a 50 MiB buffer.
constexpr std::size_t PIECE = 1 << 20;
// Times long past: 2020-09-13 for the set as written, 2022-04-15 onwards for
// changes, a day apart per round, so a change never keeps an old time.
constexpr std::int64_t WRITTEN_AT = 1600000000;
constexpr std::int64_t CHANGED_AT = 1650000000;

// splitmix64: small, fast and the same on every platform.
class Rng {
public:
    // Two generators built from the same seed give the same sequence; mix and the callers below
    // depend on that for repeatable trees.
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // n must be nonzero; for n == 1 the result is always 0, but one value is still drawn.
    std::uint64_t below(std::uint64_t n) { return next() % n; }

private:
    std::uint64_t s_;
};

// Seeds a one-shot generator with a*31+b (wrapping, since it is unsigned) and returns its first
// output, so each file index or round gets its own stream whatever was drawn before it.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) { return Rng(a * 31 + b).next(); }

// Reports errno as it stands at the time of the call.
[[noreturn]] void fail(const char* what, const fs::path& p) {
    throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// Zero-pads n to width digits: ("file", 42, 5) gives "file-00042", and a number longer than width
// is printed in full.
std::string numbered(const char* stem, int n, int width) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s-%0*d", stem, width, n);
    return buf;
}

// Writes `size` random bytes from `seed` to p (made or emptied), then sets its times.
void write_random(const fs::path& p, std::int64_t size, std::uint64_t seed, std::int64_t mtime) {
    // O_TRUNC lets change_some reuse this to rewrite a file, so a shorter new content leaves no
    // old tail behind.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot write", p);
    Rng rng(seed);
    // Whole 64-bit words for one piece, rounded up: size 1500 gives 188 words (1504 bytes), of
    // which only 1500 are written. A size of 0 skips the loop and leaves an empty file that still
    // gets its times.
    std::vector<std::uint64_t> buf((static_cast<std::size_t>(std::min<std::int64_t>(size, PIECE)) + 7) / 8);
    std::int64_t left = size;
    while (left > 0) {
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, PIECE));
        for (std::size_t i = 0; i < (n + 7) / 8; ++i) buf[i] = rng.next();
        const char* at = reinterpret_cast<const char*>(buf.data());
        // write may take fewer bytes than it is given, so this loops until the piece is done.
        for (std::size_t done = 0; done < n;) {
            ssize_t w = ::write(fd, at + done, n - done);
            if (w < 0) {
                ::close(fd);
                fail("cannot write", p);
            }
            done += static_cast<std::size_t>(w);
        }
        left -= static_cast<std::int64_t>(n);
    }
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (::futimens(fd, times) != 0 || ::close(fd) != 0) fail("cannot finish", p);
}

// Uniform over the inclusive range: for 1 KiB to 16 KiB, below(15361) adds 0 to 15360. When min
// equals max, as in set L, the size is exact.
std::int64_t size_for(const DataSet& set, Rng& rng) {
    return set.min_size +
           static_cast<std::int64_t>(rng.below(static_cast<std::uint64_t>(set.max_size - set.min_size + 1)));
}

// Picked by file index modulo 5: file 0 gets ".txt", and file 7 gets ".jpg".
const char* const EXTENSIONS[] = {".txt", ".pdf", ".jpg", ".docx", ".csv"};

// rel path -> size of every file below root, the root's keep folder left out.
std::map<std::string, std::int64_t> listing(const fs::path& root) {
    std::map<std::string, std::int64_t> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // Only the top-level keep folder is skipped, and disable_recursion_pending keeps the walk
        // out of it; a folder of that name deeper down is still listed.
        if (it.depth() == 0 && it->path().filename() == ".kstvsync-deleted") {
            it.disable_recursion_pending();
            continue;
        }
        // The keys use '/' and the map is sorted, so both listings run in the same order. Folders
        // themselves are not listed.
        if (it->is_regular_file())
            out[it->path().lexically_relative(root).generic_string()] =
                static_cast<std::int64_t>(it->file_size());
    }
    return out;
}

// ba and bb: the caller's buffers of one size, so a tree of small files
// does not allocate two large ones per file.
bool same_bytes(const fs::path& a, const fs::path& b, std::vector<char>& ba, std::vector<char>& bb) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        // A shorter file shows up as a smaller gcount on some chunk.
        if (fa.gcount() != fb.gcount() ||
            !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
            return false;
    }
    // Both streams must end together: that means equal length with every chunk equal.
    return !fa && !fb;
}

}  // namespace

// Fanout {5, 8, 10} gives 400 deepest folders, which is 50 files each. Smoke's {2, 2, 5} gives 20
// folders of 10 files. Set L has no fanout, so its files sit in the root.
DataSet set_s() { return {"S", 20000, {5, 8, 10}, 1 * KiB, 16 * KiB, 0x5e75}; }
DataSet set_l() { return {"L", 20, {}, 50 * MiB, 50 * MiB, 0x1a26e}; }
DataSet smoke_set() { return {"smoke", 200, {2, 2, 5}, 1 * KiB, 16 * KiB, 0x5a0e}; }

Tree generate(const DataSet& set, const fs::path& root) {
    Tree tree;
    // The root is the empty path. Children of the root get no leading slash.
    std::vector<std::string> level{""};
    const char* const stems[] = {"area", "group", "box"};
    for (std::size_t depth = 0; depth < set.fanout.size(); ++depth) {
        std::vector<std::string> next;
        for (const auto& parent : level)
            for (int i = 0; i < set.fanout[depth]; ++i) {
                // Depths past the third reuse "box". The paths look like
                // "area-00/group-03/box-07".
                std::string name = numbered(stems[std::min<std::size_t>(depth, 2)], i, 2);
                next.push_back(parent.empty() ? name : parent + "/" + name);
            }
        // This counts every level, not just the deepest: {5, 8, 10} gives 5 + 40 + 400 = 445.
        tree.folders += static_cast<int>(next.size());
        level = std::move(next);
    }
    // Creating the deepest paths also creates their parents. With no fanout, only the root is
    // made.
    for (const auto& dir : level) fs::create_directories(root / dir);

    Rng sizes(set.seed);
    for (int i = 0; i < set.files; ++i) {
        // File i goes to folder i modulo the folder count, so with 400 folders file 401 lands in
        // the second one.
        const std::string& dir = level[static_cast<std::size_t>(i) % level.size()];
        std::string name = numbered("file", i, 5) + EXTENSIONS[i % std::size(EXTENSIONS)];
        std::string rel = dir.empty() ? name : dir + "/" + name;
        // Sizes come from one generator in file order, while each file's bytes come from its own
        // mixed seed.
        std::int64_t size = size_for(set, sizes);
        write_random(root / rel, size, mix(set.seed, static_cast<std::uint64_t>(i)), WRITTEN_AT + i);
        tree.files.push_back(std::move(rel));
        tree.bytes += size;
    }
    return tree;
}

Changes change_some(const DataSet& set, const fs::path& root, Tree& tree, int round) {
    const auto n = tree.files.size();
    // One percent, rounded and at least one: 20000 files give 200, 200 give 2, and 20 give 1.
    const auto count = std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(
                                                    static_cast<double>(n) * 0.01)));
    // The rewritten and deleted files must be different, so 2*count indices are needed; a tree of
    // one file throws here.
    if (2 * count > n) throw std::invalid_argument("too few files to change");
    Rng rng(mix(set.seed, 1000 + static_cast<std::uint64_t>(round)));
    std::vector<std::size_t> pick(n);
    for (std::size_t i = 0; i < n; ++i) pick[i] = i;
    // A partial Fisher-Yates shuffle: only the first 2*count slots are settled, giving that many
    // distinct indices without shuffling the rest.
    for (std::size_t i = 0; i < 2 * count; ++i) std::swap(pick[i], pick[i + rng.below(n - i)]);

    Changes out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& rel = tree.files[pick[i]];
        std::int64_t size = size_for(set, rng);
        // The old size is read before the rewrite, so tree.bytes moves by the difference.
        std::int64_t old = static_cast<std::int64_t>(fs::file_size(root / rel));
        write_random(root / rel, size, rng.next(),
                     CHANGED_AT + round * 86400 + static_cast<std::int64_t>(i));
        tree.bytes += size - old;
        out.bytes += size;
        out.modified.push_back(rel);
    }
    std::vector<std::size_t> gone(pick.begin() + static_cast<long>(count),
                                  pick.begin() + static_cast<long>(2 * count));
    for (std::size_t i : gone) {
        const std::string& rel = tree.files[i];
        // The size has to be read while the file still exists.
        tree.bytes -= static_cast<std::int64_t>(fs::file_size(root / rel));
        if (::unlink((root / rel).c_str()) != 0) fail("cannot delete", root / rel);
        out.deleted.push_back(rel);
    }
    // Erasing from the highest index down keeps the lower indices pointing at the same entries.
    std::sort(gone.rbegin(), gone.rend());
    for (std::size_t i : gone) tree.files.erase(tree.files.begin() + static_cast<long>(i));
    return out;
}

std::vector<std::string> tree_differences(const fs::path& a, const fs::path& b, bool content,
                                          std::size_t limit) {
    std::vector<std::string> out;
    auto la = listing(a), lb = listing(b);
    std::vector<char> ba(PIECE), bb(PIECE);
    // Once limit lines are noted the scan still finishes, but it records nothing more.
    auto note = [&](const std::string& line) {
        if (out.size() < limit) out.push_back(line);
    };
    // Bytes are compared only when a path is in both trees with equal sizes.
    for (const auto& [rel, size] : la) {
        auto it = lb.find(rel);
        if (it == lb.end()) note(rel + ": only in " + a.string());
        else if (it->second != size) note(rel + ": sizes differ");
        else if (content && !same_bytes(a / rel, b / rel, ba, bb)) note(rel + ": contents differ");
    }
    // This second pass only adds the paths that a lacks.
    for (const auto& [rel, size] : lb)
        if (!la.count(rel)) note(rel + ": only in " + b.string());
    return out;
}

}  // namespace kstvsync::testing
