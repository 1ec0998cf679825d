/*
 * Turns benchmark results into a Markdown table for people and a JSON document for machines. Both
 * outputs walk the phases in PHASES order and, within a phase, list our row first through
 * ordered(). Each row's samples are reduced to the median wall time and the highest peak RSS, and
 * our median is divided by each other tool's median. machine_info collects facts about the host
 * from /proc, uname and the first version line of each external tool found on PATH. Its result is
 * meant to be handed to results_json together with the results.
 */
#include "bench_report.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

namespace kstvsync::testing {

using nlohmann::json;

namespace {

// The fixed output order. A phase with no rows in a result prints nothing.
constexpr Phase PHASES[] = {Phase::initial,       Phase::unchanged,     Phase::changed_here,
                            Phase::changed_there, Phase::cloud_initial, Phase::cloud_unchanged};

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Three significant digits or so, never in exponent form.
std::string seconds_text(double s) { return fixed(s, s < 1 ? 3 : s < 10 ? 2 : 1); }

double median_seconds(const Row& r) {
    std::vector<double> v;
    for (const auto& s : r.samples) v.push_back(s.seconds);
    return median(v);
}

std::int64_t peak_rss_kib(const Row& r) {
    std::int64_t peak = 0;
    // Starts at 0, so a row whose samples carry no memory figure gives 0, which the table prints
    // as "-".
    for (const auto& s : r.samples) peak = std::max(peak, s.rss_kib);
    return peak;
}

// The first row of the phase marked ours wins.
const Row* ours_in(const SetResult& res, Phase p) {
    for (const auto& r : res.rows)
        if (r.phase == p && r.ours) return &r;
    return nullptr;
}

std::vector<const Row*> ordered(const SetResult& res, Phase p) {
    std::vector<const Row*> out;
    if (const Row* o = ours_in(res, p)) out.push_back(o);
    for (const auto& r : res.rows)
        if (r.phase == p && !r.ours) out.push_back(&r);
    return out;
}

// Returns the text after the first colon of the first line that starts with prefix, with leading
// blanks stripped: "MemTotal:    16318424 kB" gives "16318424 kB". A missing file or prefix gives
// "".
std::string read_first(const char* path, const std::string& prefix) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) {
            auto colon = line.find(':');
            std::string v = colon == std::string::npos ? line : line.substr(colon + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    return "";
}

}  // namespace

// The vector is taken by value, so sorting leaves the caller's data alone: {3, 1, 2, 10} sorts to
// {1, 2, 3, 10}, which gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_table(std::ostream& out, const SetResult& res) {
    // MB here are decimal, while peak RSS is shown in MiB from KiB.
    const double mb = static_cast<double>(res.tree.bytes) / 1e6;
    std::size_t runs = 0;
    // The header states the most samples that any row has; the floor row can have fewer.
    for (const auto& r : res.rows) runs = std::max(runs, r.samples.size());
    out << "Set " << res.set.name << ": " << res.tree.files.size() << " files, " << fixed(mb, 1)
        << " MB, " << res.tree.folders << " folders; median of " << runs << " run(s)\n\n"
        << "| phase | tool | wall s | min-max s | files/s | MB/s | peak RSS MiB | ours / tool |\n"
        << "|---|---|---:|---:|---:|---:|---:|---:|\n";
    for (Phase p : PHASES) {
        const Row* ours = ours_in(res, p);
        for (const Row* r : ordered(res, p)) {
            double t = median_seconds(*r);
            double lo = r->samples.front().seconds, hi = lo;
            // The range runs over all repeats, starting from the first sample.
            for (const auto& s : r->samples) lo = std::min(lo, s.seconds), hi = std::max(hi, s.seconds);
            std::int64_t rss = peak_rss_kib(*r);
            // Files/s uses all the files the tool looked at: 20000 files in 2.5 s print "8000".
            // MB/s is "-" where no bytes had to move. A ratio below 1, such as 0.50, means our run
            // took half that tool's time; the ratio is blank on our own row and when a phase has
            // no row of ours.
            out << "| " << phase_name(p) << " | " << r->tool << " | " << seconds_text(t) << " | "
                << seconds_text(lo) << "-" << seconds_text(hi) << " | "
                << (t > 0 ? fixed(static_cast<double>(r->files) / t, 0) : "-") << " | "
                << (r->bytes > 0 && t > 0 ? fixed(static_cast<double>(r->bytes) / 1e6 / t, 1) : "-")
                << " | " << (rss > 0 ? fixed(static_cast<double>(rss) / 1024, 1) : "-") << " | "
                << (ours && !r->ours && t > 0 ? fixed(median_seconds(*ours) / t, 2) : "") << " |\n";
        }
    }
    out << "\n";
}

json machine_info() {
    json m;
    std::time_t now = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    m["date"] = date;
    m["cpu"] = read_first("/proc/cpuinfo", "model name");
    std::string flags = read_first("/proc/cpuinfo", "flags");
    // The trailing space lets the last flag on the line match. It also stops a longer flag that
    // begins with the same letters from matching.
    flags += ' ';
    m["sha_instructions"] = flags.find("sha_ni ") != std::string::npos;
    m["cores"] = std::thread::hardware_concurrency();
    m["memory"] = read_first("/proc/meminfo", "MemTotal");
    utsname u{};
    if (::uname(&u) == 0) m["kernel"] = std::string(u.sysname) + " " + u.release;
    std::ifstream load("/proc/loadavg");
    std::string l1, l5, l15;
    // The 1, 5 and 15 minute averages; they are empty strings if the file cannot be read.
    load >> l1 >> l5 >> l15;
    m["load_average"] = l1 + " " + l5 + " " + l15;
    json versions;
    const std::vector<std::vector<std::string>> probes = {{"rsync", "--version"},
                                                          {"unison", "-version"},
                                                          {"rclone", "version"},
                                                          {"curl", "--version"},
                                                          {"openssl", "version"}};
    // Only tools found on PATH are run. A failed run gives an empty version string.
    for (const auto& argv : probes)
        if (!find_program(argv[0]).empty()) versions[argv[0]] = first_line_of(argv);
    m["versions"] = versions;
    return m;
}

json results_json(const std::vector<SetResult>& results, const json& machine) {
    json sets = json::array();
    for (const auto& res : results) {
        json rows = json::array();
        for (Phase p : PHASES) {
            const Row* ours = ours_in(res, p);
            for (const Row* r : ordered(res, p)) {
                json samples = json::array();
                for (const auto& s : r->samples)
                    samples.push_back({{"seconds", s.seconds}, {"peak_rss_kib", s.rss_kib}});
                double t = median_seconds(*r);
                json row = {{"phase", phase_name(p)},     {"tool", r->tool},
                            {"ours", r->ours},            {"samples", samples},
                            {"median_seconds", t},        {"files", r->files},
                            {"bytes", r->bytes},          {"peak_rss_kib", peak_rss_kib(*r)}};
                // The same condition as the table's ratio column, so a row without a ratio has no
                // key.
                if (ours && !r->ours && t > 0) row["ours_ratio"] = median_seconds(*ours) / t;
                rows.push_back(row);
            }
        }
        sets.push_back({{"name", res.set.name},
                        {"files", res.tree.files.size()},
                        {"bytes", res.tree.bytes},
                        {"folders", res.tree.folders},
                        {"rows", rows}});
    }
    return {{"machine", machine}, {"sets", sets}};
}

}  // namespace kstvsync::testing
