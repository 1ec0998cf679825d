// The Folders tab: one row per link with where, how and whether it syncs,
// rebuilt from the settings by refresh_all.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>

#include "ui_support.h"
#include "widget_find.h"

namespace kstvsync::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Builds texts from UTF-8 literals, so the › separator and the ellipsis compare correctly.
QString u(const char* s) { return QString::fromUtf8(s); }

// The texts of one table row.
QStringList row_texts(const QTableWidget* t, int r) {
    QStringList out;
    for (int c = 0; c < t->columnCount(); ++c) out << (t->item(r, c) ? t->item(r, c)->text() : "<none>");
    return out;
}

class FoldersTab : public UiTest {
protected:
    // A cloud, two-way record named Docs; each key in fields replaces or adds one key, so
    // {"target","nas"} changes the target and keeps the rest.
    Json link(const std::string& id, const fs::path& local, Json fields = Json::object()) {
        Json l = {{"id", id}, {"local", local.string()}, {"target", "cloud"},
                  {"remote_name", "Docs"}, {"mode", "sync"}};
        for (auto& [k, v] : fields.items()) l[k] = v;
        return l;
    }
};

TEST_F(FoldersTab, BuildsTheTableAndFiveButtons) {
    auto w = make_window();
    // The Folders page is the first tab.
    QWidget* page = w->tabs->widget(0);
    ASSERT_TRUE(page->isAncestorOf(w->table));
    EXPECT_EQ(w->table->rowCount(), 0);
    EXPECT_EQ(w->table->columnCount(), 4);
    QStringList headers;
    for (int c = 0; c < 4; ++c) {
        headers << w->table->horizontalHeaderItem(c)->text();
        EXPECT_EQ(w->table->horizontalHeader()->sectionResizeMode(c), QHeaderView::Stretch);
    }
    EXPECT_EQ(headers, QStringList({"On this computer", "Syncs with", "How", "Status"}));
    EXPECT_EQ(w->table->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(w->table->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_TRUE(w->table->verticalHeader()->isHidden());
    EXPECT_FALSE(w->table->isSortingEnabled());

    // With no links every button is still there and usable.
    EXPECT_EQ(button_texts(page), QStringList({u("Add folder\u2026"), u("Change\u2026"), "Open folder",
                                               u("Old versions\u2026"), "Stop syncing"}));
    // Every button stays enabled even with no rows and no selection; only Add folder is drawn
    // without the flat property.
    for (auto* b : page->findChildren<QPushButton*>()) {
        EXPECT_TRUE(b->isEnabled());
        const bool primary = b->text() == u("Add folder\u2026");
        EXPECT_EQ(b->property("flat").toString() == "true", !primary) << b->text().toStdString();
    }
    // b_ver must be the very button on the page, not a copy.
    EXPECT_EQ(w->b_ver, button(page, u("Old versions\u2026")));
}

TEST_F(FoldersTab, ALongPathKeepsItsFolderNameInViewAndWholeInItsTooltip) {
    const fs::path local = tmp / "a rather long folder name that goes on and on" /
                           "and on past what one column shows" / "Документы été";
    cfg->set("links", Json::array({link("long", local)}));
    auto w = make_window();
    w->resize(980, 700);
    // Eliding in the middle keeps the end of the path, the folder's own name, in view.
    EXPECT_EQ(w->table->textElideMode(), Qt::ElideMiddle);
    EXPECT_FALSE(w->table->wordWrap());
    ASSERT_EQ(w->table->rowCount(), 1);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(w->table->item(0, c)->toolTip(), w->table->item(0, c)->text()) << c;
    EXPECT_EQ(w->table->item(0, 0)->toolTip(), QString::fromStdString(local.string()));
}

TEST_F(FoldersTab, SyncsWithAndHowPerKindOfLink) {
    struct Case {
        Json fields;
        const char* syncs_with;
        const char* how;
    };
    // Cloud shows "› name", with "My Files" for an empty name. NAS shows "NAS  [path]" with two
    // spaces, and the brackets stay even when empty. Both combines the two, an unknown target
    // shows as it is, and any mode other than "sync" reads Backup only.
    const std::vector<Case> cases{
        {{{"target", "cloud"}, {"remote_name", "Photos"}}, "Kestrova Files \u203A Photos", "Two-way sync"},
        {{{"target", "cloud"}, {"remote_name", ""}}, "Kestrova Files \u203A My Files", "Two-way sync"},
        {{{"target", "nas"}}, "NAS  []", "Two-way sync"},
        {{{"target", "nas"}, {"nas_path", "/srv/share"}}, "NAS  [/srv/share]", "Two-way sync"},
        {{{"target", "both"}, {"remote_name", ""}, {"nas_path", "/v/p"}},
         "Kestrova Files + NAS \u203A My Files  [/v/p]", "Two-way sync"},
        {{{"target", "ftp"}, {"nas_path", "/v/p"}}, "ftp", "Two-way sync"},
        {{{"mode", "backup"}}, "Kestrova Files \u203A Docs", "Backup only"},
        {{{"mode", "zzz"}}, "Kestrova Files \u203A Docs", "Backup only"},
        // Hand-edited records: wrong types read as blanks.
        {{{"target", 5}, {"mode", true}}, "", "Backup only"},
        {{{"remote_name", nullptr}, {"nas_path", 3}}, "Kestrova Files \u203A My Files", "Two-way sync"},
    };
    Json links = Json::array();
    // Every case uses the existing tmp folder, so its status is On.
    for (std::size_t i = 0; i < cases.size(); ++i)
        links.push_back(link("id" + std::to_string(i), tmp.path(), cases[i].fields));
    // Missing fields, and an entry that is not a record at all.
    links.push_back({{"id", "bare"}});
    // An entry that is not an object produces no row, so the table has one row more than the
    // cases: the bare record.
    links.push_back("not a link");
    cfg->set("links", links);

    auto w = make_window();
    ASSERT_EQ(w->table->rowCount(), static_cast<int>(cases.size()) + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const int r = static_cast<int>(i);
        const QString id = QString::fromStdString("id" + std::to_string(i));
        EXPECT_EQ(row_texts(w->table, r),
                  QStringList({QString::fromStdString(tmp.path().string()), u(cases[i].syncs_with),
                               cases[i].how, "On"}))
            << "case " << i;
        // Every cell carries the link id in UserRole, so any cell of a row identifies its link.
        for (int c = 0; c < 4; ++c) EXPECT_EQ(w->table->item(r, c)->data(Qt::UserRole), id);
    }
    // The bare record has no local folder, so its status is Folder missing!.
    EXPECT_EQ(row_texts(w->table, static_cast<int>(cases.size())),
              QStringList({"", "", "Backup only", "Folder missing!"}));
}

TEST_F(FoldersTab, StatusWaitsForAnAnswerThenChecksTheFolder) {
    fs::create_directories(tmp / "here");
    write_file(tmp / "a-file", "x");
    cfg->set("links", Json::array({
                          link("abc", tmp / "here"),       // another link's question doesn't match
                          link("abcd", tmp / "missing"),   // asked about its cloud end
                          link("n1", tmp / "missing", {{"target", "nas"}}),  // its NAS end
                          link("gone", tmp / "missing"),
                          link("file", tmp / "a-file"),    // not a folder
                      }));
    // Pending keys read "id:end". "abc" does not match "abcd", and a pending question shows
    // Waiting for you even when the folder is missing.
    svc.pending = {"abcd:cloud", "n1:nas"};
    auto w = make_window();
    QStringList status;
    for (int r = 0; r < w->table->rowCount(); ++r) status << w->table->item(r, 3)->text();
    EXPECT_EQ(status, QStringList({"On", "Waiting for you", "Waiting for you", "Folder missing!",
                                   "Folder missing!"}));

    // The column changes only at a refresh.
    svc.pending.clear();
    // The folder now exists, but the table keeps its old text until refresh_all runs.
    fs::create_directories(tmp / "missing");
    EXPECT_EQ(w->table->item(1, 3)->text(), "Waiting for you");
    w->refresh_all();
    status.clear();
    for (int r = 0; r < w->table->rowCount(); ++r) status << w->table->item(r, 3)->text();
    EXPECT_EQ(status, QStringList({"On", "On", "On", "On", "Folder missing!"}));
    // svc.calls stays empty, so a refresh makes no recorded service calls.
    EXPECT_TRUE(svc.calls.empty()) << "refreshing asks the service nothing it records";
}

TEST_F(FoldersTab, RefreshRebuildsFromTheSettingsAndDropsTheSelection) {
    cfg->set("links", Json::array({link("one", tmp.path()), link("two", tmp.path()),
                                   link("three", tmp.path())}));
    auto w = make_window();
    ASSERT_EQ(w->table->rowCount(), 3);
    w->table->selectRow(1);
    ASSERT_TRUE(w->table->selectionModel()->hasSelection());

    auto links = cfg->links();
    links.erase(links.begin());
    cfg->set("links", links);
    // The rebuild comes only from the settings, and the selection is dropped along with the old
    // rows.
    w->refresh_all();
    EXPECT_EQ(w->table->rowCount(), 2);
    EXPECT_EQ(w->table->item(0, 0)->data(Qt::UserRole), "two");
    EXPECT_EQ(w->table->item(1, 0)->data(Qt::UserRole), "three");
    EXPECT_FALSE(w->table->selectionModel()->hasSelection());

    cfg->set("links", Json::array());
    w->refresh_all();
    EXPECT_EQ(w->table->rowCount(), 0);
}

TEST_F(FoldersTab, AHandEditedRecordStopsNeitherTheOtherRowsNorTheOtherTabs) {
    // The first record has a wrong type in every field; it still gets a row of blanks, and the
    // next record and the other tabs load normally.
    write_file(tmp / "data" / "settings.json", R"({
        "links": [{"id": 7, "local": ["x"], "target": null, "remote_name": {}, "mode": 1},
                  {"id": "ok", "local": ")" + tmp.path().string() + R"(", "target": "nas",
                   "nas_path": "/n", "mode": "sync"}],
        "account": {"name": "Ada", "email": "ada@example.com"},
        "interval": 90
    })");
    // The Config is rebuilt from the written file, so the window reads the hand-edited text.
    cfg = std::make_unique<Config>(tmp / "data", store);
    auto w = make_window();
    ASSERT_EQ(w->table->rowCount(), 2);
    EXPECT_EQ(row_texts(w->table, 0), QStringList({"", "", "Backup only", "Folder missing!"}));
    // A non-string id reads as an empty UserRole.
    EXPECT_EQ(w->table->item(0, 0)->data(Qt::UserRole), "");
    EXPECT_EQ(row_texts(w->table, 1).mid(1), QStringList({"NAS  [/n]", "Two-way sync", "On"}));
    EXPECT_EQ(w->interval->value(), 90);
    EXPECT_TRUE(w->acct->text().startsWith("<h3>Ada</h3>ada@example.com<br>"));
}

// A real round that stops at a mass deletion puts its link on "Waiting for
// you" until the question is answered.
using FoldersTabOnService = WindowServiceTest;

TEST_F(FoldersTabOnService, AMassDeletionQuestionShowsUntilItIsAnswered) {
    const fs::path here = tmp / "Docs";
    const auto folder = server.add_folder(std::nullopt, "Docs");
    // 24 matching files on both sides make the first round end Up to date, and removing them all
    // locally later makes the next round stop and ask.
    for (int i = 0; i < 24; ++i) {
        const std::string name = "f" + std::to_string(100 + i) + ".txt";
        server.add_file(folder, name, "content " + name);
        write_file(here / name, "content " + name);
    }
    const auto l = add_link(here, "cloud", folder);
    const std::string pair = l["id"].get<std::string>() + ":cloud";
    sign_in();
    round();
    ASSERT_EQ(statuses.back(), Status("ok", "Up to date"));

    auto w = make_window();
    EXPECT_EQ(w->table->item(0, 3)->text(), "On");
    EXPECT_EQ(w->table->item(0, 1)->text(), u("Kestrova Files \u203A Remote"));

    // All local files are deleted, so the next round finds a mass deletion.
    for (const auto& e : fs::directory_iterator(here)) fs::remove(e.path());
    // The window asks at once; until the answer the row waits.
    std::vector<std::string> asked;
    // The callback runs while the box is open. At that moment the pair is pending, and a refresh
    // shows Waiting for you.
    auto seen = press_next_box("No, put them back", [&](QWidget*) {
        asked = svc->pending_keys();
        w->refresh_all();
        EXPECT_EQ(w->table->item(0, 3)->text(), "Waiting for you");
    });
    round();
    ASSERT_TRUE(seen->seen);
    EXPECT_EQ(asked, std::vector<std::string>{pair});
    // Once answered, nothing is pending and the row shows On again without the test calling
    // refresh_all.
    EXPECT_TRUE(svc->pending_keys().empty());
    EXPECT_EQ(w->table->item(0, 3)->text(), "On");
}

}  // namespace
}  // namespace kstvsync::testing
