// The sync-state database: the base of every link end, the checksum cache
// and the activity log, in one SQLite file shared by every thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kstvsync/clock.h"

struct sqlite3;

namespace kstvsync {

extern const std::string_view SCHEMA;

// A file as both sides of a link end last agreed on it.
struct BaseEntry {
    std::string link;
    std::string key;
    std::string path;
    std::string sha;
    std::int64_t size = 0;
    std::optional<std::int64_t> rid;
};

// A folder present on both sides at the end of the last completed run.
struct BaseDir {
    std::string link;
    std::string key;
    std::string path;
    std::optional<std::int64_t> rid;
};

// A folder found by a side: its relative path and, in the cloud, its id.
struct FolderEntry {
    std::string path;
    std::optional<std::int64_t> rid;
};

// A checksum cache row, as a whole scan reads it.
struct CachedSha {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string sha;
};

struct Activity {
    std::int64_t id = 0;
    std::int64_t ts = 0;
    std::optional<std::string> link;
    std::string kind;
    std::optional<std::string> path;
    std::optional<std::string> detail;
};

class State {
public:
    class Batch;

    // Opens (or creates) the database; throws DbError on failure.
    explicit State(const std::filesystem::path& path, Clock& clock = system_clock(),
                   int busy_timeout_ms = 30000);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::unordered_map<std::string, BaseEntry> base(const std::string& link);
    void set_base(const std::string& link, const std::string& key, const std::string& path,
                  const std::string& sha, std::int64_t size,
                  std::optional<std::int64_t> rid = std::nullopt);
    void drop_base(const std::string& link, const std::string& key);
    // The pair's row of one key, or none.
    std::optional<BaseEntry> base_entry(const std::string& link, const std::string& key);
    // Drops the pair's rows of every key in one transaction: a reader sees
    // all of them or none of them gone.
    void drop_bases(const std::string& link, const std::vector<std::string>& keys);

    std::unordered_map<std::string, BaseDir> base_dirs(const std::string& link);
    // Afterwards the pair's folder rows are exactly `dirs`; nothing is written
    // when they already are.
    void set_dirs(const std::string& link,
                  const std::unordered_map<std::string, FolderEntry>& dirs);
    void forget_link(const std::string& link);

    std::optional<std::string> cached_sha(const std::string& abspath, std::int64_t size,
                                          std::int64_t mtime_ns);
    void put_sha(const std::string& abspath, std::int64_t size, std::int64_t mtime_ns,
                 const std::string& sha);
    // Every cache row whose path text lies below the folder text dir, by path:
    // one query for a whole scan instead of one per file.
    std::unordered_map<std::string, CachedSha> cached_shas_under(const std::string& dir);

    void log(const std::string& link, const std::string& kind, const std::string& path = "",
             const std::string& detail = "");
    std::vector<Activity> recent(std::int64_t n = 200);

    // A file was just renamed into place: its data and its name reach the
    // disk before the next commit of this store, so no row can outlive,
    // across a power cut, the file it describes.
    void placed(const std::filesystem::path& file);

    // Makes the placed files durable (by default an fdatasync of each and an
    // fsync of each of their folders); throws filesystem_error when it cannot.
    using Flush = std::function<void(const std::vector<std::filesystem::path>& files)>;
    // Seams for tests: the flush, and a call after each commit of held rows.
    void set_flush(Flush flush);
    void set_on_commit(std::function<void()> on_commit);

    // Held by every method for its whole body; callers never need it.
    std::recursive_mutex lock;

private:
    class Stmt;
    class Txn;
    enum Query : int;
    struct Held;
    Stmt& stmt(Query q);

    // The open batch when it belongs to the calling thread, else null.
    Batch* own_batch();
    // Commits the held rows in one transaction, after flushing what was
    // placed. Pipelined, a flush that is needed runs in the background and
    // its rows wait for the next commit; otherwise everything held is
    // committed on return.
    void commit_held(bool pipelined = false);
    // Commits the rows of the flush under way once it is done.
    void settle();
    void commit_rows(const std::vector<Held>& rows, bool flush);
    // Flushes the placed files, if any, before a commit.
    void flush_placed();
    // Holds the row in this thread's open batch, or writes it in a
    // transaction of its own.
    void write(Held h);
    void run_held(const Held& h);

    sqlite3* c_ = nullptr;
    Clock& clock_;
    std::vector<std::unique_ptr<Stmt>> stmts_;
    Batch* batch_ = nullptr;
    std::vector<std::filesystem::path> placed_files_;
    Flush flush_;
    std::function<void()> on_commit_;
};

// While a batch is open, the base, cache and activity rows its thread writes
// are held and committed together: when 1000 are held, when the first has
// waited `seconds`, at commit(), and when the batch ends, however it ends.
// Rows that fall due after files were placed wait for those files' flush,
// which runs on a thread of its own meanwhile, and are committed at the
// batch's next commit; commit() and the end wait for it. Until their commit
// the rows are in no connection's view, not even its own thread's reads,
// which commit them first. Other threads never join the batch: their calls
// read and write the database as it is, waiting at most for a commit under
// way. A crash loses only rows not yet committed, so the base can only lag
// the files. A second batch opened while one is open is a no-op; so is one
// whose opening flush, of files placed outside any batch, fails.
class State::Batch {
public:
    explicit Batch(State& state, double seconds = 0.25);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Commits the held rows now (a failure reaches the caller and keeps them).
    void commit();
    // Commits when the held rows are due; for the start of each action.
    void tick();

private:
    friend class State;
    bool due() const;

    State& st_;
    const double seconds_;
    const std::thread::id owner_;
    const bool open_;  // false: another batch was open, and this one is a no-op
    std::vector<Held> held_;
    double first_ = 0;  // when the oldest held row was written
    // Rows whose files are being flushed, those files, and that flush.
    std::vector<Held> flushing_rows_;
    std::vector<std::filesystem::path> flushing_files_;
    std::future<void> flushing_;
};

}  // namespace kstvsync
