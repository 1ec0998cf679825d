// Tree answers a server should never send: broken records, a tree that
// contradicts itself, an "unchanged" to a first question, a folder chain
// deeper than any path here. None of them may cost a synced file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>

#include "cloud_link_fixture.h"

// The sanitizers' allocation hooks, where the build has them.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t),
    void (*free_hook)(const volatile void*)) __attribute__((weak));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p)
    __attribute__((weak));

namespace kstvsync {
namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;
using testing::Fault;

// The record of that name in a list of tree records.
json& record(json& list, const std::string& name) {
    for (auto& r : list)
        if (r.is_object() && r.value("name", json()) == name) return r;
    throw std::logic_error("no record " + name);
}

class HostileTree : public testing::CloudLinkTest {
protected:
    // Photos with two files and a folder inside, and a file at the top, all
    // synced by a first run.
    void SetUp() override {
        CloudLinkTest::SetUp();
        cloud("Photos/a.txt", "a");
        cloud("Photos/b.txt", "b");
        cloud("Photos/Inner/c.txt", "c");
        cloud("top.txt", "top");
        Report first = run();
        ASSERT_EQ(first.downloaded, 4);
        cloud_ops();
    }

    // The server's tree as it stands, to be broken and sent in its place.
    // Under an etag of its own, so the next round asks for the whole tree.
    json live_tree() {
        json t = server.with_account([](testing::Account& a) { return a.tree_json(); });
        t["ok"] = true;
        t["etag"] = "broken";
        return t;
    }

    void expect_nothing_lost(const Report& r) {
        EXPECT_TRUE(r.errors.empty()) << r.errors.front();
        EXPECT_TRUE(trash.moved.empty());
        EXPECT_EQ(cloud_ops(), Strings{});
        for (const char* f : {"Photos/a.txt", "Photos/b.txt", "Photos/Inner/c.txt", "top.txt"}) {
            EXPECT_TRUE(here_has(f)) << f;
            EXPECT_TRUE(cloud_has(f)) << f;
        }
        EXPECT_EQ(base_paths().size(), 4u);
    }
};

struct Breakage {
    const char* label;
    std::function<void(json& folders, json& files)> apply;
};

const Breakage BREAKAGES[] = {
    {"folder_without_name", [](json& d, json&) { record(d, "Photos").erase("name"); }},
    {"folder_name_number", [](json& d, json&) { record(d, "Photos")["name"] = 7; }},
    {"folder_id_text",
     [](json& d, json&) {
         auto& r = record(d, "Photos");
         r["id"] = std::to_string(r["id"].get<std::int64_t>());
     }},
    {"folder_parent_text",
     [](json& d, json&) {
         auto& r = record(d, "Photos");
         r["parent_id"] = std::to_string(r["parent_id"].get<std::int64_t>());
     }},
    {"folder_null", [](json& d, json&) { record(d, "Photos") = nullptr; }},
    {"file_folder_text",
     [](json&, json& f) {
         auto& r = record(f, "a.txt");
         r["folder_id"] = std::to_string(r["folder_id"].get<std::int64_t>());
     }},
    {"file_without_name", [](json&, json& f) { record(f, "a.txt").erase("name"); }},
    {"file_null", [](json&, json& f) { record(f, "a.txt") = nullptr; }},
    {"file_id_text",
     [](json&, json& f) {
         auto& r = record(f, "a.txt");
         r["id"] = std::to_string(r["id"].get<std::int64_t>());
     }},
    {"file_size_text", [](json&, json& f) { record(f, "a.txt")["size"] = "1"; }},
    {"file_id_past_64_bits",
     [](json&, json& f) { record(f, "a.txt")["id"] = std::numeric_limits<std::uint64_t>::max(); }},
    {"folder_id_past_64_bits",
     [](json& d, json&) { record(d, "Photos")["id"] = std::numeric_limits<std::uint64_t>::max(); }},
    {"file_sha_number", [](json&, json& f) { record(f, "a.txt")["sha256"] = 1; }},
    {"parent_cycle",
     [](json& d, json&) {
         record(d, "Photos")["parent_id"] = record(d, "Inner")["id"];
     }},
    {"missing_parent", [](json& d, json&) { record(d, "Photos")["parent_id"] = 987654; }},
    {"folder_listed_twice",
     [](json& d, json&) {
         json again = record(d, "Photos");
         again["name"] = "Elsewhere";
         d.push_back(again);
     }},
};

void PrintTo(const Breakage& b, std::ostream* os) { *os << b.label; }

class BrokenTree : public HostileTree, public ::testing::WithParamInterface<Breakage> {};

TEST_P(BrokenTree, KeepsEveryFileOnBothSidesWithOneWarning) {
    json t = live_tree();
    GetParam().apply(t["folders"], t["files"]);
    server.fail("tree", Fault::json(200, t));
    Report r = run();
    expect_nothing_lost(r);
    EXPECT_EQ(r.warnings.size(), 1u) << ::testing::PrintToString(r.warnings);
    // The next sound tree syncs as before.
    r = run();
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
    expect_nothing_lost(r);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BrokenTree, ::testing::ValuesIn(BREAKAGES),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(HostileTree, AnInconsistentTreeNamesItsCauseOnce) {
    json t = live_tree();
    record(t["folders"], "Photos")["parent_id"] = 987654;
    server.fail("tree", Fault::json(200, t));
    Report r = run();
    EXPECT_EQ(r.warnings, Strings{"Nothing in Kestrova Files is synced this round: the server sent "
                                  "an inconsistent folder tree (a folder's parent is missing)."});
}

TEST_F(HostileTree, UnchangedToAFirstQuestionIsAnIncompleteTree) {
    auto fresh = std::make_shared<CloudTree>(api);
    server.fail("tree", Fault::json(200, {{"ok", true}, {"unchanged", true}}));
    try {
        fresh->refresh();
        FAIL() << "an unchanged answer with no snapshot was taken";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind, "server");
        EXPECT_STREQ(e.what(), "The server sent an incomplete folder tree.");
    }
    EXPECT_EQ(fresh->etag, "");
    EXPECT_TRUE(fresh->folders().empty());
    // The next answer is taken as usual.
    EXPECT_TRUE(fresh->refresh());
    EXPECT_NE(fresh->folder(root), nullptr);
}

// ------------------------------------------------------------ a deep chain

// Bytes the heap holds and the most it held since `start`, counted by the
// sanitizers' hooks (a build without them skips).
struct HeapWatch {
    static inline std::atomic<bool> on{false};
    static inline std::atomic<long long> now{0}, peak{0};

    static void on_malloc(const volatile void*, std::size_t n) {
        if (!on) return;
        long long v = now += static_cast<long long>(n);
        long long p = peak;
        while (v > p && !peak.compare_exchange_weak(p, v)) {
        }
    }
    static void on_free(const volatile void* ptr) {
        if (on && ptr) now -= static_cast<long long>(__sanitizer_get_allocated_size(ptr));
    }
    static bool available() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks &&
                                      __sanitizer_get_allocated_size &&
                                      __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
        return installed;
    }
    static void start() {
        now = peak = 0;
        on = true;
    }
    static long long stop() {
        on = false;
        return peak;
    }
};

TEST_F(HostileTree, ADeepFolderChainCostsNoMoreThanPathsThisComputerCanOpen) {
    if (!HeapWatch::available()) GTEST_SKIP() << "no allocation hooks in this build";
    constexpr int DEPTH = 20000;
    const std::string name = "level";
    json t = live_tree();
    std::int64_t parent = root;
    for (int i = 0; i < DEPTH; ++i) {
        std::int64_t id = 1000000 + i;
        t["folders"].push_back({{"id", id}, {"name", name}, {"parent_id", parent}});
        parent = id;
    }
    t["files"].push_back({{"id", 5000000}, {"name", "deep.txt"}, {"folder_id", parent},
                          {"size", 1}, {"sha256", std::string(64, 'a')}, {"updated_at", nullptr}});
    const std::size_t answer_bytes = t.dump().size();
    server.fail("tree", Fault::json(200, t));
    tree->refresh();

    CloudSide side(api, tree, root);
    HeapWatch::start();
    ScanResult r = side.scan();
    const long long peak = HeapWatch::stop();

    // Folders down to the deepest path that fits are listed; the first one
    // below is held back with one warning, and nothing deeper is built.
    const std::size_t fits = (4096 + 1) / (name.size() + 1);  // levels whose path fits
    EXPECT_EQ(r.folders.size(), fits + 2);                     // and Photos, Photos/Inner
    ASSERT_EQ(r.unknown.size(), 1u);
    EXPECT_GT(r.unknown[0].size(), 4096u);
    EXPECT_LE(r.unknown[0].size(), 4096u + name.size() + 1);
    ASSERT_EQ(side.warnings.size(), 1u);
    EXPECT_EQ(side.warnings[0], "Skipped cloud folder " + r.unknown[0] +
                                    ": the path is too long for this computer");
    EXPECT_FALSE(r.files.count(key(r.unknown[0] + "/" + name + "/deep.txt")));
    // A few MB beyond the answer's own size, not the square of the depth.
    EXPECT_LT(peak, static_cast<long long>(answer_bytes) + 8 * 1024 * 1024) << peak;
}

}  // namespace
}  // namespace kstvsync
