// The sync-state database: the base of every link end, the checksum cache
// and the activity log, in one SQLite file shared by every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kstvsync/clock.h"
#include "kstvsync/flush.h"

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

// The places a link end's base was made for: this computer's folder, and
// the NAS folder or the cloud server, account and folder (none: the whole
// account). The fields of the other kind of end are empty.
struct Places {
    std::string local;
    std::string nas;
    std::string server;
    std::string account;
    std::optional<std::int64_t> folder;

    bool operator==(const Places&) const = default;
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

// A file placed, or a folder made, in a batch that could not be flushed:
// the item that placed it (0 for none: a folder is made for no item), the
// error, which names it or a folder above it, and its path.
struct Unflushed {
    int item = 0;
    std::filesystem::filesystem_error error;
    std::filesystem::path path;
};

// For a failure that cannot be reported otherwise, as its run ended first:
// printed on standard error, never lost without a word.
void print_unflushed(const Unflushed& u);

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
    // Forgets the pair's base, base folders and places in one transaction.
    void forget_link(const std::string& link);

    // The places the pair's base was made for, or none when no record names them.
    std::optional<Places> places(const std::string& link);
    // Before a run reads the pair's base: true when the base may serve the
    // places `now`. A pair without a record (a store from before records)
    // keeps its base and gains the record. A record of other places: the
    // base and base folders are forgotten in one transaction with the new
    // record, and false.
    bool match_places(const std::string& link, const Places& now);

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

    using Check = PlacedCheck;
    // A file was just renamed into place: its data and its name reach the
    // disk before any row that may describe it commits. On a file system
    // not yet proven in this process, or where a flush has failed, a file
    // with a check is also read back from the disk and checked (see
    // Flusher). In a batch, that is before the batch's next commit;
    // elsewhere it is now, and a file that fails is taken back (see Placed)
    // and the failure thrown.
    void placed(const std::filesystem::path& file, Check check = {});
    // A folder was just made on the way to a placed file: its name in its
    // parent is flushed with the file. Outside a batch, now; a failure is
    // thrown.
    void made_folder(const std::filesystem::path& folder);

    using Flush = FlushFiles;
    // Seams for tests: the flush, and a call after each commit of held rows.
    void set_flush(Flush flush);
    void set_on_commit(std::function<void()> on_commit);

    // Held for each statement and the reading of its rows, never while a
    // file is flushed; callers never need it.
    std::recursive_mutex lock;

private:
    class Stmt;
    class Txn;
    enum Query : int;
    struct Held;
    Stmt& stmt(Query q);

    // The open batch when it belongs to the calling thread, else null.
    Batch* own_batch() const;
    // Commits this thread's batch, if it has one, before a read or a write
    // of its own that must see or follow the batch's rows.
    void commit_own();
    void commit_rows(const std::vector<Held>& rows);
    // Holds the row in this thread's open batch, or writes it in a
    // transaction of its own.
    void write(Held h);
    void run_held(const Held& h);
    std::unordered_map<std::string, BaseDir> read_dirs(const std::string& link);
    std::optional<Places> read_places(const std::string& link);

    sqlite3* c_ = nullptr;
    Clock& clock_;
    std::vector<std::unique_ptr<Stmt>> stmts_;
    // Set and cleared only by the batch's own thread; other threads read
    // them only to learn that the batch is not theirs.
    std::atomic<Batch*> batch_ = nullptr;
    std::atomic<std::thread::id> batch_owner_;
    // Never under the lock.
    Flusher flusher_;
    std::function<void()> on_commit_;
};

// While a batch is open, the base, cache and activity rows its thread writes
// are held and committed together: when 1000 are held, when the first has
// waited `seconds`, at commit(), and when the batch ends, however it ends.
// Files placed meanwhile are flushed before the rows written with or after
// them commit: in place at commit(), on a thread of their own when the
// rows fall due mid-run (those rows then wait for the batch's next commit).
// A file that cannot be flushed is never recorded: the rows of the item
// that placed it are dropped, the copy (which the disk may not hold) is
// taken back, and take_unflushed() hands out the failure. A folder whose
// flush failed takes with it every file and folder placed below it in the
// batch, in this flush or a later one, and is lost(). A commit that
// fails keeps its rows for the next. Until their commit the rows are in no
// connection's view, not even its own thread's reads, which commit them
// first. Other threads never join the batch and never wait on its flushes.
// A crash loses only rows not yet committed, so the base can only lag the
// files. A second batch opened while one is open is a no-op.
class State::Batch {
public:
    explicit Batch(State& state, double seconds = 0.25);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // While it lives, the rows written and files placed on this thread
    // belong to item n (n > 0): one file's action.
    class Item {
    public:
        Item(Batch& batch, int n);
        ~Item();
        Item(const Item&) = delete;
        Item& operator=(const Item&) = delete;

    private:
        Batch& batch_;
    };

    // Flushes what was placed and commits the held rows now; a commit that
    // fails reaches the caller and keeps them.
    void commit();
    // Commits when the held rows are due; for the start of each action.
    void tick();
    // The placed files whose flush failed since the last call, one per item,
    // and the topmost folders made that were lost with them. A batch that
    // ends with failures nobody took prints them.
    std::vector<Unflushed> take_unflushed();
    // Whether the folder was made in this batch, and its flush (or one
    // above it) failed: it may be gone after a power cut.
    bool lost(const std::filesystem::path& folder) const;

private:
    friend class State;
    bool due() const;
    void hold(Held h);
    void placed(Placed p);
    // Commits what is ready; with files placed, flushes them first, in the
    // background when `background`, else here.
    void flush_and_commit(bool background);
    // Waits for the flush under way and takes in its result.
    void finish_flush();
    // Takes in a flush's failures: the items they hit lose their rows, the
    // files are taken back; the rows that waited on it are ready.
    void settle(const FlushOutcome& outcome, std::vector<Held> rows,
                const std::vector<Placed>& placed);

    State& st_;
    const double seconds_;
    const bool open_;  // false: another batch was open, and this one is a no-op
    int item_ = 0;     // the item rows are written for now; 0 for none
    std::vector<Held> held_;      // written since the flush under way began
    std::vector<Placed> placed_;  // placed or made since then
    double first_ = 0;            // when the oldest held row was written
    std::vector<Held> ready_;     // flushed or needing none, to commit
    // The flush under way, what it flushes, and the rows that wait on it.
    std::future<FlushOutcome> flushing_;
    std::vector<Placed> flushing_placed_;
    std::vector<Held> flushing_rows_;
    std::set<int> failed_items_;
    std::vector<FlushFailure> failed_folders_;  // in any flush so far
    std::set<std::string> lost_folders_;
    std::vector<Unflushed> unflushed_;
};

}  // namespace kstvsync
