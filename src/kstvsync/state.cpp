#include "kstvsync/state.h"

#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <set>
#include <system_error>
#include <utility>

#include "kstvsync/errors.h"

namespace kstvsync {

const std::string_view SCHEMA = R"(
CREATE TABLE IF NOT EXISTS base (
  link TEXT NOT NULL, key TEXT NOT NULL, path TEXT NOT NULL, sha TEXT NOT NULL, size INTEGER NOT NULL,
  rid INTEGER, PRIMARY KEY (link, key));
CREATE TABLE IF NOT EXISTS base_dirs (
  link TEXT NOT NULL, key TEXT NOT NULL, path TEXT NOT NULL, rid INTEGER, PRIMARY KEY (link, key));
CREATE TABLE IF NOT EXISTS hcache (
  abspath TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, sha TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS activity (
  id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, link TEXT, kind TEXT NOT NULL, path TEXT, detail TEXT);
CREATE TABLE IF NOT EXISTS places (
  link TEXT PRIMARY KEY, local TEXT NOT NULL, nas TEXT NOT NULL, server TEXT NOT NULL,
  account TEXT NOT NULL, folder INTEGER);
)";

namespace {

[[noreturn]] void fail(sqlite3* db, int rc) {
    throw DbError(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

enum State::Query : int {
    Q_BEGIN, Q_COMMIT, Q_ROLLBACK,
    Q_BASE, Q_SET_BASE, Q_DROP_BASE,
    Q_BASE_DIRS, Q_DEL_DIRS, Q_INS_DIR, Q_FORGET_BASE,
    Q_CACHED_SHA, Q_PUT_SHA, Q_CACHED_UNDER,
    Q_LOG, Q_PRUNE, Q_RECENT,
    Q_BASE_ENTRY,
    Q_PLACES, Q_SET_PLACES, Q_FORGET_PLACES,
    Q_COUNT
};

namespace {

// Writes take the write lock up front: a deferred transaction that has to
// upgrade later fails at once under WAL, whatever the busy time-out.
constexpr const char* SQL[] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT * FROM base WHERE link=?",
    "INSERT OR REPLACE INTO base(link,key,path,sha,size,rid) VALUES(?,?,?,?,?,?)",
    "DELETE FROM base WHERE link=? AND key=?",
    "SELECT * FROM base_dirs WHERE link=?",
    "DELETE FROM base_dirs WHERE link=?",
    "INSERT INTO base_dirs(link,key,path,rid) VALUES(?,?,?,?)",
    "DELETE FROM base WHERE link=?",
    "SELECT sha FROM hcache WHERE abspath=? AND size=? AND mtime_ns=?",
    "INSERT OR REPLACE INTO hcache(abspath,size,mtime_ns,sha) VALUES(?,?,?,?)",
    "SELECT * FROM hcache WHERE abspath >= ? AND abspath < ?",
    "INSERT INTO activity(ts,link,kind,path,detail) VALUES(?,?,?,?,?)",
    "DELETE FROM activity WHERE id < (SELECT MAX(id) - 2000 FROM activity)",
    "SELECT * FROM activity ORDER BY id DESC LIMIT ?",
    "SELECT * FROM base WHERE link=? AND key=?",
    "SELECT * FROM places WHERE link=?",
    "INSERT OR REPLACE INTO places(link,local,nas,server,account,folder) VALUES(?,?,?,?,?,?)",
    "DELETE FROM places WHERE link=?",
};
constexpr std::size_t SQL_COUNT = std::size(SQL);

}  // namespace

// A prepared statement kept for the store's life and reset after each use.
class State::Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr);
        if (rc != SQLITE_OK) fail(db, rc);
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, const std::string& v) {
        check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(s_, i, v));
        return *this;
    }
    Stmt& bind(int i, const std::optional<std::int64_t>& v) {
        check(v ? sqlite3_bind_int64(s_, i, *v) : sqlite3_bind_null(s_, i));
        return *this;
    }

    // Steps once: true with a row, false when done.
    bool step() {
        int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, rc);
    }
    // Runs to completion and leaves the statement ready for the next use.
    void run() {
        Reset r(*this);
        while (step()) {}
    }

    std::string text(const char* col) const {
        int i = index(col);
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i)))
                 : std::string();
    }
    std::optional<std::string> opt_text(const char* col) const {
        if (sqlite3_column_type(s_, index(col)) == SQLITE_NULL) return std::nullopt;
        return text(col);
    }
    std::int64_t int64(const char* col) const { return sqlite3_column_int64(s_, index(col)); }
    std::optional<std::int64_t> opt_int64(const char* col) const {
        int i = index(col);
        if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_int64(s_, i);
    }

    // Resets and clears bindings when a use of the statement ends, however it ends.
    struct Reset {
        explicit Reset(Stmt& s) : s(s) {}
        ~Reset() {
            sqlite3_reset(s.s_);
            sqlite3_clear_bindings(s.s_);
        }
        Stmt& s;
    };

private:
    // Rows are read by column name, as the tables may carry columns of their own.
    // Where a name was found last time is tried first (and checked), since a
    // scan reads its rows by the ten thousand.
    int index(const char* col) const {
        int n = sqlite3_column_count(s_);
        for (const auto& [name, i] : found_)
            if (name == col && i < n && std::string_view(sqlite3_column_name(s_, i)) == col) return i;
        for (int i = 0; i < n; ++i)
            if (std::string_view(sqlite3_column_name(s_, i)) == col) {
                auto known = std::find_if(found_.begin(), found_.end(),
                                          [&](const auto& f) { return f.first == col; });
                if (known != found_.end()) known->second = i;
                else found_.emplace_back(col, i);
                return i;
            }
        throw DbError(SQLITE_ERROR, std::string("no such column: ") + col);
    }
    void check(int rc) {
        if (rc != SQLITE_OK) fail(db_, rc);
    }

    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
    mutable std::vector<std::pair<const char*, int>> found_;  // column name (as passed) -> index
};

// One write transaction: committed by commit(), rolled back otherwise.
class State::Txn {
public:
    explicit Txn(State& st) : st_(st) { st_.stmt(Q_BEGIN).run(); }
    ~Txn() {
        if (open_) {
            try {
                st_.stmt(Q_ROLLBACK).run();
            } catch (const DbError&) {
                // The failure that got us here is the one worth reporting.
            }
        }
    }
    void commit() {
        st_.stmt(Q_COMMIT).run();
        open_ = false;
        if (st_.on_commit_) st_.on_commit_();
    }

private:
    State& st_;
    bool open_ = true;
};

// A write held by a batch: one row to set or drop, and the item it is for.
struct State::Held {
    enum Kind { set_base, drop_base, put_sha, log } kind;
    std::string link;
    std::string key;     // activity: its kind
    std::string path;    // cache: the absolute path
    std::string sha;     // activity: its detail
    std::int64_t size = 0;  // activity: its time
    std::int64_t mtime_ns = 0;
    std::optional<std::int64_t> rid;
    int item = 0;
};

void print_unflushed(const Unflushed& u) {
    std::cerr << "Not recorded as synced, as it could not be written to disk: " << u.error.what()
              << "\n";
}

State::State(const std::filesystem::path& path, Clock& clock, int busy_timeout_ms)
    : clock_(clock), stmts_(Q_COUNT) {
    static_assert(SQL_COUNT == Q_COUNT);
    int rc = sqlite3_open_v2(path.c_str(), &c_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    try {
        if (rc != SQLITE_OK) fail(c_, rc);
        sqlite3_busy_timeout(c_, busy_timeout_ms);
        sqlite3_exec(c_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        // Consistent after a crash in WAL mode; a power cut may lose the last commits.
        sqlite3_exec(c_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        // Commits do not wait for the disk, but a checkpoint waits for two
        // flushes; at SQLite's default of one every 1000 pages those are
        // most of the cost of a run that writes a row per file. One every
        // 10000 pages (a log of 40 MiB at most, removed when the store
        // closes) keeps a crash of the program losing nothing, as before; a
        // power cut may lose the commits since the last checkpoint.
        sqlite3_exec(c_, "PRAGMA wal_autocheckpoint=10000", nullptr, nullptr, nullptr);
        char* err = nullptr;
        rc = sqlite3_exec(c_, std::string(SCHEMA).c_str(), nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            throw DbError(rc, msg);
        }
    } catch (...) {
        sqlite3_close_v2(c_);
        throw;
    }
}

State::~State() {
    stmts_.clear();
    sqlite3_close_v2(c_);
}

State::Stmt& State::stmt(Query q) {
    // Prepared on first use, so a table with other columns fails the call
    // that needs it, not the opening.
    if (!stmts_[q]) stmts_[q] = std::make_unique<Stmt>(c_, SQL[q]);
    return *stmts_[q];
}

namespace {

template <class Stmt>
BaseEntry base_row(const Stmt& s) {
    return BaseEntry{s.text("link"), s.text("key"),   s.text("path"),
                     s.text("sha"),  s.int64("size"), s.opt_int64("rid")};
}

}  // namespace

std::unordered_map<std::string, BaseEntry> State::base(const std::string& link) {
    commit_own();
    std::lock_guard g(lock);
    std::unordered_map<std::string, BaseEntry> out;
    auto& s = stmt(Q_BASE);
    Stmt::Reset r(s);
    s.bind(1, link);
    while (s.step()) {
        BaseEntry e = base_row(s);
        std::string k = e.key;
        out.insert_or_assign(std::move(k), std::move(e));
    }
    return out;
}

std::optional<BaseEntry> State::base_entry(const std::string& link, const std::string& key) {
    commit_own();
    std::lock_guard g(lock);
    auto& s = stmt(Q_BASE_ENTRY);
    Stmt::Reset r(s);
    s.bind(1, link).bind(2, key);
    if (s.step()) return base_row(s);
    return std::nullopt;
}

void State::set_base(const std::string& link, const std::string& key, const std::string& path,
                     const std::string& sha, std::int64_t size, std::optional<std::int64_t> rid) {
    write(Held{Held::set_base, link, key, path, sha, size, 0, rid});
}

void State::drop_base(const std::string& link, const std::string& key) {
    write(Held{Held::drop_base, link, key, {}, {}, 0, 0, std::nullopt});
}

void State::drop_bases(const std::string& link, const std::vector<std::string>& keys) {
    commit_own();
    std::lock_guard g(lock);
    Txn t(*this);
    auto& drop = stmt(Q_DROP_BASE);
    for (const auto& key : keys) drop.bind(1, link).bind(2, key).run();
    t.commit();
}

std::unordered_map<std::string, BaseDir> State::base_dirs(const std::string& link) {
    commit_own();
    std::lock_guard g(lock);
    return read_dirs(link);
}

std::unordered_map<std::string, BaseDir> State::read_dirs(const std::string& link) {
    std::unordered_map<std::string, BaseDir> out;
    auto& s = stmt(Q_BASE_DIRS);
    Stmt::Reset r(s);
    s.bind(1, link);
    while (s.step()) {
        BaseDir d{s.text("link"), s.text("key"), s.text("path"), s.opt_int64("rid")};
        std::string k = d.key;
        out.insert_or_assign(std::move(k), std::move(d));
    }
    return out;
}

void State::set_dirs(const std::string& link,
                     const std::unordered_map<std::string, FolderEntry>& dirs) {
    // The folders the rows name were made before this: flushed first.
    commit_own();
    std::lock_guard g(lock);
    // Every run ends here; one in which no folder came or went finds the rows
    // as they are and writes nothing.
    auto now = read_dirs(link);
    bool same = now.size() == dirs.size() &&
                std::all_of(dirs.begin(), dirs.end(), [&](const auto& kv) {
                    auto it = now.find(kv.first);
                    return it != now.end() && it->second.path == kv.second.path &&
                           it->second.rid == kv.second.rid;
                });
    if (same) return;
    Txn t(*this);
    stmt(Q_DEL_DIRS).bind(1, link).run();
    auto& ins = stmt(Q_INS_DIR);
    for (const auto& [key, d] : dirs) ins.bind(1, link).bind(2, key).bind(3, d.path).bind(4, d.rid).run();
    t.commit();
}

void State::forget_link(const std::string& link) {
    commit_own();
    std::lock_guard g(lock);
    Txn t(*this);
    stmt(Q_FORGET_BASE).bind(1, link).run();
    stmt(Q_DEL_DIRS).bind(1, link).run();
    stmt(Q_FORGET_PLACES).bind(1, link).run();
    t.commit();
}

std::optional<Places> State::places(const std::string& link) {
    commit_own();
    std::lock_guard g(lock);
    return read_places(link);
}

std::optional<Places> State::read_places(const std::string& link) {
    auto& s = stmt(Q_PLACES);
    Stmt::Reset r(s);
    s.bind(1, link);
    if (!s.step()) return std::nullopt;
    return Places{s.text("local"), s.text("nas"), s.text("server"), s.text("account"),
                  s.opt_int64("folder")};
}

bool State::match_places(const std::string& link, const Places& now) {
    commit_own();
    std::lock_guard g(lock);
    // The same places, as at nearly every run: nothing to write, no lock to take.
    if (read_places(link) == now) return true;
    // Read again and written in one transaction: no other writer comes between.
    Txn t(*this);
    const auto was = read_places(link);
    if (was == now) return true;
    if (was) {
        stmt(Q_FORGET_BASE).bind(1, link).run();
        stmt(Q_DEL_DIRS).bind(1, link).run();
    }
    stmt(Q_SET_PLACES).bind(1, link).bind(2, now.local).bind(3, now.nas).bind(4, now.server)
        .bind(5, now.account).bind(6, now.folder).run();
    t.commit();
    return !was;
}

std::optional<std::string> State::cached_sha(const std::string& abspath, std::int64_t size,
                                             std::int64_t mtime_ns) {
    commit_own();
    std::lock_guard g(lock);
    auto& s = stmt(Q_CACHED_SHA);
    Stmt::Reset r(s);
    s.bind(1, abspath).bind(2, size).bind(3, mtime_ns);
    if (s.step()) return s.text("sha");
    return std::nullopt;
}

void State::put_sha(const std::string& abspath, std::int64_t size, std::int64_t mtime_ns,
                    const std::string& sha) {
    write(Held{Held::put_sha, {}, {}, abspath, sha, size, mtime_ns, std::nullopt});
}

std::unordered_map<std::string, CachedSha> State::cached_shas_under(const std::string& dir) {
    // The rows from dir + "/" up to dir + "0" ('/' + 1): exactly the paths
    // that begin with dir + "/", by the index, in byte order.
    std::string lo = dir;
    if (lo.empty() || lo.back() != '/') lo += '/';
    std::string hi = lo;
    hi.back() = '0';
    commit_own();
    std::lock_guard g(lock);
    std::unordered_map<std::string, CachedSha> out;
    auto& s = stmt(Q_CACHED_UNDER);
    Stmt::Reset r(s);
    s.bind(1, lo).bind(2, hi);
    while (s.step()) out[s.text("abspath")] = CachedSha{s.int64("size"), s.int64("mtime_ns"), s.text("sha")};
    return out;
}

void State::log(const std::string& link, const std::string& kind, const std::string& path,
                const std::string& detail) {
    auto ts = static_cast<std::int64_t>(clock_.wall());  // truncated toward zero
    write(Held{Held::log, link, kind, path, detail, ts, 0, std::nullopt});
}

std::vector<Activity> State::recent(std::int64_t n) {
    commit_own();
    std::lock_guard g(lock);
    std::vector<Activity> out;
    auto& s = stmt(Q_RECENT);
    Stmt::Reset r(s);
    s.bind(1, n);
    while (s.step())
        out.push_back(Activity{s.int64("id"), s.int64("ts"), s.opt_text("link"), s.text("kind"),
                               s.opt_text("path"), s.opt_text("detail")});
    return out;
}

void State::placed(const std::filesystem::path& file, Check check) {
    Placed p = Placed::file(file, std::move(check));
    if (Batch* b = own_batch()) return b->placed(std::move(p));
    // No batch of this thread's: the row about the file commits at once.
    auto outcome = flusher_.flush({p}, {});
    if (outcome.lost.empty()) return;
    p.take_back();
    throw outcome.lost.front().second;
}

void State::made_folder(const std::filesystem::path& folder) {
    Placed p = Placed::made_folder(folder);
    if (Batch* b = own_batch()) return b->placed(std::move(p));
    auto outcome = flusher_.flush({p}, {});
    if (!outcome.lost.empty()) throw outcome.lost.front().second;
}

void State::set_flush(Flush flush) { flusher_.set_flush(std::move(flush)); }

void State::set_on_commit(std::function<void()> on_commit) {
    std::lock_guard g(lock);
    on_commit_ = std::move(on_commit);
}

State::Batch* State::own_batch() const {
    if (batch_owner_.load() != std::this_thread::get_id()) return nullptr;
    return batch_.load();
}

void State::commit_own() {
    if (Batch* b = own_batch()) b->flush_and_commit(false);
}

void State::run_held(const Held& h) {
    switch (h.kind) {
    case Held::set_base:
        stmt(Q_SET_BASE).bind(1, h.link).bind(2, h.key).bind(3, h.path).bind(4, h.sha)
            .bind(5, h.size).bind(6, h.rid).run();
        return;
    case Held::drop_base: stmt(Q_DROP_BASE).bind(1, h.link).bind(2, h.key).run(); return;
    case Held::put_sha:
        stmt(Q_PUT_SHA).bind(1, h.path).bind(2, h.size).bind(3, h.mtime_ns).bind(4, h.sha).run();
        return;
    case Held::log:
        stmt(Q_LOG).bind(1, h.size).bind(2, h.link).bind(3, h.key).bind(4, h.path).bind(5, h.sha)
            .run();
        return;
    }
}

void State::write(Held h) {
    if (Batch* b = own_batch()) return b->hold(std::move(h));
    commit_rows({h});
}

void State::commit_rows(const std::vector<Held>& rows) {
    if (rows.empty()) return;
    std::lock_guard g(lock);
    Txn t(*this);
    bool logged = false;
    for (const Held& h : rows) {
        run_held(h);
        logged = logged || h.kind == Held::log;
    }
    if (logged) stmt(Q_PRUNE).run();
    t.commit();
}

// ---- the batch: on its own thread only, and never under the store's lock
// while it flushes ------------------------------------------------------

State::Batch::Batch(State& state, double seconds)
    : st_(state), seconds_(seconds), open_([&] {
          Batch* none = nullptr;
          if (!state.batch_.compare_exchange_strong(none, this)) return false;
          state.batch_owner_ = std::this_thread::get_id();
          return true;
      }()) {}

State::Batch::~Batch() {
    if (!open_) return;
    try {
        flush_and_commit(false);
    } catch (const std::exception& e) {
        // The run has ended by a failure of its own; this one would be lost
        // with it. The rows only lag the files: the next run settles them
        // by content.
        std::cerr << "Could not save the sync state of this run (" << held_.size() + ready_.size()
                  << " rows): " << e.what() << "\n";
    }
    // Failures the run could not report, as it ended first: never nothing.
    for (const Unflushed& u : unflushed_) print_unflushed(u);
    st_.batch_owner_ = std::thread::id();
    st_.batch_ = nullptr;
}

State::Batch::Item::Item(Batch& batch, int n) : batch_(batch) { batch_.item_ = n; }

State::Batch::Item::~Item() { batch_.item_ = 0; }

void State::Batch::commit() {
    if (open_) flush_and_commit(false);
}

void State::Batch::tick() {
    if (open_ && due()) flush_and_commit(true);
}

std::vector<Unflushed> State::Batch::take_unflushed() { return std::exchange(unflushed_, {}); }

bool State::Batch::lost(const std::filesystem::path& folder) const {
    if (lost_folders_.empty()) return false;
    for (auto at = folder; !at.empty(); at = at.parent_path()) {
        if (lost_folders_.count(at.native())) return true;
        if (at == at.parent_path()) break;
    }
    return false;
}

bool State::Batch::due() const {
    return !held_.empty() &&
           (held_.size() >= 1000 || st_.clock_.monotonic() - first_ >= seconds_);
}

void State::Batch::hold(Held h) {
    h.item = item_;
    // The rest of an item whose file already failed.
    if (h.item != 0 && failed_items_.count(h.item)) return;
    if (held_.empty()) first_ = st_.clock_.monotonic();
    held_.push_back(std::move(h));
    if (due()) flush_and_commit(true);
}

void State::Batch::placed(Placed p) {
    p.item = item_;
    placed_.push_back(std::move(p));
}

void State::Batch::flush_and_commit(bool background) {
    finish_flush();
    if (placed_.empty()) {
        ready_.insert(ready_.end(), std::make_move_iterator(held_.begin()),
                      std::make_move_iterator(held_.end()));
        held_.clear();
    } else if (background) {
        // The run goes on meanwhile; these rows wait for the next commit.
        flushing_placed_ = std::exchange(placed_, {});
        flushing_rows_ = std::exchange(held_, {});
        flushing_ = std::async(std::launch::async,
                               [this, placed = flushing_placed_, before = failed_folders_] {
                                   return st_.flusher_.flush(placed, before);
                               });
    } else {
        auto placed = std::exchange(placed_, {});
        auto rows = std::exchange(held_, {});
        settle(st_.flusher_.flush(placed, failed_folders_), std::move(rows), placed);
    }
    // Kept on failure, for the next commit.
    st_.commit_rows(ready_);
    ready_.clear();
}

void State::Batch::finish_flush() {
    if (!flushing_.valid()) return;
    auto outcome = flushing_.get();
    settle(outcome, std::exchange(flushing_rows_, {}), std::exchange(flushing_placed_, {}));
}

void State::Batch::settle(const FlushOutcome& outcome, std::vector<Held> rows,
                          const std::vector<Placed>& placed) {
    failed_folders_.insert(failed_folders_.end(), outcome.folders.begin(), outcome.folders.end());
    const std::size_t reported = unflushed_.size();
    std::set<std::string> failed_files;
    for (const auto& [i, error] : outcome.lost) {
        const Placed& p = placed[i];
        if (p.folder) {
            lost_folders_.insert(p.path.native());
            continue;
        }
        if (!failed_files.insert(p.path.native()).second) continue;
        p.take_back();
        if (p.item == 0 || failed_items_.insert(p.item).second)
            unflushed_.push_back(Unflushed{p.item, error, p.path});
    }
    // Folders have no rows, but their loss is told: the topmost of those
    // lost, under their own names.
    for (const auto& [i, error] : outcome.lost) {
        const Placed& p = placed[i];
        if (!p.folder || lost_folders_.count(p.path.parent_path().native())) continue;
        unflushed_.push_back(Unflushed{
            0, std::filesystem::filesystem_error("cannot flush a made folder to disk", p.path, error.code()),
            p.path});
    }
    // A failed folder that took nothing with it is still told.
    if (unflushed_.size() == reported)
        for (const auto& f : outcome.folders) unflushed_.push_back(Unflushed{0, f.error, f.path});
    if (failed_files.empty()) {
        ready_.insert(ready_.end(), std::make_move_iterator(rows.begin()),
                      std::make_move_iterator(rows.end()));
        return;
    }
    // Every row of a failed item goes, and every cache row of a failed file,
    // wherever it waits.
    auto lost = [&](const Held& h) {
        return (h.item != 0 && failed_items_.count(h.item)) ||
               (h.kind == Held::put_sha && failed_files.count(h.path));
    };
    for (auto* waiting : {&rows, &held_, &ready_}) std::erase_if(*waiting, lost);
    ready_.insert(ready_.end(), std::make_move_iterator(rows.begin()),
                  std::make_move_iterator(rows.end()));
}

}  // namespace kstvsync
