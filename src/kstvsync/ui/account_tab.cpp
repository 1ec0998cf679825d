#include "kstvsync/ui/main_window.h"

#include <exception>
#include <optional>
#include <string>

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include "kstvsync/api/files_api.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/paths.h"
#include "kstvsync/ui/folder_checks.h"
#include "kstvsync/ui/seams.h"

namespace kstvsync::ui {

namespace {

// The `server` setting goes to the browser: only a web address, never a
// local file or another program's scheme.
void open_page(const std::string& address) {
    const QUrl url(QString::fromStdString(address));
    if (!url.isValid() || url.host().isEmpty()) return;
    if (url.scheme() != "https" && url.scheme() != "http") return;
    seams::open_url(url);
}

}  // namespace

void MainWindow::_account_tab() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);

    acct = new QLabel("");
    acct->setWordWrap(true);
    acct->setTextFormat(Qt::RichText);
    v->addWidget(acct);

    auto* row = new QHBoxLayout;
    auto* b_site = flat(new QPushButton("Open Kestrova Files"));
    auto* b_devices = flat(new QPushButton("Manage computers (Sync Devices)"));
    auto* b_out = flat(new QPushButton("Sign out"));
    row->addWidget(b_site);
    row->addWidget(b_devices);
    row->addWidget(b_out);
    row->addStretch(1);
    v->addLayout(row);

    v->addStretch(1);
    auto* footer = new QLabel(qstr(APP_NAME) + " " + qstr(APP_VERSION));
    footer->setObjectName("muted");
    v->addWidget(footer);

    // The server is read at the press, so a sign-in elsewhere needs no rebuild.
    connect(b_site, &QPushButton::clicked, this, [this] { open_page(cfg.server()); });
    connect(b_devices, &QPushButton::clicked, this,
            [this] { open_page(cfg.server() + "/sync-devices.php"); });
    connect(b_out, &QPushButton::clicked, this, &MainWindow::sign_out);

    tabs->addTab(page, "Account");
}

void MainWindow::_load_account() {
    const auto account = cfg.account();
    const std::string name = text_field(account, "name");
    auto html = [](const std::string& s) { return QString::fromStdString(s).toHtmlEscaped(); };
    acct->setText("<h3>" + (name.empty() ? QString("Not signed in") : html(name)) + "</h3>" +
                  html(text_field(account, "email")) + "<br>Server: " + html(cfg.server()) +
                  "<br>This computer: " + html(computer_name()));
}

void MainWindow::sign_out() {
    const auto answer = QMessageBox::question(
        this, qstr(APP_NAME),
        "Sign out of Kestrova Files on this computer? Syncing stops; files stay.",
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;

    // The job keeps this client, and its token, whatever the service does
    // with it next; the server's answer changes nothing here.
    if (auto api = svc.api()) bg([api] { api->logout(); }, {}, [](const QString&) {});

    QString token_error;
    try {
        cfg.set_token(std::nullopt);
    } catch (...) {
        token_error = detail::error_text(std::current_exception());
    }
    try {
        cfg.set("account", nlohmann::ordered_json::object());
    } catch (...) {
        // The empty record is held in memory and goes into the next save.
    }
    svc.apply_settings();
    refresh_all();
    // A token still on disk keeps this computer signed in; the user must know.
    if (!token_error.isEmpty())
        detail::warn_box("The sign-in token couldn't be removed: " + token_error);
}

void MainWindow::run_setup() {
    if (seams::run_setup_wizard) seams::run_setup_wizard(cfg);
    svc.apply_settings();
    refresh_all();
}

}  // namespace kstvsync::ui
