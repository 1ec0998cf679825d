/*
 * Builds MainWindow's Folders tab, a read-only table of links with four columns above a row of
 * buttons wired to the folder actions. It also defines refresh_all, which rebuilds the table from
 * cfg.links() and the service's pending keys and then reloads the settings and account views.
 * Every cell stores its link's id under Qt::UserRole, and that is how _sel_link finds the selected
 * link from the current row.
 */
#include "kstvsync/ui/main_window.h"

#include <string>
#include <vector>

#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>
#include <QWidget>

#include "kstvsync/ui/folder_checks.h"

namespace kstvsync::ui {

namespace {

QString syncs_with(const nlohmann::ordered_json& link) {
    const std::string target = text_field(link, "target");
    const bool cloud = target == "cloud" || target == "both";
    const bool nas = target == "nas" || target == "both";
    // A target not in the list is shown as stored, e.g. "ftp", and gets no cloud or NAS part.
    QString text = target == "cloud" ? "Kestrova Files"
                   : target == "nas" ? "NAS"
                   : target == "both" ? "Kestrova Files + NAS"
                                      : QString::fromStdString(target);
    if (cloud) {
        const std::string remote = text_field(link, "remote_name");
        // An empty remote_name shows as "My Files", the root of the account.
        text += QString::fromUtf8(" \u203A ") +
                (remote.empty() ? QString("My Files") : QString::fromStdString(remote));
    }
    // nas_path is added even when empty, giving "[]".
    if (nas) text += "  [" + QString::fromStdString(text_field(link, "nas_path")) + "]";
    return text;
}

QString status_of(const nlohmann::ordered_json& link, const std::vector<std::string>& pending) {
    // The ":" keeps one link's id from matching another id it begins.
    const std::string prefix = text_field(link, "id") + ":";
    for (const auto& key : pending)
        if (key.starts_with(prefix)) return "Waiting for you";
    // isDir is false both for a missing path and for a path that is a file.
    return QFileInfo(QString::fromStdString(text_field(link, "local"))).isDir() ? "On"
                                                                              : "Folder missing!";
}

}  // namespace

void MainWindow::_folders_tab() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);

    // The table starts with no rows; refresh_all fills it.
    table = new QTableWidget(0, 4);
    table->setHorizontalHeaderLabels({"On this computer", "Syncs with", "How", "Status"});
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Whole rows are selected, so currentRow identifies a link whichever cell the user clicks.
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    // Long paths keep both ends in view (the folder's name is at the end); the
    // whole text is in the cell's tooltip. A wrapped cell would cut at the end.
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideMiddle);
    v->addWidget(table);

    auto* row = new QHBoxLayout;
    auto* b_add = new QPushButton(QString::fromUtf8("Add folder\u2026"));
    auto* b_edit = flat(new QPushButton(QString::fromUtf8("Change\u2026")));
    auto* b_open = flat(new QPushButton("Open folder"));
    b_ver = flat(new QPushButton(QString::fromUtf8("Old versions\u2026")));
    auto* b_remove = flat(new QPushButton("Stop syncing"));
    for (auto* b : {b_add, b_edit, b_open, b_ver, b_remove}) row->addWidget(b);
    row->addStretch(1);
    v->addLayout(row);

    connect(b_add, &QPushButton::clicked, this, &MainWindow::add_folder);
    connect(b_edit, &QPushButton::clicked, this, &MainWindow::edit_folder);
    connect(b_open, &QPushButton::clicked, this, &MainWindow::open_folder);
    connect(b_ver, &QPushButton::clicked, this, &MainWindow::versions);
    connect(b_remove, &QPushButton::clicked, this, &MainWindow::remove_folder);

    tabs->addTab(page, "Folders");
}

void MainWindow::refresh_all() {
    // Clearing deletes every item, so the selection is lost; rows are rebuilt in cfg.links()
    // order.
    table->setRowCount(0);
    // The pending keys are fetched once and used for every row.
    const auto pending = svc.pending_keys();
    for (const auto& link : cfg.links()) {
        const int r = table->rowCount();
        table->insertRow(r);
        const QString id = QString::fromStdString(text_field(link, "id"));
        const QString texts[4] = {
            QString::fromStdString(text_field(link, "local")),
            syncs_with(link),
            text_field(link, "mode") == "sync" ? "Two-way sync" : "Backup only",
            status_of(link, pending),
        };
        for (int c = 0; c < 4; ++c) {
            auto* item = new QTableWidgetItem(texts[c]);
            // Every cell carries the id, although _sel_link reads only column 0.
            item->setData(Qt::UserRole, id);
            // The tooltip holds the full text because the cell elides long text in the middle.
            item->setToolTip(texts[c]);
            table->setItem(r, c, item);
        }
    }
    _load_settings();
    _load_account();
}

}  // namespace kstvsync::ui
