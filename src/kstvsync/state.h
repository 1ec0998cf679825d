// The sync-state database: the base of every link end, the checksum cache
// and the activity log, in one SQLite file shared by every thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

    // Held by every method for its whole body; callers never need it.
    std::recursive_mutex lock;

private:
    class Stmt;
    class Txn;
    enum Query : int;
    Stmt& stmt(Query q);

    sqlite3* c_ = nullptr;
    Clock& clock_;
    std::vector<std::unique_ptr<Stmt>> stmts_;
};

}  // namespace kstvsync
