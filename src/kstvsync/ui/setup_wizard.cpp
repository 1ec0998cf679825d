/*
 * Runs the first-run dialog as a stack of two pages: sign-in at index 0 and the folder page at
 * index 1. The constructor builds both pages. It opens on the folder page when a token can already
 * be read, and it moves there when the sign-in page emits signed_in. Choosing a folder appends the
 * returned link to the stored links and then runs finish, which saves setup_done and accepts;
 * skipping runs finish directly. A settings failure shows in a plain-text warning box and leaves
 * the dialog open on the same page.
 */
#include "kstvsync/ui/setup_wizard.h"

#include <exception>
#include <memory>
#include <optional>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "kstvsync/api/files_api.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/ui/foundation.h"
#include "kstvsync/ui/seams.h"
#include "kstvsync/ui/signin_page.h"

namespace kstvsync::ui {

namespace {

// Any exception while reading the token counts as no token, so an unreadable store opens the
// sign-in page instead of failing the constructor.
bool has_token(const Config& cfg) {
    try {
        return cfg.get_token().has_value();
    } catch (const std::exception&) {
        return false;  // nothing readable: sign in again
    }
}

}  // namespace

SetupWizard::SetupWizard(Config& cfg, Clock& clock) : cfg(cfg), clock(clock) {
    setWindowTitle(qstr(APP_NAME) + " - setup");
    setMinimumSize(640, 720);
    auto* lay = new QVBoxLayout(this);
    stack = new QStackedWidget;
    lay->addWidget(stack);

    signin = new SignInPage(cfg, clock);

    folder_page = new QWidget;
    folder_page->setObjectName("page");
    auto* f = new QVBoxLayout(folder_page);
    f->addWidget(logo_label(120));
    auto* heading = new QLabel("<h2>Choose a folder to sync</h2>");
    heading->setTextFormat(Qt::RichText);
    f->addWidget(heading);
    auto* text = new QLabel(
        "Pick a folder on this computer and where it should sync to. You can add more "
        "folders later.");
    text->setWordWrap(true);
    f->addWidget(text);
    add_btn = new QPushButton(QString::fromUtf8("Choose folder\u2026"));
    f->addWidget(add_btn);
    skip_btn = flat(new QPushButton("Skip for now"));
    f->addWidget(skip_btn);
    f->addStretch();

    stack->addWidget(signin);
    stack->addWidget(folder_page);

    connect(signin, &SignInPage::signed_in, this, [this] { go(1); });
    connect(add_btn, &QPushButton::clicked, this, &SetupWizard::add_folder);
    connect(skip_btn, &QPushButton::clicked, this, &SetupWizard::finish);

    // This runs after both pages are in the stack, because index 1 only exists once folder_page
    // has been added.
    go(has_token(cfg) ? 1 : 0);
}

void SetupWizard::go(int index) { stack->setCurrentIndex(index); }

void SetupWizard::add_folder() {
    try {
        // Each click builds its own client from the stored server and token. A token that can't be
        // read throws into the catch below and shows as a warning.
        auto api = std::make_shared<FilesAPI>(cfg.server(), cfg.get_token(), 60, clock);
        std::optional<nlohmann::ordered_json> link = seams::add_folder_dialog(this, cfg, api);
        if (!link) return;  // cancelled: choose again or skip
        // The whole list is read, extended and written back, so the new link goes after every
        // existing one.
        auto links = cfg.links();
        links.push_back(*link);
        cfg.set("links", links);
    } catch (const std::exception& e) {
        warn(QString::fromUtf8(e.what()));
        return;
    }
    // Reached only when a link was stored; a cancel or an error returns earlier and leaves the
    // folder page up.
    finish();
}

void SetupWizard::finish() {
    try {
        // If setup_done can't be saved, the dialog stays open rather than being accepted.
        cfg.set("setup_done", true);
    } catch (const std::exception& e) {
        warn(QString::fromUtf8(e.what()));
        return;
    }
    accept();
}

void SetupWizard::warn(const QString& text) {
    QMessageBox box(QMessageBox::Warning, qstr(APP_NAME), text, QMessageBox::Ok, this);
    // Plain text keeps exception messages from being read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace kstvsync::ui
