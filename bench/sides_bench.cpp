// The cloud side's scan of a large snapshot, a NAS copy beside cp of the
// same file, and deletions to the freedesktop trash. Targets: the scan of
// 100,000 files in 5,000 folders well under a second; the copy at no limit
// within 80% of cp's throughput; a deletion with no disk wait of its own.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kstvsync/sides/cloud.h"
#include "kstvsync/sides/disk.h"
#include "kstvsync/sides/nas.h"
#include "kstvsync/state.h"

namespace fs = std::filesystem;
using namespace kstvsync;

namespace {

// A snapshot only: every file already has its checksum, so nothing is asked.
class SnapshotApi : public CloudApi {
public:
    // The snapshot that tree() hands back; big_tree fills it before the tree is refreshed.
    nlohmann::json answer;
    // Ignores the etag and the stop test and returns the same snapshot on every call.
    nlohmann::json tree(const std::string&, const StopTest&) override { return answer; }
    // Any id gets the same 64-character text; the other overrides return empty or zero values.
    std::optional<std::string> file_hash(std::int64_t, const StopTest&) override {
        return std::string(64, 'h');
    }
    std::int64_t mkdir(std::optional<std::int64_t>, const std::string&, const StopTest&) override {
        return 0;
    }
    CloudFile upload_new(const fs::path&, const std::string&, std::int64_t,
                         std::optional<std::int64_t>, const std::string&, const StopTest&,
                         const Progress&) override {
        return {};
    }
    CloudFile upload_replace(const fs::path&, const std::string&, std::int64_t, std::int64_t,
                             const std::string&, const StopTest&, const Progress&) override {
        return {};
    }
    nlohmann::json trash_file(std::int64_t, const std::optional<std::string>&,
                              const StopTest&) override {
        return {};
    }
    nlohmann::json trash_folder(std::int64_t, const StopTest&) override { return {}; }
    std::string download(std::int64_t, const fs::path&, const std::optional<std::string>&,
                         const Progress&, const StopTest&) override {
        return {};
    }
};

// 5,000 folders, 50 at the top with 99 below each; 20 files per folder.
std::shared_ptr<CloudTree> big_tree() {
    // Builds the listing in memory, loads it through one refresh and returns the tree, so the
    // timed loop only scans.
    auto api = std::make_shared<SnapshotApi>();
    nlohmann::json folders = nlohmann::json::array();
    nlohmann::json files = nlohmann::json::array();
    const std::string sha(64, 'a');
    for (int f = 1; f <= 5000; ++f) {
        // Folders 1 to 50 have no parent and the rest map in runs of 99 to a top folder: f = 51
        // and f = 149 give 1, f = 150 gives 2, and f = 5000 gives 1 + 4949/99 = 50.
        nlohmann::json parent = f <= 50 ? nlohmann::json(nullptr) : nlohmann::json(1 + (f - 51) / 99);
        folders.push_back({{"id", f}, {"name", "Folder " + std::to_string(f)}, {"parent_id", parent}});
        // Twenty files per folder with ids 100000 + f*20 + i, which never repeat because i stays
        // below 20; f = 1 gives 100020..100039.
        for (int i = 0; i < 20; ++i)
            files.push_back({{"id", 100000 + f * 20 + i},
                             {"folder_id", f},
                             {"name", "Report " + std::to_string(i) + ".docx"},
                             {"size", 1000 + i},
                             {"sha256", sha},
                             {"updated_at", "2024-05-01 12:00:00"}});
    }
    // The sha256 on every file is what lets the scan skip asking file_hash.
    api->answer = {{"etag", "e"}, {"folders", folders}, {"files", files}};
    auto tree = std::make_shared<CloudTree>(api);
    // Reads api->answer, so it must follow the assignment above.
    tree->refresh();
    return tree;
}

void BM_CloudSide_scan_100k(benchmark::State& bs) {
    // The tree is built once, outside the timing, and each iteration makes a fresh CloudSide over
    // it.
    auto tree = big_tree();
    std::size_t n = 0;
    for (auto _ : bs) {
        CloudSide side(tree->api, tree, std::nullopt);
        n = side.scan().files.size();
        benchmark::DoNotOptimize(n);
    }
    // The last count must be 5,000 folders × 20 files = 100,000, or the result is flagged as
    // wrong.
    if (n != 100000) bs.SkipWithError("wrong file count");
    bs.SetItemsProcessed(bs.iterations() * static_cast<std::int64_t>(n));
}

// 2^30 bytes, used both for the file size and the byte count reported.
constexpr std::int64_t GiB = 1LL << 30;

fs::path big_file() {
    fs::path dir = fs::temp_directory_path() / "kstv-bench";
    fs::create_directories(dir);
    fs::path p = dir / "copy-src";
    // The file is rewritten only when missing or not exactly 1 GiB, so later benchmarks and runs
    // reuse it.
    if (!fs::exists(p) || static_cast<std::int64_t>(fs::file_size(p)) != GiB) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        std::string block(1 << 20, '\0');
        // The block holds i*31 cut to a char, so the file is not all zero bytes.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
        // 1024 blocks of 1 MiB make exactly GiB bytes, which the size check above expects.
        for (int i = 0; i < 1024; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
}

void BM_copy_1GiB(benchmark::State& bs) {
    fs::path src = big_file();
    fs::path dst = src.parent_path() / "copy-dst";
    // Each of the three iterations copies onto the same destination path.
    for (auto _ : bs) _copy(src, dst, {}, {}, true);
    bs.SetBytesProcessed(bs.iterations() * GiB);
}

void BM_cp_1GiB(benchmark::State& bs) {
    fs::path src = big_file();
    fs::path dst = src.parent_path() / "cp-dst";
    // Paths are quoted with single quotes for the shell; cp keeps mode and timestamps.
    std::string cmd = "cp --preserve=mode,timestamps '" + src.string() + "' '" + dst.string() + "'";
    for (auto _ : bs) {
        // The removal sits inside the timed loop so cp always writes a new file, and its cost
        // counts in cp's time.
        fs::remove(dst);
        if (std::system(cmd.c_str()) != 0) bs.SkipWithError("cp failed");
    }
    bs.SetBytesProcessed(bs.iterations() * GiB);
}

// 200 files of a synced folder deleted one by one, as an approved mass
// deletion does, into a trash in a data folder of the benchmark's own.
void BM_delete_to_trash(benchmark::State& bs) {
    constexpr int N = 200;
    // The process id in the name keeps concurrent runs apart.
    const fs::path dir =
        fs::temp_directory_path() / ("kstv-bench-trash-" + std::to_string(::getpid()));
    // Clears anything left from an earlier run with the same id before the folders are made.
    fs::remove_all(dir);
    fs::create_directories(dir / "Sync");
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    {
        State state(dir / "state.db");
        DiskSide side(dir / "Sync", state);
        for (auto _ : bs) {
            // Untimed setup: empties the trash under dir/data and recreates the 200 files for this
            // iteration.
            bs.PauseTiming();
            fs::remove_all(dir / "data");
            for (int i = 0; i < N; ++i)
                std::ofstream(dir / "Sync" / ("file " + std::to_string(i) + ".txt")) << "content";
            bs.ResumeTiming();
            // Only these 200 one-by-one removals are timed.
            for (int i = 0; i < N; ++i) side.remove_file("file " + std::to_string(i) + ".txt");
        }
        // The synced folder must end empty; a file left there is flagged.
        if (!fs::is_empty(dir / "Sync")) bs.SkipWithError("a file went to the keep folder");
    }
    // The State and DiskSide are already destroyed by the scope above when the folder holding
    // state.db goes.
    fs::remove_all(dir);
    // Counting every deletion and inverting the rate reports seconds per deletion rather than
    // deletions per second.
    bs.counters["per_deletion"] = benchmark::Counter(
        static_cast<double>(bs.iterations() * N),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_CloudSide_scan_100k)->Unit(benchmark::kMillisecond);
// Three iterations on wall time, since the time goes to disk writes rather than CPU.
BENCHMARK(BM_copy_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_cp_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Wall time, because the deletions wait on the file system.
BENCHMARK(BM_delete_to_trash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
