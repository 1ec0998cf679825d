// Scan speed against the bare tools on the same bytes:
//  - a warm scan (every checksum cached) of 20,000 small files in 400 folders
//    against a stat walk by find(1): target at least half its speed;
//  - a first scan (every file hashed) of 1 GiB in 20 files against
//    `openssl dgst -sha256`: target at least 90% of its throughput.
// Prints the median of several runs and the ratios; exits 1 when a target is missed.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kstvsync/sides.h"
#include "kstvsync/state.h"

namespace fs = std::filesystem;
using namespace kstvsync;

namespace {

double seconds_of(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median_of(int runs, const std::function<double()>& one) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) t.push_back(one());
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(2);
    }
}

void write_bytes(const fs::path& p, std::size_t n, char fill) {
    std::ofstream f(p, std::ios::binary);
    std::string piece(1 << 20, fill);
    for (std::size_t done = 0; done < n; done += piece.size())
        f.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), n - done)));
}

// Every file old enough that none is busy.
void age_all(const fs::path& root) {
    run("find '" + root.native() + "' -type f -exec touch -d '2020-01-01' {} +");
}

long max_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "kstv-scan-bench-XXXXXX").native();
    if (!mkdtemp(tmpl.data())) return 2;
    const fs::path base = tmpl;
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{base};

    // 20,000 small files in 400 folders (20 top folders of 20 each).
    const fs::path small = base / "small";
    for (int d = 0; d < 400; ++d) {
        fs::path dir = small / ("group " + std::to_string(d / 20)) / ("folder " + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 50; ++f)
            std::ofstream(dir / ("note-" + std::to_string(f) + ".txt")) << "file " << d << "/" << f;
    }
    age_all(small);

    // 1 GiB in 20 files.
    const fs::path big = base / "big";
    fs::create_directories(big);
    std::string big_list;
    for (int i = 0; i < 20; ++i) {
        fs::path p = big / ("video-" + std::to_string(i) + ".bin");
        write_bytes(p, (1u << 30) / 20, static_cast<char>('a' + i));
        big_list += " '" + p.native() + "'";
    }
    age_all(big);

    State state(base / "state.db");
    DiskSide small_side(small, state);
    const std::size_t found = small_side.scan().files.size();  // fills the cache
    if (found != 20000) {
        std::fprintf(stderr, "warm scan saw %zu files\n", found);
        return 2;
    }

    const int runs = 7;
    const double find_s = median_of(runs, [&] {
        return seconds_of([&] { run("find '" + small.native() + "' -printf '%s %T@\\n' >/dev/null"); });
    });
    const double warm_s = median_of(runs, [&] {
        return seconds_of([&] {
            DiskSide side(small, state);
            side.scan();
        });
    });

    run("cat" + big_list + " >/dev/null");  // both contenders read from the page cache
    const double openssl_s = median_of(3, [&] {
        return seconds_of([&] { run("openssl dgst -sha256" + big_list + " >/dev/null"); });
    });
    const long rss_before = max_rss_kib();
    int round = 0;
    const double first_s = median_of(3, [&] {
        State fresh(base / ("first-" + std::to_string(round++) + ".db"));  // an empty cache
        DiskSide side(big, fresh);
        return seconds_of([&] { side.scan(); });
    });
    const long rss_growth = max_rss_kib() - rss_before;

    const double gib = 1.0;
    const double warm_ratio = find_s / warm_s;
    const double hash_ratio = openssl_s / first_s;
    std::printf("warm scan, 20000 files / 400 folders: %.1f ms (find -printf: %.1f ms) -> %.2f of find's speed (target >= 0.50)\n",
                warm_s * 1e3, find_s * 1e3, warm_ratio);
    std::printf("first scan, 1 GiB / 20 files: %.0f ms = %.2f GiB/s (openssl dgst: %.0f ms = %.2f GiB/s) -> %.2f of its throughput (target >= 0.90)\n",
                first_s * 1e3, gib / first_s, openssl_s * 1e3, gib / openssl_s, hash_ratio);
    std::printf("peak memory growth during the first scans: %ld KiB\n", rss_growth);
    return warm_ratio >= 0.5 && hash_ratio >= 0.9 ? 0 : 1;
}
