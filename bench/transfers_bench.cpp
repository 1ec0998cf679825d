// Cloud transfers against the test cloud server on this computer, beside
// curl moving the same bytes to and from the same server in the same run:
// throughput, the client's peak memory, and an upload under a speed limit.
//
// The server runs in this process. Every transfer of ours runs in a child
// process (this program again, with --child) so that its peak memory is its
// own and not the server's.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud_server.h"
#include "kstvsync/api/files_api.h"
#include "kstvsync/api/sha256.h"
#include "kstvsync/throttle.h"
#include "temp_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kstvsync::FilesAPI;
using kstvsync::testing::Account;
using kstvsync::testing::CloudServer;
using kstvsync::testing::TempDir;

constexpr std::int64_t BIG = 256LL << 20;
constexpr std::int64_t LIMITED = 4LL << 20;
constexpr double LIMIT_KBPS = 1000;
constexpr int ROUNDS = 3;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// This process's peak resident memory. Not getrusage: its maximum carries
// over an exec from the parent whose memory the spawned child shared.
long peak_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// --child download URL TOKEN ID DEST
// --child upload URL TOKEN SRC SHA SIZE NAME KBPS
// Prints the transfer's seconds and this process's peak memory in KiB.
int child(const std::vector<std::string>& a) {
    FilesAPI api(a.at(3), a.at(4));
    auto t0 = std::chrono::steady_clock::now();
    if (a.at(2) == "download") {
        api.download(std::stoll(a.at(5)), a.at(6));
    } else {
        kstvsync::UP.set_kbps(std::stod(a.at(9)));
        api.upload(a.at(5), a.at(6), std::stoll(a.at(7)), std::nullopt, a.at(8));
    }
    double s = seconds_since(t0);
    std::cout << s << " " << peak_kib() << std::endl;
    return 0;
}

// Runs a program and returns what it printed; a failure ends the benchmark.
std::string run(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
    return text;
}

struct Sample {
    double seconds = 0;
    long peak_kib = 0;
};

Sample ours(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"/proc/self/exe", "--child"};
    all.insert(all.end(), args.begin(), args.end());
    std::istringstream in(run(all));
    Sample s;
    in >> s.seconds >> s.peak_kib;
    return s;
}

double curl_seconds(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "--fail", "-o", "/dev/null", "-w", "%{time_total}"});
    return std::stod(run(args));
}

std::string random_bytes(std::int64_t n) {
    std::string s(static_cast<std::size_t>(n), '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
        auto x = rng();
        std::memcpy(&s[i], &x, 8);
    }
    return s;
}

void report(const char* what, double ours_s, double curl_s, long peak_kib) {
    double mb = static_cast<double>(BIG) / (1 << 20);
    double ratio = curl_s / ours_s;
    std::printf("%-9s ours %7.1f MiB/s  curl %7.1f MiB/s  ratio %.2f (>= 0.50 %s)  peak %.1f MiB (< 64 %s)\n",
                what, mb / ours_s, mb / curl_s, ratio, ratio >= 0.5 ? "ok" : "MISSED",
                static_cast<double>(peak_kib) / 1024, peak_kib < 64 * 1024 ? "ok" : "MISSED");
}

void forget_file(CloudServer& server, const std::string& name) {
    server.with_account([&](Account& a) {
        std::erase_if(a.files, [&](const auto& f) { return f.second.name == name; });
    });
    server.clear_requests();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() > 1 && args[1] == "--child") return child(args);

    TempDir tmp;
    CloudServer server;
    const std::string url = server.base_url();
    const std::string token = server.add_token();
    const std::string api_url = url + "/sync-api.php";
    const std::string auth = "Authorization: Bearer " + token;
    FilesAPI api(url, token);

    const fs::path src = tmp / "big.bin";
    std::int64_t id = 0;
    std::string sha;
    {
        std::string content = random_bytes(BIG);
        kstvsync::testing::write_file(src, content);
        sha = kstvsync::sha256_hex(content);
        id = server.add_file(std::nullopt, "big.bin", content);
    }

    double best_ours = 1e9, best_curl = 1e9;
    long peak = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        fs::remove(tmp / "curl.bin");
        best_curl = std::min(best_curl, curl_seconds({"-H", auth, "-o", (tmp / "curl.bin").string(),
                                                      api_url + "?op=download&id=" + std::to_string(id)}));
        fs::remove(tmp / "ours.bin");
        Sample s = ours({"download", url, token, std::to_string(id), (tmp / "ours.bin").string()});
        best_ours = std::min(best_ours, s.seconds);
        peak = std::max(peak, s.peak_kib);
        server.clear_requests();
    }
    report("download", best_ours, best_curl, peak);

    best_ours = best_curl = 1e9;
    peak = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        // curl sends the whole file as one chunk of an upload we start and finish.
        const std::string name = "curl" + std::to_string(i);
        nlohmann::ordered_json start = {{"size", BIG}, {"sha256", sha}, {"folder_id", nullptr}, {"name", name}};
        const std::string upload = api.call("upload_start", "POST", start).at("upload");
        best_curl = std::min(best_curl, curl_seconds({"-H", auth, "-H", "Content-Type: application/octet-stream",
                                                      "-H", "Expect:", "-T", src.string(),
                                                      api_url + "?op=upload_chunk&upload=" + upload + "&offset=0"}));
        api.call("upload_finish", "POST", nlohmann::ordered_json{{"upload", upload}});
        forget_file(server, name);

        Sample s = ours({"upload", url, token, src.string(), sha, std::to_string(BIG), "ours" + std::to_string(i), "0"});
        best_ours = std::min(best_ours, s.seconds);
        peak = std::max(peak, s.peak_kib);
        forget_file(server, "ours" + std::to_string(i));
    }
    report("upload", best_ours, best_curl, peak);

    const fs::path small = tmp / "small.bin";
    const std::string bytes = random_bytes(LIMITED);
    kstvsync::testing::write_file(small, bytes);
    Sample s = ours({"upload", url, token, small.string(), kstvsync::sha256_hex(bytes), std::to_string(LIMITED),
                     "limited", std::to_string(LIMIT_KBPS)});
    std::printf("limited   4 MiB at 1000 KB/s: %.2f s (4 s +/- 15%% %s)\n", s.seconds,
                s.seconds >= 3.4 && s.seconds <= 4.6 ? "ok" : "MISSED");
    return 0;
}
