#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

#include <QDate>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QTabWidget>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTime>
#include <QVBoxLayout>
#include <QWidget>

#include "kstvsync/state.h"
#include "kstvsync/ui/main_window.h"

namespace kstvsync::ui {

namespace {

QString kind_word(const std::string& kind) {
    if (kind == "up") return "Uploaded";
    if (kind == "down") return "Downloaded";
    if (kind == "deleted_here") return "Removed here";
    if (kind == "deleted_there") return "Removed there";
    if (kind == "conflict") return "Kept both";
    if (kind == "error") return "Problem";
    if (kind == "afresh") return "Started afresh";
    return qstr(kind);
}

// The C locale keeps "Mar" and "PM" whatever the desktop's language.
QString when_text(const QDateTime& t) { return QLocale::c().toString(t, u"MMM dd hh:mm AP"); }

// Makes "When" and "What" as wide as their longest texts (every month, both
// halves of the day, every kind word), measured as the view measures cells,
// so that neither is ever cut; "File" stretches over the rest.
void fit_columns(QTableWidget* table) {
    const char* const kinds[] = {"up",       "down",  "deleted_here", "deleted_there",
                                 "conflict", "error", "afresh"};
    table->setRowCount(24);
    for (int i = 0; i < 24; ++i) {
        const QDateTime t(QDate(2001, i / 2 + 1, 28), QTime(i % 2 == 0 ? 0 : 12, 59));
        table->setItem(i, 0, new QTableWidgetItem(when_text(t)));
        if (i < static_cast<int>(std::size(kinds)))
            table->setItem(i, 1, new QTableWidgetItem(kind_word(kinds[i])));
    }
    table->resizeColumnToContents(0);
    table->resizeColumnToContents(1);
    table->setRowCount(0);
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
}

QString file_text(const Activity& a) {
    const QString text = qstr(a.path.value_or("")) + "  " + qstr(a.detail.value_or(""));
    return text.trimmed();
}

// Cells and lines are reused and only their text is set, which Qt skips
// when unchanged: a refresh that finds nothing new leaves the views, their
// selection and their scroll position alone.
void set_cell(QTableWidget* table, int row, int col, const QString& text) {
    if (auto* item = table->item(row, col)) item->setText(text);
    else table->setItem(row, col, new QTableWidgetItem(text));
}

void set_lines(QListWidget* list, const std::vector<std::string>& lines, std::size_t max) {
    const int n = static_cast<int>(std::min(lines.size(), max));
    while (list->count() > n) delete list->takeItem(list->count() - 1);
    for (int i = 0; i < n; ++i) {
        const QString text = qstr(lines[static_cast<std::size_t>(i)]);
        if (auto* item = list->item(i)) item->setText(text);
        else list->addItem(text);
    }
}

constexpr int kRows = 200;
constexpr std::size_t kWarnings = 500;

}  // namespace

void MainWindow::_activity_tab() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    act = new QTableWidget(0, 3);
    act->setHorizontalHeaderLabels({"When", "What", "File"});
    act->verticalHeader()->setVisible(false);
    act->setEditTriggers(QAbstractItemView::NoEditTriggers);
    fit_columns(act);
    v->addWidget(act, 3);
    warn = new QListWidget;
    v->addWidget(new QLabel("Skipped (names that can't be used on every system, etc.)"));
    v->addWidget(warn, 1);
    tabs->addTab(page, "Activity");
}

void MainWindow::tick() {
    // A busy or failing store ends this refresh where it failed; the next
    // timeout tries again.
    try {
        const std::vector<Activity> rows = svc.state().recent(kRows);
        act->setRowCount(static_cast<int>(rows.size()));
        for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
            const Activity& a = rows[static_cast<std::size_t>(i)];
            const QString texts[3] = {when_text(QDateTime::fromSecsSinceEpoch(a.ts)),
                                      kind_word(a.kind), file_text(a)};
            for (int c = 0; c < 3; ++c) set_cell(act, i, c, texts[c]);
        }

        set_lines(warn, svc.last_warnings(), kWarnings);

        const std::int64_t b = svc.bytes_done();
        const double rate = static_cast<double>(b - _last_bytes) / 3.0;
        _last_bytes = b;
        QString text;
        if (rate > 1024) text = human(rate) + "/s  \u00b7  ";
        sub_lbl->setText(text + human(static_cast<double>(b)) + " moved since start");
    } catch (const std::exception&) {
    }
}

}  // namespace kstvsync::ui
