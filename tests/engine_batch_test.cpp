// A run's rows in batches: placed files flushed before the rows that name
// them commit, nothing written when nothing changed, the rows of the actions
// done committed however the run ends, and a run killed anywhere leaving
// nothing the next run cannot settle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cloud_link_fixture.h"
#include "link_fixture.h"

namespace kstvsync {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testing::FakeClock;
using testing::Fault;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class LinkBatch : public testing::LinkTest {
protected:
    // The flushes and commits of the store, in order; a flush as its files
    // and then its folders, relative to the test's folder.
    Strings steps;
    std::mutex steps_m;  // a flush may run on a thread of its own
    // Placed files and folders whose next flush fails, with the error number.
    std::map<std::string, int> fail_once;
    int hashed = 0;

    void SetUp() override {
        LinkTest::SetUp();
        state.set_flush([this](const std::vector<fs::path>& files, const std::vector<fs::path>& folders) {
            auto names = [&](const std::vector<fs::path>& paths) {
                Strings out;
                for (const auto& p : paths) out.push_back(p.lexically_relative(tmp.path()).string());
                std::sort(out.begin(), out.end());
                std::string text;
                for (const auto& n : out) text += " " + n;
                return text;
            };
            std::vector<FlushFailure> failed;
            std::lock_guard g(steps_m);
            for (const auto* paths : {&files, &folders})
                for (const auto& f : *paths) {
                    auto it = fail_once.find(f.lexically_relative(tmp.path()).string());
                    if (it == fail_once.end()) continue;
                    failed.push_back({f, fs::filesystem_error("cannot flush a written file to disk", f,
                                                              std::error_code(it->second, std::generic_category()))});
                    fail_once.erase(it);
                }
            steps.push_back("flush" + names(files) + " |" + names(folders));
            return failed;
        });
        state.set_on_commit([this] {
            std::lock_guard g(steps_m);
            steps.push_back("commit");
        });
    }

    Report run() override {
        auto hasher = [this](const fs::path& p, const StopTest& stop) {
            ++hashed;
            return sha256_file(p, stop);
        };
        DiskSide local(here_root, state, "This computer", trash, clock, hasher);
        NasSide nas(nas_root, state, "NAS", trash, clock, hasher);
        LinkSync link(id, local, nas, mode, state, stop_test(), progress_callback(), approve, clock);
        return link.run();
    }
};

TEST_F(LinkBatch, PlacedFilesAreFlushedBeforeTheirRowsCommitAndAQuietRunWritesNothing) {
    for (std::string f : {"a.txt", "docs/b.txt"}) here(f, f);
    there("c.txt", "c");
    there("new/deep/e.txt", "e");
    Report r = run();
    EXPECT_EQ(r.uploaded, 2);
    EXPECT_EQ(r.downloaded, 2);
    // The scans' cache rows commit unflushed before the base is read; the
    // placed files' rows only after the files were flushed, with the
    // folders that hold their names and the names of the folders made.
    ASSERT_FALSE(steps.empty());
    auto flush = std::find_if(steps.begin(), steps.end(),
                              [](const std::string& s) { return s.starts_with("flush"); });
    ASSERT_NE(flush, steps.end());
    EXPECT_EQ(*flush, "flush here/c.txt here/new/deep/e.txt nas/a.txt nas/docs/b.txt"
                      " | here here/new here/new/deep nas nas/docs");
    EXPECT_EQ(std::count(steps.begin(), steps.end(), *flush), 1);
    EXPECT_TRUE(std::all_of(steps.begin(), flush, [](const std::string& s) { return s == "commit"; }));
    // The batch's rows, then the folders both sides had.
    EXPECT_EQ(Strings(flush + 1, steps.end()), (Strings{"commit", "commit"}));
    EXPECT_EQ(base_paths(), (Strings{"a.txt", "c.txt", "docs/b.txt", "new/deep/e.txt"}));
    // The folder the run made on the NAS is in the base from the next run on.
    run();
    EXPECT_EQ(base_dirs(), (Strings{"docs", "new", "new/deep"}));

    // Nothing changed: no file read, no commit, no flush.
    steps.clear();
    hashed = 0;
    r = run();
    EXPECT_EQ(r.changes(), 0);
    EXPECT_EQ(hashed, 0);
    EXPECT_EQ(steps, Strings{});

    // A run that places nothing (a deletion, a new file's record) never flushes.
    fs::remove(here_root / "a.txt");
    here("d.txt", "d");
    there("d.txt", "d");
    r = run();
    EXPECT_EQ(r.deleted_there, 1);
    EXPECT_FALSE(steps.empty());
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "commit"), static_cast<long>(steps.size()));
    EXPECT_EQ(base_paths(), (Strings{"c.txt", "d.txt", "docs/b.txt", "new/deep/e.txt"}));
}

// A file whose flush fails is never recorded, whether the flush ran in
// place at the run's end or in the background while the run went on: its
// action fails under its own name and no other does, the copy (which the
// disk may not hold) is gone, so is its base, and the next run copies it
// again, even when the user has meanwhile undone the change that it carried.
TEST_F(LinkBatch, AFileThatCannotBeFlushedIsNeverRecordedAndTheNextRunCopiesItAgain) {
    struct Case {
        bool pull;
        bool background;
    };
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        const std::string dir = std::string(c.pull ? "pull" : "push") + (c.background ? "-bg" : "-here");
        SCOPED_TRACE(dir);
        const fs::path from = c.pull ? nas_root : here_root;
        const fs::path to = c.pull ? here_root : nas_root;
        const Strings names{"a.txt", "b.txt", "c.txt"};
        for (const auto& f : names) write_file(from / dir / f, "old " + f);
        run();
        for (const auto& f : names) write_file(from / dir / f, "new " + f);
        const fs::path bad = to / dir / "b.txt";
        fail_once[bad.lexically_relative(tmp.path()).string()] = EIO;
        // Each action's rows fall due at the next, so a flush runs beside it.
        if (c.background) on_stop = [this] {
            clock.advance(0.3);
            return false;
        };
        new_rows();
        Report r = run();
        on_stop = nullptr;
        EXPECT_TRUE(fail_once.empty());
        EXPECT_EQ(r.uploaded + r.downloaded, 2);
        EXPECT_EQ(r.errors, Strings{dir + "/b.txt: Input/output error"});
        EXPECT_FALSE(exists(bad));
        EXPECT_EQ(base_of(dir + "/b.txt").path, "");
        const auto cached = state.cached_shas_under(to.string());
        EXPECT_TRUE(!cached.count(bad.string()) || cached.at(bad.string()).sha == sha("old b.txt"));
        for (std::string f : {"a.txt", "c.txt"}) EXPECT_EQ(base_of(dir + "/" + f).sha, sha("new " + f));
        Strings done = new_rows();
        std::sort(done.begin(), done.end());
        const std::string moved = c.pull ? "down " : "up ";
        Strings expected{"error " + dir + "/b.txt | [Errno 5] Input/output error: '" + bad.string() + "'",
                         moved + dir + "/a.txt", moved + dir + "/c.txt"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(done, expected);

        const std::string now = c.pull ? "new b.txt" : "old b.txt";
        if (!c.pull) write_file(from / dir / "b.txt", now);
        r = run();
        EXPECT_EQ(r.errors, Strings{});
        EXPECT_EQ(r.uploaded + r.downloaded, 1);
        EXPECT_EQ(r.deleted_here + r.deleted_there, 0);
        EXPECT_EQ(read_file(from / dir / "b.txt"), now);
        EXPECT_EQ(read_file(bad), now);
        EXPECT_EQ(base_of(dir + "/b.txt").sha, sha(now));
        EXPECT_EQ(run().changes(), 0);
    }
    EXPECT_TRUE(trash.moved.empty());
}

// A folder made for a file, whose own flush fails alone (before the file
// is placed), takes every file placed below it later in the run: each is
// reported and not recorded, nor is the folder, and the next run makes and
// records them. A failure pending when a run is stopped is told all the
// same, and the next run copies the file again and deletes nothing.
TEST_F(LinkBatch, AFolderThatCannotBeFlushedTakesWhatIsPlacedBelowItAndEveryFailureIsTold) {
    here("a.txt", "a");       // pushed first: rows fall due before the pull
    there("new/x.txt", "x");  // pulled into a folder the run makes
    fail_once["here"] = EIO;  // the folder that holds the new folder's name
    on_stop = [this] {
        clock.advance(0.3);
        return false;
    };
    Report r = run();
    EXPECT_TRUE(fail_once.empty());
    EXPECT_EQ(r.errors, (Strings{"new: Input/output error", "new/x.txt: Input/output error"}));
    EXPECT_EQ(r.uploaded, 1);
    EXPECT_EQ(r.downloaded, 0);
    EXPECT_EQ(base_paths(), Strings{"a.txt"});
    EXPECT_EQ(base_dirs(), Strings{});
    EXPECT_FALSE(here_has("new/x.txt"));
    r = run();
    EXPECT_EQ(r.errors, Strings{});
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(base_paths(), (Strings{"a.txt", "new/x.txt"}));
    EXPECT_EQ(base_dirs(), Strings{"new"});

    // Stopped right after the file whose flush is to fail was placed.
    there("b.txt", "b");
    there("c.txt", "c");
    fail_once["here/b.txt"] = EIO;
    on_stop = [this] { return here_has("b.txt"); };
    new_rows();
    EXPECT_THROW(run(), Stopped);
    on_stop = nullptr;
    EXPECT_EQ(new_rows(), Strings{"error b.txt | [Errno 5] Input/output error: '" +
                                  (here_root / "b.txt").string() + "'"});
    EXPECT_EQ(base_of("b.txt").path, "");
    r = run();
    EXPECT_EQ(r.errors, Strings{});
    EXPECT_EQ(r.downloaded, 2);
    EXPECT_EQ(r.deleted_here + r.deleted_there, 0);
    EXPECT_EQ(there("b.txt"), "b");
    EXPECT_EQ(here("b.txt"), "b");
    EXPECT_TRUE(trash.moved.empty());
}

// A run ended by a stop, a rejected token or a full account: the rows of
// the files it moved are committed, as another connection sees them.
class CloudBatch : public testing::CloudLinkTest {};

TEST_F(CloudBatch, ARunThatEndsEarlyCommitsTheRowsOfWhatItDid) {
    const Fault auth = Fault::json(401, {{"ok", false}, {"kind", "auth"}, {"error", "Please sign in again."}});
    const Fault full = Fault::json(507, {{"ok", false}, {"kind", "quota"}, {"error", "Full."}});
    struct Ending {
        const char* name;
        std::optional<Fault> fault;  // none: the stop test says stop
        const std::type_info& ends;
    };
    const Ending endings[] = {
        {"stop", std::nullopt, typeid(Stopped)},
        {"rejected token", auth, typeid(AuthError)},
        {"full account", full, typeid(ApiError)},
    };
    int round = 0;
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        const std::string dir = "r" + std::to_string(++round);
        for (std::string f : {"f1", "f2", "f3", "f4"}) here(dir + "/" + f, f + dir);
        server.clear_requests();
        // The third file's start fails, or turns the stop test on.
        std::atomic<bool> stopping = false;
        bool armed = false;
        on_stop = [&] {
            // Counted from the requests, never from the store: a read of
            // the store on this thread would commit the batch itself.
            int finished = 0;
            for (const auto& rq : server.requests()) finished += rq.op() == "upload_finish";
            if (finished == 2 && !armed) {
                armed = true;
                Fault third = ending.fault.value_or(Fault{});
                if (!ending.fault) third.on_use = [&] { stopping = true; };
                server.fail("upload_start", third);
            }
            return stopping.load();
        };
        try {
            run();
            ADD_FAILURE() << "the run went on";
        } catch (const std::exception& e) {
            EXPECT_EQ(typeid(e), ending.ends) << e.what();
        }
        on_stop = nullptr;
        server.clear_requests();
        State other(tmp / "state.db", clock);
        std::vector<std::string> based;
        for (const auto& [k, e] : other.base(id))
            if (e.path.starts_with(dir + "/")) based.push_back(e.path);
        std::sort(based.begin(), based.end());
        EXPECT_EQ(based, (Strings{dir + "/f1", dir + "/f2"}));
        int ups = 0;
        for (const auto& a : other.recent(1000))
            ups += a.kind == "up" && a.path && a.path->starts_with(dir + "/");
        EXPECT_EQ(ups, 2);
        // The next run moves the rest.
        Report r = run();
        EXPECT_EQ(r.uploaded, 2);
    }
}

// ---- a run killed anywhere ------------------------------------------------

// A trash that never reuses a name, across processes.
class PileTrash final : public Trash {
public:
    explicit PileTrash(fs::path dir) : dir_(std::move(dir)) {}
    bool move_to_trash(const fs::path& file, const fs::path&) override {
        fs::create_directories(dir_);
        for (int n = 0;; ++n) {
            fs::path to = dir_ / (std::to_string(n) + " " + file.filename().string());
            if (!fs::exists(fs::symlink_status(to))) {
                fs::rename(file, to);
                return true;
            }
        }
    }

private:
    fs::path dir_;
};

class KilledRun : public ::testing::Test {
protected:
    // A folder with both sides, the trash and the store, one per process.
    struct Place {
        explicit Place(const fs::path& dir)
            : dir(dir),
              here(dir / "here"),
              nas(dir / "nas"),
              trash(dir / "trash"),
              db(dir / "state.db") {}
        fs::path dir, here, nas, trash, db;
    };

    TempDir tmp;
    FakeClock clock{0, static_cast<double>(std::time(nullptr)) + 600};
    const std::string id = "K:nas";

    // One run with its own store, as a process of its own runs it. A kill
    // is no power cut: the flush is left out.
    Report run(const Place& p, const StopTest& stop = {},
               const std::function<void(State&)>& seams = {}) {
        State state(p.db, clock);
        state.set_flush([](const auto&, const auto&) { return std::vector<FlushFailure>{}; });
        if (seams) seams(state);
        PileTrash trash(p.trash);
        DiskSide local(p.here, state, "This computer", trash, clock);
        NasSide nas(p.nas, state, "NAS", trash, clock);
        LinkSync link(id, local, nas, "sync", state, stop, {}, false, clock);
        return link.run();
    }

    // Every file below a root as relative path -> content, the keep folder
    // and temp files included.
    static std::map<std::string, std::string> tree(const fs::path& root) {
        std::map<std::string, std::string> out;
        if (!fs::exists(root)) return out;
        for (auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = read_file(e.path());
        return out;
    }
    static std::map<std::string, std::string> synced(const fs::path& root) {
        auto all = tree(root);
        std::erase_if(all, [](const auto& kv) { return kv.first.starts_with(KEEP_FOLDER); });
        return all;
    }

    // Both sides agree on every file, then each changes some: a run then has
    // pushes, pulls, replacements both ways, deletions both ways, a
    // conflict and new folders to do.
    void arrange(const Place& p) {
        fs::create_directories(p.here);
        fs::create_directories(p.nas);
        for (int i = 0; i < 6; ++i) {
            const std::string f = "old/o" + std::to_string(i);
            write_file(p.here / f, f);
            write_file(p.nas / f, f);
        }
        run(p);
        for (int i = 0; i < 5; ++i) {
            write_file(p.here / ("new here/n" + std::to_string(i)), "n" + std::to_string(i));
            write_file(p.nas / ("new there/m" + std::to_string(i)), "m" + std::to_string(i));
        }
        write_file(p.here / "old/o0", "o0 edited here");
        write_file(p.nas / "old/o1", "o1 edited there");
        write_file(p.here / "old/o2", "o2 edited here");
        write_file(p.nas / "old/o2", "o2 edited there");
        fs::remove(p.here / "old/o3");
        fs::remove(p.nas / "old/o4");
    }

    static std::set<std::string> contents(const Place& p) {
        std::set<std::string> out;
        for (const auto& root : {p.here, p.nas, p.trash})
            for (const auto& [rel, bytes] : tree(root)) out.insert(bytes);
        return out;
    }

    // A run from the arranged sides, killed at its n-th event, then settled
    // and checked against what the unkilled run kept.
    void trial(const Place& p, int n, const std::set<std::string>& kept, bool& ran_through) {
        SCOPED_TRACE("killed at event " + std::to_string(n));
        fs::remove_all(p.dir);
        arrange(p);
        std::map<std::string, BaseEntry> base_before;
        {
            State st(p.db, clock);
            for (auto& [k, e] : st.base(id)) base_before[k] = e;
        }

        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The flush of a batch may run on a thread of its own.
            std::atomic<int> events = 0;
            auto event = [&] {
                if (++events == n) ::raise(SIGKILL);
            };
            try {
                run(
                    p,
                    [&] {
                        event();
                        clock.advance(0.1);
                        return false;
                    },
                    [&](State& st) {
                        st.set_flush([&](const auto&, const auto&) {
                            event();
                            return std::vector<FlushFailure>{};
                        });
                        st.set_on_commit(event);
                    });
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            ran_through = true;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status));
            ASSERT_EQ(WTERMSIG(status), SIGKILL);
        }

        // What the killed run committed: only rows whose content both sides
        // hold at that path (or rows it left as they were).
        {
            State st(p.db, clock);
            for (const auto& [k, e] : st.base(id)) {
                auto was = base_before.find(k);
                if (was != base_before.end() && was->second.sha == e.sha && was->second.path == e.path)
                    continue;
                for (const auto& root : {p.here, p.nas}) {
                    std::error_code ec;
                    ASSERT_TRUE(fs::exists(root / e.path, ec)) << e.path;
                    EXPECT_EQ(sha256_file(root / e.path, {}), e.sha) << e.path;
                }
            }
        }

        // A conflict copy made by one run travels in the next.
        Report r;
        for (int i = 0; i < 4 && (i == 0 || r.changes() != 0); ++i) {
            r = run(p);
            EXPECT_EQ(r.errors, Strings{});
        }
        EXPECT_EQ(r.changes(), 0);
        const auto here_now = synced(p.here);
        EXPECT_EQ(here_now, synced(p.nas));
        for (const auto& root : {p.here, p.nas})
            for (const auto& [rel, bytes] : tree(root))
                EXPECT_EQ(fs::path(rel).filename().string().find(TMP_PREFIX), std::string::npos) << rel;
        const std::set<std::string> after = contents(p);
        for (const auto& bytes : kept) EXPECT_TRUE(after.count(bytes)) << "lost: " << bytes;
    }
};

// The child counts every stop test, flush and commit of its run and kills
// itself at the n-th; its clock moves on at each stop test, so batches
// commit within the run too. The next runs in its parent settle it all.
// Over a hundred kill points, a fork each: worker processes share them out,
// each in a folder of its own, and each stops at its first child that runs
// through.
TEST_F(KilledRun, AKilledRunLosesNothingAndTheNextRunSettlesIt) {
    // What a run that is not killed keeps: the replaced versions are gone,
    // every other content is in a folder or the trash.
    std::set<std::string> kept;
    {
        const Place p(tmp / "unkilled");
        arrange(p);
        while (run(p).changes() != 0) {}
        kept = contents(p);
    }

    // A worker's failures print in its own output; its exit status tells them.
    enum : int { RAN_THROUGH = 0, FAILED = 1, NEVER_RAN_THROUGH = 2 };
    // At least four: a trial waits on the store's disk syncs as well, so
    // even two cores keep four busy.
    const int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4u, 8u));
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<pid_t> started;
    for (int w = 0; w < workers; ++w) {
        const pid_t pid = ::fork();
        if (pid < 0) {
            ADD_FAILURE() << "cannot start worker " << w;
            break;
        }
        if (pid == 0) {
            // Never back into the test: its end would remove the folders the
            // other workers still use.
            const Place p(tmp / ("w" + std::to_string(w)));
            bool ran_through = false;
            int n = w + 1;
            try {
                for (; !ran_through && n < 400 && !HasFailure(); n += workers)
                    trial(p, n, kept, ran_through);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "killed at event " << n << ": " << e.what();
            } catch (...) {
                ADD_FAILURE() << "killed at event " << n << ": a throw";
            }
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(HasFailure() ? FAILED : ran_through ? RAN_THROUGH : NEVER_RAN_THROUGH);
        }
        started.push_back(pid);
    }
    for (size_t w = 0; w < started.size(); ++w) {
        int status = 0;
        EXPECT_EQ(::waitpid(started[w], &status, 0), started[w]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == RAN_THROUGH)
            << "worker " << w
            << (!WIFEXITED(status)                        ? " was killed"
                : WEXITSTATUS(status) == NEVER_RAN_THROUGH ? " never saw a run go through"
                                                           : " failed: its output tells where");
    }
}

}  // namespace
}  // namespace kstvsync
