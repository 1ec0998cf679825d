// Our link runs beside rsync, Unison and rclone (and cp, openssl and curl as
// floors) on the same reproducible data, phase by phase:
//   sync_bench [--sets S,L] [--repeats N] [--tools ours,rsync,...]
//              [--work DIR] [--json FILE]
// Prints one table per set and writes the same as JSON. Each of our runs is
// a child process of this program ("--link ..."), so its time and peak
// memory are measured the same way as every other tool's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_report.h"
#include "bench_run.h"

namespace fs = std::filesystem;
using namespace kstvsync::testing;

namespace {

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

int usage() {
    std::cerr << "usage: sync_bench [--sets S,L] [--repeats N] "
                 "[--tools ours,rsync,unison,rclone,floor,cloud] [--work DIR] [--json FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--link") return link_main(args);

    BenchOptions o;
    o.work = fs::temp_directory_path() / "kstv-sync-bench";
    o.tools = {"ours", "rsync", "unison", "rclone", "floor", "cloud"};
    std::vector<std::string> sets = {"S", "L"};
    fs::path json_file = "sync_bench.json";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i + 1 >= args.size()) return usage();
        const std::string& v = args[++i];
        if (args[i - 1] == "--sets") sets = split(v);
        else if (args[i - 1] == "--repeats") o.repeats = std::max(1, std::atoi(v.c_str()));
        else if (args[i - 1] == "--tools") o.tools = split(v);
        else if (args[i - 1] == "--work") o.work = v;
        else if (args[i - 1] == "--json") json_file = v;
        else return usage();
    }
    for (const auto& s : sets) {
        if (s == "S") o.sets.push_back(set_s());
        else if (s == "L") o.sets.push_back(set_l());
        else if (s == "smoke") o.sets.push_back(smoke_set());
        else return usage();
    }
    // A peer that is not installed is left out, and said so.
    const std::vector<std::pair<std::string, std::string>> programs = {
        {"rsync", "rsync"}, {"unison", "unison"}, {"rclone", "rclone"}, {"floor", "openssl"}};
    for (const auto& [tool, program] : programs) {
        auto it = std::find(o.tools.begin(), o.tools.end(), tool);
        if (it != o.tools.end() && find_program(program).empty()) {
            std::cerr << "sync_bench: " << program << " is not installed; " << tool << " left out\n";
            o.tools.erase(it);
        }
    }

    // Trash, caches and settings of every tool stay in the scratch folder.
    const fs::path home = o.work.string() + "-home";
    fs::create_directories(home);
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        fs::path p = std::string(var) == "HOME" ? home : home / var;
        fs::create_directories(p);
        ::setenv(var, p.c_str(), 1);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);

    o.ours = child_runner(fs::canonical("/proc/self/exe"));
    o.say = [](const std::string& line) { std::cerr << "sync_bench: " << line << std::endl; };
    nlohmann::json machine = machine_info();
    std::cerr << "sync_bench: " << machine.dump() << std::endl;
    try {
        auto results = run_bench(o);
        std::cout << "Machine: " << machine["cpu"].get<std::string>() << ", " << machine["cores"]
                  << " cores, " << machine["kernel"].get<std::string>() << "; "
                  << machine["date"].get<std::string>() << "; load before "
                  << machine["load_average"].get<std::string>() << "\n\n";
        for (const auto& r : results) print_table(std::cout, r);
        std::ofstream(json_file) << results_json(results, machine).dump(2) << "\n";
        std::cerr << "sync_bench: results in " << fs::absolute(json_file).string() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "sync_bench: " << e.what() << std::endl;
        return 1;
    }
    fs::remove_all(home);
    return 0;
}
