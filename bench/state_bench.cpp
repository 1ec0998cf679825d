// Each State method beside a bare prepared statement doing the same SQL, so
// the cost of the store's own work (locking, transactions, records) shows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <unordered_map>

#include "kstvsync/state.h"

namespace fs = std::filesystem;
using kstvsync::State;

namespace {

// Rows written or read by each bulk benchmark; the lookup benchmarks cycle over the same keys.
constexpr int N = 100000;

// Deletes the database and its WAL and shared-memory sidecars, so a fresh run starts with no old
// rows or journal.
fs::path fresh_db(const char* name) {
    fs::path dir = fs::temp_directory_path() / "kstv-bench";
    fs::create_directories(dir);
    fs::path p = dir / name;
    // fs::remove ignores missing files, so a first run passes here without error.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
    return p;
}

// Spreads keys over 400 folder names, e.g. i = 1234 gives "folder/34/file-1234".
std::string key_of(int i) { return "folder/" + std::to_string(i % 400) + "/file-" + std::to_string(i); }

// A connection set up as State sets up its own.
struct Bare {
    sqlite3* db = nullptr;
    explicit Bare(const fs::path& p) {
        // The State lives to the end of the constructor, long enough to create the tables the bare
        // statements use.
        State init(p);  // creates the schema
        sqlite3_open(p.c_str(), &db);
        // Waits up to 30 s on a locked database instead of failing at once.
        sqlite3_busy_timeout(db, 30000);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
    ~Bare() { sqlite3_close(db); }
    // Leaves the statement null when the SQL does not prepare; the caller finalizes what it gets.
    sqlite3_stmt* prep(const char* sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        return s;
    }
    void exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

void BM_State_set_base(benchmark::State& bs) {
    for (auto _ : bs) {
        // Each iteration starts from an empty database and makes 100,000 calls, hence one
        // registered iteration.
        State st(fresh_db("a.db"));
        for (int i = 0; i < N; ++i) {
            auto k = key_of(i);
            // Arguments in the order of the bare insert's columns: link, key, path, sha, and i for
            // both size and rid.
            st.set_base("x:cloud", k, k, "e3b0c44298fc1c149afbf4c8996fb924", i, i);
        }
    }
    bs.SetItemsProcessed(bs.iterations() * N);
}

void BM_Bare_set_base(benchmark::State& bs) {
    for (auto _ : bs) {
        Bare b(fresh_db("b.db"));
        // BEGIN IMMEDIATE and COMMIT around each row give one committed transaction per insert,
        // the unit one set_base call is compared with.
        auto* begin = b.prep("BEGIN IMMEDIATE");
        auto* commit = b.prep("COMMIT");
        auto* s = b.prep("INSERT OR REPLACE INTO base(link,key,path,sha,size,rid) VALUES(?,?,?,?,?,?)");
        for (int i = 0; i < N; ++i) {
            auto k = key_of(i);
            sqlite3_step(begin);
            sqlite3_reset(begin);
            // SQLITE_TRANSIENT makes sqlite copy each text, so k may change on the next pass.
            sqlite3_bind_text(s, 1, "x:cloud", -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 2, k.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 3, k.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 4, "e3b0c44298fc1c149afbf4c8996fb924", -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 5, i);
            sqlite3_bind_int64(s, 6, i);
            sqlite3_step(s);
            sqlite3_reset(s);
            sqlite3_step(commit);
            sqlite3_reset(commit);
        }
        // The three statements are finalized before the Bare closes its connection.
        for (auto* st : {begin, commit, s}) sqlite3_finalize(st);
    }
    bs.SetItemsProcessed(bs.iterations() * N);
}

fs::path filled_db(const char* name) {
    // The fill runs once per process; later calls, including from other benchmarks, only rebuild
    // the path.
    static bool made = false;
    fs::path p = fs::temp_directory_path() / "kstv-bench" / name;
    if (!made) {
        p = fresh_db(name);
        Bare b(p);
        // All 200,000 inserts share one transaction so that setup stays short.
        b.exec("BEGIN");
        auto* s = b.prep("INSERT INTO base(link,key,path,sha,size,rid) VALUES('x:cloud',?,?,'s',1,1)");
        // Every cache row has size 1 and mtime_ns 2, the values the cached_sha lookups ask for.
        auto* h = b.prep("INSERT INTO hcache(abspath,size,mtime_ns,sha) VALUES(?,1,2,'s')");
        for (int i = 0; i < N; ++i) {
            auto k = key_of(i);
            sqlite3_bind_text(s, 1, k.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 2, k.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(s);
            sqlite3_reset(s);
            sqlite3_bind_text(h, 1, k.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(h);
            sqlite3_reset(h);
        }
        sqlite3_finalize(s);
        sqlite3_finalize(h);
        b.exec("COMMIT");
        made = true;
    }
    return p;
}

void BM_State_base(benchmark::State& bs) {
    State st(filled_db("filled.db"));
    // Reads all 100,000 rows for "x:cloud" in each iteration.
    for (auto _ : bs) benchmark::DoNotOptimize(st.base("x:cloud").size());
    bs.SetItemsProcessed(bs.iterations() * N);
}

// The bare form builds the same map of records that callers of State.base need.
void BM_Bare_base(benchmark::State& bs) {
    Bare b(filled_db("filled.db"));
    auto* s = b.prep("SELECT * FROM base WHERE link=?");
    // Copies a column into a string while the row is current; sqlite's pointer lasts only until
    // the next step.
    auto text = [s](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i))); };
    for (auto _ : bs) {
        std::unordered_map<std::string, kstvsync::BaseEntry> out;
        sqlite3_bind_text(s, 1, "x:cloud", -1, SQLITE_TRANSIENT);
        while (sqlite3_step(s) == SQLITE_ROW) {
            // SELECT * relies on the table's column order matching BaseEntry's fields: link, key,
            // path, sha, size, rid.
            kstvsync::BaseEntry e{text(0), text(1), text(2), text(3), sqlite3_column_int64(s, 4),
                                  sqlite3_column_int64(s, 5)};
            // The key is copied first because emplace may read e.key after e has been moved.
            std::string k = e.key;
            out.emplace(std::move(k), std::move(e));
        }
        // The reset keeps the binding, so the next iteration rebinds the same link and rescans.
        sqlite3_reset(s);
        benchmark::DoNotOptimize(out.size());
    }
    sqlite3_finalize(s);
    bs.SetItemsProcessed(bs.iterations() * N);
}

void BM_State_cached_sha(benchmark::State& bs) {
    State st(filled_db("filled.db"));
    int i = 0;
    // i cycles through all N keys, so every lookup finds a row written by filled_db.
    for (auto _ : bs) benchmark::DoNotOptimize(st.cached_sha(key_of(i++ % N), 1, 2));
}

void BM_Bare_cached_sha(benchmark::State& bs) {
    Bare b(filled_db("filled.db"));
    // Prepared once outside the loop, so each lookup pays only bind, step and reset.
    auto* s = b.prep("SELECT sha FROM hcache WHERE abspath=? AND size=? AND mtime_ns=?");
    int i = 0;
    for (auto _ : bs) {
        auto k = key_of(i++ % N);
        sqlite3_bind_text(s, 1, k.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, 1);
        sqlite3_bind_int64(s, 3, 2);
        if (sqlite3_step(s) == SQLITE_ROW)
            benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))));
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
}

void BM_State_log(benchmark::State& bs) {
    State st(fresh_db("log.db"));
    // Each call appends one activity record to the same fresh database.
    for (auto _ : bs) st.log("x:cloud", "up", "some/file.txt", "detail");
}

void BM_Bare_log(benchmark::State& bs) {
    Bare b(fresh_db("log2.db"));
    auto* begin = b.prep("BEGIN IMMEDIATE");
    auto* commit = b.prep("COMMIT");
    auto* ins = b.prep("INSERT INTO activity(ts,link,kind,path,detail) VALUES(?,?,?,?,?)");
    // Deletes ids below the newest minus 2000; with a top id of 5000 it keeps 3000..5000, i.e.
    // 2001 rows.
    auto* prune = b.prep("DELETE FROM activity WHERE id < (SELECT MAX(id) - 2000 FROM activity)");
    for (auto _ : bs) {
        sqlite3_step(begin);
        sqlite3_reset(begin);
        // A fixed timestamp, so no clock read enters the bare timing.
        sqlite3_bind_int64(ins, 1, 1700000000);
        sqlite3_bind_text(ins, 2, "x:cloud", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, "up", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 4, "some/file.txt", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 5, "detail", -1, SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
        sqlite3_step(prune);
        sqlite3_reset(prune);
        // Insert and prune commit together, one transaction per record.
        sqlite3_step(commit);
        sqlite3_reset(commit);
    }
    for (auto* st : {begin, commit, ins, prune}) sqlite3_finalize(st);
}

}  // namespace

// One iteration, since a single pass already makes 100,000 writes to a fresh file.
BENCHMARK(BM_State_set_base)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Bare_set_base)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_State_base)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_base)->Unit(benchmark::kMillisecond);
// Microseconds, since each iteration is a single lookup.
BENCHMARK(BM_State_cached_sha)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare_cached_sha)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_State_log)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare_log)->Unit(benchmark::kMicrosecond);

// Supplies main, which runs all the benchmarks registered above.
BENCHMARK_MAIN();
