#include "kstvsync/sides/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "fake_clock.h"
#include "kstvsync/api/sha256.h"
#include "kstvsync/fd.h"
#include "kstvsync/sides.h"
#include "kstvsync/sides/trash_linux.h"
#include "temp_env.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::read_file;
using testing::save_by_rename;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::string REASON =
    "has extra spaces, a trailing dot or control characters the Files server removes";
const std::string NFD_CAFE = "Cafe\xCC\x81";  // "e" + combining acute
const std::string NFC_CAFE = "Caf\xC3\xA9";

constexpr std::int64_t NS = 1000000000LL;

void set_mtime_ns(const fs::path& p, std::int64_t ns) {
    const timespec ts[2] = {{ns / NS, ns % NS}, {ns / NS, ns % NS}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return mtime_ns_of(st);
}

std::string local_day(double wall) {
    auto t = static_cast<std::time_t>(wall);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Whether both folders exist and lie on different volumes.
bool another_volume(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

// This thread's file access as a user in no group but its own, for tests
// that run as root: the kernel refuses it what it refuses such a user, a
// group it is not in among them.
class AsAnotherUser {
public:
    static constexpr uid_t ID = 4242;
    AsAnotherUser() {
        ::setfsgid(ID);
        ::setfsuid(ID);
    }
    ~AsAnotherUser() {
        ::setfsuid(0);
        ::setfsgid(0);
    }
    AsAnotherUser(const AsAnotherUser&) = delete;
    AsAnotherUser& operator=(const AsAnotherUser&) = delete;
};

struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

struct stat status_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// That `made` gives nobody more than `like` did: no other's bit beyond its,
// group bits only as its group had them (or as everyone had them, where
// the group is another), and its sticky bit.
void expect_no_more_open(const fs::path& made, const struct stat& like) {
    const struct stat st = status_of(made);
    const mode_t group_may =
        st.st_gid == like.st_gid ? like.st_mode & S_IRWXG : (like.st_mode & S_IRWXO) << 3;
    EXPECT_EQ(st.st_mode & S_IRWXO & ~like.st_mode, 0u) << made;
    EXPECT_EQ(st.st_mode & S_IRWXG & ~group_may, 0u)
        << made << ": " << std::oct << st.st_mode << " of group " << std::dec << st.st_gid
        << " beside " << std::oct << like.st_mode << " of group " << std::dec << like.st_gid;
    EXPECT_EQ(st.st_mode & S_ISVTX, like.st_mode & S_ISVTX) << made;
}

// Names of a folder in the order the file system lists them.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* de = ::readdir(d))
        if (std::string_view(de->d_name) != "." && std::string_view(de->d_name) != "..")
            out.push_back(de->d_name);
    ::closedir(d);
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

template <class Map>
std::vector<std::string> keys_of(const Map& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return sorted(out);
}

// A trash that moves files into a folder of its own, or fails as told.
class FakeTrash final : public Trash {
public:
    explicit FakeTrash(fs::path bin) : bin(std::move(bin)) {}
    bool move_to_trash(const fs::path& file, const fs::path&) override {
        got.push_back(file);
        if (throws) throw std::runtime_error("no trash service");
        if (!works) return false;
        fs::create_directories(bin);
        fs::rename(file, bin / file.filename());
        return true;
    }
    fs::path bin;
    bool works = true;
    bool throws = false;
    std::vector<fs::path> got;
};

class DiskSideTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root); }

    // A file below the root whose modification time lies age seconds before now.
    fs::path put(const std::string& rel, const std::string& bytes = "x", double age = 100) {
        fs::path p = root / rel;
        write_file(p, bytes);
        set_mtime_ns(p, static_cast<std::int64_t>(std::llround((clock.wall() - age) * 1e9)));
        return p;
    }

    TempDir tmp;
    fs::path root = tmp / "link";
    FakeClock clock{1000.0, 1'700'000'000.0};
    State state{tmp / "state.db", clock};
    FakeTrash trash{tmp / "bin"};
    int hashes = 0;
    std::set<std::string> unreadable;  // file names the hasher cannot read
    Hasher hasher = [this](const fs::path& p, const StopTest& stop) {
        ++hashes;
        if (unreadable.count(p.filename()))
            throw fs::filesystem_error("cannot open file", p,
                                       std::make_error_code(std::errc::permission_denied));
        return sha256_file(p, stop);
    };
    DiskSide side{root, state, "This computer", trash, clock, hasher};
};

// ---- scan: busy rule and checksum cache ----

TEST_F(DiskSideTest, BusyTableAgainstTheScansStartTime) {
    struct Row {
        const char* name;
        double age;
        bool cached;
        bool busy;
        bool hashed;
    };
    const Row rows[] = {
        {"young.txt", 1.0, false, true, false},
        {"exactly3.txt", 3.0, false, false, true},
        {"future.txt", -5.0, false, true, false},
        {"cached_now.txt", 0.0, true, false, false},
        {"unreadable.txt", 10.0, false, true, true},
    };
    unreadable.insert("unreadable.txt");
    for (const Row& r : rows) {
        fs::path p = put(r.name, r.name, r.age);
        if (r.cached) state.put_sha(p.native(), fs::file_size(p), mtime_of(p), "from-cache");
    }
    ScanResult res = side.scan();
    EXPECT_EQ(hashes, 2);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const ScanEntry& e = res.files.at(r.name);
        const fs::path p = root / r.name;
        EXPECT_EQ(e.busy, r.busy);
        EXPECT_EQ(e.sha.has_value(), !r.busy);
        EXPECT_EQ(e.path, r.name);
        EXPECT_EQ(e.disk_path, r.name);
        EXPECT_EQ(e.size, static_cast<std::int64_t>(std::string(r.name).size()));
        EXPECT_EQ(e.mtime_ns, mtime_of(p));
        EXPECT_FALSE(e.rid);
        auto row = state.cached_sha(p.native(), e.size, *e.mtime_ns);
        if (r.cached) {
            EXPECT_EQ(e.sha, "from-cache");
        } else if (!r.busy) {
            EXPECT_EQ(e.sha, sha256_hex(r.name));
            EXPECT_EQ(row, e.sha);
        } else {
            EXPECT_FALSE(row);
        }
    }
    EXPECT_TRUE(res.unknown.empty());

    // Three seconds on, the young file is hashed and cached; the rest comes
    // from the cache; the unreadable file is tried again.
    clock.advance(3.0);
    hashes = 0;
    res = side.scan();
    EXPECT_FALSE(res.files.at("young.txt").busy);
    EXPECT_EQ(res.files.at("young.txt").sha, sha256_hex("young.txt"));
    EXPECT_TRUE(res.files.at("unreadable.txt").busy);
    EXPECT_EQ(hashes, 2);
}

TEST_F(DiskSideTest, StopEndsTheScanAndKeepsWhatWasCachedAndWarned) {
    put("a/one.txt", "1");
    put("a/two.txt", "2");
    put("bad./x.txt");
    // The stop comes while the second file is hashed.
    EXPECT_THROW(side.scan([&] { return hashes >= 2; }), Stopped);
    EXPECT_EQ(hashes, 2);
    const std::string one = (root / "a/one.txt").native(), two = (root / "a/two.txt").native();
    int cached = !!state.cached_sha(one, 1, mtime_of(one)) + !!state.cached_sha(two, 1, mtime_of(two));
    EXPECT_EQ(cached, 1);
    EXPECT_EQ(side.warnings, std::vector<std::string>{"Skipped folder bad.: " + REASON});

    // A stop asked before anything: nothing is read at all.
    hashes = 0;
    EXPECT_THROW(side.scan([] { return true; }), Stopped);
    EXPECT_EQ(hashes, 0);
}

TEST_F(DiskSideTest, PlacedFileIsTakenFromTheCacheOnTheNextScan) {
    put("docs/old.txt", "old");
    fs::path tmp = side.tmp_for("docs/old.txt");
    write_file(tmp, "new content");
    side.place(tmp, "docs/old.txt", sha256_hex("new content"));
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(read_file(root / "docs/old.txt"), "new content");

    ScanResult res = side.scan();  // the placed file's mtime is moments old
    const ScanEntry& e = res.files.at("docs/old.txt");
    EXPECT_FALSE(e.busy);
    EXPECT_EQ(e.sha, sha256_hex("new content"));
    EXPECT_EQ(hashes, 0);
}

TEST_F(DiskSideTest, PlaceRefusesATempThatIsNotARegularFile) {
    write_file(tmp / "outside.txt", "secret");
    fs::path t = root / ".kstvdl-a.txt";
    fs::create_symlink(tmp / "outside.txt", t);
    EXPECT_THROW(side.place(t, "a.txt", "sha"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(root / "a.txt"));
}

// ---- scan: what is listed, skipped and warned about ----

TEST_F(DiskSideTest, FilterTableSkipsSilentlyOrWarnsWithExactTexts) {
    put("keep.txt");
    put("a/b/ok.txt");
    put("a/b/notes.");
    put("Reports./inside.txt");
    put("Reports./deeper/x.txt");
    put(".DS_Store");
    put("~$x.docx");
    put(".kstvdl-x");
    put(".kstvsync-deleted/2024-01-01/old.txt");
    put("a/Thumbs.db");
    write_file(tmp / "outside/f.txt", "out");
    fs::create_directory_symlink(tmp / "outside", root / "linkdir");
    fs::create_symlink(tmp / "outside/f.txt", root / "linkfile");
    fs::create_symlink(tmp / "nowhere", root / "dangling");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    put("bad\xFFname.txt");
    put("bad\xFE" "dir/in.txt");

    ScanResult res = side.scan();
    EXPECT_EQ(keys_of(res.files), (std::vector<std::string>{"a/b/ok.txt", "keep.txt"}));
    EXPECT_EQ(keys_of(res.folders), (std::vector<std::string>{"a", "a/b"}));
    EXPECT_EQ(res.folders.at("a/b").path, "a/b");
    EXPECT_EQ(sorted(side.warnings),
              sorted({"Skipped folder Reports.: " + REASON, "Skipped a/b/notes.: " + REASON,
                      "Skipped bad\xEF\xBF\xBDname.txt: has characters that are not valid UTF-8",
                      "Skipped folder bad\xEF\xBF\xBD" "dir: has characters that are not valid UTF-8",
                      "Skipped folder linkdir: is a link to a folder"}));
    // A linked folder is not walked and not taken as empty either, nor is
    // what the other side keeps under a name refused here.
    EXPECT_EQ(sorted(res.unknown), sorted({"Reports.", "a/b/notes.", "linkdir"}));
    EXPECT_EQ(hashes, 2);

    // Warnings pile up scan after scan; the side never empties them.
    side.scan();
    EXPECT_EQ(side.warnings.size(), 10u);
}

TEST_F(DiskSideTest, DecomposedNamesAreFoundHashedTrashedAndRenamedByTheirStoredNames) {
    put(NFD_CAFE + "/" + NFD_CAFE + ".txt", "cafe");
    ScanResult res = side.scan();
    const std::string nfc_path = NFC_CAFE + "/" + NFC_CAFE + ".txt";
    const std::string nfd_path = NFD_CAFE + "/" + NFD_CAFE + ".txt";
    ASSERT_EQ(res.files.size(), 1u);
    const ScanEntry e = res.files.at(key(nfc_path));
    EXPECT_EQ(e.path, nfc_path);
    EXPECT_EQ(e.disk_path, nfd_path);
    EXPECT_EQ(e.sha, sha256_hex("cafe"));
    EXPECT_EQ(res.folders.at(key(NFC_CAFE)).path, NFC_CAFE);
    // The cache row is kept under the listed (stored) path text.
    EXPECT_EQ(state.cached_sha((root / nfd_path).native(), 4, *e.mtime_ns), e.sha);

    EXPECT_TRUE(side.unchanged_since_scan(e.path, &e));
    EXPECT_EQ(side.abs(e.path), root / nfd_path);

    // A new file for the folder goes into the stored folder, under its NFC name.
    side.make_dir(NFC_CAFE);
    fs::path t = side.tmp_for(NFC_CAFE + "/new.txt");
    EXPECT_EQ(t.parent_path(), root / NFD_CAFE);
    write_file(t, "n");
    side.place(t, NFC_CAFE + "/new.txt", sha256_hex("n"));
    EXPECT_EQ(sorted(listing(root)), std::vector<std::string>{NFD_CAFE});

    side.rename(e.disk_path, NFC_CAFE + "/renamed.txt");
    EXPECT_EQ(read_file(root / NFD_CAFE / "renamed.txt"), "cafe");
    EXPECT_EQ(sorted(listing(root / NFD_CAFE)), (std::vector<std::string>{"new.txt", "renamed.txt"}));

    side.remove_file(NFC_CAFE + "/renamed.txt");
    ASSERT_EQ(trash.got.size(), 1u);
    EXPECT_EQ(trash.got[0], root / NFD_CAFE / "renamed.txt");
    EXPECT_EQ(read_file(tmp / "bin/renamed.txt"), "cafe");
}

TEST_F(DiskSideTest, NamesThatShareAKeyGiveOneEntryTheLaterListed) {
    put("a.txt", "lower");
    put("A.TXT", "upper");
    ScanResult res = side.scan();
    ASSERT_EQ(res.files.size(), 1u);
    const std::string later = listing(root).back();
    EXPECT_EQ(res.files.at("a.txt").path, later);
    EXPECT_EQ(res.files.at("a.txt").disk_path, later);
    EXPECT_EQ(side.warnings,
              std::vector<std::string>{"Two files are both called " + later + "; only one is synced."});
}

// A side whose listing of chosen folders fails, and whose status of chosen
// files cannot be read: as root, permissions cannot make either happen.
class FaultySide final : public DiskSide {
public:
    using DiskSide::DiskSide;
    std::set<std::string> unlistable;   // folder names
    std::set<std::string> unstatable;   // file names
protected:
    bool list_folder(const fs::path& dir, bool follow, std::vector<Listed>& out) override {
        bool ok = DiskSide::list_folder(dir, follow, out);
        for (auto& l : out)
            if (unstatable.count(l.name)) l.kind = Listed::Kind::unreadable;
        if (unlistable.count(dir.filename())) {
            if (!out.empty()) out.resize(1);  // a listing that breaks off part-way
            return false;
        }
        return ok;
    }
};

TEST_F(DiskSideTest, WhatCannotBeReadIsReportedUnknownNotAbsent) {
    put("bad/one.txt");
    put("bad/two.txt");
    put("bad/sub/three.txt");
    put("good/gone.txt");
    put("good/fine.txt");
    put("good/.DS_Store");
    FaultySide faulty(root, state, "This computer", trash, clock, hasher);
    faulty.unlistable = {"bad"};
    faulty.unstatable = {"gone.txt", ".DS_Store"};
    ScanResult res = faulty.scan();
    EXPECT_EQ(sorted(res.unknown), (std::vector<std::string>{"bad", "good/gone.txt"}));
    EXPECT_TRUE(res.folders.count("bad"));  // still a folder entry
    EXPECT_TRUE(res.files.count("good/fine.txt"));
    EXPECT_FALSE(res.files.count("good/gone.txt"));
    EXPECT_EQ(sorted(faulty.warnings),
              sorted({"Skipped folder bad: cannot be read", "Skipped good/gone.txt: cannot be read"}));

    faulty.unlistable = {"link"};
    res = faulty.scan();
    EXPECT_EQ(res.unknown, std::vector<std::string>{""});
}

TEST_F(DiskSideTest, MissingRootGivesEmptyMapsAndAvailableAnswers) {
    DiskSide missing(tmp / "nope", state, "This computer", trash, clock, hasher);
    EXPECT_FALSE(missing.available());
    ScanResult res = missing.scan();
    EXPECT_TRUE(res.files.empty());
    EXPECT_TRUE(res.folders.empty());

    write_file(tmp / "file", "x");
    fs::create_directory_symlink(root, tmp / "rootlink");
    struct Row {
        fs::path root;
        bool available;
    };
    for (const Row& r : {Row{"", false}, Row{tmp / "file", false}, Row{root, true},
                         Row{tmp / "rootlink", true}}) {
        EXPECT_EQ(DiskSide(r.root, state).available(), r.available) << r.root;
    }
    // A root that is a link to the folder is walked.
    put("in.txt");
    EXPECT_TRUE(DiskSide(tmp / "rootlink", state, "x", trash, clock, hasher).scan().files.count("in.txt"));
}

// ---- operations ----

TEST_F(DiskSideTest, UnchangedSinceScanTruthTable) {
    put("here.txt", "abc");
    put("appeared.txt", "abc");
    ScanEntry here = side.scan().files.at("here.txt");
    ScanEntry ghost = here;
    ghost.path = ghost.disk_path = "gone.txt";

    EXPECT_TRUE(side.unchanged_since_scan("never.txt", nullptr));  // missing, no entry
    EXPECT_FALSE(side.unchanged_since_scan("gone.txt", &ghost));   // missing, entry
    EXPECT_FALSE(side.unchanged_since_scan("appeared.txt", nullptr));
    EXPECT_TRUE(side.unchanged_since_scan("here.txt", &here));

    set_mtime_ns(root / "here.txt", *here.mtime_ns + 1);
    EXPECT_FALSE(side.unchanged_since_scan("here.txt", &here));
    set_mtime_ns(root / "here.txt", *here.mtime_ns);
    write_file(root / "here.txt", "abcd");
    set_mtime_ns(root / "here.txt", *here.mtime_ns);
    EXPECT_FALSE(side.unchanged_since_scan("here.txt", &here));
}

TEST_F(DiskSideTest, TmpForCutsTheNameAtEightyCodePointsAndClearsLeftovers) {
    std::string name, first80;
    for (int i = 0; i < 100; ++i) {
        name += i % 2 ? "\xC3\xA9" : "\xE6\x97\xA5";  // 日é日é...
        if (i == 79) first80 = name;
    }
    fs::path t = side.tmp_for("docs/" + name);
    EXPECT_TRUE(fs::is_directory(root / "docs"));
    EXPECT_EQ(t.parent_path(), root / "docs");
    EXPECT_EQ(t.filename().native(), ".kstvdl-" + first80);
    EXPECT_EQ(first80.size(), 40u * 3 + 40u * 2);
    EXPECT_FALSE(fs::exists(t));

    // A leftover link at the temp name is removed, its target untouched.
    write_file(tmp / "victim.txt", "precious");
    fs::create_symlink(tmp / "victim.txt", t);
    EXPECT_EQ(side.tmp_for("docs/" + name), t);
    EXPECT_FALSE(fs::exists(fs::symlink_status(t)));
    EXPECT_EQ(read_file(tmp / "victim.txt"), "precious");
}

TEST_F(DiskSideTest, AbsRefusesLeavingTheFolderAndGoingThroughLinks) {
    EXPECT_EQ(side.abs(""), root);
    EXPECT_EQ(side.abs("a//b"), root / "a/b");
    EXPECT_EQ(side.abs("/a/./b/"), root / "a/b");
    for (const char* bad : {"../x", "a/../../x", "a/.."}) {
        try {
            side.abs(bad);
            ADD_FAILURE() << bad;
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::errc::invalid_argument) << bad;
        }
    }

    write_file(tmp / "outside/f.txt", "out");
    fs::create_directory_symlink(tmp / "outside", root / "ln");
    EXPECT_THROW(side.abs("ln/f.txt"), fs::filesystem_error);
    EXPECT_THROW(side.abs("ln"), fs::filesystem_error);
    EXPECT_THROW(side.make_dir("ln/new"), fs::filesystem_error);
    EXPECT_THROW(side.tmp_for("ln/f.txt"), fs::filesystem_error);
    EXPECT_THROW(side.remove_file("ln/f.txt"), fs::filesystem_error);
    EXPECT_THROW(side.rename("ln/f.txt", "f.txt"), fs::filesystem_error);
    EXPECT_FALSE(side.remove_dir_if_empty("ln"));
    EXPECT_EQ(sorted(listing(tmp / "outside")), std::vector<std::string>{"f.txt"});
    EXPECT_TRUE(trash.got.empty());
}

TEST_F(DiskSideTest, MakeDirAndRemoveDirIfEmpty) {
    side.make_dir("a/b/c");
    side.make_dir("a/b/c");  // existing: no error
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
    put("a/f");
    EXPECT_THROW(side.make_dir("a/f"), fs::filesystem_error);

    EXPECT_TRUE(side.remove_dir_if_empty("a/b/c"));
    EXPECT_FALSE(fs::exists(root / "a/b/c"));
    EXPECT_FALSE(side.remove_dir_if_empty("a/b/c"));  // missing
    EXPECT_FALSE(side.remove_dir_if_empty("a"));      // not empty
    put("only/.DS_Store");
    EXPECT_FALSE(side.remove_dir_if_empty("only"));
    EXPECT_TRUE(fs::exists(root / "only/.DS_Store"));
}

TEST_F(DiskSideTest, RenameNeverReplacesAnExistingFile) {
    put("x.txt", "mine");
    put("x (conflict).txt", "earlier copy");
    try {
        side.rename("x.txt", "x (conflict).txt");
        ADD_FAILURE() << "renamed over an existing file";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(read_file(root / "x.txt"), "mine");
    EXPECT_EQ(read_file(root / "x (conflict).txt"), "earlier copy");

    side.rename("x.txt", "x (conflict 2).txt");
    EXPECT_EQ(read_file(root / "x (conflict 2).txt"), "mine");
    EXPECT_FALSE(fs::exists(root / "x.txt"));
}

// ---- remove_file ----

TEST_F(DiskSideTest, RemoveFileGoesToTheTrashAndNothingThereIsNoError) {
    side.remove_file("a/missing.txt");
    EXPECT_TRUE(trash.got.empty());
    EXPECT_EQ(listing(root), std::vector<std::string>{});

    put("a/b/x.txt", "x");
    side.remove_file("a/b/x.txt");
    EXPECT_EQ(trash.got, std::vector<fs::path>{root / "a/b/x.txt"});
    EXPECT_FALSE(fs::exists(root / "a/b/x.txt"));
    EXPECT_FALSE(fs::exists(root / ".kstvsync-deleted"));
}

TEST_F(DiskSideTest, FailingTrashFallsBackToTheDatedKeepFolderWithoutOverwriting) {
    const fs::path day = root / ".kstvsync-deleted" / local_day(clock.wall());
    const std::string t = std::to_string(static_cast<std::int64_t>(clock.wall()));
    trash.works = false;
    for (const char* content : {"first", "second", "third"}) {
        put("a/b/x.txt", content);
        side.remove_file("a/b/x.txt");  // all within one second
        EXPECT_FALSE(fs::exists(root / "a/b/x.txt"));
        trash.throws = true;  // a trash that raises counts as failing too
    }
    EXPECT_EQ(trash.got.size(), 3u);
    EXPECT_EQ(read_file(day / "a/b/x.txt"), "first");
    EXPECT_EQ(read_file(day / ("a/b/x (" + t + ").txt")), "second");
    EXPECT_EQ(read_file(day / ("a/b/x (" + t + ") (2).txt")), "third");
    // The keep folder is skipped by scans.
    EXPECT_TRUE(side.scan().files.empty());
}

TEST_F(DiskSideTest, KeepFolderGivenByTheCallerSkipsTheTrash) {
    put("Docs/a.txt", "a");
    const fs::path keep = root / ".kstvsync-deleted";
    side.remove_file("Docs/a.txt", keep);
    EXPECT_TRUE(trash.got.empty());
    EXPECT_EQ(read_file(keep / local_day(clock.wall()) / "Docs/a.txt"), "a");

    // A keep folder that is a link is not written through.
    fs::remove_all(keep);
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", keep);
    put("Docs/b.txt", "b");
    EXPECT_THROW(side.remove_file("Docs/b.txt", keep), fs::filesystem_error);
    EXPECT_EQ(read_file(root / "Docs/b.txt"), "b");
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

// A file kept from a private folder stays private: each folder the keep
// makes gives nobody more than the one it stands for (the keep folder and
// its day folder: the root; a rebuilt folder: its original), for a user in
// each group and for one in no group but its own, under any umask; and it
// is always its owner's to enter and write.
TEST_F(DiskSideTest, EachFolderTheKeepMakesIsNoMoreOpenThanTheOneItStandsFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives folders groups of their own";
    trash.works = false;
    const std::string day = local_day(clock.wall());
    constexpr gid_t TEAM = 4343, SYNC_GROUP = 4344;
    const std::vector<std::string> files{"private/open/secret.txt", "team/plan.txt",
                                         "shared/note.txt"};
    struct Folder {
        std::string rel;
        mode_t mode;
        std::optional<gid_t> group;  // else the user's
    };
    const std::vector<Folder> folders{{"", 0750, SYNC_GROUP},
                                      {"private", 0500, {}},
                                      {"private/open", 0755, {}},
                                      {"team", 0750, TEAM},
                                      {"shared", 01777, {}}};
    for (const bool member : {true, false})
        for (const mode_t mask : {022, 000})
            for (const std::optional<fs::path>& given :
                 {std::optional<fs::path>(), std::optional(tmp / "given")}) {
                SCOPED_TRACE(std::string(member ? "in every group" : "in no group but its own") +
                             (mask != 0 ? ", umask 022" : ", umask 000") +
                             (given ? ", a given keep folder" : ", after the trash failed"));
                const fs::path keep = given ? *given : root / KEEP_FOLDER;
                fs::remove_all(keep);
                const uid_t user = member ? 0 : AsAnotherUser::ID;
                for (const auto& f : files) put(f, "doc");
                ASSERT_EQ(::chown(tmp.path().c_str(), user, user), 0);
                for (const auto& f : files) ASSERT_EQ(::chown((root / f).c_str(), user, user), 0);
                for (const Folder& d : folders) {
                    ASSERT_EQ(::chown((root / d.rel).c_str(), user, d.group.value_or(user)), 0);
                    fs::permissions(root / d.rel, fs::perms(d.mode));
                }
                {
                    const ScopedUmask umask(mask);
                    std::optional<AsAnotherUser> as;
                    if (!member) as.emplace();
                    for (const auto& f : files) side.remove_file(f, given);
                }
                for (const auto& f : files) EXPECT_EQ(read_file(keep / day / f), "doc") << f;
                std::vector<std::pair<fs::path, fs::path>> made_like{{keep, root}};
                for (const Folder& d : folders)
                    made_like.emplace_back(keep / day / d.rel, root / d.rel);
                for (const auto& [made, like] : made_like) {
                    const struct stat st = status_of(made), was = status_of(like);
                    EXPECT_EQ(st.st_mode & S_IRWXU, S_IRWXU) << made;
                    expect_no_more_open(made, was);
                    // Root is in every group; the other user in none of these.
                    EXPECT_EQ(st.st_gid == was.st_gid, member || was.st_gid == user) << made;
                }
            }
}

TEST_F(DiskSideTest, KeepFolderOnAnotherVolumeIsACopyWithTimesAndPermissions) {
    const fs::path shm = "/dev/shm";
    if (!another_volume(shm, root)) GTEST_SKIP() << "no second volume";
    const fs::path keep = shm / ("kstv-keep-" + std::to_string(::getpid()));
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{keep};
    // The copy has the file's group; a user outside that group gives it
    // to nobody else.
    constexpr gid_t TEAM = 4343;
    for (const bool member : {true, false}) {
        SCOPED_TRACE(member ? "in the file's group" : "in no group but its own");
        if (!member && ::geteuid() != 0) continue;
        fs::remove_all(keep);
        fs::path f = put("a.txt", "content", 50);
        if (::geteuid() == 0) {
            const uid_t user = member ? 0 : AsAnotherUser::ID;
            for (const fs::path& p : {tmp.path(), root})
                ASSERT_EQ(::chown(p.c_str(), user, user), 0);
            ASSERT_EQ(::chown(f.c_str(), user, TEAM), 0);
        }
        // A set-id bit would give the copy's new owner's rights to whoever runs it.
        fs::permissions(f, fs::perms::owner_read | fs::perms::group_read | fs::perms::set_uid |
                               fs::perms::set_gid);
        const struct stat was = status_of(f);
        {
            std::optional<AsAnotherUser> as;
            if (!member) as.emplace();
            side.remove_file("a.txt", keep);
        }
        const fs::path dest = keep / local_day(clock.wall()) / "a.txt";
        EXPECT_EQ(read_file(dest), "content");
        EXPECT_EQ(mtime_of(dest), mtime_ns_of(was));
        EXPECT_EQ(status_of(dest).st_gid == was.st_gid, member);
        EXPECT_EQ(fs::status(dest).permissions(),
                  member ? fs::perms::owner_read | fs::perms::group_read : fs::perms::owner_read);
        expect_no_more_open(dest, was);
        EXPECT_FALSE(fs::exists(f));
    }
}

// A conflict's rename and a deletion into the keep folder meet an editor's
// save at each moment of the move, on file systems that refuse a rename
// that must not replace (with and without second names) and with the
// destination on another volume: every save ends at a name the user sees
// (its own, a conflict copy's or in the keep folder), and nothing of the
// move's own is left. Nobody saving, the file lands where it always did.
TEST_F(DiskSideTest, AMoveOfAUsersFileLosesNoSaveThatLandsMeanwhile) {
    const fs::path keep = root / KEEP_FOLDER;
    const fs::path kept = keep / local_day(clock.wall()) / "doc.txt";
    struct Move {
        const char* what;
        std::function<void()> run;
        fs::path lands;
    };
    const std::vector<Move> moves{
        {"a conflict's rename", [&] { side.rename("doc.txt", "doc (conflict).txt"); },
         root / "doc (conflict).txt"},
        {"a keep", [&] { side.remove_file("doc.txt", keep); }, kept},
    };
    struct FileSystem {
        const char* what;
        NoReplaceWays ways;
        bool other_volume;
    };
    const std::vector<FileSystem> file_systems{
        {"every way", {}, false},
        {"no-replace refused", {false, true}, false},
        {"no second names either", {false, false}, false},
        {"another volume", {}, true},
        {"another volume, no way that cannot replace", {false, false}, true},
    };
    // What the user can see, by path below the root; the move's own names
    // are a failure.
    auto visible = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const std::string rel = e.path().lexically_relative(root).string();
            for (const auto& part : e.path().lexically_relative(root)) {
                const std::string name = part.string();
                if (name.rfind(".kstvdl-", 0) == 0 ||
                    (name.rfind(".kstvsync", 0) == 0 && name != KEEP_FOLDER))
                    ADD_FAILURE() << "left behind: " << rel;
            }
            if (e.is_regular_file()) out[rel] = read_file(e.path());
        }
        return out;
    };
    for (const FileSystem& f : file_systems) {
        MoveSeam seam{{}, f.ways, f.other_volume};
        for (const Move& m : moves) {
            SCOPED_TRACE(std::string(m.what) + ", " + f.what);
            int moments = 0;
            // A save while a copy across volumes runs stops the move.
            bool stopped = false;
            auto play = [&](const std::function<void(int moment, const fs::path& at)>& meanwhile) {
                fs::remove_all(root);
                put("doc.txt", "doc");
                moments = 0;
                seam.meanwhile = [&](const fs::path& at) { meanwhile(++moments, at); };
                side.set_move_seam(seam);
                try {
                    stopped = false;
                    m.run();
                } catch (const fs::filesystem_error&) {
                    stopped = true;
                }
            };

            play([](int, const fs::path&) {});
            EXPECT_FALSE(stopped);
            EXPECT_EQ(visible(), (std::map<std::string, std::string>{
                                     {m.lands.lexically_relative(root).string(), "doc"}}));
            const int all = moments;
            ASSERT_GE(all, 1);

            for (int at = 0; at <= all; ++at) {
                SCOPED_TRACE(at ? "a save at moment " + std::to_string(at) : "a save at each");
                std::set<std::string> saves;
                play([&](int moment, const fs::path& name) {
                    if (at && moment != at) return;
                    // The editor saving over its own last save replaces it.
                    if (fs::exists(name)) saves.erase(read_file(name));
                    saves.insert("save " + std::to_string(moment));
                    save_by_rename(name, "save " + std::to_string(moment));
                });
                std::set<std::string> seen;
                for (const auto& [rel, text] : visible()) seen.insert(text);
                for (const auto& s : saves) EXPECT_TRUE(seen.count(s)) << s << " is lost";
            }
        }
        if (!f.other_volume) continue;

        // With the name aside, the copy's name is taken and a save takes
        // the user's name: the file goes back beside the save, and no
        // other name is tried with the save in its place.
        SCOPED_TRACE(std::string("a failed copy, ") + f.what);
        fs::remove_all(root);
        put("doc.txt", "doc");
        int moment = 0;
        seam.meanwhile = [&](const fs::path& at) {
            if (++moment != 3) return;
            write_file(kept, "in the way");
            save_by_rename(at, "saved");
        };
        side.set_move_seam(seam);
        EXPECT_THROW(side.remove_file("doc.txt", keep), fs::filesystem_error);
        std::map<std::string, std::string> left;
        for (const auto& [rel, text] : visible())
            left[rel.rfind("doc (conflict", 0) == 0 ? "doc (conflict" : rel] = text;
        EXPECT_EQ(left, (std::map<std::string, std::string>{
                            {"doc (conflict", "doc"},
                            {"doc.txt", "saved"},
                            {kept.lexically_relative(root).string(), "in the way"}}));
    }
}

// A keep across volumes stopped at any moment, as a kill or a logout stops
// it, leaves the user's file whole at its name or whole in the keep folder,
// never a cut copy under a name the user sees; only between the two renames
// that end it, the name moved aside and a whole copy waiting to be named,
// are both under names of the program's own. An editor that
// has the file open and writes at any moment loses nothing: a write that
// lands after the copy began stops the keep, also one that keeps the size
// and puts the modification time back.
TEST_F(DiskSideTest, AKeepAcrossVolumesStoppedOrWrittenMeanwhileLeavesTheFileWhole) {
    const fs::path keep = tmp / "keep";
    const fs::path kept = keep / local_day(clock.wall()) / "doc.txt";
    struct Killed {};
    // Every file below both folders, by path below tmp.
    auto files = [&] {
        std::map<std::string, std::string> out;
        for (const fs::path& dir : {root, keep})
            if (fs::exists(dir))
                for (const auto& e : fs::recursive_directory_iterator(dir))
                    if (e.is_regular_file())
                        out[e.path().lexically_relative(tmp.path()).string()] = read_file(e.path());
        return out;
    };
    auto own = [](const std::string& rel) {
        return fs::path(rel).filename().string().rfind(".kstvsync", 0) == 0;
    };
    const std::string at_name = "link/doc.txt";
    const std::string in_keep = kept.lexically_relative(tmp.path()).string();
    int moments = 0;
    auto play = [&](const std::function<void(int moment, const fs::path& at)>& meanwhile) {
        fs::remove_all(root);
        fs::remove_all(keep);
        put("doc.txt", std::string(300000, 'd'));
        moments = 0;
        side.set_move_seam({[&](const fs::path& at) { meanwhile(++moments, at); }, {}, true});
        side.remove_file("doc.txt", keep);
    };
    play([](int, const fs::path&) {});
    const int all = moments;
    ASSERT_GE(all, 2);
    const std::string whole(300000, 'd');

    for (int at = 1; at <= all; ++at) {
        SCOPED_TRACE("killed at moment " + std::to_string(at));
        bool name_aside = false;
        EXPECT_THROW(play([&](int moment, const fs::path& name) {
                         if (moment != at) return;
                         name_aside = !fs::exists(name);
                         throw Killed{};
                     }),
                     Killed);
        std::map<std::string, std::string> seen;
        int asides = 0, copies = 0;
        for (const auto& [rel, text] : files()) {
            if (!own(rel)) {
                seen[rel] = text;
            } else if (text == whole) {
                asides += fs::path(rel).parent_path() == "link";
                copies += fs::path(rel).parent_path() == fs::path(in_keep).parent_path();
            }
        }
        const bool at_its_name = seen == std::map<std::string, std::string>{{at_name, whole}};
        const bool in_the_keep = seen == std::map<std::string, std::string>{{in_keep, whole}};
        const bool between_renames = seen.empty() && name_aside && asides == 1 && copies == 1;
        EXPECT_TRUE(at_its_name || in_the_keep || between_renames)
            << ::testing::PrintToString(seen) << " asides " << asides << " copies " << copies;
    }

    struct Edit {
        const char* what;
        std::function<bool(int fd)> write;
        std::string result;
    };
    const std::vector<Edit> edits{
        {"an appended line", [](int fd) { return ::pwrite(fd, "+edit", 5, 300000) == 5; },
         whole + "+edit"},
        {"the same size, its time put back",
         [](int fd) {
             struct stat st {};
             if (::fstat(fd, &st) != 0 || ::pwrite(fd, "E", 1, 0) != 1) return false;
             const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
             return ::futimens(fd, times) == 0;
         },
         "E" + whole.substr(1)},
    };
    for (const Edit& e : edits) {
        for (int at = 1; at <= all; ++at) {
            SCOPED_TRACE(std::string(e.what) + " at moment " + std::to_string(at));
            std::optional<Fd> editor;
            bool wrote = false;
            bool stopped = false;
            try {
                play([&](int moment, const fs::path& name) {
                    if (moment == 1) editor.emplace(::open(name.c_str(), O_WRONLY | O_CLOEXEC));
                    if (moment != at) return;
                    ASSERT_GE(editor->get(), 0);
                    wrote = e.write(editor->get());
                });
            } catch (const fs::filesystem_error&) {
                stopped = true;
            }
            ASSERT_TRUE(wrote);
            std::map<std::string, std::string> seen;
            for (const auto& [rel, text] : files()) {
                EXPECT_FALSE(own(rel)) << "left behind: " << rel;
                seen[rel] = text;
            }
            EXPECT_EQ(seen, (std::map<std::string, std::string>{
                                {stopped ? at_name : in_keep, e.result}}));
        }
    }
}

TEST(NameSuffix, FromTheLastDotUnlessItIsFirstOrLast) {
    struct Row {
        const char* name;
        const char* suffix;
    };
    for (const Row& r : {Row{"archive.tar.gz", ".gz"}, Row{".bashrc", ""}, Row{"README", ""},
                         Row{"file.", ""}, Row{"x.txt", ".txt"}, Row{"report.final.pdf", ".pdf"}}) {
        EXPECT_EQ(name_suffix(r.name), r.suffix) << r.name;
    }
}

// The freedesktop trash, with the user's data folder missing.
TEST(SystemTrash, MovesIntoTheUsersTrashWhenTheDataFolderIsMissing) {
    TempDir tmp;
    ScopedEnv env;
    env.set("HOME", tmp.path().native());
    env.set("XDG_DATA_HOME", (tmp / "data").native());
    fs::create_directories(tmp / "cwd");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(tmp / "cwd");
    struct Back {
        fs::path p;
        ~Back() { fs::current_path(p); }
    } back{old_cwd};

    FakeClock clock;
    State state(tmp / "state.db", clock);
    DiskSide side(tmp / "link", state);
    write_file(tmp / "link/doc.txt", "to trash");
    side.remove_file("doc.txt");
    EXPECT_FALSE(fs::exists(tmp / "link/doc.txt"));
    EXPECT_EQ(read_file(tmp / "data/Trash/files/doc.txt"), "to trash");
    EXPECT_TRUE(fs::exists(tmp / "data/Trash/info/doc.txt.trashinfo"));
    EXPECT_TRUE(fs::is_empty(tmp / "cwd"));
    EXPECT_FALSE(fs::exists(tmp / "link/.kstvsync-deleted"));
}

// The trash moves a file by one rename, also where the file system refuses
// a rename that must not replace: a save landing at its moment is what goes
// to the trash, never lost between two calls. Each file has an info file
// with its path and the time; a second file of one name gets a name of its
// own.
TEST(SystemTrash, OneRenameUnderANameItsInfoFileTookFirst) {
    const std::string name = "my doc \xC3\xA9.txt";
    const std::string encoded = "my%20doc%20%C3%A9.txt";
    auto info_of = [&](const fs::path& info, const std::string& path) {
        const std::string text = read_file(info);
        const std::string head = "[Trash Info]\nPath=" + path + "\nDeletionDate=";
        EXPECT_EQ(text.substr(0, head.size()), head);
        EXPECT_TRUE(std::regex_match(text.substr(std::min(head.size(), text.size())),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n)")))
            << text;
    };
    for (const auto& [what, ways] : std::vector<std::pair<const char*, NoReplaceWays>>{
             {"every way", {}}, {"no-replace refused", {false, true}}, {"neither", {false, false}}}) {
        SCOPED_TRACE(what);
        TempDir tmp;
        ScopedEnv env;
        env.set("XDG_DATA_HOME", (tmp / "data").native());
        const fs::path file = tmp / "link" / name;
        const fs::path trash = tmp / "data/Trash";
        write_file(file, "doc");
        MoveSeam seam{[](const fs::path& at) { save_by_rename(at, "saved"); }, ways};
        ASSERT_TRUE(FreedesktopTrash(seam).move_to_trash(file, tmp / "link"));
        write_file(file, "second");
        ASSERT_TRUE(FreedesktopTrash({{}, ways}).move_to_trash(file, tmp / "link"));

        EXPECT_TRUE(fs::is_empty(tmp / "link"));
        EXPECT_EQ(read_file(trash / "files" / name), "saved");
        EXPECT_EQ(read_file(trash / "files/my doc \xC3\xA9 (2).txt"), "second");
        EXPECT_EQ(sorted(listing(trash / "info")),
                  sorted({name + ".trashinfo", "my doc \xC3\xA9 (2).txt.trashinfo"}));
        // The temp folder's own name has nothing to encode.
        info_of(trash / "info" / (name + ".trashinfo"), (tmp / "link").string() + "/" + encoded);
    }

}

// Deletions through a side whose trash is the freedesktop one.
class TrashedSide : public ::testing::Test {
protected:
    TrashedSide() { env.set("XDG_DATA_HOME", (tmp / "data").native()); }

    // Deletes `name` below `root` (made with the file): true when it went
    // to the trash, false when to the root's keep folder.
    bool remove(const fs::path& root, const std::string& name, const MoveSeam& seam = {}) {
        fs::remove_all(root / KEEP_FOLDER);
        write_file(root / name, "doc");
        FreedesktopTrash trash(seam);
        DiskSide side(root, state, "This computer", trash, clock);
        side.remove_file(name);
        EXPECT_FALSE(fs::exists(root / name));
        const fs::path kept = root / KEEP_FOLDER / local_day(clock.wall()) / name;
        if (!fs::exists(kept)) return true;
        EXPECT_EQ(read_file(kept), "doc");
        return false;
    }

    TempDir tmp;
    ScopedEnv env;
    FakeClock clock{1000.0, 1'700'000'000.0};
    State state{tmp / "state.db", clock};
};

// A trash folder that another user may write to, or that is a link, is no
// trash: the file goes to the keep folder. One swapped for a link after its
// checks is never where the file lands. Nor is a trash inside the synced
// folder, which scans would find.
TEST_F(TrashedSide, OnlyIntoFoldersOfTheUsersOwnThatNobodyElseMayWriteTo) {
    const fs::path trash = tmp / "data/Trash";
    const fs::path elsewhere = tmp / "elsewhere";
    fs::create_directories(elsewhere / "files");
    fs::create_directories(elsewhere / "info");
    struct Row {
        const char* what;
        std::function<void()> arrange;
    };
    const std::vector<Row> refused{
        {"the trash open to all", [&] { fs::permissions(trash, fs::perms::all); }},
        {"its files open to the group",
         [&] { fs::permissions(trash / "files", fs::perms::group_write, fs::perm_options::add); }},
        {"its info a link", [&] {
             fs::remove_all(trash / "info");
             fs::create_directory_symlink(elsewhere / "info", trash / "info");
         }}};
    for (const Row& r : refused) {
        SCOPED_TRACE(r.what);
        fs::remove_all(trash);
        fs::create_directories(trash / "files");
        fs::create_directories(trash / "info");
        fs::permissions(trash, fs::perms::owner_all);
        r.arrange();
        EXPECT_FALSE(remove(tmp / "link", "doc.txt"));
        EXPECT_TRUE(fs::is_empty(elsewhere / "info"));
    }

    fs::remove_all(trash);
    MoveSeam swap{[&](const fs::path&) {
        fs::rename(trash / "files", trash / "files-moved");
        fs::create_directory_symlink(elsewhere / "files", trash / "files");
    }, {}};
    EXPECT_TRUE(remove(tmp / "link", "doc.txt", swap));
    EXPECT_TRUE(fs::is_empty(elsewhere / "files"));
    EXPECT_EQ(read_file(trash / "files-moved/doc.txt"), "doc");

    SCOPED_TRACE("the data folder inside the synced folder");
    fs::remove_all(trash);
    env.set("XDG_DATA_HOME", (tmp / "link/.local/share").native());
    EXPECT_FALSE(remove(tmp / "link", "inside.txt"));
    EXPECT_FALSE(fs::exists(tmp / "link/.local"));

    // A trash that leads into the synced folder, and the synced folder that
    // is the trash itself: what went there would come back with the next
    // scan, its info file telling the other side a local path.
    env.set("XDG_DATA_HOME", (tmp / "data").native());
    fs::create_directories(tmp / "link/Bin");
    fs::create_directory_symlink(tmp / "link/Bin", trash);
    EXPECT_FALSE(remove(tmp / "link", "linked.txt"));
    EXPECT_TRUE(fs::is_empty(tmp / "link/Bin"));
    EXPECT_EQ(keys_of(DiskSide(tmp / "link", state).scan().files), std::vector<std::string>{});
    fs::remove(trash);
    EXPECT_FALSE(remove(trash, "itself.txt"));
    EXPECT_EQ(keys_of(DiskSide(trash, state).scan().files), std::vector<std::string>{});
}

// A file on another volume goes to that volume's trash at the top of the
// folder it really lies in, its path relative to that top: also when the
// synced folder is reached through a link, whose scans then find nothing
// new. Where the synced folder is itself the volume's top, or the volume's
// trash is open to others, the file goes to the keep folder; a shared
// trash folder swapped for a link after its checks is never where it lands.
TEST_F(TrashedSide, OnAnotherVolumeTheTrashAtTheTopOfItsRealFolder) {
    const fs::path shm = "/dev/shm";
    if (!another_volume(shm, tmp.path())) GTEST_SKIP() << "no second volume";
    const std::string uid = std::to_string(::geteuid());
    const std::string folder = "kstv-trash-" + std::to_string(::getpid());
    const fs::path own = shm / (".Trash-" + uid);
    const fs::path shared = shm / ".Trash";
    const bool had_own = fs::exists(own), had_shared = fs::exists(shared);
    // Names of their own in those trashes, so that runs side by side never meet.
    std::vector<std::string> entries;
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        std::error_code ec;
        fs::remove_all(shm / folder, ec);
        fs::remove_all(shm / KEEP_FOLDER / local_day(clock.wall()) / (folder + "-top.txt"), ec);
        for (const fs::path& dir : {shm / KEEP_FOLDER / local_day(clock.wall()), shm / KEEP_FOLDER})
            fs::remove(dir, ec);  // only when empty
        if (!had_shared) fs::remove_all(shared, ec);
        if (!had_own) fs::remove_all(own, ec);
        fs::permissions(own, fs::perms::owner_all, ec);
        for (const auto& e : entries) {
            fs::remove(own / "files" / e, ec);
            fs::remove(own / "info" / (e + ".trashinfo"), ec);
        }
    }};
    auto info_path = [&](const std::string& entry) {
        const std::string text = read_file(own / "info" / (entry + ".trashinfo"));
        return text.substr(0, text.find("\nDeletionDate"));
    };

    // Reached through a link, and as it is.
    fs::create_directories(shm / folder / "Sync");
    fs::create_directory_symlink(shm / folder / "Sync", tmp / "Sync");
    for (const fs::path& root : {tmp / "Sync", shm / folder / "Sync"}) {
        const std::string entry = folder + (root == tmp / "Sync" ? "-linked.txt" : ".txt");
        entries.push_back(entry);
        SCOPED_TRACE(entry);
        EXPECT_TRUE(remove(root, entry));
        EXPECT_EQ(read_file(own / "files" / entry), "doc");
        EXPECT_EQ(info_path(entry), "[Trash Info]\nPath=" + folder + "/Sync/" + entry);
        DiskSide side(root, state);
        side.scan();
        EXPECT_EQ(side.warnings, std::vector<std::string>{});
        EXPECT_TRUE(fs::is_empty(shm / folder / "Sync"));
    }

    // The synced folder is the volume's top.
    fs::create_directory_symlink(shm, tmp / "Top");
    EXPECT_FALSE(remove(tmp / "Top", folder + "-top.txt"));
    EXPECT_FALSE(fs::exists(own / "files" / (folder + "-top.txt")));

    // The volume's trash open to others.
    const fs::path root = shm / folder / "Sync";
    const auto perms = fs::status(own).permissions();
    fs::permissions(own, fs::perms::all);
    EXPECT_FALSE(remove(root, "open.txt"));
    fs::permissions(own, perms);

    // The synced folder is the volume's shared trash: the file goes to the
    // user's own, and nothing is made in the synced folder.
    if (had_shared) return;
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const std::string in_shared = folder + "-shared-root.txt";
    entries.push_back(in_shared);
    EXPECT_TRUE(remove(shared, in_shared));
    EXPECT_EQ(read_file(own / "files" / in_shared), "doc");
    EXPECT_EQ(listing(shared), std::vector<std::string>{});
    const ScanResult scanned = DiskSide(shared, state).scan();
    EXPECT_EQ(keys_of(scanned.files), std::vector<std::string>{});
    EXPECT_EQ(keys_of(scanned.folders), std::vector<std::string>{});

    // A shared trash whose owner swaps this user's folder for a link.
    fs::create_directories(shared / uid);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(shared / uid, fs::perms::owner_all);
    const fs::path theirs = shm / folder / "theirs";
    fs::create_directories(theirs / "files");
    fs::create_directories(theirs / "info");
    MoveSeam swap{[&](const fs::path&) {
        fs::rename(shared / uid, shared / (uid + "-moved"));
        fs::create_directory_symlink(theirs, shared / uid);
    }, {}};
    EXPECT_TRUE(remove(root, "shared.txt", swap));
    EXPECT_TRUE(fs::is_empty(theirs / "files"));
    EXPECT_EQ(read_file(shared / (uid + "-moved") / "files/shared.txt"), "doc");
}

}  // namespace
}  // namespace kstvsync
