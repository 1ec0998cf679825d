/*
 * Runs the sync benchmark. Bench::run clears the work folder and writes each data set once into a
 * pristine folder. Then, for each repeat, it runs every selected two-folder tool through the
 * phases on a fresh copy, followed by the cp and openssl floors and the cloud phases against an
 * in-process CloudServer; each measurement is appended as a Sample to the Row for its phase and
 * tool. run_program starts external tools with their output going to a log, timing the wall clock
 * and taking the peak memory from GNU time when it is found. Our own tool runs through a
 * LinkRunner, either in process through run_link or as a child started with link_args, which
 * link_main parses back before writing report.json. After each sync the report's counters and the
 * two folders are checked, and any mismatch throws.
 */
#include "bench_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "cloud_server.h"
#include "kstvsync/api/files_api.h"
#include "kstvsync/engine/engine.h"
#include "kstvsync/sides/cloud.h"
#include "kstvsync/sides/disk.h"
#include "kstvsync/sides/nas.h"
#include "kstvsync/state.h"

// Needed so run_program can pass the current environment on to children, with Env entries
// replacing the same names.
extern char** environ;

namespace kstvsync::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock, so a change to the system time cannot bend a measurement.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Reads the whole log and keeps its last n bytes, prefixed with "..." when cut, for failure
// messages.
std::string tail_of(const fs::path& log, std::size_t n = 2000) {
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.size() > n ? "..." + text.substr(text.size() - n) : text;
}

// Destroys the file actions on every way out of run_program, throws included. Copying is deleted
// because a copy would destroy the same actions twice.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&fa_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

json report_json(const Report& r) {
    return {{"uploaded", r.uploaded},           {"downloaded", r.downloaded},
            {"deleted_here", r.deleted_here},   {"deleted_there", r.deleted_there},
            {"conflicts", r.conflicts},         {"busy", r.busy},
            {"errors", r.errors},               {"warnings", r.warnings}};
}

// The counters a run must report for what the phase changed.
json expected_counts(Phase p, std::size_t files, std::size_t modified, std::size_t deleted) {
    // Conflicts and busy files are expected to be zero in every phase. Errors and warnings are
    // absent here because check_report requires them to be empty.
    json c = {{"uploaded", 0}, {"downloaded", 0}, {"deleted_here", 0}, {"deleted_there", 0},
              {"conflicts", 0}, {"busy", 0}};
    switch (p) {
    case Phase::initial:
    // First runs upload every file. After changes on a, the changed files go up and a's deletions
    // are repeated on the other side; changed_there is the mirror of that.
    case Phase::cloud_initial: c["uploaded"] = files; break;
    case Phase::changed_here:
        c["uploaded"] = modified;
        c["deleted_there"] = deleted;
        break;
    case Phase::changed_there:
        c["downloaded"] = modified;
        c["deleted_here"] = deleted;
        break;
    case Phase::unchanged:
    case Phase::cloud_unchanged: break;
    }
    return c;
}

void check_report(const json& report, const json& expected, const std::string& what) {
    bool ok = report.at("errors").empty() && report.at("warnings").empty();
    // Each expected counter must equal the report's value exactly; counters not listed in expected
    // are not compared.
    for (const auto& [k, v] : expected.items()) ok = ok && report.at(k) == v;
    if (!ok)
        throw std::runtime_error(what + ": the run reported " + report.dump() + ", expected " +
                                 expected.dump());
}

// Where one repeat of one tool keeps its folders.
struct PairDirs {
    // a and b are the compared pair. own keeps the tool's logs, state and config out of both
    // trees, so tree_differences never sees them.
    fs::path a, b, own;
};

// A tool that keeps two folders in step.
struct PairTool {
    std::string id;
    std::string name;
    // run_pair skips the changed_there phase for a tool whose two_way is false.
    bool two_way = true;
    bool ours = false;
    // One sync of the pair; `first` on the pair's first run. Our tool also
    // checks its report against the expected counters.
    std::function<Sample(const PairDirs&, bool first, const json& expected)> sync;
};

// Rows are found by phase and tool name; ours, files and bytes are set only when the row is
// created. The reference is used at once, before any later push_back can move the rows.
Row& row_for(SetResult& res, Phase p, const std::string& tool, bool ours, std::int64_t files,
             std::int64_t bytes) {
    for (auto& r : res.rows)
        if (r.phase == p && r.tool == tool) return r;
    res.rows.push_back(Row{p, tool, ours, {}, files, bytes});
    return res.rows.back();
}

class Bench {
public:
    explicit Bench(const BenchOptions& o) : o_(o) {}

    std::vector<SetResult> run() {
        std::error_code ec;
        // The error code absorbs a missing work folder. The create_directories call after it still
        // throws on failure.
        fs::remove_all(o_.work, ec);
        fs::create_directories(o_.work);
        std::vector<PairTool> tools = pair_tools();
        std::unique_ptr<CloudServer> server;
        // One server serves every set and repeat; run_cloud empties its account at the start of
        // each repeat.
        if (wants("cloud")) server = std::make_unique<CloudServer>();

        std::vector<SetResult> out;
        for (const DataSet& set : o_.sets) {
            SetResult res{set, {}, {}};
            const fs::path dir = o_.work / set.name;
            const fs::path pristine = dir / "pristine";
            o_.say("set " + set.name + ": writing " + std::to_string(set.files) + " files");
            // Written once per set. Every tool starts from a copy of this tree, so all of them
            // meet the same bytes and times.
            res.tree = generate(set, pristine);
            for (int rep = 0; rep < o_.repeats; ++rep) {
                // A different tool goes first in each repeat, so a slow drift
                // of the machine does not fall on one tool.
                for (std::size_t i = 0; i < tools.size(); ++i)
                    run_pair(res, tools[(i + static_cast<std::size_t>(rep)) % tools.size()], pristine, rep);
                if (wants("floor")) run_floors(res, pristine, rep);
                if (server) run_cloud(res, *server, pristine, rep);
            }
            // This runs after all repeats, since it pairs the cp and sha samples by repeat index.
            if (wants("floor")) add_hash_copy_floor(res);
            // Each set's folder goes before the next set is written, so the disk only ever holds
            // one set.
            fs::remove_all(dir, ec);
            out.push_back(std::move(res));
        }
        fs::remove_all(o_.work, ec);
        return out;
    }

private:
    bool wants(const std::string& id) const {
        return std::find(o_.tools.begin(), o_.tools.end(), id) != o_.tools.end();
    }

    std::vector<PairTool> pair_tools() {
        std::vector<PairTool> out;
        if (wants("ours"))
            out.push_back({"ours", "ours (NAS)", true, true,
                           [this](const PairDirs& d, bool, const json& expected) {
                               // The fields are local, NAS, cloud URL, token, cloud root and data
                               // folder. A non-empty NAS path with no URL makes run_link take its
                               // NAS branch, with state kept in own.
                               auto [sample, report] = o_.ours(LinkJob{d.a, d.b, "", "", 0, d.own});
                               check_report(report, expected, "ours (NAS)");
                               return sample;
                           }});
        if (wants("rsync"))
            out.push_back({"rsync", "rsync -a", false, false, [](const PairDirs& d, bool, const json&) {
                               // The trailing slashes make rsync copy the contents of a into b,
                               // not a folder named a inside b. --delete removes from b whatever a
                               // lacks.
                               return run_program({"rsync", "-a", "--delete", d.a.string() + "/",
                                                   d.b.string() + "/"},
                                                  d.own / "rsync.log");
                           }});
        if (wants("unison"))
            out.push_back({"unison", "unison -batch -auto", true, false,
                           [](const PairDirs& d, bool, const json&) {
                               // UNISONDIR puts unison's archive inside own, so each pair starts
                               // without one and repeats do not share it.
                               return run_program({"unison", d.a.string(), d.b.string(), "-batch", "-auto"},
                                                  d.own / "unison.log",
                                                  {{"UNISONDIR", (d.own / "archive").string()}});
                           }});
        if (wants("rclone"))
            out.push_back({"rclone", "rclone bisync", true, false,
                           [](const PairDirs& d, bool first, const json&) {
                               // An empty config file inside own, which is passed to rclone with
                               // --config.
                               std::ofstream(d.own / "rclone.conf").flush();
                               std::vector<std::string> argv{
                                   "rclone", "bisync", d.a.string(), d.b.string(),
                                   "--workdir", (d.own / "bisync").string(),
                                   "--config", (d.own / "rclone.conf").string()};
                               // --resync only on the pair's first run, when bisync has no earlier
                               // listings in its workdir.
                               if (first) argv.push_back("--resync");
                               return run_program(argv, d.own / "rclone.log");
                           }});
        return out;
    }

    void copy_tree(const fs::path& from, const fs::path& to, const fs::path& log) {
        fs::create_directories(to);
        // "/." copies the contents of the source, hidden entries included, and -a keeps the
        // modification times that generate set.
        run_program({"cp", "-a", from.string() + "/.", to.string()}, log);
    }

    void run_pair(SetResult& res, const PairTool& tool, const fs::path& pristine, int rep) {
        const DataSet& set = res.set;
        // One folder per tool and repeat, such as work/S/rsync-0.
        const fs::path root = o_.work / set.name / (tool.id + "-" + std::to_string(rep));
        PairDirs d{root / "a", root / "b", root / "own"};
        fs::create_directories(d.b);
        fs::create_directories(d.own);
        copy_tree(pristine, d.a, d.own / "copy.log");
        // A copy, because change_some edits it; res.tree stays as generated for the next tool.
        Tree tree = res.tree;
        // Bytes are compared only on the first repeat, and only when check_content is set. Later
        // repeats compare names and sizes only.
        const bool content = o_.check_content && rep == 0;
        const auto files = static_cast<std::int64_t>(tree.files.size());

        // Each phase does the same steps in order: build the expected counters, do one sync (first
        // only for initial), record the sample, then compare a with b.
        auto phase = [&](Phase p, std::int64_t bytes, const Changes* ch) {
            o_.say("set " + set.name + ", run " + std::to_string(rep + 1) + ": " + tool.name + ", " +
                   phase_name(p));
            // tree.files.size() is read after any deletions; it only matters for initial, where
            // the tree is still whole.
            json expected = expected_counts(p, tree.files.size(), ch ? ch->modified.size() : 0,
                                            ch ? ch->deleted.size() : 0);
            Sample s = tool.sync(d, p == Phase::initial, expected);
            row_for(res, p, tool.name, tool.ours, files, bytes).samples.push_back(s);
            auto diff = tree_differences(d.a, d.b, content);
            if (!diff.empty())
                throw std::runtime_error(tool.name + " left the folders different after the " +
                                         phase_name(p) + " run: " + diff.front());
        };
        phase(Phase::initial, tree.bytes, nullptr);
        phase(Phase::unchanged, 0, nullptr);
        // Round 1 changes a and round 2 changes b, each with its own seed. Round 2 picks from the
        // tree left after round 1's deletions, which the sync should by then have mirrored on b.
        Changes here = change_some(set, d.a, tree, 1);
        phase(Phase::changed_here, here.bytes, &here);
        if (tool.two_way) {
            Changes there = change_some(set, d.b, tree, 2);
            phase(Phase::changed_there, there.bytes, &there);
        }
        fs::remove_all(root);
    }

    // cp -a of the whole set, and SHA-256 over all of its bytes.
    void run_floors(SetResult& res, const fs::path& pristine, int rep) {
        const fs::path root = o_.work / res.set.name / ("floor-" + std::to_string(rep));
        fs::create_directories(root);
        const auto files = static_cast<std::int64_t>(res.tree.files.size());
        o_.say("set " + res.set.name + ", run " + std::to_string(rep + 1) + ": floors");

        fs::create_directories(root / "copy");
        Sample cp = run_program({"cp", "-a", pristine.string() + "/.", (root / "copy").string()},
                                root / "cp.log");
        // cp is counted in the initial phase with the full file and byte counts, so its rates line
        // up with the first syncs.
        row_for(res, Phase::initial, "cp -a", false, files, res.tree.bytes).samples.push_back(cp);

        // In batches, so no command line grows past the system's limit.
        Sample sha;
        // 2000 paths per openssl call: 20000 files need 10 calls. The seconds are summed and the
        // peak memory is the highest of the calls.
        const std::size_t batch = 2000;
        for (std::size_t i = 0; i < res.tree.files.size(); i += batch) {
            std::vector<std::string> argv{"openssl", "dgst", "-sha256"};
            for (std::size_t j = i; j < std::min(res.tree.files.size(), i + batch); ++j)
                argv.push_back((pristine / res.tree.files[j]).string());
            Sample part = run_program(argv, root / "sha.log");
            sha.seconds += part.seconds;
            sha.rss_kib = std::max(sha.rss_kib, part.rss_kib);
        }
        row_for(res, Phase::initial, "openssl dgst -sha256", false, files, res.tree.bytes)
            .samples.push_back(sha);
        fs::remove_all(root);
    }

    // Hashing the source, copying it and hashing the copy: what a copy that
    // proves both ends by hash cannot go below.
    static void add_hash_copy_floor(SetResult& res) {
        const Row* cp = nullptr;
        const Row* sha = nullptr;
        for (const auto& r : res.rows) {
            if (r.phase != Phase::initial) continue;
            if (r.tool == "cp -a") cp = &r;
            if (r.tool == "openssl dgst -sha256") sha = &r;
        }
        // With no cp row or no sha row, for example when the floors were not selected, there is no
        // floor row.
        if (!cp || !sha) return;
        Row floor{Phase::initial, "2 x sha256 + cp (floor)", false, {}, cp->files, cp->bytes};
        // Repeat i pairs cp sample i with sha sample i: sha 1.2 s and cp 0.8 s give 3.2 s, with
        // the larger of the two memory peaks.
        for (std::size_t i = 0; i < std::min(cp->samples.size(), sha->samples.size()); ++i)
            floor.samples.push_back({2 * sha->samples[i].seconds + cp->samples[i].seconds,
                                     std::max(sha->samples[i].rss_kib, cp->samples[i].rss_kib)});
        res.rows.push_back(std::move(floor));
    }

    void run_cloud(SetResult& res, CloudServer& server, const fs::path& pristine, int rep) {
        const DataSet& set = res.set;
        const fs::path root = o_.work / set.name / ("cloud-" + std::to_string(rep));
        fs::create_directories(root);
        const Tree& tree = res.tree;
        const auto files = static_cast<std::int64_t>(tree.files.size());
        auto say = [&](const std::string& what) {
            o_.say("set " + set.name + ", run " + std::to_string(rep + 1) + ": " + what);
        };

        // Each repeat starts from an empty account, so the tree question
        // weighs the same every time.
        server.with_account([](Account& a) {
            a.files.clear();
            a.folders.clear();
            a.uploads.clear();
            a.touch();
        });
        const std::string token = server.add_token("Benchmark");
        // A new token and a new folder for each repeat; the folder's id becomes the job's cloud
        // root.
        const std::int64_t folder = server.add_folder(std::nullopt, "Sync");
        // The pristine folder itself is this computer's side: a first upload
        // and a run with nothing to do change nothing on it.
        LinkJob job{pristine, "", server.base_url(), token, folder, root / "ours"};
        // The same job runs twice: the first run must upload every file, and the second, using the
        // state the first one left, must report all zero counters.
        for (Phase p : {Phase::cloud_initial, Phase::cloud_unchanged}) {
            say(std::string("ours (cloud), ") + phase_name(p));
            auto [sample, report] = o_.ours(job);
            check_report(report, expected_counts(p, tree.files.size(), 0, 0), "ours (cloud)");
            // The unchanged phase gets 0 bytes, so its MB/s prints "-".
            row_for(res, p, "ours (cloud)", true, files, p == Phase::cloud_initial ? tree.bytes : 0)
                .samples.push_back(sample);
            server.clear_requests();
        }
        // Checks what reached the cloud: the count of files not in the trash and the total size of
        // their current content must equal the tree's.
        auto [count, bytes] = server.with_account([](Account& a) {
            std::pair<std::size_t, std::int64_t> sum{0, 0};
            for (const auto& [id, f] : a.files)
                if (!f.trashed) {
                    ++sum.first;
                    sum.second += static_cast<std::int64_t>(f.current().content.size());
                }
            return sum;
        });
        if (count != tree.files.size() || bytes != tree.bytes)
            throw std::runtime_error("ours (cloud): the cloud holds " + std::to_string(count) +
                                     " files of " + std::to_string(bytes) + " bytes, expected " +
                                     std::to_string(tree.files.size()));
        server.with_account([](Account& a) { a.files.clear(); });

        if (!find_program("curl").empty()) {
            say("curl, " + std::string(phase_name(Phase::cloud_initial)));
            // One process for all files, so one connection carries them all.
            const fs::path config = root / "curl.cfg";
            {
                std::ofstream cfg(config);
                // One url, upload-file and output entry per file; the repeat number in the URL
                // keeps the repeats' paths apart, and the responses are discarded.
                for (const auto& rel : tree.files)
                    cfg << "url = \"" << server.base_url() << "/raw/" << rep << "/" << rel << "\"\n"
                        << "upload-file = \"" << (pristine / rel).string() << "\"\n"
                        << "output = \"/dev/null\"\n";
            }
            // --fail turns an HTTP error into a nonzero exit, which run_program turns into a
            // throw. -K reads the entries from the config file.
            Sample s = run_program({"curl", "-sS", "--fail", "-K", config.string()}, root / "curl.log");
            row_for(res, Phase::cloud_initial, "curl (floor)", false, files, tree.bytes)
                .samples.push_back(s);
            server.clear_requests();
        }
        fs::remove_all(root);
    }

    const BenchOptions& o_;
};

}  // namespace

// The same text labels the table's rows and the JSON's "phase" values.
const char* phase_name(Phase p) {
    switch (p) {
    case Phase::initial: return "initial";
    case Phase::unchanged: return "nothing changed";
    case Phase::changed_here: return "1% changed here";
    case Phase::changed_there: return "1% changed there";
    case Phase::cloud_initial: return "cloud initial";
    case Phase::cloud_unchanged: return "cloud nothing changed";
    }
    return "";
}

Sample run_program(const std::vector<std::string>& argv, const fs::path& log, const Env& env) {
    // A process started from this one carries this one's memory in its peak
    // until it has replaced itself with the program, so the peak is taken by
    // GNU time, a small process of its own in between, when it is there.
    static const fs::path gnu_time = find_program("time");
    const fs::path rss_file = log.string() + ".rss";
    std::vector<std::string> full;
    // The command becomes "time -f %M -o <log>.rss program args", where %M is GNU time's peak
    // resident size in KiB.
    if (!gnu_time.empty()) full = {gnu_time.string(), "-f", "%M", "-o", rss_file.string()};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The child's environment is every inherited variable whose name is not in env, followed by
    // env's pairs, so UNISONDIR replaces an inherited one instead of appearing twice.
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string_view var = *e;
        std::string_view name = var.substr(0, var.find('='));
        bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
        if (!replaced) vars.emplace_back(var);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp and args point into vars and full, which stay alive until the spawn is done.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    SpawnActions fa;
    // stdin reads from /dev/null, and stdout and stderr both append to the log, so the openssl
    // batches can share one log.
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(fa.get(), 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(fa.get(), 1, 2);

    const auto t0 = Clock::now();
    pid_t pid = 0;
    // posix_spawnp searches PATH for args[0] and returns an error number instead of setting errno.
    int rc = posix_spawnp(&pid, args[0], fa.get(), nullptr, args.data(), envp.data());
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    int status = 0;
    // The wait is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("cannot wait for " + argv[0]);
    // The time is taken right after the wait and includes GNU time's own start when it is used.
    Sample s{seconds_since(t0), 0};
    // A signal or a nonzero exit throws, with the end of the log attached.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed (status " + std::to_string(status) + "):\n" +
                                 tail_of(log));
    if (!gnu_time.empty()) {
        // The last line is the peak in KiB; a line before it may tell of a failure.
        std::ifstream in(rss_file);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) s.rss_kib = std::atoll(line.c_str());
        in.close();
        fs::remove(rss_file);
    }
    return s;
}

// Returns the first executable match in PATH order, skipping empty entries; a missing PATH or no
// match gives an empty path.
fs::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// The version output goes to a new temporary file, whose first line is returned. Failing to make
// the file, to start the tool or to get a zero exit gives "".
std::string first_line_of(const std::vector<std::string>& argv) {
    char tmpl[] = "/tmp/kstv-version-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return "";
    ::close(fd);
    std::string line;
    try {
        run_program(argv, tmpl);
        std::ifstream in(tmpl);
        std::getline(in, line);
    } catch (const std::runtime_error&) {
        line.clear();
    }
    ::unlink(tmpl);
    return line;
}

// The state database lives in job.data and the local side is a DiskSide. A non-empty nas picks the
// NAS link; otherwise the cloud URL, token and root are used.
json run_link(const LinkJob& job) {
    fs::create_directories(job.data);
    State state(job.data / "state.db");
    DiskSide local(job.local, state);
    if (!job.nas.empty()) {
        NasSide nas(job.nas, state, "NAS");
        LinkSync link("bench:nas", local, nas, "sync", state);
        return report_json(link.run());
    }
    // As a round does it: one tree question, then the link end over it.
    auto api = cloud_api(std::make_shared<FilesAPI>(job.cloud_url, job.token));
    auto tree = std::make_shared<CloudTree>(api);
    tree->refresh();
    CloudSide cloud(api, tree, job.cloud_root);
    LinkSync link("bench:cloud", local, cloud, "sync", state);
    return report_json(link.run());
}

// The order must match the indices that link_main reads: local 1, NAS 2, URL 3, token 4, root 5,
// data 6. An empty path or URL travels as an empty argument.
std::vector<std::string> link_args(const LinkJob& job) {
    return {"--link", job.local.string(), job.nas.string(), job.cloud_url, job.token,
            std::to_string(job.cloud_root), job.data.string()};
}

int link_main(const std::vector<std::string>& args) {
    // Exit code 2 means the arguments were wrong; 1 means the run failed.
    if (args.size() != 7 || args[0] != "--link") {
        std::fprintf(stderr, "usage: --link LOCAL NAS CLOUD_URL TOKEN CLOUD_ROOT DATA\n");
        return 2;
    }
    try {
        // stoll throws on a root that is not a number, which lands in the catch with code 1.
        LinkJob job{args[1], args[2], args[3], args[4], std::stoll(args[5]), args[6]};
        json report = run_link(job);
        // The report goes to the place where child_runner reads it.
        std::ofstream(job.data / "report.json") << report.dump();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "link run failed: %s\n", e.what());
        return 1;
    }
}

LinkRunner in_process_runner() {
    // Timed in this process with no memory figure, so rss_kib is 0 and the table prints "-".
    return [](const LinkJob& job) {
        const auto t0 = Clock::now();
        json report = run_link(job);
        return std::pair{Sample{seconds_since(t0), 0}, report};
    };
}

LinkRunner child_runner(const fs::path& program) {
    return [program](const LinkJob& job) {
        fs::create_directories(job.data);
        // Any old report is removed first, so a child that exits without writing one cannot pass
        // off a stale report; parsing the missing file then throws.
        fs::remove(job.data / "report.json");
        std::vector<std::string> argv{program.string()};
        for (auto& a : link_args(job)) argv.push_back(std::move(a));
        Sample s = run_program(argv, job.data / "link.log");
        std::ifstream in(job.data / "report.json");
        return std::pair{s, json::parse(in)};
    };
}

// Bench holds a reference to options, so options must outlive the run, which here ends within this
// call.
std::vector<SetResult> run_bench(const BenchOptions& options) { return Bench(options).run(); }

}  // namespace kstvsync::testing
