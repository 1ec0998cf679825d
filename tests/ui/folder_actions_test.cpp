// The Folders tab's actions: add a link, change it, stop syncing it, open its
// folder and reach the old versions of one of its files; and a changed NAS
// folder or a new end that starts without the old place's base.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>

#include "cloud_server.h"
#include "fake_clock.h"
#include "kstvsync/api/files_api.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/ui/folder_dialog.h"
#include "kstvsync/ui/seams.h"
#include "kstvsync/ui/versions_dialog.h"
#include "ui_support.h"
#include "widget_find.h"

namespace kstvsync::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Calls = std::vector<std::string>;

// Tests the Folders tab of the main window: adding, editing and removing links through the folder
// dialog, opening a link's folder through the desktop seam, and picking a file for its old
// versions. FolderActions stores three links, then checks the config in memory and on disk, the
// fake service's replace_links and apply_settings calls, and the table. FolderActionsOnService
// runs real service rounds on a separate thread and changes the NAS folder while a round is paused
// or a save has failed. It then checks that the moved end's base is dropped, so the next round
// copies files to the new folder instead of deleting them here.
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// The id of a stored link record, which pair names such as id + ":nas" are built from.
std::string id_of(const Json& link) { return link["id"].get<std::string>(); }

// Sets the dialog's target (and NAS folder, when given) and presses OK.
void choose(ui::FolderDialog& d, const std::string& target, const std::optional<fs::path>& nas,
            const std::string& mode = "") {
    // findData gives -1 for an unknown target, and setCurrentIndex(-1) clears the selection
    // instead of failing.
    d.target->setCurrentIndex(d.target->findData(QString::fromStdString(target)));
    // The NAS field is left as it is when nas is not given.
    if (nas) d.nas->setText(q(*nas));
    // An empty mode keeps whatever mode the dialog already shows.
    if (!mode.empty()) d.mode->setCurrentIndex(d.mode->findData(QString::fromStdString(mode)));
    d.ok_btn->click();
}

class FolderActions : public UiTest {
protected:
    // HOME is pointed into the temporary directory, and every folder the links use is created up
    // front.
    FolderActions() {
        fs::create_directories(tmp / "home");
        env.set("HOME", (tmp / "home").string());
        for (const auto* d : {"Docs", "Music", "Photos", "nas1", "nas2"})
            fs::create_directories(tmp / d);
    }
    // Its kept-alive connection would hold the server's shutdown up.
    ~FolderActions() override { svc.api_ptr.reset(); }

    // Three links in this order; the window's table shows them.
    void three_links() {
        // Docs has a cloud folder and no NAS end, Music targets only nas1 in backup mode, and
        // Photos syncs both ends with nas2.
        links = {new_link((tmp / "Docs").string(), 4, "Docs"),
                 new_link((tmp / "Music").string(), std::nullopt, "", "backup", "nas",
                          (tmp / "nas1").string()),
                 new_link((tmp / "Photos").string(), 7, "Photos", "sync", "both",
                          (tmp / "nas2").string())};
        cfg->set("links", Json(links));
    }

    // Makes row the current row, which the folder actions then work on.
    void select(ui::MainWindow& w, int row) { w.table->setCurrentCell(row, 0); }

    std::vector<Json> links;
};

// Signed out, with no api, Add runs the wizard and applies the settings without opening the
// dialog. Once an api is set, it opens the folder dialog.
TEST_F(FolderActions, AddRunsSetupWhenSignedOutElseTheDialog) {
    auto w = make_window();
    ScopedSeam<int(Config&)> wizard(ui::seams::run_setup_wizard, [&](Config&) {
        svc.calls.push_back("wizard");
        return 0;
    });
    // A watcher that must see no box within its short life.
    auto none = answer_next_box(QMessageBox::Cancel, {}, 300);
    button(w->tabs->widget(0), QString::fromUtf8("Add folder\u2026"))->click();
    EXPECT_EQ(svc.calls, (Calls{"wizard", "apply_settings"}));
    EXPECT_FALSE(wait_until([&] { return none->seen; }, 400));

    CloudServer server;
    FakeClock clock;
    // A real FilesAPI against the local test server, so the window counts as signed in.
    svc.api_ptr = std::make_shared<FilesAPI>(server.base_url(), server.add_token(), 60, clock);
    three_links();
    w->refresh_all();

    // Cancelled: nothing changes.
    svc.calls.clear();
    auto seen = answer_next_box(QMessageBox::Cancel);
    w->add_folder();
    EXPECT_EQ(seen->title, "Add a folder to sync");
    EXPECT_EQ(cfg->links(), Json(links));
    EXPECT_TRUE(svc.calls.empty());

    // Accepted: the new link goes last, saved, applied, shown.
    fs::create_directories(tmp / "Video");
    fs::create_directories(tmp / "nas1" / "Video");
    // The callback checks that the dialog is parented to the window, then fills in the local
    // folder and the NAS target before pressing OK.
    seen = answer_next_box(QMessageBox::Ok, [&](QWidget* box) {
        auto* d = qobject_cast<ui::FolderDialog*>(box);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->parent(), w.get());
        d->local->setText(q(tmp / "Video"));
        choose(*d, "nas", tmp / "nas1" / "Video");
    });
    w->add_folder();
    ASSERT_TRUE(seen->seen);
    const Json stored = cfg->links();
    ASSERT_EQ(stored.size(), 4u);
    // The three earlier records are unchanged and keep their order.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stored[i], links[i]);
    EXPECT_EQ(stored[3]["local"], (tmp / "Video").string());
    EXPECT_EQ(Json::parse(read_file(cfg->path()))["links"], stored);
    // The empty argument means that adding a link resets no end's base.
    EXPECT_EQ(svc.calls, (Calls{"replace_links()", "apply_settings"}));
    EXPECT_EQ(w->table->rowCount(), 4);
    EXPECT_EQ(w->table->item(3, 0)->text(), q(tmp / "Video"));

    // An open connection would hold up the server's shutdown.
    EXPECT_TRUE(wait_until([] { return ui::pending_job_count() == 0; }));
    svc.api_ptr.reset();
}

TEST_F(FolderActions, EditReplacesTheRecordInPlaceAndResetsAnEndThatMoves) {
    struct Case {
        const char* name;
        std::string target, nas, mode;
        Calls forgets;  // by end
    };
    const fs::path nas1 = tmp / "nas1", nas2 = tmp / "nas2";
    // Photos: "both" on nas2. Music: "nas" on nas1 without a cloud folder.
    const std::vector<std::pair<int, Case>> cases{
        {2, {"unchanged", "both", nas2.string(), "", {}}},
        {2, {"mode only", "both", nas2.string(), "backup", {}}},
        {2, {"other NAS folder", "both", nas1.string(), "", {"nas"}}},
        {2, {"NAS end dropped", "cloud", nas1.string(), "", {}}},
        {2, {"NAS end again", "both", nas1.string(), "", {"nas"}}},
        {2, {"cloud end dropped", "nas", nas1.string(), "", {}}},
        {2, {"cloud end again", "both", nas1.string(), "", {"cloud"}}},
        {2, {"both ends moved", "cloud", nas2.string(), "", {"nas"}}},
        {0, {"cloud link gains a NAS end", "both", nas1.string(), "", {"nas"}}},
    };
    three_links();
    auto w = make_window();
    for (const auto& [row, c] : cases) {
        SCOPED_TRACE(c.name);
        svc.calls.clear();
        const Json before = cfg->links();
        select(*w, row);
        // The file is written again even when nothing changed.
        fs::remove(cfg->path());
        auto seen = answer_next_box(QMessageBox::Ok, [&](QWidget* box) {
            auto* d = qobject_cast<ui::FolderDialog*>(box);
            ASSERT_TRUE(d);
            choose(*d, c.target, fs::path(c.nas), c.mode);
        });
        w->edit_folder();
        ASSERT_TRUE(seen->seen);

        // Only target, nas_path and, when given, mode change; the rest of the record and the other
        // rows stay as they were.
        Json expect = before;
        expect[row]["target"] = c.target;
        expect[row]["nas_path"] = c.nas;
        if (!c.mode.empty()) expect[row]["mode"] = c.mode;
        EXPECT_EQ(cfg->links(), expect);
        EXPECT_EQ(Json::parse(read_file(cfg->path()))["links"], expect);
        // The reset pair names are joined with commas inside the replace_links argument, for
        // example id:nas. With no reset the argument is empty.
        std::string moved;
        for (const auto& end : c.forgets)
            moved += (moved.empty() ? "" : ",") + id_of(expect[row]) + ":" + end;
        EXPECT_EQ(svc.calls, (Calls{"replace_links(" + moved + ")", "apply_settings"}));
        EXPECT_EQ(w->table->rowCount(), 3);
    }

    // Cancelled, or nothing selected: nothing.
    svc.calls.clear();
    const Json before = cfg->links();
    select(*w, 1);
    auto seen = answer_next_box(QMessageBox::Cancel);
    w->edit_folder();
    EXPECT_TRUE(seen->seen);
    // With no current row, edit opens no dialog at all.
    w->table->setCurrentCell(-1, -1);
    auto none = answer_next_box(QMessageBox::Cancel, {}, 300);
    w->edit_folder();
    EXPECT_FALSE(wait_until([&] { return none->seen; }, 400));
    EXPECT_EQ(cfg->links(), before);
    EXPECT_TRUE(svc.calls.empty());
}

// Declining changes nothing. Yes removes only the chosen link's record, the base rows of both its
// ends and its matched places, and keeps the other links' bases, the activity log and the folder
// itself.
TEST_F(FolderActions, StopSyncingAsksThenForgetsBothEndsOnly) {
    three_links();
    State& st = svc.state();
    for (const auto& link : links)
        for (const auto* end : {":cloud", ":nas"})
            st.set_base(id_of(link) + end, "a.txt", "a.txt", "s", 1);
    // One log entry for the removed link, which must survive the removal.
    st.log(id_of(links[1]) + ":nas", "up", "a.txt");
    auto w = make_window();
    const std::string gone = id_of(links[1]);
    // Matched places for the removed link's NAS end, which removal must clear.
    st.match_places(gone + ":nas", Places{q(tmp / "Music").toStdString(), "/nas/Music", "", "", std::nullopt});

    // The first pass presses the No button by its label and the second dismisses with Escape; both
    // must count as no.
    for (const QString& how : {QString("&No"), QString("Escape")}) {
        select(*w, 1);
        auto seen = press_next_box(how);
        button(w->tabs->widget(0), "Stop syncing")->click();
        EXPECT_EQ(seen->title, ui::qstr(APP_NAME));
        EXPECT_EQ(seen->text, "Stop syncing " + q(tmp / "Music") +
                                  "?\n\nNothing is deleted: the files stay on this computer "
                                  "and in Kestrova Files.");
        EXPECT_EQ(cfg->links(), Json(links));
        EXPECT_EQ(st.base(gone + ":nas").size(), 1u);
        EXPECT_TRUE(svc.calls.empty());
    }

    select(*w, 1);
    auto seen = answer_next_box(QMessageBox::Yes);
    w->remove_folder();
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(cfg->links(), Json({links[0], links[2]}));
    EXPECT_TRUE(st.base(gone + ":cloud").empty());
    EXPECT_TRUE(st.base(gone + ":nas").empty());
    EXPECT_EQ(st.places(gone + ":nas"), std::nullopt);
    for (const auto* end : {":cloud", ":nas"}) {
        EXPECT_EQ(st.base(id_of(links[0]) + end).size(), 1u);
        EXPECT_EQ(st.base(id_of(links[2]) + end).size(), 1u);
    }
    EXPECT_EQ(st.recent().size(), 1u);
    EXPECT_EQ(svc.calls, (Calls{"replace_links()", "apply_settings"}));
    EXPECT_EQ(w->table->rowCount(), 2);
    EXPECT_TRUE(fs::exists(tmp / "Music"));
}

// The picker opens only when the current row has a cloud folder, and it starts in that link's
// local folder. The versions dialog opens only for a path inside that folder.
TEST_F(FolderActions, OldVersionsOnlyForAFileInsideACloudLink) {
    const QString PICK = "Pick a folder that syncs with Kestrova Files first.";
    const QString NOT_IN = "That file isn't in this synced folder.";
    // The /x paths never exist, so the containment check below works on the path text alone.
    links = {new_link("/x/Docs", 4, "Docs"),
             new_link("/x/Music", std::nullopt, "", "sync", "nas", "/n")};
    cfg->set("links", Json(links));
    auto w = make_window();

    std::vector<QString> picks;
    QString answer;
    ScopedSeam<QString(QWidget*, const QString&, const QString&)> pick(
        ui::seams::pick_file, [&](QWidget* parent, const QString& caption, const QString& start) {
            EXPECT_EQ(parent, w.get());
            picks.push_back(caption + "|" + start);
            return answer;
        });

    // No selection, or a NAS-only link: the explanation, no picker.
    for (int row : {-1, 1}) {
        w->table->setCurrentCell(row, 0);
        auto seen = answer_next_box(QMessageBox::Ok);
        w->b_ver->click();
        EXPECT_EQ(seen->title, ui::qstr(APP_NAME));
        EXPECT_EQ(seen->text, PICK);
    }
    EXPECT_TRUE(picks.empty());

    select(*w, 0);
    struct Case {
        QString file;
        QString box;  // empty: the old-versions dialog
    };
    // An empty answer is a cancelled pick and opens nothing. The folder itself, a sibling sharing
    // its prefix, a different letter case and a path that leaves through .. are all refused. Paths
    // that normalize to inside the folder are accepted.
    for (const Case& c : {Case{"", ""}, Case{"/x/Docs2/a.txt", NOT_IN}, Case{"/x/Docs", NOT_IN},
                          Case{"/x/docs/a.txt", NOT_IN}, Case{"/x/Docs/../Docs2/a.txt", NOT_IN},
                          Case{"/x/Docs/sub/a.txt", ""}, Case{"/x/Docs//sub/../b.txt", ""}}) {
        SCOPED_TRACE(c.file.toStdString());
        answer = c.file;
        QString dialog_path;
        auto seen = answer_next_box(QMessageBox::Ok, [&](QWidget* box) {
            if (auto* d = qobject_cast<ui::VersionsDialog*>(box)) dialog_path = d->path;
        }, c.file.isEmpty() ? 300 : 5000);
        w->versions();
        EXPECT_EQ(picks.back(), "Which file?|/x/Docs");
        if (c.file.isEmpty()) {
            EXPECT_FALSE(wait_until([&] { return seen->seen; }, 400));
        } else if (!c.box.isEmpty()) {
            EXPECT_EQ(seen->text, c.box);
        } else {
            EXPECT_EQ(seen->title, "Old versions");
            EXPECT_EQ(dialog_path, c.file);  // as picked
        }
    }
}

// Open folder does nothing when no row is selected or the local folder is missing. Otherwise it
// hands a file URL to open_url.
TEST_F(FolderActions, OpenFolderHandsTheFolderToTheDesktop) {
    QList<QUrl> opened;
    ScopedSeam<bool(const QUrl&)> desktop(ui::seams::open_url, [&](const QUrl& url) {
        opened << url;
        return true;
    });
    three_links();
    // Removing Photos makes the third link's folder missing.
    fs::remove(tmp / "Photos");
    auto w = make_window();

    button(w->tabs->widget(0), "Open folder")->click();  // nothing selected
    select(*w, 0);
    w->open_folder();
    select(*w, 2);
    w->open_folder();  // a missing folder
    EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(q(tmp / "Docs"))});
    // A local-file URL of an absolute path.
    EXPECT_TRUE(opened[0].toString().startsWith("file:///"));
}

// A changed NAS folder, while a round of that end runs on the loop thread:
// no base row of the old folder survives, so the next round copies instead of
// deleting every file the new folder lacks.
class FolderActionsOnService : public WindowServiceTest {
protected:
    // Five files in Docs, synced with the NAS folder nas1 by one round; the
    // pair id of that end. nas2 is there and empty.
    std::string synced_to_nas() {
        fs::create_directories(tmp / "home");
        env.set("HOME", (tmp / "home").string());
        for (int i = 0; i < 5; ++i) write_file(here / name_of(i), "c" + std::to_string(i));
        // A NAS-only link from Docs to nas1, with no cloud folder.
        const auto link = add_link(here, "nas", std::nullopt, old_nas);
        fs::create_directories(new_nas);
        sign_in();
        // One full round copies the five files and leaves one base row for each.
        round();
        const std::string pair = id_of(link) + ":nas";
        EXPECT_EQ(svc->state.base(pair).size(), 5u);
        return pair;
    }
    const fs::path here = tmp / "Docs", old_nas = tmp / "nas1", new_nas = tmp / "nas2";
};

TEST_F(FolderActionsOnService, EditedNasFolderStartsAfresh) {
    const std::string pair = synced_to_nas();
    auto w = make_window();
    write_file(here / "late.txt", "l");
    // running signals that the round reached its syncing status, and edited holds it there until
    // the edit is done.
    std::binary_semaphore running{0}, edited{0};
    // The hook blocks the loop thread inside the round whenever it reports syncing.
    on_status = [&](const Status& s) {
        if (s.first != "syncing") return;
        running.release();
        edited.acquire();
    };
    // _round runs on its own thread, standing in for the service's loop thread.
    std::thread loop([&] { svc->_round(); });
    // If the round never reports syncing, it has already finished, so the thread is joined before
    // the test fails.
    if (!running.try_acquire_for(std::chrono::seconds(60))) {
        loop.join();
        FAIL() << "the round never reached the link";
    }

    w->table->setCurrentCell(0, 0);
    auto seen = answer_next_box(QMessageBox::Ok, [&](QWidget* box) {
        choose(*qobject_cast<ui::FolderDialog*>(box), "nas", new_nas);
    });
    w->edit_folder();
    EXPECT_TRUE(seen->seen);
    // Released only after the edit, so the edit lands while the round is part way through.
    edited.release();
    loop.join();
    on_status = nullptr;

    // The interrupted round, once it finishes, does not put back base rows for the old folder.
    EXPECT_TRUE(svc->state.base(pair).empty());
    round();
    // Every file is still here and has been copied to the new folder, so none was taken as
    // deleted.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(exists(here / name_of(i))) << i;
        EXPECT_EQ(read_file(new_nas / name_of(i)), "c" + std::to_string(i));
    }
    EXPECT_TRUE(!fs::exists(tmp / "trash") || fs::is_empty(tmp / "trash"));
    // Five base rows for the old files plus one for late.txt, which was written before the
    // interrupted round.
    EXPECT_EQ(svc->state.base(pair).size(), 6u);
}

// Settings that cannot be saved: the warning waits on the user, and a round
// that runs meanwhile (the interval, a file event, the tray's "Sync now")
// must find the old NAS folder's base already gone.
TEST_F(FolderActionsOnService, AFailedSaveWarnsOnlyOnceTheMovedEndIsReset) {
    synced_to_nas();
    auto w = make_window();
    w->table->setCurrentCell(0, 0);
    // A non-empty directory named settings.tmp in the data folder is what makes saving fail here.
    fs::create_directories(tmp / "data" / "settings.tmp" / "in-the-way");
    std::shared_ptr<BoxSeen> warned;
    auto edited = answer_next_box(QMessageBox::Ok, [&](QWidget* box) {
        auto* d = qobject_cast<ui::FolderDialog*>(box);
        // The warning is expected as a box over the dialog. It runs a round while it is still
        // open, so that round sees the state as it stands when the warning appears.
        warned = press_next_box("OK", [&](QWidget*) { round(); }, d);
        choose(*d, "nas", new_nas);
    });
    w->edit_folder();
    ASSERT_TRUE(edited->seen);
    ASSERT_TRUE(warned && wait_until([&] { return warned->seen; }));
    EXPECT_EQ(warned->title, ui::qstr(APP_NAME));
    EXPECT_FALSE(warned->text.isEmpty());

    // The round run during the warning moved nothing to the trash and copied all five files to the
    // new folder.
    EXPECT_TRUE(!fs::exists(tmp / "trash") || fs::is_empty(tmp / "trash"));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(exists(here / name_of(i))) << i;
        ASSERT_TRUE(exists(new_nas / name_of(i))) << i;
        EXPECT_EQ(read_file(new_nas / name_of(i)), "c" + std::to_string(i)) << i;
    }
    // The new folder holds in memory though the file could not take it.
    EXPECT_EQ(cfg->links()[0]["nas_path"], new_nas.string());
}

}  // namespace
}  // namespace kstvsync::testing
