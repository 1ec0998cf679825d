// The first-run dialog: sign in, then add a first folder or skip it. Its
// products are settings (the sign-in page's server, token and account, one
// more link, setup_done) and whether it ended accepted.
#pragma once

#include <QDialog>

#include "kstvsync/clock.h"
#include "kstvsync/config.h"

class QPushButton;
class QStackedWidget;
class QWidget;

namespace kstvsync::ui {

class SignInPage;

class SetupWizard : public QDialog {
    Q_OBJECT
public:
    // Opens on the folder page when a token is stored for the current server,
    // else on the sign-in page. Every client it makes retries on `clock`.
    explicit SetupWizard(Config& cfg, Clock& clock = system_clock());

    Config& cfg;
    Clock& clock;

    QStackedWidget* stack = nullptr;  // 0: sign-in page, 1: folder page
    SignInPage* signin = nullptr;
    QWidget* folder_page = nullptr;
    QPushButton* add_btn = nullptr;   // "Choose folder…"
    QPushButton* skip_btn = nullptr;  // "Skip for now"

public slots:
    void go(int index);
    // Runs the folder dialog on a new client; a link it gives is appended
    // to `links` and ends the wizard.
    void add_folder();
    // Marks setup as done and ends the wizard accepted.
    void finish();

private:
    void warn(const QString& text);
};

}  // namespace kstvsync::ui
