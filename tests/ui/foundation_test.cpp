/*
 * Checks the window layer's shared pieces inside a running QApplication: the status colour table,
 * the layout of the style sheet, byte-size text, the bg job runner, the image helpers, and the
 * Bridge that carries calls from other threads. The job tests rely on pending_job_count and the
 * global thread pool both reaching zero, which jobs_done checks and wait_until polls. The
 * StyleLook tests grab real widgets and reduce each region of a grab to a fill and an ink colour
 * with fill_and_ink. They then compare WCAG contrast ratios between those colours against fixed
 * thresholds, so the style sheet is judged by the pixels it produces rather than by its text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QSemaphore>
#include <QStyleFactory>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTreeWidget>

#include "kstvsync/errors.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/ui/folder_dialog.h"
#include "kstvsync/ui/foundation.h"
#include "kstvsync/updater.h"
#include "ui_support.h"

namespace kstvsync::testing {
namespace {

using ui::bg;
using ui::pending_job_count;

// Handled, and let go by the pool's thread, which drops the job's work only
// after it handed the result over.
bool jobs_done() {
    // Both counts are needed. With the counter alone, a pool thread could still be unwinding the
    // task. With the pool alone, a result that has been queued but not yet handled on the GUI
    // thread would be missed.
    return pending_job_count() == 0 && QThreadPool::globalInstance()->activeThreadCount() == 0;
}

TEST(UiFoundation, StatusColourPerKeyWithTheTextColourForOthers) {
    // Keys match exactly: an empty key, an upper-case "OK" and an unknown word all get the default
    // text colour, so status_color does no case folding.
    const std::vector<std::pair<QString, QString>> cases{
        {"ok", "#34d399"},      {"syncing", "#5ab4ff"},   {"paused", "#fbbf24"},
        {"offline", "#fbbf24"}, {"attention", "#f87171"}, {"error", "#f87171"},
        {"signin", "#f87171"},  {"idle", "#9db2cc"},      {"", "#e8eef7"},
        {"OK", "#e8eef7"},      {"unknown", "#e8eef7"},
    };
    for (const auto& [key, colour] : cases) EXPECT_EQ(ui::status_color(key), colour) << key.toStdString();
}

TEST(UiFoundation, StyleSheetKeepsItsFirstRulesAndAddsOneRuleALine) {
    const QString style = QString::fromUtf8(ui::STYLE);
    ASSERT_TRUE(style.startsWith('\n'));
    ASSERT_TRUE(style.endsWith('\n'));
    // STYLE opens and closes with a newline. mid drops both, so split gives one entry per line,
    // with no empty first or last entry.
    const QStringList lines = style.mid(1, style.size() - 2).split('\n');
    // The 17 rules every window was drawn with, in 21 lines, in their order.
    ASSERT_GT(lines.size(), 21);
    EXPECT_TRUE(lines[0].startsWith("* { font-family:"));
    // Fixed indices pin the first block's order: a line inserted before index 19 shifts these
    // rules and fails the test.
    EXPECT_EQ(lines[9], "QPushButton[flat=\"true\"] { background: #0c1b2d; border: 1px "
                        "solid #2d4a6a; color: #dfe9f5; }");
    EXPECT_TRUE(lines[19].startsWith("QLabel#code { font: 700 30px"));
    QStringList continued;
    for (int i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        // Each line either opens a rule or closes one, which is what lets a rule span lines.
        EXPECT_TRUE(line.endsWith(" }") || line.contains(" { ")) << line.toStdString();
        // 17 rules in 21 lines leave 4 two-space continuation lines, which is the count checked at
        // the end.
        if (line.startsWith("  ")) continued << line;
        // From index 21 on, a line must hold a whole rule, opened and closed on the same line.
        if (i >= 21) {
            EXPECT_TRUE(line.contains(" { ") && line.endsWith(" }")) << line.toStdString();
        }
    }
    EXPECT_EQ(continued.size(), 4);
}

TEST(UiFoundation, HumanSizes) {
    // A double keeps 1024^4 and above exact, where int arithmetic would overflow.
    const double k = 1024;
    // The unit is chosen from the raw value before rounding: 1023.6 stays in B and shows as 1024
    // B, and 1048575 shows as 1024.0 KB. PB is the top unit, so 1024^6 gives 1024.0 PB. Bytes show
    // no decimals, negatives included; 1280/1024 = 1.25 rounds down to 1.2.
    const std::vector<std::pair<double, QString>> cases{
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {k * k * k * k, "1.0 TB"},
        {k * k * k * k * k, "1.0 PB"},
        {k * k * k * k * k * k, "1024.0 PB"},
        {-5, "-5 B"},
        {1023.6, "1024 B"},
        {1280, "1.2 KB"},  // a tie goes to the even digit
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(ui::human(n), text) << n;
}

TEST(UiJobs, ResultReachesTheGuiThreadWhileTheJobIsStillCounted) {
    // The handler records the value, its thread and the job counter from inside itself, so the
    // checks after the wait see what held while it ran.
    int got = 0;
    QThread* thread = nullptr;
    std::size_t counted = 0;
    bg<int>([] { return 42; },
            [&](int v) {
                got = v;
                thread = QThread::currentThread();
                counted = pending_job_count();
            });
    ASSERT_TRUE(wait_until(jobs_done));
    EXPECT_EQ(got, 42);
    EXPECT_EQ(thread, qApp->thread());
    // 1 means the job still counts itself while its own handler runs.
    EXPECT_EQ(counted, 1u);

    // Work that returns nothing still calls ok; without ok the job is released.
    bool called = false;
    // Without a type argument, bg takes work that returns nothing. The next call gives no ok, so
    // its string is dropped, and the job still has to end for jobs_done to hold.
    bg([] {}, [&] { called = true; });
    bg<std::string>([] { return std::string("dropped"); });
    ASSERT_TRUE(wait_until(jobs_done));
    EXPECT_TRUE(called);
}

TEST(UiJobs, HandlersRunInTheOrderTheJobsEnd) {
    QSemaphore first_may_end;
    std::vector<std::pair<std::string, std::size_t>> seen;  // handler, jobs counted in it
    bg<std::string>(
        [&] {
            // The first job blocks here, so the second, started later, finishes first.
            first_may_end.acquire();
            return std::string("first");
        },
        [&](std::string s) { seen.emplace_back(s, pending_job_count()); });
    bg<std::string>([] { return std::string("second"); },
                    [&](std::string s) { seen.emplace_back(s, pending_job_count()); });

    // One handled result means the second job's handler ran while the first is still blocked.
    ASSERT_TRUE(wait_until([&] { return seen.size() == 1; }));
    EXPECT_EQ(pending_job_count(), 1u);  // the second left once its handler returned
    first_may_end.release();
    ASSERT_TRUE(wait_until(jobs_done));
    // The second saw 2 (itself and the blocked first); the first saw only itself. Handlers follow
    // the order in which jobs end, and each job stays counted through its handler.
    const std::vector<std::pair<std::string, std::size_t>> want{{"second", 2}, {"first", 1}};
    EXPECT_EQ(seen, want);
}

TEST(UiJobs, ErrorTextPerKindOfFailure) {
    // A thrown ApiError, UpdateError or std::exception gives its own text. Any other thrown value,
    // such as an int, gives the fixed fallback.
    const std::vector<std::pair<std::function<void()>, QString>> cases{
        {[] { throw ApiError(0, "offline", "x"); }, "x"},
        {[] { throw UpdateError("u"); }, "u"},
        {[] { throw std::runtime_error("disk full"); }, "disk full"},
        {[] { throw 42; }, "Unexpected error"},
    };
    for (const auto& [fn, text] : cases) {
        QString got = "(none)";
        bool ok_called = false;
        // The third argument is the error handler. When it is given, a failure goes there and ok
        // is not called.
        bg(fn, [&] { ok_called = true; }, [&](QString t) { got = t; });
        ASSERT_TRUE(wait_until(jobs_done));
        EXPECT_EQ(got, text);
        EXPECT_FALSE(ok_called);
    }
}

TEST(UiJobs, FailureWithoutErrShowsOnePlainTextBoxAndStaysCountedUntilItCloses) {
    std::size_t counted = 0;
    Qt::TextFormat format = Qt::AutoText;
    // counted is read from inside the box's callback, so a value of 1 shows the job still counted
    // while its box is up.
    auto box = answer_next_box(QMessageBox::Ok, [&](QWidget* w) {
        counted = pending_job_count();
        if (auto* b = qobject_cast<QMessageBox*>(w)) format = b->textFormat();
    });
    // The text holds markup so the test can tell that the box shows it as plain text instead of
    // rendering it.
    bg<int>([]() -> int { throw std::runtime_error("<b>server</b> said no"); });
    ASSERT_TRUE(wait_until([&] { return box->seen && jobs_done(); }));
    EXPECT_EQ(box->title, ui::qstr(APP_NAME));
    EXPECT_EQ(box->text, "<b>server</b> said no");
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(counted, 1u);
    // No modal widget remains, so the box was closed once it was answered.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(UiJobs, AnExceptionFromAHandlerGoesToTheBox) {
    auto box = answer_next_box();
    // Here the work succeeds, and the throw comes from ok; it is reported in the same box as a
    // failed job.
    bg<int>([] { return 1; }, [](int) { throw std::runtime_error("handler broke"); });
    ASSERT_TRUE(wait_until([&] { return box->seen && jobs_done(); }));
    EXPECT_EQ(box->text, "handler broke");
}

TEST(UiJobs, NoHandlerRunsOnceTheContextIsGone) {
    // Both paths are covered. With fails, err is left empty, so a failure would fall back to the
    // box, and box->seen catches that.
    for (bool fails : {false, true}) {
        QSemaphore may_end;
        bool handled = false;
        // The context is made on the heap so it can be deleted while the work is still blocked.
        auto* context = new QObject;
        bg<int>(
            [&, fails] {
                may_end.acquire();
                if (fails) throw std::runtime_error("late");
                return 7;
            },
            [&](int) { handled = true; }, fails ? std::function<void(QString)>{} : [&](QString) {
                handled = true;
            },
            context);
        // Deleting the context before the work may end ensures the result arrives after the
        // context is gone.
        delete context;
        may_end.release();
        // A box would keep the job counted until answered, so once the job is
        // released any box has been seen.
        auto box = answer_next_box();
        ASSERT_TRUE(wait_until(jobs_done));
        EXPECT_FALSE(handled) << fails;
        EXPECT_FALSE(box->seen) << fails;
    }
}

TEST(UiWidgets, LogoLabelAndFlatButton) {
    // logo_label returns a label without a parent, so it is owned here; its pixmap's height is the
    // requested size.
    std::unique_ptr<QLabel> logo(ui::logo_label(92));
    EXPECT_FALSE(logo->pixmap().isNull());
    EXPECT_EQ(logo->pixmap().height(), 92);
    EXPECT_EQ(logo->alignment(), Qt::AlignCenter);

    // A missing file gives a centred label with a null pixmap rather than a failure.
    std::unique_ptr<QLabel> missing(ui::detail::image_label("/nonexistent/files-logo.png", 96));
    EXPECT_TRUE(missing->pixmap().isNull());
    EXPECT_EQ(missing->alignment(), Qt::AlignCenter);

    EXPECT_FALSE(QPixmap(ui::asset("files-icon.png")).isNull());

    QPushButton btn("Pause");
    // flat returns its argument so it can wrap a new button inline. The "flat" property it sets is
    // what the sheet's QPushButton[flat="true"] rule selects.
    EXPECT_EQ(ui::flat(&btn), &btn);
    EXPECT_EQ(btn.property("flat").toString(), "true");
}

TEST(UiBridge, StatusesFromAnotherThreadArriveQueuedInOrder) {
    ui::Bridge bridge;
    QObject receiver;
    std::vector<QString> keys;
    bool off_thread = false;
    QObject::connect(&bridge, &ui::Bridge::status, &receiver,
                     [&](const QString& key, const QString& text) {
                         keys.push_back(key);
                         off_thread |= QThread::currentThread() != qApp->thread();
                         EXPECT_EQ(text, "text " + key);
                     });
    // emit_status turns the bridge into a callable taking std::string key and text; the receiver
    // gets them as QString.
    auto status = ui::emit_status(bridge);
    // A plain std::thread has no event loop, so delivery must be queued to the receiver's thread.
    std::thread loop([&] {
        for (int i = 0; i < 100; ++i) status(std::to_string(i), "text " + std::to_string(i));
    });
    loop.join();
    EXPECT_TRUE(keys.empty());  // nothing is delivered on the emitting thread
    ASSERT_TRUE(wait_until([&] { return keys.size() == 100; }));
    // Queued delivery keeps the emission order, so keys arrive as 0 to 99 in sequence.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(keys[i], QString::number(i));
    EXPECT_FALSE(off_thread);
}

TEST(UiBridge, EventPayloadArrivesUnchanged) {
    ui::Bridge bridge;
    QObject receiver;
    std::vector<std::pair<QString, EventPayload>> got;
    QObject::connect(&bridge, &ui::Bridge::event, &receiver,
                     [&](const QString& kind, const QVariant& payload) {
                         got.emplace_back(kind, payload.value<EventPayload>());
                     });
    EventPayload p;
    p.pair = "abc:cloud";
    p.link = nlohmann::ordered_json{{"id", "abc"}, {"local", "/x"}};
    p.question = MassDelete({"a.txt", "b/c.txt"}, {"d.txt"});
    auto event = ui::emit_event(bridge);
    std::thread loop([&] { event("mass_delete", p); });
    loop.join();
    ASSERT_TRUE(wait_until([&] { return got.size() == 1; }));
    EXPECT_EQ(got[0].first, "mass_delete");
    EXPECT_EQ(got[0].second.pair, "abc:cloud");
    // Comparing dump() strings checks the ordered_json key order as well as the content.
    EXPECT_EQ(got[0].second.link.dump(), p.link.dump());
    ASSERT_TRUE(got[0].second.question.has_value());
    EXPECT_EQ(got[0].second.question->here, p.question->here);
    EXPECT_EQ(got[0].second.question->there, p.question->there);
}

// ---- looks, measured on the pixels the style sheet gives ----

// WCAG contrast ratio of two colours: 1 (same) to 21 (black on white).
double contrast(const QColor& a, const QColor& b) {
    // Relative luminance: each sRGB channel is linearised, then weighted by the eye's sensitivity
    // to it.
    auto lum = [](const QColor& c) {
        auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
    };
    const double x = lum(a), y = lum(b);
    // The 0.05 offsets keep the ratio finite for black. White on black gives (1 + 0.05) / (0 +
    // 0.05) = 21.
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The fill of a picture (its most frequent colour) and its ink (the colour
// that stands out most from the fill: the text, an indicator's mark).
std::pair<QColor, QColor> fill_and_ink(const QImage& picture) {
    // Converting to RGB32 makes every pixel a comparable QRgb, whatever format the grab came in.
    const QImage img = picture.convertToFormat(QImage::Format_RGB32);
    std::map<QRgb, int> count;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) ++count[img.pixel(x, y)];
    // On a tie, max_element keeps the first maximum, which is the lowest QRgb in map order.
    const QColor fill(std::max_element(count.begin(), count.end(), [](auto& a, auto& b) {
                          return a.second < b.second;
                      })->first);
    // ink starts as fill, so a picture of one colour returns it twice, with a contrast of 1. The
    // strict comparison keeps the lower QRgb when contrasts are equal.
    QColor ink = fill;
    for (const auto& [rgb, n] : count)
        if (contrast(QColor(rgb), fill) > contrast(ink, fill)) ink = QColor(rgb);
    return {fill, ink};
}

// The fill and ink of `rect` within a picture.
std::pair<QColor, QColor> fill_and_ink(const QImage& picture, const QRect& rect) {
    // Clipping to the picture keeps copy from padding the area outside it, which would add a
    // colour of its own to the count.
    return fill_and_ink(picture.copy(rect.intersected(picture.rect())));
}

// Where an item view draws `index`, in the pixels of the view's window grab.
QRect shown_rect(QAbstractItemView* view, const QModelIndex& index) {
    // visualRect is in viewport coordinates. Mapping its corner to the window places it in a grab
    // of view->window(), which is what callers grab.
    QRect cell = view->visualRect(index);
    cell.moveTopLeft(view->viewport()->mapTo(view->window(), cell.topLeft()));
    return cell;
}

// What the highlight of a list must do: stand out from the list's other
// entries (3:1, as any part of a control must to be seen) and carry text that
// reads on it (4.5:1). Returns the highlight's fill.
QColor expect_highlight_stands_out(const QImage& shown, const QRect& lit, const QRect& other) {
    // The ink within the lit rectangle is its text, so the 4.5:1 check is on the highlighted text
    // itself. Only the other row's fill matters for standing out.
    const auto [fill, ink] = fill_and_ink(shown, lit);
    const QColor others = fill_and_ink(shown, other).first;
    EXPECT_GE(contrast(fill, others), 3.0)
        << fill.name().toStdString() << " among " << others.name().toStdString();
    EXPECT_GE(contrast(fill, ink), 4.5)
        << ink.name().toStdString() << " on " << fill.name().toStdString();
    // Returning the fill lets EveryListHighlightsInOneAccent compare accents across kinds of list.
    return fill;
}

class StyleLook : public UiTest {};

// Each entry of an open drop-down list reads at a glance, and the
// highlighted one stands out from the others wherever the arrow keys move it.
TEST_F(StyleLook, TheOpenDropDownListsCanBeRead) {
    QWidget parent;
    ui::FolderDialog d(&parent, *cfg, nullptr, new_link("/x/Docs", 4, "Docs", "sync", "cloud"));
    d.show();
    ASSERT_TRUE(wait_until([&] { return d.isVisible(); }));
    // Each combo's pop-up is its own window, opened, measured and closed in turn.
    for (QComboBox* combo : {d.target, d.mode}) {
        SCOPED_TRACE(combo == d.target ? "Where" : "How");
        combo->showPopup();
        QAbstractItemView* view = combo->view();
        ASSERT_TRUE(wait_until([&] { return view->isVisible(); }));
        std::set<int> lit_rows;
        for (int step = 0; step < combo->count(); ++step) {
            // Step 0 checks the row that is current on opening. Each further step moves down one,
            // so count() steps should light every row, which the lit_rows check confirms.
            if (step > 0) QTest::keyClick(view, Qt::Key_Down);
            const int lit = view->currentIndex().row();
            lit_rows.insert(lit);
            // The pop-up as the user sees it, its frame included.
            const QImage shown = view->window()->grab().toImage();
            auto cell = [&](int row) { return shown_rect(view, combo->model()->index(row, 0)); };
            for (int row = 0; row < combo->count(); ++row) {
                SCOPED_TRACE("row " + std::to_string(row) + ", lit " + std::to_string(lit));
                const auto [fill, ink] = fill_and_ink(shown, cell(row));
                EXPECT_GE(contrast(fill, ink), 4.5)
                    << ink.name().toStdString() << " on " << fill.name().toStdString();
                // Every other row is compared with the lit one, for each position of the
                // highlight.
                if (row != lit) expect_highlight_stands_out(shown, cell(lit), cell(row));
            }
        }
        EXPECT_EQ(lit_rows.size(), static_cast<std::size_t>(combo->count()));
        combo->hidePopup();
    }
}

// Tables, trees and menus highlight in the drop-down lists' accent, as
// clearly.
TEST_F(StyleLook, EveryListHighlightsInOneAccent) {
    QWidget page;
    page.setObjectName("page");
    auto* lay = new QVBoxLayout(&page);
    auto* table = new QTableWidget(2, 2);
    // Row selection makes both cells of row 0 one highlighted band, measured as their united
    // rectangle.
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    auto* tree = new QTreeWidget;
    tree->setHeaderHidden(true);
    auto* combo = new QComboBox;
    for (int row = 0; row < 2; ++row) {
        const QString name = row == 0 ? "Docs" : "Photos";
        table->setItem(row, 0, new QTableWidgetItem("/home/ada/" + name));
        table->setItem(row, 1, new QTableWidgetItem("Two-way sync"));
        tree->addTopLevelItem(new QTreeWidgetItem(QStringList{name}));
        combo->addItem(name);
    }
    table->selectRow(0);
    tree->setCurrentItem(tree->topLevelItem(0));
    // The layout makes page the parent of each widget, so they are destroyed with it.
    for (QWidget* w : std::vector<QWidget*>{table, tree, combo}) lay->addWidget(w);
    page.show();
    ASSERT_TRUE(wait_until([&] { return page.isVisible(); }));

    std::vector<QColor> accents;
    {
        SCOPED_TRACE("table");
        const QImage shown = page.grab().toImage();
        auto row_rect = [&](int row) {
            return shown_rect(table, table->model()->index(row, 0))
                .united(shown_rect(table, table->model()->index(row, 1)));
        };
        accents.push_back(expect_highlight_stands_out(shown, row_rect(0), row_rect(1)));
    }
    {
        SCOPED_TRACE("tree");
        const QImage shown = page.grab().toImage();
        accents.push_back(expect_highlight_stands_out(
            shown, shown_rect(tree, tree->model()->index(0, 0)),
            shown_rect(tree, tree->model()->index(1, 0))));
    }
    {
        SCOPED_TRACE("drop-down list");
        // The drop-down list is a separate window, so it is grabbed on its own rather than from
        // page.
        combo->showPopup();
        QAbstractItemView* view = combo->view();
        ASSERT_TRUE(wait_until([&] { return view->isVisible(); }));
        const QImage shown = view->window()->grab().toImage();
        accents.push_back(expect_highlight_stands_out(
            shown, shown_rect(view, combo->model()->index(0, 0)),
            shown_rect(view, combo->model()->index(1, 0))));
        combo->hidePopup();
    }
    {
        SCOPED_TRACE("menu");
        QMenu menu;
        QAction* open = menu.addAction("Open Kestrova Files");
        QAction* quit = menu.addAction("Quit");
        // The menu is its own pop-up. actionGeometry is already in the coordinates of its grab, so
        // shown_rect is not needed.
        menu.popup(QPoint(0, 0));
        ASSERT_TRUE(wait_until([&] { return menu.isVisible(); }));
        // setActiveAction highlights open without a pointer being moved over it.
        menu.setActiveAction(open);
        const QImage shown = menu.grab().toImage();
        accents.push_back(expect_highlight_stands_out(shown, menu.actionGeometry(open),
                                                      menu.actionGeometry(quit)));
        menu.hide();
    }
    // Comparing names requires the very same fill in all four lists, not merely a close one.
    for (const QColor& accent : accents)
        EXPECT_EQ(accent.name().toStdString(), accents.front().name().toStdString());
}

// A control that cannot be used looks so: its fill or its ink changes
// clearly, flat buttons and fields included.
TEST_F(StyleLook, DisabledControlsLookDisabled) {
    QWidget page;
    page.setObjectName("page");
    auto* lay = new QVBoxLayout(&page);
    auto* check = new QCheckBox("Mon");
    // Checked, so the box has a mark to act as ink.
    check->setChecked(true);
    auto* spin = new QSpinBox;
    spin->setValue(5);
    auto* combo = new QComboBox;
    combo->addItem("Two-way sync");
    const std::vector<QWidget*> controls{new QLineEdit("/home/ada/Documents"),
                                         spin,
                                         combo,
                                         check,
                                         new QPushButton("Sync now"),
                                         ui::flat(new QPushButton("Choose"))};
    for (QWidget* c : controls) lay->addWidget(c);
    page.show();
    ASSERT_TRUE(wait_until([&] { return page.isVisible(); }));
    // Each control is grabbed alone, before and after disabling, so only its own pixels count.
    for (QWidget* c : controls) {
        SCOPED_TRACE(c->metaObject()->className());
        const auto [fill_on, ink_on] = fill_and_ink(c->grab().toImage());
        c->setEnabled(false);
        const auto [fill_off, ink_off] = fill_and_ink(c->grab().toImage());
        // Either a clear change of fill (over 1.25:1) or of ink (over 1.5:1) passes, so a control
        // may keep its background and only fade its text.
        EXPECT_TRUE(contrast(fill_on, fill_off) > 1.25 || contrast(ink_on, ink_off) > 1.5)
            << ink_on.name().toStdString() << " on " << fill_on.name().toStdString() << " vs "
            << ink_off.name().toStdString() << " on " << fill_off.name().toStdString();
    }
}

// With a NAS share as Where the cloud folder tree cannot be used, and every
// part of it says so: the names, the branches and the chosen folder.
TEST_F(StyleLook, TheCloudFolderTreeLooksDisabledWithoutTheCloud) {
    QWidget parent;
    // No link is passed; the tree is filled here by hand, so no cloud is needed to populate it.
    ui::FolderDialog d(&parent, *cfg, nullptr, std::nullopt);
    auto* root = new QTreeWidgetItem(QStringList{"My Files (everything in your account)"});
    d.tree->addTopLevelItem(root);
    for (const char* name : {"Docs", "Photos"}) root->addChild(new QTreeWidgetItem(QStringList{name}));
    root->setExpanded(true);
    d.tree->setCurrentItem(root->child(0));
    d.show();
    ASSERT_TRUE(wait_until([&] { return d.isVisible(); }));
    // Index (0,0) is the top-level root row, whose name cell anchors the branch area.
    const QRect name = shown_rect(d.tree, d.tree->model()->index(0, 0));
    const std::vector<std::pair<std::string, QRect>> parts{
        {"name", name},
        {"branch", QRect(name.left() - d.tree->indentation(), name.top(), d.tree->indentation(),
                         name.height())},
        {"chosen folder",
         shown_rect(d.tree, d.tree->model()->index(0, 0, d.tree->model()->index(0, 0)))},
    };
    // Both grabs cover the whole dialog, and the part rectangles are used in each.
    const QImage on = d.grab().toImage();
    // Choosing the "nas" target is what disables the tree; the assertion confirms it before the
    // second grab.
    d.target->setCurrentIndex(d.target->findData("nas"));
    ASSERT_FALSE(d.tree->isEnabled());
    const QImage off = d.grab().toImage();
    for (const auto& [part, rect] : parts) {
        SCOPED_TRACE(part);
        const auto [fill_on, ink_on] = fill_and_ink(on, rect);
        const auto [fill_off, ink_off] = fill_and_ink(off, rect);
        EXPECT_TRUE(contrast(fill_on, fill_off) > 1.25 || contrast(ink_on, ink_off) > 1.5)
            << ink_on.name().toStdString() << " on " << fill_on.name().toStdString() << " vs "
            << ink_off.name().toStdString() << " on " << fill_off.name().toStdString();
    }
}

// A desktop whose own look puts icons on the buttons of dialogs.
class IconButtonsStyle : public QProxyStyle {
public:
    // Fusion is the base, with only the dialog button hint overridden.
    IconButtonsStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}
    int styleHint(StyleHint hint, const QStyleOption* opt, const QWidget* w,
                  QStyleHintReturn* ret) const override {
        // 1 asks for icons on dialog buttons, the case the house look must override.
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 1;
        return QProxyStyle::styleHint(hint, opt, w, ret);
    }
};

// The house buttons carry text alone, in dialogs and message boxes too, even
// where the desktop would add its icons.
TEST_F(StyleLook, DialogButtonsCarryNoIcons) {
    IconButtonsStyle desktop;  // outlives the widgets that use it
    QDialogButtonBox buttons;
    buttons.setStyle(&desktop);
    buttons.setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QMessageBox box;
    box.setStyle(&desktop);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    QList<QAbstractButton*> all = buttons.buttons();
    all += box.buttons();
    // Two buttons from each source; with fewer, the icon check would pass without testing
    // anything.
    ASSERT_EQ(all.size(), 4);
    for (QAbstractButton* b : all) EXPECT_TRUE(b->icon().isNull()) << b->text().toStdString();
}

// A combo box's drop-down part stays inside the rounded border: where the
// left corners let the page show through, so do the right ones.
TEST_F(StyleLook, TheDropDownPartStaysInsideTheBorder) {
    QWidget page;
    page.setObjectName("page");
    auto* lay = new QVBoxLayout(&page);
    auto* combo = new QComboBox;
    combo->addItem("Kestrova Files (cloud)");
    lay->addWidget(combo);
    page.show();
    ASSERT_TRUE(wait_until([&] { return page.isVisible(); }));
    const int corner = 7;  // the border's radius
    // Both states are checked, because disabling changes how the sheet draws the combo box.
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        combo->setEnabled(enabled);
        // Cutting the grab to the combo's rectangle makes pixel (0,0) its top-left corner, which
        // the rounded border leaves showing the page.
        const QImage shown = page.grab().toImage().copy(combo->geometry());
        const QRgb outside = shown.pixel(0, 0);
        const int w = shown.width(), h = shown.height();
        for (int y = 0; y < h; ++y) {
            // Only the top and bottom bands of corner height are checked; the rows between are
            // straight edge.
            if (y >= corner && y < h - corner) continue;
            for (int x = 0; x < corner; ++x) {
                // Where a left-corner pixel shows the page, its mirror must too. For example, x 2
                // pairs with w - 3.
                if (shown.pixel(x, y) != outside) continue;
                EXPECT_EQ(QColor(shown.pixel(w - 1 - x, y)).name().toStdString(),
                          QColor(outside).name().toStdString())
                    << "x " << w - 1 - x << ", y " << y;
            }
        }
    }
}

}  // namespace
}  // namespace kstvsync::testing
