// The page through which this computer signs in to the cloud service: by a
// code approved in the browser, or by a user name and password. On success it
// stores the token and the account record and says so through signed_in.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QString>
#include <QUrl>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "kstvsync/api/files_api.h"
#include "kstvsync/clock.h"
#include "kstvsync/config.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace kstvsync::ui {

// Whether the service's device-link page may be handed to the browser: a
// valid address on https, or on http to this computer. Anything else (file:,
// script or custom schemes, plain http elsewhere) would let the server pick
// what the desktop launches.
bool openable_link(const QUrl& url);

class SignInPage : public QWidget {
    Q_OBJECT
public:
    // Builds the page; sends nothing. Every client it makes retries on `clock`.
    explicit SignInPage(Config& cfg, Clock& clock = system_clock(), QWidget* parent = nullptr);

    Config& cfg;
    Clock& clock;

    QLineEdit* server = nullptr;       // the typed address; never rewritten
    QPushButton* browser_btn = nullptr;
    QLabel* code = nullptr;            // object name "code"; hidden until a code arrives
    QLabel* code_note = nullptr;       // object name "muted"
    QLineEdit* login = nullptr;
    QLineEdit* pw = nullptr;
    QPushButton* pw_btn = nullptr;     // disabled while a password sign-in runs
    QLabel* msg = nullptr;
    QTimer* poll_timer = nullptr;      // every 2500 ms while a code is watched

    nlohmann::json poll_id;            // the watched code's handle; null: none
    double poll_until = 0;             // wall-clock seconds after which the code is stale

    // Builds a token-less client for the Server field's address (the stored
    // one when the field holds nothing) and only then stores that address,
    // so an address the client refuses is never saved. Throws ApiError on a
    // refused address, filesystem_error when the settings can't be saved.
    std::shared_ptr<FilesAPI> _api();
    // The common end of both ways: token, account record, signed_in.
    void _done(const SignInAnswer& j);

signals:
    void signed_in();

public slots:
    void start_browser();
    void do_password();
    void poll();

private:
    // _api, or none with its failure shown in msg (nothing is sent then).
    std::shared_ptr<FilesAPI> api_or_message();
    // The device-link start's answer has come: show and watch the new code.
    void got_code(const LinkStartAnswer& a);
    // A poll's answer for `handle`; ignored once another code is watched.
    void got_status(const nlohmann::json& handle, const std::string& status,
                    const std::optional<SignInAnswer>& answer);
    bool watching() const;

    // One request at a time per action.
    bool starting_ = false;
    bool polling_ = false;
};

}  // namespace kstvsync::ui
