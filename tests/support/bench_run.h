// The sync benchmark's runs: our own link runs and the tools people would
// otherwise use (rsync, Unison, rclone, cp, openssl, curl), phase by phase on
// the same data, each timed with its peak memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_data.h"

namespace kstvsync::testing {

enum class Phase {
    initial,          // into an empty folder
    unchanged,        // nothing changed since
    changed_here,     // 1% modified and 1% deleted in the first folder
    changed_there,    // the same in the second folder (two-way tools only)
    cloud_initial,    // into an empty cloud folder
    cloud_unchanged,  // nothing changed since
};
const char* phase_name(Phase p);

// One timed run: wall time, and the peak resident memory of the process that
// did the work (0 when it ran inside this one, or GNU time is not there).
struct Sample {
    double seconds = 0;
    std::int64_t rss_kib = 0;
};

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs a program to its end with stdin from /dev/null and stdout and stderr
// appended to `log`; `env` adds to or replaces this process's environment.
// Throws std::runtime_error when it cannot start or does not exit with 0.
Sample run_program(const std::vector<std::string>& argv, const std::filesystem::path& log,
                   const Env& env = {});
// The program's path on PATH, or empty when it is not there.
std::filesystem::path find_program(const std::string& name);
// The first line a program prints (its version, say); empty when it fails.
std::string first_line_of(const std::vector<std::string>& argv);

// One of our link runs as the sync service makes it: a State in
// data/"state.db" (kept between the runs of one pair), this computer's side
// on `local`, the other side the NAS folder `nas` or, when that is empty,
// folder `cloud_root` of the account behind `cloud_url` and `token`.
struct LinkJob {
    std::filesystem::path local;
    std::filesystem::path nas;
    std::string cloud_url;
    std::string token;
    std::int64_t cloud_root = 0;
    std::filesystem::path data;
};

// Carries out the run here; its Report as JSON (the counters, errors and
// warnings). Failures that end a run pass through.
nlohmann::json run_link(const LinkJob& job);

// The job as arguments after "--link", and back; link_main runs it and
// leaves the report in data/"report.json" (0), or prints why it failed (1).
std::vector<std::string> link_args(const LinkJob& job);
int link_main(const std::vector<std::string>& args);

// How the benchmark carries out one of our link runs.
using LinkRunner = std::function<std::pair<Sample, nlohmann::json>(const LinkJob&)>;
// In this process: the time only.
LinkRunner in_process_runner();
// In a child process of `program` (a program whose main hands "--link" to
// link_main): the time and the child's peak memory, like every other tool.
LinkRunner child_runner(const std::filesystem::path& program);

// One tool in one phase of one data set, over all repeats.
struct Row {
    Phase phase = Phase::initial;
    std::string tool;
    bool ours = false;
    std::vector<Sample> samples;
    std::int64_t files = 0;  // files the tool had to look at
    std::int64_t bytes = 0;  // bytes it had to move
};

struct SetResult {
    DataSet set;
    Tree tree;  // as generated
    std::vector<Row> rows;
};

struct BenchOptions {
    std::vector<DataSet> sets;
    int repeats = 3;
    std::filesystem::path work;  // scratch folder, emptied first and at the end
    // Any of "ours", "rsync", "unison", "rclone", "floor" (cp and openssl),
    // "cloud" (ours against the test cloud server, and curl).
    std::vector<std::string> tools;
    LinkRunner ours = in_process_runner();
    // Compare file contents after every phase of the first repeat (sizes only later).
    bool check_content = true;
    std::function<void(const std::string&)> say = [](const std::string&) {};
};

// Runs every chosen tool through its phases, `repeats` times, checking after
// each phase that both folders (or the cloud) hold the same files, and that
// our runs report what the changes call for. Throws std::runtime_error when
// a tool fails or leaves the folders different.
std::vector<SetResult> run_bench(const BenchOptions& options);

}  // namespace kstvsync::testing
