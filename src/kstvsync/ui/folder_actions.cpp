#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <QFileInfo>
#include <QMessageBox>
#include <QTableWidget>
#include <QUrl>

#include "kstvsync/errors.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/state.h"
#include "kstvsync/ui/folder_checks.h"
#include "kstvsync/ui/folder_dialog.h"
#include "kstvsync/ui/main_window.h"
#include "kstvsync/ui/seams.h"
#include "kstvsync/ui/versions_dialog.h"

namespace kstvsync::ui {

namespace {

using Json = nlohmann::ordered_json;

bool has_cloud(const std::string& target) { return target == "cloud" || target == "both"; }
bool has_nas(const std::string& target) { return target == "nas" || target == "both"; }

QString local_of(const Json& link) {
    return QString::fromStdString(text_field(link, "local"));
}

// Whether `file` lies below `folder`, both made absolute and normalised
// lexically (symbolic links kept), compared name by name with letter case
// counting: "/x/Docs2/a" is not inside "/x/Docs".
bool inside(const QString& file, const QString& folder) {
    const auto f = absolute_normal(to_path(file)), d = absolute_normal(to_path(folder));
    return f != d && holds(d, f);
}

}  // namespace

std::optional<Json> MainWindow::_sel_link() const {
    const int row = table->currentRow();
    if (row < 0) return std::nullopt;
    const QTableWidgetItem* item = table->item(row, 0);
    if (!item) return std::nullopt;
    const std::string id = item->data(Qt::UserRole).toString().toStdString();
    for (const auto& link : cfg.links())
        if (text_field(link, "id") == id) return link;
    return std::nullopt;
}

QString MainWindow::_store_links(const Json& links, const std::vector<std::string>& moved) {
    try {
        svc.replace_links(links, moved);
        return {};
    } catch (const std::exception& e) {
        return qstr(e.what());
    }
}

void MainWindow::_warn(const QString& text) {
    if (!text.isEmpty()) QMessageBox::warning(this, qstr(APP_NAME), text);
}

// Each action applies the new list before a box can wait on the user: while
// a box is open, rounds go on with the list as it holds in memory.

void MainWindow::add_folder() {
    if (!svc.api()) {
        run_setup();
        return;
    }
    const auto added = seams::add_folder_dialog(this, cfg, svc.api());
    if (!added) return;
    Json links = cfg.links();
    links.push_back(*added);
    const QString failed = _store_links(links);
    svc.apply_settings();
    refresh_all();
    _warn(failed);
}

void MainWindow::edit_folder() {
    const auto old = _sel_link();
    if (!old) return;
    FolderDialog dlg(this, cfg, svc.api(), *old);
    if (dlg.exec() != QDialog::Accepted || !dlg.link) return;
    const Json changed = *dlg.link;
    const std::string id = text_field(*old, "id");
    Json links = Json::array();
    for (const auto& link : cfg.links())
        links.push_back(text_field(link, "id") == id ? changed : link);

    // An end that now syncs with another place starts afresh: a base kept
    // from the old place would make every file missing there look deleted.
    const std::string was = text_field(*old, "target"), now = text_field(changed, "target");
    std::vector<std::string> moved;
    if (text_field(*old, "nas_path") != text_field(changed, "nas_path") ||
        (has_nas(now) && !has_nas(was)))
        moved.push_back(id + ":nas");
    if (has_cloud(now) && !has_cloud(was)) moved.push_back(id + ":cloud");
    const QString failed = _store_links(links, moved);
    svc.apply_settings();
    refresh_all();
    _warn(failed);
}

void MainWindow::remove_folder() {
    const auto link = _sel_link();
    if (!link) return;
    const auto answer = QMessageBox::question(
        this, qstr(APP_NAME),
        "Stop syncing " + local_of(*link) +
            "?\n\nNothing is deleted: the files stay on this computer and in Kestrova Files.");
    if (answer != QMessageBox::Yes) return;
    const std::string id = text_field(*link, "id");
    Json links = Json::array();
    for (const auto& l : cfg.links())
        if (text_field(l, "id") != id) links.push_back(l);
    const QString failed = _store_links(links);
    // No link carries the id any more, so nothing runs these ends again.
    QString forget_failed;
    try {
        svc.state().forget_link(id + ":cloud");
        svc.state().forget_link(id + ":nas");
    } catch (const DbError& e) {
        forget_failed = qstr(e.what());
    }
    svc.apply_settings();
    refresh_all();
    _warn(failed);
    _warn(forget_failed);
}

void MainWindow::open_folder() {
    const auto link = _sel_link();
    if (!link) return;
    // Only a folder: the path comes from a file the user may have edited.
    const QString local = local_of(*link);
    if (QFileInfo(local).isDir()) seams::open_url(QUrl::fromLocalFile(local));
}

void MainWindow::versions() {
    const auto link = _sel_link();
    if (!link || text_field(*link, "target") == "nas") {
        QMessageBox::information(this, qstr(APP_NAME),
                                 "Pick a folder that syncs with Kestrova Files first.");
        return;
    }
    const QString local = local_of(*link);
    const QString path = seams::pick_file(this, "Which file?", local);
    if (path.isEmpty()) return;
    if (!inside(path, local)) {
        QMessageBox::information(this, qstr(APP_NAME), "That file isn't in this synced folder.");
        return;
    }
    VersionsDialog dlg(this, svc, *link, path);
    dlg.exec();
}

}  // namespace kstvsync::ui
