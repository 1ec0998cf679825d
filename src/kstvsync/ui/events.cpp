/*
 * Handles the sync service's events on the main window. A mass delete asks the user and passes the
 * answer to svc.approve for the pair. A sign-out clears the account record, tells the user and
 * runs setup. An update offer is shown once per version and starts the download if accepted. Other
 * kinds are ignored.
 */
#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include "kstvsync/kstvsync.h"
#include "kstvsync/ui/folder_checks.h"
#include "kstvsync/ui/main_window.h"

namespace kstvsync::ui {

namespace {

constexpr std::size_t SHOWN = 10;  // paths listed per side

// Lists up to SHOWN paths under each side's header and skips a side with no paths. For example, 15
// here and 3 there show 10 and 3 lines and end with "…and 5 more".
QString mass_delete_list(const std::vector<std::string>& here,
                         const std::vector<std::string>& there) {
    QStringList lines;
    auto add = [&](const char* header, const std::vector<std::string>& paths) {
        if (paths.empty()) return;
        lines << header;
        for (std::size_t i = 0; i < std::min(SHOWN, paths.size()); ++i)
            lines << QString::fromStdString(paths[i]);
    };
    add("On this computer:", here);
    add("In the other place:", there);
    // Each min is at most its size, so rest cannot wrap below zero.
    const std::size_t rest = here.size() + there.size() - std::min(SHOWN, here.size()) -
                             std::min(SHOWN, there.size());
    QString text = lines.join('\n');
    if (rest > 0) text += QString::fromUtf8("\n\u2026and ") + QString::number(rest) + " more";
    return text;
}

}  // namespace

void MainWindow::on_event(const QString& kind, const QVariant& payload) {
    const auto p = payload.value<EventPayload>();
    if (kind == "mass_delete") {
        const std::vector<std::string> none;
        // A payload without a question gives two empty lists, so the box counts 0 files and shows
        // no list.
        const auto& here = p.question ? p.question->here : none;
        const auto& there = p.question ? p.question->there : none;
        show_normal();
        // cleanPath drops a trailing slash, so fileName gives the last folder name
        // ("/home/a/Docs/" gives "Docs") rather than an empty string.
        const QString folder = QFileInfo(QDir::cleanPath(QString::fromStdString(
                                             text_field(p.link, "local"))))
                                   .fileName();
        const QString text =
            "<b>" + QString::number(here.size() + there.size()) +
            QString::fromUtf8(" files would be deleted</b> in \u201C") + folder.toHtmlEscaped() +
            QString::fromUtf8("\u201D.<br>This usually means a folder was deleted or moved on "
                              "purpose - or something went wrong.");
        QMessageBox box(QMessageBox::Warning, qstr(APP_NAME), text, QMessageBox::NoButton, this);
        box.setTextFormat(Qt::RichText);
        box.setInformativeText(mass_delete_list(here, there));
        auto* yes = box.addButton("Yes, delete them", QMessageBox::DestructiveRole);
        box.addButton("No, put them back", QMessageBox::RejectRole);
        box.exec();
        // Any close other than the destructive button, Escape included, counts as a refusal, so
        // the files are put back.
        svc.approve(p.pair, box.clickedButton() == yes);
        refresh_all();
    } else if (kind == "signed_out") {
        try {
            cfg.set("account", nlohmann::ordered_json::object());
        } catch (const std::exception& e) {
            // The account text goes on showing the old name; say why.
            set_msg->setText(qstr(e.what()));
        }
        refresh_all();
        show_normal();
        QMessageBox::information(
            this, qstr(APP_NAME),
            "This computer was signed out of Kestrova Files. Sign in again to keep syncing.");
        // The wizard follows the notice, and run_setup applies settings and refreshes again after
        // it.
        run_setup();
    } else if (kind == "update") {
        const QString version = _entry_text(p.entry, "version");
        // _offered keeps the last version shown, so a version already offered is not asked about
        // again, even after "Later".
        if (_offered == version) return;
        _offered = version;
        QMessageBox box(QMessageBox::NoIcon, qstr(APP_NAME),
                        "<b>" + qstr(APP_NAME) + " " + version.toHtmlEscaped() +
                            " is available</b> (you have " + qstr(APP_VERSION) + ").",
                        QMessageBox::NoButton, this);
        box.setTextFormat(Qt::RichText);
        box.setInformativeText(_entry_text(p.entry, "notes") +
                               "\n\nYour folders, settings and sign-in are kept.");
        // The notes are the feed's text: never markup.
        for (auto* label : box.findChildren<QLabel*>())
            if (label->text() == box.informativeText()) label->setTextFormat(Qt::PlainText);
        auto* install = box.addButton("Install now", QMessageBox::AcceptRole);
        box.addButton("Later", QMessageBox::RejectRole);
        box.exec();
        // Only the Install button goes on to the download; Later or closing the box does nothing.
        if (box.clickedButton() != install) return;
        _download(p.entry);
    }
}

}  // namespace kstvsync::ui
