// Real link ends for engine tests: this computer's folder and a NAS folder
// in a temp dir (LinkTest), or this computer's folder and a folder on the
// test cloud server (CloudLinkTest); one state database, a trash that can be
// told to fail, and a clock that names conflict copies and keep folders.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "kstvsync/api/sha256.h"
#include "kstvsync/engine/engine.h"
#include "kstvsync/sides/disk.h"
#include "kstvsync/sides/names.h"
#include "kstvsync/sides/nas.h"
#include "kstvsync/state.h"
#include "temp_env.h"

namespace kstvsync::testing {

// Moves files into a folder of its own, or refuses when told to.
class FolderTrash final : public Trash {
public:
    explicit FolderTrash(std::filesystem::path dir) : dir_(std::move(dir)) {}
    bool move_to_trash(const std::filesystem::path& file, const std::filesystem::path&) override {
        if (fail) return false;
        std::filesystem::create_directories(dir_);
        auto to = dir_ / (std::to_string(moved.size()) + " " + file.filename().string());
        std::filesystem::rename(file, to);
        moved.push_back(file);
        return true;
    }
    std::filesystem::path holds(std::size_t i) const {
        return dir_ / (std::to_string(i) + " " + moved.at(i).filename().string());
    }
    bool fail = false;
    std::vector<std::filesystem::path> moved;

private:
    std::filesystem::path dir_;
};

// The local date of a wall time, as keep folders are named.
inline std::string local_day(double wall) {
    auto t = static_cast<std::time_t>(wall);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

class LinkTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::filesystem::path here_root = tmp / "here";
    std::filesystem::path nas_root = tmp / "nas";
    // Ahead of the real clock, so files written by a test are never busy.
    FakeClock clock{0, static_cast<double>(std::time(nullptr)) + 600};
    State state{tmp / "state.db", clock};
    FolderTrash trash{tmp / "trash"};
    std::string id = "L1:nas";
    std::string mode = "sync";
    bool approve = false;
    // Asked before every action and by every scan and copy; return true to stop.
    std::function<bool()> on_stop;
    // Called with each piece a copy moves.
    std::function<void(std::int64_t)> on_progress;

    void SetUp() override {
        std::filesystem::create_directories(here_root);
        std::filesystem::create_directories(nas_root);
        env_.set("COMPUTERNAME", "Mac");
    }

    // One run of the link end with fresh sides, as the service makes them.
    virtual Report run() {
        DiskSide local(here_root, state, "This computer", trash, clock);
        NasSide nas(nas_root, state, "NAS", trash, clock);
        LinkSync link(id, local, nas, mode, state, stop_test(), progress_callback(), approve, clock);
        return link.run();
    }
    StopTest stop_test() {
        if (!on_stop) return {};
        return [this] { return on_stop(); };
    }
    Progress progress_callback() {
        if (!on_progress) return {};
        return [this](std::int64_t n) { on_progress(n); };
    }

    void here(const std::string& rel, const std::string& bytes) { write_file(here_root / rel, bytes); }
    void there(const std::string& rel, const std::string& bytes) { write_file(nas_root / rel, bytes); }
    std::string here(const std::string& rel) { return read_file(here_root / rel); }
    std::string there(const std::string& rel) { return read_file(nas_root / rel); }
    bool here_has(const std::string& rel) { return exists(here_root / rel); }
    bool there_has(const std::string& rel) { return exists(nas_root / rel); }

    static bool exists(const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
    }

    // Every file below a root (relative paths, sorted), the program's own
    // folders and temp files included.
    static std::vector<std::string> files(const std::filesystem::path& root) {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::recursive_directory_iterator(root))
            if (!e.is_directory()) out.push_back(e.path().lexically_relative(root).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Activity rows of this pair, oldest first, as "kind path | detail".
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        auto recent = state.recent(1000);
        for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
            if (it->link != id) continue;
            std::string row = it->kind + " " + it->path.value_or("");
            if (it->detail && !it->detail->empty()) row += " | " + *it->detail;
            out.push_back(row);
        }
        return out;
    }
    // The conflict copy's name this fixture's clock and computer give.
    std::string conflict_of(const std::string& rel, int copy = 1) {
        return conflict_name(rel, clock, "Mac", copy);
    }

    // Rows written since the last call.
    std::vector<std::string> new_rows() {
        auto all = rows();
        std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())),
                                       all.end());
        seen_ = all.size();
        return fresh;
    }

    // The base entry of a path, or a default one (path "") when there is none.
    BaseEntry base_of(const std::string& rel) {
        auto b = state.base(id);
        auto it = b.find(key(rel));
        return it == b.end() ? BaseEntry{} : it->second;
    }
    std::vector<std::string> base_paths() {
        std::vector<std::string> out;
        for (const auto& [k, e] : state.base(id)) out.push_back(e.path);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> base_dirs() {
        std::vector<std::string> out;
        for (const auto& [k, e] : state.base_dirs(id)) out.push_back(e.path);
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::string sha(const std::string& bytes) { return sha256_hex(bytes); }

private:
    ScopedEnv env_;
    std::size_t seen_ = 0;
};

}  // namespace kstvsync::testing
