/*
 * Signs this computer in by either of two routes, and both end in _done. The password route runs
 * one login request through bg and keeps the sign-in button disabled until the request answers.
 * The browser route requests a device-link code, shows it, opens the service's page and polls
 * every POLL_MS until the code is approved, denied, expired, used or past its deadline. poll_id
 * names the code being watched, and answers carrying any other handle are dropped, so late replies
 * for an earlier code do nothing. Both routes store the Server field's address before sending, and
 * _done saves the token and account before emitting signed_in.
 */
#include "kstvsync/ui/signin_page.h"

#include <exception>
#include <utility>

#include <QFormLayout>
#include <QGroupBox>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "kstvsync/paths.h"
#include "kstvsync/ui/foundation.h"
#include "kstvsync/ui/seams.h"

namespace kstvsync::ui {

namespace {

// Poll period in milliseconds. A code that lasts 600 seconds gets at most 240 ticks, and fewer
// actual requests when a poll is still out.
constexpr int POLL_MS = 2500;

const char* const NOTE_OPENING =
    "Your browser is opening Kestrova Files. Sign in any way you like, check the code "
    "matches this one, and press Approve. This window carries on by itself.";
const char* const NOTE_DEADLINE = "That code expired. Press Sign in with browser again.";
const char* const NOTE_DENIED = "Sign-in was denied in the browser.";
const char* const NOTE_EXPIRED = "That code expired. Try again.";
const char* const NOTE_USED = "That code was already used. Try again.";
const char* const BAD_LINK = "The server sent a sign-in address that can't be used.";

// What a poll job hands back: the status, and for "approved" the sign-in.
struct PollAnswer {
    // Holds link_poll_status as given. got_status acts on approved, denied, expired and used, and
    // treats any other value as still waiting.
    std::string status;
    std::optional<SignInAnswer> sign_in;
};

QString error_of(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// Invalid or host-less addresses are refused first, so a file: address fails before the scheme
// check. The scheme is compared without regard to case. Plain http passes only when the host is
// spelled localhost or parses as a loopback IP address.
bool openable_link(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    const QString host = url.host();
    return host.compare("localhost", Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
}

SignInPage::SignInPage(Config& cfg, Clock& clock, QWidget* parent)
    : QWidget(parent), cfg(cfg), clock(clock) {
    setObjectName("page");
    auto* lay = new QVBoxLayout(this);

    lay->addWidget(logo_label(150));
    auto* heading = new QLabel("<h2>Sign in to Kestrova Files</h2>");
    heading->setTextFormat(Qt::RichText);
    lay->addWidget(heading);

    auto* form = new QFormLayout;
    server = new QLineEdit(qstr(cfg.server()));
    form->addRow("Server", server);
    lay->addLayout(form);

    auto* browser_box = new QGroupBox("With your browser - Kestrova SSO, YubiKey or password");
    auto* browser_lay = new QVBoxLayout(browser_box);
    browser_btn = new QPushButton("Sign in with browser");
    code = new QLabel;
    code->setObjectName("code");
    code->setAlignment(Qt::AlignCenter);
    code->setTextFormat(Qt::PlainText);
    code->hide();
    code_note = new QLabel;
    code_note->setObjectName("muted");
    code_note->setWordWrap(true);
    code_note->setTextFormat(Qt::PlainText);
    browser_lay->addWidget(browser_btn);
    browser_lay->addWidget(code);
    browser_lay->addWidget(code_note);
    lay->addWidget(browser_box);

    auto* pw_box = new QGroupBox("Or with your Files username and password");
    auto* pw_form = new QFormLayout(pw_box);
    login = new QLineEdit;
    login->setPlaceholderText("email or username");
    pw = new QLineEdit;
    pw->setEchoMode(QLineEdit::Password);
    pw_btn = new QPushButton("Sign in");
    pw_form->addRow("Email / username", login);
    pw_form->addRow("Password", pw);
    pw_form->addRow("", pw_btn);
    lay->addWidget(pw_box);

    msg = new QLabel;
    msg->setWordWrap(true);
    msg->setStyleSheet("color:#ffb6c0");
    msg->setTextFormat(Qt::PlainText);
    lay->addWidget(msg);
    lay->addStretch(1);

    // In a dialog, Return that a field leaves alone presses the default
    // button: neither way of signing in may start from the Server field.
    browser_btn->setAutoDefault(false);
    pw_btn->setAutoDefault(false);
    connect(browser_btn, &QPushButton::clicked, this, &SignInPage::start_browser);
    connect(pw_btn, &QPushButton::clicked, this, &SignInPage::do_password);
    connect(pw, &QLineEdit::returnPressed, this, &SignInPage::do_password);
    // The timer is parented to the page, so it goes away with it. It is started only in got_code.
    poll_timer = new QTimer(this);
    connect(poll_timer, &QTimer::timeout, this, &SignInPage::poll);
}

std::shared_ptr<FilesAPI> SignInPage::_api() {
    // Trailing slashes are cut, so "host/" and "host//" are both stored as "host".
    QString typed = server->text().trimmed();
    while (typed.endsWith('/')) typed.chop(1);
    // An empty field falls back to the stored server instead of being refused.
    const std::string address = typed.isEmpty() ? cfg.server() : typed.toStdString();
    // The client refuses an address that would carry the password in clear;
    // made first, so such an address is never stored.
    auto api = std::make_shared<FilesAPI>(address, std::nullopt, 60, clock);
    cfg.set("server", address);
    return api;
}

std::shared_ptr<FilesAPI> SignInPage::api_or_message() {
    try {
        return _api();
    } catch (const std::exception& e) {
        // A refused address or a failed save becomes the page message, and the caller then returns
        // without sending.
        msg->setText(error_of(e));
        return nullptr;
    }
}

void SignInPage::do_password() {
    // Return in the password field calls here directly, also mid-request.
    if (!pw_btn->isEnabled()) return;
    std::shared_ptr<FilesAPI> api = api_or_message();
    if (!api) return;
    msg->clear();
    pw_btn->setEnabled(false);
    const std::string user = login->text().trimmed().toStdString();
    // Unlike the login, the password is not trimmed, so leading and trailing spaces stay part of
    // it.
    const std::string password = pw->text().toStdString();
    // The job captures copies of the client and both strings, not the page's fields. Both result
    // handlers re-enable the button.
    bg<SignInAnswer>(
        [api, user, password] {
            return SignInAnswer::from_json(
                api->login(user, password, computer_name(), platform_name()));
        },
        [this](SignInAnswer a) {
            pw_btn->setEnabled(true);
            // The password field is cleared only on success; after a failure it keeps the text for
            // a retry.
            pw->clear();
            _done(a);
        },
        [this](QString text) {
            pw_btn->setEnabled(true);
            msg->setText(text);
        },
        this);
}

void SignInPage::start_browser() {
    // starting_ blocks a second link-start request while one is out, and both handlers clear it.
    if (starting_) return;
    std::shared_ptr<FilesAPI> api = api_or_message();
    if (!api) return;
    msg->clear();
    starting_ = true;
    bg<LinkStartAnswer>(
        [api] {
            return LinkStartAnswer::from_json(api->link_start(computer_name(), platform_name()));
        },
        [this](LinkStartAnswer a) {
            starting_ = false;
            got_code(a);
        },
        [this](QString text) {
            // The code already on screen, if any, stays watched.
            starting_ = false;
            msg->setText(text);
        },
        this);
}

void SignInPage::got_code(const LinkStartAnswer& a) {
    // StrictMode makes a malformed address invalid instead of repairing it, so openable_link
    // refuses it.
    const QUrl url(qstr(a.url), QUrl::StrictMode);
    if (!openable_link(url)) {
        msg->setText(BAD_LINK);
        return;
    }
    // Replacing poll_id makes any answer still due for an earlier code fail the handle check in
    // got_status.
    poll_id = a.poll;
    // Deadline in wall-clock seconds: expires_in 600 at wall time 1000 gives a poll_until of 1600.
    poll_until = clock.wall() + static_cast<double>(a.expires_in);
    code->setText(qstr(a.code));
    code->show();
    code_note->setText(NOTE_OPENING);
    seams::open_url(url);
    // start() on a running QTimer restarts it, so a second code does not add a second timer.
    poll_timer->start(POLL_MS);
}

bool SignInPage::watching() const {
    // A null handle and an empty-string handle both mean nothing is watched; any other value, such
    // as a number or an object, is watched.
    return !poll_id.is_null() && !(poll_id.is_string() && poll_id.get_ref<const std::string&>().empty());
}

void SignInPage::poll() {
    if (!watching()) return;
    // The deadline is checked before polling_, so it ends watching even while a poll is hanging.
    if (clock.wall() > poll_until) {
        poll_timer->stop();
        code_note->setText(NOTE_DEADLINE);
        return;
    }
    // A hanging poll would otherwise pile up one more job per tick.
    if (polling_) return;
    std::shared_ptr<FilesAPI> api;
    try {
        // Polls carry no token and go to the stored server, which _api wrote when the code was
        // requested.
        api = std::make_shared<FilesAPI>(cfg.server(), std::nullopt, 60, clock);
    } catch (const std::exception&) {
        return;  // as any failed poll: dropped, the deadline ends it
    }
    polling_ = true;
    // The handle is copied into the job so its answer can be checked against whichever code is
    // watched when the answer arrives.
    const nlohmann::json handle = poll_id;
    bg<PollAnswer>(
        [api, handle] {
            const nlohmann::json j = api->link_poll(handle);
            PollAnswer r{link_poll_status(j), std::nullopt};
            // Only an approved answer is parsed as a sign-in. If that parse throws, the error
            // handler takes it like any other failed poll.
            if (r.status == "approved") r.sign_in = SignInAnswer::from_json(j);
            return r;
        },
        [this, handle](PollAnswer r) {
            polling_ = false;
            got_status(handle, r.status, r.sign_in);
        },
        [this](QString) { polling_ = false; },
        this);
}

void SignInPage::got_status(const nlohmann::json& handle, const std::string& status,
                            const std::optional<SignInAnswer>& answer) {
    if (handle != poll_id) return;  // an older code's answer
    if (status == "approved" && answer) {
        // poll_id is cleared before _done, so no later tick polls a code already spent, even if
        // saving the token then fails.
        poll_id = nullptr;
        _done(*answer);
        return;
    }
    const char* note = status == "denied"    ? NOTE_DENIED
                       : status == "expired" ? NOTE_EXPIRED
                       : status == "used"    ? NOTE_USED
                                             : nullptr;
    if (!note) return;  // still waiting
    // Each final status stops the timer and clears poll_id, so pressing the browser button again
    // starts cleanly with a new code.
    poll_timer->stop();
    poll_id = nullptr;
    code_note->setText(note);
}

void SignInPage::_done(const SignInAnswer& j) {
    // Stopping here covers both routes, including a password sign-in made while a browser code was
    // still being watched.
    poll_timer->stop();
    try {
        // The token is saved before the account. If the account save throws, the token stays
        // stored but signed_in is not emitted.
        cfg.set_token(j.token);
        nlohmann::ordered_json account;
        account["name"] = j.user_name;
        account["email"] = j.user_email;
        account["device_id"] = j.device_id;
        cfg.set("account", account);
    } catch (const std::exception& e) {
        msg->setText(error_of(e));
        return;
    }
    emit signed_in();
}

}  // namespace kstvsync::ui
