/*
 * Tests the dialog that adds or edits a sync link: its form, the cloud-folder tree it loads from a
 * fake server, the checks run when OK is pressed, and the link record it produces. The fixture
 * points HOME at a temporary home and creates a NAS directory. It also builds a FilesAPI client
 * against an in-process CloudServer that shares a fake clock. An add dialog asks for the folder
 * tree as soon as it is built, so loaded_dialog waits for the single root row before a test
 * touches the tree, and serve_tree must run before the dialog exists. Message boxes are answered
 * ahead of time by answer_next_box, which records the box's title, text and buttons for later
 * checks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include "cloud_server.h"
#include "fake_clock.h"
#include "kstvsync/api/files_api.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/ui/folder_checks.h"
#include "kstvsync/ui/folder_dialog.h"
#include "kstvsync/ui/seams.h"
#include "ui_support.h"

namespace kstvsync::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using ui::FolderDialog;

// Tests compare the dialog's message text exactly, so any change to a wording in the dialog has to
// be made here too.
const QString ROOT = "My Files (everything in your account)";
const QString CHOOSE = "Choose a folder on this computer.";
const QString NOT_HOME = "Pick a folder, not your whole home folder or drive.";
const QString SETTINGS = "That folder contains this app's own settings folder; pick another.";
const QString NAS_GONE =
    "The NAS folder can't be reached. Check the path and that the share is connected.";
const QString NAS_INSIDE =
    "The NAS folder can't be inside the computer folder (or the other way round).";
const QString NO_ITEM = "Pick a folder in Kestrova Files, or choose a new folder.";
const QString WHOLE =
    "Sync your WHOLE Kestrova Files account into this folder? That can be a lot of data.";

// Converts through the dialog's own helper, so expected texts match what the dialog itself shows
// for the same path.
QString q(const fs::path& p) { return ui::to_qstring(p); }

// An item and everything below it, as "name[child,child[...]]".
QString shape(const QTreeWidgetItem* item) {
    QString out = item->text(0);
    // A leaf prints without brackets, so no "[]" ever appears; a root with Photos, and Zeta
    // holding Zulu, gives "root[Photos,Zeta[Zulu]]".
    if (item->childCount() == 0) return out;
    QStringList children;
    for (int i = 0; i < item->childCount(); ++i) children << shape(item->child(i));
    return out + "[" + children.join(",") + "]";
}

QTreeWidgetItem* find_item(QTreeWidget* tree, const QString& text) {
    // MatchRecursive also searches below the top level; with duplicate names the first hit wins,
    // so tests look up only names that occur once.
    auto found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
}

class FolderDialogTest : public UiTest {
protected:
    FolderDialogTest() {
        // HOME is set before any dialog is built, because the pickers start at home and the
        // not-your-home rule compares against it.
        fs::create_directories(home);
        env.set("HOME", home.string());
        fs::create_directories(nas_dir);
    }

    std::unique_ptr<FolderDialog> add_dialog() {
        // Passing the client makes the dialog send one tree request at construction, as the first
        // form test checks.
        return std::make_unique<FolderDialog>(nullptr, *cfg, api);
    }
    // An add dialog whose folder tree has arrived.
    std::unique_ptr<FolderDialog> loaded_dialog() {
        auto d = add_dialog();
        // The root is the only top-level row, and it appears only once the tree reply is handled;
        // a timeout means the load never finished or failed.
        EXPECT_TRUE(wait_until([&] { return d->tree->topLevelItemCount() == 1; }));
        return d;
    }
    std::unique_ptr<FolderDialog> edit_dialog(const ordered_json& link,
                                              std::shared_ptr<FilesAPI> client = nullptr) {
        // The client defaults to null, which an edit of a NAS-only record accepts without sending
        // any tree request.
        return std::make_unique<FolderDialog>(nullptr, *cfg, std::move(client), link);
    }

    fs::path dir(const fs::path& p) {
        // Creates the folder and its parents so the dialog's existence checks pass, and returns
        // the path so it can be used inline.
        fs::create_directories(p);
        return p;
    }
    void store_links(const std::vector<ordered_json>& links) {
        // Replaces the whole links list, which the overlap check reads when OK is pressed.
        cfg->set("links", ordered_json(links));
    }
    static bool accepted(const FolderDialog& d) { return d.result() == QDialog::Accepted; }

    // Presses OK and answers the whole-account question with `button`.
    static void ok_answering(FolderDialog& d, QMessageBox::StandardButton button) {
        // The answer must be armed before the click, because the box opens modally inside the
        // click handler.
        auto seen = answer_next_box(button);
        d.ok_btn->click();
        // On failure ASSERT leaves only this helper, so the caller keeps running; a missing box is
        // reported here first.
        ASSERT_TRUE(seen->seen);
        EXPECT_EQ(seen->title, ui::qstr(APP_NAME));
        EXPECT_EQ(seen->text, WHOLE);
        EXPECT_EQ(seen->buttons, QStringList({"&Yes", "&No"}));
    }
    // Answered No: the dialog stays open, the earlier message stays.
    static void expect_declined(FolderDialog& d) {
        // Seeding a text shows that a No answer neither clears nor replaces the message.
        d.msg->setText("earlier");
        ok_answering(d, QMessageBox::No);
        EXPECT_FALSE(accepted(d));
        EXPECT_EQ(d.msg->text(), "earlier");
    }

    // Serves a tree with these folders once.
    void serve_tree(const json& folders) {
        // A 200 reply through fail() replaces the next tree response once, so tests can feed any
        // folder list, including malformed records.
        server.fail("tree", Fault::json(200, {{"ok", true},
                                              {"etag", "t"},
                                              {"folders", folders},
                                              {"files", json::array()}}));
    }

    // Both folders are created in the constructor; tmp comes from the UiTest base.
    fs::path home = tmp / "home";
    fs::path nas_dir = tmp / "nas";
    CloudServer server;
    FakeClock clock;
    // The client shares the fake clock, so nothing in these tests waits on real time.
    std::shared_ptr<FilesAPI> api =
        std::make_shared<FilesAPI>(server.base_url(), server.add_token(), 60, clock);
};

// ---- the form ----

TEST_F(FolderDialogTest, AddModeFormAndRowsPerTarget) {
    // Added before the dialog is built, so the first tree reply already includes it.
    server.add_folder(std::nullopt, "Photos");
    auto d = add_dialog();
    EXPECT_EQ(d->windowTitle(), "Add a folder to sync");
    EXPECT_EQ(d->minimumWidth(), 620);
    EXPECT_EQ(d->local->text(), "");
    EXPECT_EQ(d->local->placeholderText(), QString::fromUtf8("Choose the folder on this computer\u2026"));
    EXPECT_EQ(d->nas->placeholderText(), "\\\\mynas\\share\\folder   or   /Volumes/share/folder");
    EXPECT_EQ(d->msg->text(), "");
    EXPECT_EQ(d->msg->styleSheet(), "color:#ffb6c0");
    EXPECT_TRUE(d->msg->wordWrap());
    // No record exists until OK succeeds.
    EXPECT_FALSE(d->result_link);

    const std::vector<std::pair<QString, QString>> targets{
        {"Kestrova Files (cloud)", "cloud"}, {"A NAS share", "nas"}, {"Both: cloud and NAS", "both"}};
    const std::vector<std::pair<QString, QString>> modes{
        {"Two-way sync - changes on either side are copied to the other", "sync"},
        {"Backup only - copies from this computer; never deletes or downloads", "backup"}};
    // Item text is what the user sees and item data is the keyword stored in the record, so an
    // index and its keyword must stay paired.
    ASSERT_EQ(d->target->count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d->target->itemText(i), targets[i].first);
        EXPECT_EQ(d->target->itemData(i).toString(), targets[i].second);
    }
    ASSERT_EQ(d->mode->count(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(d->mode->itemText(i), modes[i].first);
        EXPECT_EQ(d->mode->itemData(i).toString(), modes[i].second);
    }
    EXPECT_EQ(d->target->currentIndex(), 0);
    EXPECT_EQ(d->mode->currentIndex(), 0);

    // Cloud (0) and both (2) enable the cloud widgets and nas (1) disables them; the NAS row
    // follows the opposite rule for cloud, and in add mode the tree stays visible whatever the
    // target.
    auto expect_rows = [&](bool nas_on, bool cloud_on) {
        EXPECT_EQ(d->nas_row->isEnabled(), nas_on);
        EXPECT_EQ(d->new_remote->isEnabled(), cloud_on);
        EXPECT_EQ(d->old_remote->isEnabled(), cloud_on);
        EXPECT_EQ(d->tree->isEnabled(), cloud_on);
        EXPECT_FALSE(d->tree->isHidden());
    };
    EXPECT_TRUE(d->new_remote->isChecked());
    expect_rows(false, true);

    // old_remote is checked first to show that moving the target away and back keeps the radio
    // choice instead of resetting it.
    d->old_remote->setChecked(true);
    d->target->setCurrentIndex(1);
    expect_rows(true, false);
    d->target->setCurrentIndex(0);
    expect_rows(false, true);
    EXPECT_TRUE(d->old_remote->isChecked());
    EXPECT_FALSE(d->new_remote->isChecked());
    d->target->setCurrentIndex(2);
    expect_rows(true, true);

    // The tree is awaited only at the end, so the row switching above runs before the load arrives
    // and still works.
    ASSERT_TRUE(wait_until([&] { return d->tree->topLevelItemCount() == 1; }));
    EXPECT_EQ(shape(d->tree->topLevelItem(0)), ROOT + "[Photos]");
    // The root has no folder id in UserRole; that is how OK tells the whole-account choice apart
    // from a real folder.
    EXPECT_FALSE(d->tree->topLevelItem(0)->data(0, Qt::UserRole).isValid());
    // Changing the target never reloads the tree.
    EXPECT_EQ(server.requests("tree").size(), 1u);
}

TEST_F(FolderDialogTest, EditModeFormFollowsTheRecord) {
    struct Case {
        json target, mode;
        int target_index, mode_index;
    };
    // Unknown keywords and values of the wrong JSON type both fall back to index 0 (cloud, two-way
    // sync) rather than failing.
    const std::vector<Case> cases{
        {"cloud", "sync", 0, 0}, {"nas", "backup", 1, 1}, {"both", "sync", 2, 0},
        {"moon", "mirror", 0, 0}, {42, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.dump());
        // Each case starts from a cloud record named Docs with NAS path /mnt/x, then overwrites
        // target and mode with the case's values.
        ordered_json link = new_link((home / "Docs").string(), 7, "Docs", "sync", "cloud", "/mnt/x");
        link["target"] = c.target;
        link["mode"] = c.mode;
        auto d = edit_dialog(link, api);
        EXPECT_EQ(d->windowTitle(), "Edit folder");
        EXPECT_EQ(d->local->text(), q(home / "Docs"));
        // In edit mode the local folder is fixed.
        EXPECT_FALSE(d->local->isEnabled());
        EXPECT_EQ(d->nas->text(), "/mnt/x");
        EXPECT_EQ(d->target->currentIndex(), c.target_index);
        EXPECT_EQ(d->mode->currentIndex(), c.mode_index);
        EXPECT_TRUE(d->old_remote->isChecked());
        EXPECT_EQ(d->old_remote->text(), "Kestrova Files folder: Docs (remove and add again to change)");
        // Edit mode hides the tree entirely; only the NAS row still follows the target, and the
        // cloud widgets stay disabled.
        EXPECT_TRUE(d->tree->isHidden());
        for (int i = 0; i < 3; ++i) {
            d->target->setCurrentIndex(i);
            // Index 1 (nas) and 2 (both) enable the NAS row.
            EXPECT_EQ(d->nas_row->isEnabled(), i > 0);
            EXPECT_FALSE(d->new_remote->isEnabled());
            EXPECT_FALSE(d->old_remote->isEnabled());
            EXPECT_FALSE(d->tree->isEnabled());
        }
    }

    // A NAS-only record: no cloud name, no nas_path field; no client at all.
    ordered_json nas_only = new_link((home / "Docs").string(), std::nullopt, "", "sync", "nas");
    nas_only.erase("nas_path");
    auto d = edit_dialog(nas_only);
    // The stored name goes into the label as it is, so an empty name leaves two spaces.
    EXPECT_EQ(d->old_remote->text(), "Kestrova Files folder:  (remove and add again to change)");
    EXPECT_EQ(d->nas->text(), "");
    EXPECT_TRUE(d->nas_row->isEnabled());

    // Neither edit dialog starts background work or calls the tree endpoint, with a client or
    // without one.
    EXPECT_EQ(ui::pending_job_count(), 0u);
    EXPECT_TRUE(server.requests("tree").empty());
}

// ---- the cloud folder picker ----

TEST_F(FolderDialogTest, PickerPlacesFoldersByPassInSortedOrder) {
    // Placing works in passes over the list sorted case-insensitively. Each pass appends every
    // folder whose parent is already placed, so a child placed in an earlier pass comes before a
    // sibling placed later.
    serve_tree(json::array({
        // Zeta's children: Zulu is placed in the pass that places Zeta, Alpha
        // (sorted before Zeta) in the next.
        {{"id", 1}, {"name", "Zeta"}, {"parent_id", nullptr}},
        {{"id", 2}, {"name", "Alpha"}, {"parent_id", 1}},
        {{"id", 3}, {"name", "Zulu"}, {"parent_id", 1}},
        // Equal once lower-cased: the server's order stays.
        {{"id", 4}, {"name", "beta"}, {"parent_id", nullptr}},
        {{"id", 5}, {"name", "Alpha"}, {"parent_id", nullptr}},
        {{"id", 6}, {"name", "alpha"}, {"parent_id", nullptr}},
        {{"id", 7}, {"name", "Beta"}, {"parent_id", nullptr}},
        // A lost parent takes its subtree along; a loop is never placed.
        {{"id", 8}, {"name", "Orphan"}, {"parent_id", 99}},
        {{"id", 9}, {"name", "Orphan child"}, {"parent_id", 8}},
        {{"id", 10}, {"name", "Loop A"}, {"parent_id", 11}},
        {{"id", 11}, {"name", "Loop B"}, {"parent_id", 10}},
        // A record without a usable name is left out, with what is below it.
        {{"id", 12}, {"name", 5}, {"parent_id", nullptr}},
        {{"id", 13}, {"name", "Under nameless"}, {"parent_id", 12}},
    }));
    auto d = loaded_dialog();
    QTreeWidgetItem* root = d->tree->topLevelItem(0);
    // Sorted order: Alpha(2), Alpha(5), alpha(6), beta(4), Beta(7), ... Zeta(1), Zulu(3). Pass one
    // places the root-level folders, then Zulu once Zeta exists, and pass two places Alpha(2).
    // Later passes place nothing, so the orphans, the loop and the nameless subtree never show.
    EXPECT_EQ(shape(root), ROOT + "[Alpha,alpha,beta,Beta,Zeta[Zulu,Alpha]]");
    // Only the root starts expanded.
    EXPECT_TRUE(root->isExpanded());
    EXPECT_FALSE(root->child(4)->isExpanded());
    // UserRole holds the server's folder id, which becomes the record's remote_folder_id.
    EXPECT_EQ(root->child(4)->data(0, Qt::UserRole).toLongLong(), 1);
    EXPECT_EQ(root->child(4)->child(1)->data(0, Qt::UserRole).toLongLong(), 2);
    // Id 5 comes before id 6 although both read "alpha" once lower-cased, which shows ties keep
    // the server's order.
    EXPECT_EQ(root->child(0)->data(0, Qt::UserRole).toLongLong(), 5);
}

TEST_F(FolderDialogTest, PickerShowsSixtyLevelsOfAChainSortedUpsideDown) {
    // Each folder's name sorts before its parent's: one level per pass.
    json chain = json::array();
    // 61 chained folders named n99 down to n39, each sorting before its parent, so every pass
    // places just one level.
    for (int level = 1; level <= 61; ++level)
        chain.push_back({{"id", level},
                         {"name", "n" + std::to_string(100 - level)},
                         {"parent_id", level == 1 ? json(nullptr) : json(level - 1)}});
    serve_tree(chain);
    auto d = loaded_dialog();
    int depth = 0;
    for (QTreeWidgetItem* item = d->tree->topLevelItem(0); item->childCount() > 0;
         item = item->child(0)) {
        ASSERT_EQ(item->childCount(), 1);
        ++depth;
    }
    // Sixty levels have children, so the 61st folder is never shown.
    EXPECT_EQ(depth, 60);
}

TEST_F(FolderDialogTest, PickerOfAnEmptyAccountAndOfAFailedLoad) {
    // Without serve_tree the server's account has no folders: the root alone, expanded, and no
    // message.
    auto empty = loaded_dialog();
    EXPECT_EQ(empty->tree->topLevelItem(0)->childCount(), 0);
    EXPECT_TRUE(empty->tree->topLevelItem(0)->isExpanded());
    EXPECT_EQ(empty->msg->text(), "");

    // On a 500 the message carries the server's error text, the tree gets no root at all, and the
    // new-folder choice stays usable.
    server.fail("tree", Fault::json(500, {{"error", "boom"}}));
    auto failed = add_dialog();
    ASSERT_TRUE(wait_until([&] { return !failed->msg->text().isEmpty(); }));
    EXPECT_EQ(failed->msg->text(), "Couldn't load your Kestrova Files folders: boom");
    EXPECT_EQ(failed->tree->topLevelItemCount(), 0);
    EXPECT_TRUE(failed->new_remote->isEnabled());
}

TEST_F(FolderDialogTest, OnlyAMouseClickInTheTreeChecksItsRadio) {
    server.add_folder(std::nullopt, "Photos");
    auto d = loaded_dialog();
    d->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d.get()));
    QTreeWidgetItem* root = d->tree->topLevelItem(0);

    // Moving the current item with the keyboard does not check old_remote.
    d->tree->setCurrentItem(root->child(0));
    d->tree->setFocus();
    QTest::keyClick(d->tree, Qt::Key_Up);
    EXPECT_EQ(d->tree->currentItem(), root);
    EXPECT_FALSE(d->old_remote->isChecked());

    // Only a real mouse click on an item checks the tree's radio.
    QTest::mouseClick(d->tree->viewport(), Qt::LeftButton, {},
                      d->tree->visualItemRect(root).center());
    EXPECT_TRUE(d->old_remote->isChecked());
    // new_remote is reset first, so the second click is shown to check old_remote again.
    d->new_remote->setChecked(true);
    QTest::mouseClick(d->tree->viewport(), Qt::LeftButton, {},
                      d->tree->visualItemRect(root->child(0)).center());
    EXPECT_TRUE(d->old_remote->isChecked());
}

TEST_F(FolderDialogTest, OnlyAddModeOffersToChooseTheLocalFolder) {
    auto local_choose = [](FolderDialog& d) {
        // Looks for the one push button beside the local field through its parent. value(0) gives
        // null when there is none, and the ASSERT_NE checks catch that.
        auto buttons = d.local->parentWidget()->findChildren<QPushButton*>();
        EXPECT_EQ(buttons.size(), 1);
        return buttons.value(0);
    };
    auto add = add_dialog();
    ASSERT_NE(local_choose(*add), nullptr);
    EXPECT_TRUE(local_choose(*add)->isEnabled());
    auto edit = edit_dialog(new_link("/x/Docs", std::nullopt, "", "sync", "nas", ""));
    ASSERT_NE(local_choose(*edit), nullptr);
    EXPECT_FALSE(local_choose(*edit)->isEnabled());
}

TEST_F(FolderDialogTest, PickersStartAtHomeOrTheTypedNasPath) {
    QString caption, start, answer;
    // Replaces the folder chooser for the scope of the test; the replacement records the caption
    // and start folder and returns answer.
    ScopedSeam<QString(QWidget*, const QString&, const QString&)> seam(
        ui::seams::pick_dir, [&](QWidget*, const QString& c, const QString& s) {
            caption = c;
            start = s;
            return answer;
        });
    // The edit dialog's pickers are called directly as members, which works even though its local
    // button is disabled.
    auto d = edit_dialog(new_link("/x/Docs", std::nullopt, "", "sync", "nas", ""));

    struct Case {
        // Member pointers let one loop drive both pickers and their own fields.
        void (FolderDialog::*pick)();
        QLineEdit* FolderDialog::*field;
        QString typed, caption, start;  // start "" is the home folder
    };
    const std::vector<Case> cases{
        {&FolderDialog::pick_local, &FolderDialog::local, "/x/Docs", "Folder on this computer", ""},
        {&FolderDialog::pick_nas, &FolderDialog::nas, "", "Folder on the NAS share", ""},
        {&FolderDialog::pick_nas, &FolderDialog::nas, "/mnt/share", "Folder on the NAS share",
         "/mnt/share"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption.toStdString() + " " + c.typed.toStdString());
        QLineEdit* field = (*d).*c.field;
        field->setText(c.typed);
        answer = "/y/Chosen";
        ((*d).*c.pick)();
        EXPECT_EQ(caption, c.caption);
        // pick_local starts at home even when a path is typed; pick_nas starts at the typed path
        // if there is one, else at home.
        EXPECT_EQ(start, c.start.isEmpty() ? q(home) : c.start);
        EXPECT_EQ(field->text(), "/y/Chosen");

        field->setText(c.typed);
        // An empty answer means the chooser was cancelled, and the field keeps its earlier text.
        answer = "";  // cancelled
        ((*d).*c.pick)();
        EXPECT_EQ(field->text(), c.typed);
    }
}

// ---- the checks ----

// Presses OK with this folder for a NAS-only link, which passes every later
// rule; the message, or "" when the dialog was accepted.
QString verdict(FolderDialog& d, const QString& local, const QString& nas) {
    d.local->setText(local);
    // Target 1 is NAS-only, so no cloud folder and no whole-account question come into play.
    d.target->setCurrentIndex(1);
    d.nas->setText(nas);
    d.ok_btn->click();
    if (d.result() == QDialog::Accepted) {
        EXPECT_TRUE(d.result_link);
        EXPECT_EQ(d.msg->text(), "");
        return "";
    }
    // A refused OK never leaves a record behind.
    EXPECT_FALSE(d.result_link);
    return d.msg->text();
}

TEST_F(FolderDialogTest, FolderOnThisComputerRules) {
    // KSTVSYNC_HOME puts the app's data folder under home, so the settings rule has ancestors
    // inside home to reject.
    const fs::path data = home / "Library" / "Application Support" / "Kestrova" / "Sylvo";
    env.set("KSTVSYNC_HOME", data.string());
    dir(data / "inside");
    dir(home / "Lib");
    dir(home / "x");
    write_file(home / "file.txt", "not a folder");
    fs::create_directory_symlink(home, tmp / "to-home");

    // Blank, missing or a file gives CHOOSE. Home in any spelling (trailing slash, symlink, x/..)
    // and "/" give NOT_HOME, so paths are compared after resolving. Every ancestor of the data
    // folder gives SETTINGS, even with spaces around it. "Lib", a name prefix of Library, and a
    // folder inside the data folder pass.
    const std::vector<std::pair<QString, QString>> cases{
        {"", CHOOSE},
        {"   ", CHOOSE},
        {q(home / "missing"), CHOOSE},
        {q(home / "file.txt"), CHOOSE},
        {q(home), NOT_HOME},
        {q(home) + "/", NOT_HOME},
        {"/", NOT_HOME},
        {q(tmp / "to-home"), NOT_HOME},
        {q(home / "x" / ".."), NOT_HOME},
        {q(home / "Library"), SETTINGS},
        {q(home / "Library" / "Application Support"), SETTINGS},
        {q(home / "Library" / "Application Support" / "Kestrova"), SETTINGS},
        {q(data), SETTINGS},
        {"  " + q(data) + "  ", SETTINGS},
        {q(home / "Lib"), ""},
        {q(data / "inside"), ""},
    };
    for (const auto& [local, expected] : cases) {
        auto d = add_dialog();
        EXPECT_EQ(verdict(*d, local, q(nas_dir)), expected) << local.toStdString();
    }
}

TEST_F(FolderDialogTest, NoOverlapWithAnotherLink) {
    const fs::path docs = dir(tmp / "x" / "Docs");
    dir(tmp / "x" / "Docs2");
    dir(docs / "a" / "deep");
    // The first link reaches Docs only through this symlink.
    fs::create_directory_symlink(docs, tmp / "alias");
    const QString alias = q(tmp / "alias");
    // The first record reaches Docs through a link; texts show it as stored.
    const ordered_json first = new_link(alias.toStdString(), std::nullopt, "", "sync", "nas");
    const ordered_json second =
        new_link((docs / "a" / "deep").string(), std::nullopt, "", "sync", "nas");
    store_links({first, second});

    // The message quotes the other link's path as it is stored, here the alias, not the resolved
    // folder.
    const QString overlaps = "That folder overlaps one already syncing (" + alias + ").";
    // The aliased folder, a folder below it, one above it, and the second link's own folder all
    // overlap; when several links overlap, the first stored one is named. Docs2 shares only a name
    // prefix with Docs and passes.
    const std::vector<std::pair<QString, QString>> cases{
        {q(docs), overlaps},
        {q(docs / "a"), overlaps},
        {q(tmp / "x"), overlaps},
        {q(docs / "a" / "deep"), overlaps},
        {q(tmp / "x" / "Docs2"), ""},
    };
    for (const auto& [local, expected] : cases) {
        auto d = add_dialog();
        EXPECT_EQ(verdict(*d, local, q(nas_dir)), expected) << local.toStdString();
    }

    // Editing compares with every other link, never with itself.
    const ordered_json third =
        new_link(dir(tmp / "y").string(), std::nullopt, "", "sync", "nas", nas_dir.string());
    ordered_json deep = second;
    // With a NAS path, the deep record can fail on nothing but its overlap with first.
    deep["nas_path"] = nas_dir.string();
    store_links({first, deep, third});
    // third's own record is in the list, yet the edit passes, so the record being edited is
    // skipped.
    auto self = edit_dialog(third);
    self->ok_btn->click();
    EXPECT_TRUE(accepted(*self));
    EXPECT_EQ(self->msg->text(), "");
    auto other = edit_dialog(deep);
    other->ok_btn->click();
    EXPECT_FALSE(accepted(*other));
    EXPECT_EQ(other->msg->text(), overlaps);
}

TEST_F(FolderDialogTest, NasFolderRules) {
    const fs::path docs = dir(home / "Docs");
    dir(docs / "sub");
    struct Case {
        int target;  // index: 1 nas, 2 both
        QString nas, expected;
    };
    // Blank or missing NAS paths fail for both targets. A NAS path equal to, inside or containing
    // the local folder fails too, also when spelled with "..".
    const std::vector<Case> cases{
        {1, "", NAS_GONE},
        {2, "   ", NAS_GONE},
        {1, q(tmp / "missing"), NAS_GONE},
        {1, q(docs), NAS_INSIDE},
        {2, q(docs / "sub"), NAS_INSIDE},
        {1, q(home), NAS_INSIDE},
        {1, q(docs) + "/../Docs", NAS_INSIDE},
    };
    for (const auto& c : cases) {
        auto d = add_dialog();
        d->local->setText(q(docs));
        d->target->setCurrentIndex(c.target);
        d->nas->setText(c.nas);
        d->ok_btn->click();
        EXPECT_FALSE(accepted(*d));
        EXPECT_EQ(d->msg->text(), c.expected) << c.nas.toStdString();
    }
}

// ---- the result ----

TEST_F(FolderDialogTest, ResultOfEachWayWithoutANewCloudFolder) {
    const fs::path docs = dir(home / "Docs");
    fs::create_directory_symlink(docs, tmp / "docs-link");
    const std::int64_t photos = server.add_folder(std::nullopt, "Photos");

    auto expect_link = [](const ordered_json& l, const std::string& local, const json& folder,
                          const std::string& name, const std::string& mode,
                          const std::string& target, const std::string& nas) {
        EXPECT_EQ(l.at("local"), local);
        EXPECT_EQ(l.at("remote_folder_id"), folder);
        EXPECT_EQ(l.at("remote_name"), name);
        EXPECT_EQ(l.at("mode"), mode);
        EXPECT_EQ(l.at("target"), target);
        EXPECT_EQ(l.at("nas_path"), nas);
        EXPECT_EQ(l.at("enabled"), true);
        // New records get a 12-character id.
        EXPECT_EQ(l.at("id").get<std::string>().size(), 12u);
    };

    {  // NAS only: the folder as typed (made absolute, not resolved), the NAS trimmed
        auto d = add_dialog();
        // Spaces are trimmed, but the symlink path is kept as typed rather than resolved.
        d->local->setText(" " + q(tmp / "docs-link") + " ");
        d->target->setCurrentIndex(1);
        d->mode->setCurrentIndex(1);
        d->old_remote->setChecked(true);  // ignored for the NAS
        d->nas->setText("  " + q(nas_dir) + "  ");
        d->ok_btn->click();
        ASSERT_TRUE(accepted(*d));
        // A NAS-only record has a null folder id and an empty name, whatever radio was checked.
        expect_link(*d->result_link, (tmp / "docs-link").string(), nullptr, "", "backup", "nas",
                    nas_dir.string());
    }
    {  // a folder of the tree; with the cloud alone the NAS text is kept, unchecked
        auto d = loaded_dialog();
        d->local->setText(q(docs));
        d->old_remote->setChecked(true);
        // With cloud alone the NAS text is stored as typed, without trimming or checks, because
        // the NAS rules run only when the target includes the NAS.
        d->nas->setText("  /nowhere  ");
        d->tree->setCurrentItem(find_item(d->tree, "Photos"));
        d->ok_btn->click();
        ASSERT_TRUE(accepted(*d));
        expect_link(*d->result_link, docs.string(), photos, "Photos", "sync", "cloud", "/nowhere");
    }
    {  // the root, answered No: nothing changes, the earlier message stays
        auto d = loaded_dialog();
        d->local->setText(q(docs));
        d->old_remote->setChecked(true);
        // The root has no folder id, so OK asks the whole-account question.
        d->tree->setCurrentItem(d->tree->topLevelItem(0));
        expect_declined(*d);
        EXPECT_FALSE(d->result_link);

        // ...and Yes: the whole account, named by the root's text
        d->target->setCurrentIndex(2);
        d->nas->setText(q(nas_dir));
        ok_answering(*d, QMessageBox::Yes);
        ASSERT_TRUE(accepted(*d));
        // The whole account is stored as a null folder id, with the root's label as the name.
        expect_link(*d->result_link, docs.string(), nullptr, ROOT.toStdString(), "sync", "both",
                    nas_dir.string());
    }
    {  // the tree's radio without a current item
        auto d = loaded_dialog();
        d->local->setText(q(docs));
        d->old_remote->setChecked(true);
        // The tree's radio is checked but no item is current, so OK refuses with NO_ITEM.
        d->ok_btn->click();
        EXPECT_FALSE(accepted(*d));
        EXPECT_EQ(d->msg->text(), NO_ITEM);
    }
}

TEST_F(FolderDialogTest, NewCloudFolderIsMadeOnceThenLinked) {
    const fs::path photos = dir(home / "Photos");
    fs::create_directory_symlink(photos, tmp / "link");
    // Once through a real folder and once through a symlink to it.
    for (const fs::path& local : {photos, tmp / "link"}) {
        SCOPED_TRACE(local.string());
        // The account is emptied so the folder made here is the only one to count.
        server.with_account([](Account& a) { a.folders.clear(); });
        server.clear_requests();
        auto d = add_dialog();
        d->local->setText(q(local));
        // new_remote is the default, so OK asks the server to make a cloud folder.
        d->ok_btn->click();
        // Pressed again while the folder is being made: nothing happens.
        EXPECT_FALSE(d->ok_btn->isEnabled());
        d->ok_btn->click();
        ASSERT_TRUE(wait_until([&] { return accepted(*d); }));
        EXPECT_TRUE(d->ok_btn->isEnabled());

        const auto mkdirs = server.requests("mkdir");
        ASSERT_EQ(mkdirs.size(), 1u);
        // Even through the "link" symlink the folder is named Photos, so the name comes from the
        // resolved folder while local keeps the typed path.
        EXPECT_EQ(mkdirs[0].json().dump(), R"({"parent_id":null,"name":"Photos"})");
        const std::int64_t made = server.with_account([](Account& a) {
            EXPECT_EQ(a.folders.size(), 1u);
            return a.folders.begin()->second.id;
        });
        const ordered_json& l = *d->result_link;
        EXPECT_EQ(l.at("local"), local.string());
        EXPECT_EQ(l.at("remote_folder_id"), made);
        EXPECT_EQ(l.at("remote_name"), "Photos");
        EXPECT_EQ(l.at("target"), "cloud");
        EXPECT_EQ(l.at("mode"), "sync");
    }

    // A failed mkdir shows the server's error text as it is, keeps the dialog open with no record,
    // and enables OK again.
    server.fail("mkdir", Fault::json(507, {{"error", "Your storage is full."}}));
    auto d = add_dialog();
    d->local->setText(q(photos));
    d->ok_btn->click();
    ASSERT_TRUE(wait_until([&] { return !d->msg->text().isEmpty(); }));
    EXPECT_EQ(d->msg->text(), "Your storage is full.");
    EXPECT_FALSE(accepted(*d));
    EXPECT_FALSE(d->result_link);
    EXPECT_TRUE(d->ok_btn->isEnabled());
}

TEST_F(FolderDialogTest, EditChangesOnlyModeTargetAndNasPath) {
    const fs::path docs = dir(home / "Docs");
    ordered_json link = new_link(docs.string(), 7, "Docs", "sync", "cloud", "");
    // Extra and unusual fields must survive the edit.
    link["enabled"] = false;
    link["extra"] = "kept";
    store_links({link});

    auto d = edit_dialog(link, api);
    d->target->setCurrentIndex(2);
    d->mode->setCurrentIndex(1);
    d->nas->setText(" " + q(nas_dir) + " ");
    auto seen = answer_next_box(QMessageBox::No);
    d->ok_btn->click();
    // The record already has a cloud folder, so moving to both asks nothing.
    EXPECT_FALSE(seen->seen);  // a cloud folder was chosen when it was made
    ASSERT_TRUE(accepted(*d));

    ordered_json expected = link;
    expected["mode"] = "backup";
    expected["target"] = "both";
    expected["nas_path"] = nas_dir.string();
    // The edit changes d->link in place; comparing the ordered dumps shows key order and untouched
    // fields stay. result_link stays empty in edit mode.
    EXPECT_EQ(d->link->dump(), expected.dump());
    EXPECT_FALSE(d->result_link);
    EXPECT_EQ(ui::pending_job_count(), 0u);
}

TEST_F(FolderDialogTest, EditingANasOnlyLinkToTheCloudAsksAboutTheWholeAccount) {
    const fs::path docs = dir(home / "Docs");
    const ordered_json link =
        new_link(docs.string(), std::nullopt, "", "sync", "nas", nas_dir.string());
    store_links({link});

    // A NAS-only record has no cloud folder, so moving it to cloud or both asks the whole-account
    // question.
    for (int to : {0, 2}) {
        auto d = edit_dialog(link);
        d->target->setCurrentIndex(to);
        expect_declined(*d);
        // A No leaves the record unchanged.
        EXPECT_EQ(d->link->at("target"), "nas");

        ok_answering(*d, QMessageBox::Yes);
        ASSERT_TRUE(accepted(*d));
        EXPECT_EQ(d->link->at("target"), to == 0 ? "cloud" : "both");
        EXPECT_EQ(d->link->at("remote_folder_id"), nullptr);
        EXPECT_EQ(d->link->at("remote_name"), "");
    }

    // Staying with the NAS asks nothing.
    auto d = edit_dialog(link);
    // Changing only the mode keeps the NAS target, so nothing is asked.
    d->mode->setCurrentIndex(1);
    auto seen = answer_next_box(QMessageBox::No);
    d->ok_btn->click();
    EXPECT_FALSE(seen->seen);
    EXPECT_TRUE(accepted(*d));
    EXPECT_EQ(d->link->at("mode"), "backup");
}

// What the setup wizard runs: the dialog, modally; its new record or none.
TEST_F(FolderDialogTest, TheAddSeamRunsTheDialogModally) {
    const fs::path docs = dir(home / "Docs");
    // The next modal window here is the dialog itself; answering it with Cancel closes it
    // unaccepted, so the seam returns no record.
    auto seen = answer_next_box(QMessageBox::Cancel);
    EXPECT_FALSE(ui::seams::add_folder_dialog(nullptr, *cfg, api));
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(seen->title, "Add a folder to sync");

    // The callback runs inside the modal loop, fills in a NAS-only form and presses OK, which
    // closes the dialog accepted.
    seen = answer_next_box(QMessageBox::Ok, [&](QWidget* w) {
        auto* d = qobject_cast<FolderDialog*>(w);
        ASSERT_TRUE(d);
        d->local->setText(q(docs));
        d->target->setCurrentIndex(1);
        d->nas->setText(q(nas_dir));
        d->ok_btn->click();
    });
    const auto link = ui::seams::add_folder_dialog(nullptr, *cfg, api);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->at("local"), docs.string());
    EXPECT_EQ(link->at("target"), "nas");
    EXPECT_EQ(link->at("nas_path"), nas_dir.string());
}

}  // namespace
}  // namespace kstvsync::testing
