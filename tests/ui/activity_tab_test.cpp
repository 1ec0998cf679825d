// The activity tab and the refresh every 3000 ms: the log's newest rows, the
// names the last round skipped, and the transfer line.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QHeaderView>
#include <QListWidget>
#include <QTableWidget>

#include "fake_clock.h"
#include "kstvsync/errors.h"
#include "kstvsync/state.h"
#include "ui_support.h"

namespace kstvsync::testing {
namespace {

// A recording service whose state store is one the test chose (or none, to
// make the store fail).
class StoreService : public FakeService {
public:
    // Returns the chosen store, or throws DbError when none is set, so a test can make any read of
    // the state fail by setting `store` to null.
    State& state() override {
        if (!store) throw DbError(5, "database is locked");
        return *store;
    }
    // Not owned: it points at a State that lives in the test body, so that State must outlive
    // every tick that reads it.
    State* store = nullptr;
};

// Each test gets its own recording service and bridge, and the window is built over them together
// with the fixture's config.
class ActivityTab : public UiTest {
protected:
    StoreService fake;
    ui::Bridge own_bridge;
    // Builds a new window on each call, over the same config, service and bridge, with an empty
    // icon.
    std::unique_ptr<ui::MainWindow> window() {
        return std::make_unique<ui::MainWindow>(*cfg, fake, own_bridge, QIcon());
    }
    // Reads the text of the activity table's item at row r, column c.
    QString cell(ui::MainWindow& w, int r, int c) { return w.act->item(r, c)->text(); }
};

// The Activity tab is tab 1, with three fixed headers and no editing; before the first tick both
// the table and the skipped list are empty.
TEST_F(ActivityTab, BuildsTheTableAndTheSkippedList) {
    auto w = window();
    EXPECT_EQ(w->tabs->tabText(1), "Activity");
    ASSERT_EQ(w->act->columnCount(), 3);
    QStringList heads;
    for (int c = 0; c < 3; ++c) heads << w->act->horizontalHeaderItem(c)->text();
    EXPECT_EQ(heads, (QStringList{"When", "What", "File"}));
    EXPECT_EQ(w->act->rowCount(), 0);
    EXPECT_FALSE(w->act->verticalHeader()->isVisible());
    EXPECT_EQ(w->act->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(w->warn->count(), 0);
}

TEST_F(ActivityTab, ShowsEachRowWithItsWordTimeAndFileText) {
    FakeClock clock(0, 1709647620);  // 2024-03-05 14:07 UTC
    // The state reads its time from the fake clock, so every logged row has the same time and each
    // row expects the same "When" text.
    State store(tmp / "clocked.db", clock);
    fake.store = &store;
    // Each row pairs what is logged (kind, path, detail) with the words the table must show for
    // it.
    struct Row {
        const char* kind;
        const char* path;
        const char* detail;
        const char* what;
        const char* file;
    };
    // The rows cover each known kind plus an unknown one ("zap"), which is shown by its raw word.
    // A non-empty detail follows the path after two spaces, and an empty path shows the detail
    // alone.
    const Row rows[] = {
        {"up", "a.txt", "", "Uploaded", "a.txt"},
        {"down", "b/c.txt", "x", "Downloaded", "b/c.txt  x"},
        {"deleted_here", "d.txt", "", "Removed here", "d.txt"},
        {"deleted_there", "e.txt", "", "Removed there", "e.txt"},
        {"conflict", "f.txt", "kept as f (conflict).txt", "Kept both", "f.txt  kept as f (conflict).txt"},
        {"error", "g.txt", "disk full", "Problem", "g.txt  disk full"},
        {"afresh", "", "Docs starts afresh", "Started afresh", "Docs starts afresh"},
        {"zap", "h.txt", "", "zap", "h.txt"},
    };
    // The rows are logged in array order, so the last entry is the newest.
    for (const Row& r : rows) store.log("L:cloud", r.kind, r.path, r.detail);

    auto w = window();
    w->tick();
    const int n = static_cast<int>(std::size(rows));
    ASSERT_EQ(w->act->rowCount(), n);
    // Newest first.
    for (int i = 0; i < n; ++i) {
        // Table row i shows rows[n-1-i]. For example, table row 0 is "zap", the last one logged.
        const Row& r = rows[n - 1 - i];
        SCOPED_TRACE(r.kind);
        EXPECT_EQ(cell(*w, i, 0), "Mar 05 02:07 PM");
        EXPECT_EQ(cell(*w, i, 1), r.what);
        EXPECT_EQ(cell(*w, i, 2), QString::fromUtf8(r.file));
    }

    // When a second store is swapped in, the table must be rebuilt rather than appended to: 8 rows
    // become 1.
    State one(tmp / "one.db");
    one.log("L:cloud", "up", "only.txt");
    fake.store = &one;
    w->tick();
    EXPECT_EQ(w->act->rowCount(), 1);
    EXPECT_EQ(cell(*w, 0, 2), "only.txt");
}

// The time and the kind word are what a row is read by: neither is cut, and
// the file takes the rest of the width.
TEST_F(ActivityTab, WhenAndWhatShowTheirWholeTextAndFileTheRest) {
    FakeClock clock(0, 1765889940);  // 2025-12-16 12:59 UTC
    State store(tmp / "clocked.db", clock);
    fake.store = &store;
    store.log("L:nas", "deleted_there", "a/very/long/path/to/a/file/with/a/long/name.txt");
    store.log("L:nas", "down", "b.txt");
    auto w = window();
    // The window is shown and the Activity tab made current so the table has real geometry before
    // its column widths are read.
    w->show();
    w->tabs->setCurrentIndex(1);
    w->tick();
    ASSERT_TRUE(wait_until([&] { return w->act->isVisible(); }));
    ASSERT_EQ(w->act->item(1, 0)->text(), "Dec 16 12:59 PM");
    ASSERT_EQ(w->act->item(1, 1)->text(), "Removed there");
    const QAbstractItemView* view = w->act;  // what the cells need, as the view measures
    // Neither When nor What may be narrower than the width the view asks for its cells. The three
    // widths must add up to the viewport exactly, so File takes whatever is left.
    for (int c : {0, 1}) EXPECT_GE(w->act->columnWidth(c), view->sizeHintForColumn(c)) << c;
    EXPECT_EQ(w->act->columnWidth(0) + w->act->columnWidth(1) + w->act->columnWidth(2),
              w->act->viewport()->width());
}

TEST_F(ActivityTab, ShowsTheFirst500SkippedNamesInOrder) {
    State store(tmp / "s.db");
    fake.store = &store;
    // This queues 700 names, n1000 to n1699. Only the first 500 (n1000 to n1499) are listed, in
    // the order given.
    for (int i = 0; i < 700; ++i) fake.warnings.push_back("Skipped n" + std::to_string(1000 + i));
    auto w = window();
    w->tick();
    ASSERT_EQ(w->warn->count(), 500);
    EXPECT_EQ(w->warn->item(0)->text(), "Skipped n1000");
    EXPECT_EQ(w->warn->item(499)->text(), "Skipped n1499");
    // A shorter list replaces the old one completely: 500 items become 1.
    fake.warnings = {"Skipped one"};
    w->tick();
    EXPECT_EQ(w->warn->count(), 1);
}

// A refresh that finds nothing new keeps what the user picked in both views;
// one that finds more keeps the rows it did not change.
TEST_F(ActivityTab, ARefreshKeepsTheSelectionInBothViews) {
    State store(tmp / "s.db");
    fake.store = &store;
    for (const auto* f : {"a.txt", "b.txt", "c.txt"}) store.log("L:cloud", "up", f);
    fake.warnings = {"Skipped x", "Skipped y", "Skipped z"};
    auto w = window();
    w->tick();
    // The selection is set after the first fill, as a user would pick it.
    w->act->setCurrentCell(1, 2);
    w->warn->setCurrentRow(2);

    for (const auto* step : {"same", "more"}) {
        SCOPED_TRACE(step);
        // The "more" step appends at the end, so the rows the user picked keep their indices.
        if (std::string(step) == "more") fake.warnings.push_back("Skipped w");
        w->tick();
        EXPECT_EQ(w->act->currentRow(), 1);
        EXPECT_EQ(w->warn->currentRow(), 2);
        EXPECT_EQ(w->warn->currentItem()->text(), "Skipped z");
    }
    // The three first names plus the one appended in the "more" step.
    EXPECT_EQ(w->warn->count(), 4);
}

TEST_F(ActivityTab, TheSubLineShowsTheRateOnlyAbove1KBPerSecond) {
    State store(tmp / "s.db");
    fake.store = &store;
    auto w = window();
    // The line stays empty until the first tick; after it, 0 bytes shows the total with no rate.
    EXPECT_EQ(w->sub_lbl->text(), "");
    w->tick();
    EXPECT_EQ(w->sub_lbl->text(), "0 B moved since start");
    struct Step {
        std::int64_t add;
        const char* text;
    };
    // With a tick every 3000 ms, 3072 B gives 1024 B/s, which is not above the threshold, so only
    // the total shows. 3075 B gives 1025 B/s, which is shown as 1.0 KB/s. A step that adds 0 drops
    // the rate again.
    const Step steps[] = {
        {3072, "3.0 KB moved since start"},  // exactly 1024 B/s
        {3075, "1.0 KB/s  \u00b7  6.0 KB moved since start"},
        {0, "6.0 KB moved since start"},
    };
    for (const Step& s : steps) {
        fake.bytes += s.add;
        w->tick();
        EXPECT_EQ(w->sub_lbl->text(), QString::fromUtf8(s.text)) << s.add;
    }
}

TEST_F(ActivityTab, AFailingStoreSkipsARefreshAndTheNextOneFillsTheTable) {
    State store(tmp / "s.db");
    store.log("L:nas", "down", "a.txt");
    auto w = window();
    // The store is cleared only after the window exists, so just the tick meets DbError. The tick
    // must swallow the error and leave the table empty.
    fake.store = nullptr;
    EXPECT_NO_THROW(w->tick());
    EXPECT_EQ(w->act->rowCount(), 0);
    fake.store = &store;
    w->tick();
    EXPECT_EQ(w->act->rowCount(), 1);
}

class ActivityRound : public WindowServiceTest {};

// This is a full round through the real service: the upload of report.txt must be the newest row.
TEST_F(ActivityRound, ShowsTheRowsOfARealRound) {
    sign_in();
    write_file(tmp / "here" / "report.txt", "numbers");
    add_link(tmp / "here");
    round();
    auto w = make_window();
    w->tick();
    ASSERT_GE(w->act->rowCount(), 1);
    EXPECT_EQ(w->act->item(0, 1)->text(), "Uploaded");
    EXPECT_EQ(w->act->item(0, 2)->text(), "report.txt");
}

}  // namespace
}  // namespace kstvsync::testing
