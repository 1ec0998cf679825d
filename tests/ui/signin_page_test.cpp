/*
 * Drives the sign-in page against a local cloud server double and a fake clock, through password
 * sign-in and the browser device-link flow. Each test builds a page from the fixture's config and
 * clock, works it through its buttons or its poll(), do_password() and start_browser() slots, and
 * then calls settle() until the page's pending job count is zero before it checks labels, the
 * saved settings file and the requests the server recorded. A Gate holds the server's answer to
 * one operation, so a test can act while that request is in flight. TearDown releases every gate
 * before the base teardown waits for jobs. The open_url seam records addresses instead of starting
 * a browser.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "cloud_server.h"
#include "fake_clock.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/paths.h"
#include "kstvsync/ui/seams.h"
#include "kstvsync/ui/signin_page.h"
#include "ui_support.h"

namespace kstvsync::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Note shown under a live device-link code; tests check it stays in place while polling goes on
// and after an approval.
const QString NOTE_OPENING = QString::fromUtf8(
    "Your browser is opening Kestrova Files. Sign in any way you like, check the code matches "
    "this one, and press Approve. This window carries on by itself.");
const QString HTTPS_ONLY = QString::fromUtf8(
    "The server address must begin with https:// so that your password and files travel "
    "encrypted.");

// Holds the server's answers to one operation until the test lets them go.
struct Gate {
    // Guards open; server threads wait on cv under this lock.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;

    // Sets open under the lock and notifies after it. A waiter therefore cannot check open, miss
    // the notify and then sleep forever.
    void release() {
        {
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
    // A fault that makes the server wait for the gate before it answers.
    static Fault hold(const std::shared_ptr<Gate>& gate) {
        // The lambda copies the shared_ptr, so the gate lives as long as the fault does. The wait
        // predicate covers spurious wakeups and a release that comes before the server starts
        // waiting.
        Fault f;
        f.on_use = [gate] {
            std::unique_lock lock(gate->m);
            gate->cv.wait(lock, [&] { return gate->open; });
        };
        return f;
    }
};

// Fixture with a fake clock, a server double, held gates and a recording URL opener. The members
// live as long as the test, and the pages that tests make share them.
class SignInPageTest : public UiTest {
protected:
    // Stores the double's address as the server, so a page whose server field is left empty talks
    // to it.
    SignInPageTest() { cfg->set("server", server.base_url()); }

    // Held requests go on, so the jobs waiting for them can end.
    void TearDown() override {
        // UiTest::TearDown waits for all pool jobs and aborts the process if one never ends, so a
        // held gate must be opened before it runs.
        for (auto& g : gates) g->release();
        UiTest::TearDown();
    }

    // Pages read deadlines from the fixture clock, so clock.advance moves their code expiry.
    std::unique_ptr<ui::SignInPage> make_page() {
        return std::make_unique<ui::SignInPage>(*cfg, clock);
    }

    // Waits for every job the page started to be handled.
    static void settle() {
        // Waits up to 15 s. A failed ASSERT here only returns from this helper, so the calling
        // test carries on after recording the failure.
        ASSERT_TRUE(wait_until([] { return ui::pending_job_count() == 0; }, 15000));
    }

    // Installs a new gate as the server's fault for op. Keeping it in gates lets TearDown release
    // it if the test does not.
    std::shared_ptr<Gate> hold_next(const std::string& op) {
        gates.push_back(std::make_shared<Gate>());
        server.fail(op, Gate::hold(gates.back()));
        return gates.back();
    }

    // Number of requests the server double has logged for op so far.
    std::size_t count(const std::string& op) const { return server.requests(op).size(); }

    // Starts the browser way and waits for the code to be shown.
    void start_code(ui::SignInPage& page) {
        // The code label's text is compared rather than the job count, because a poll still
        // hanging from earlier keeps jobs pending. A changed text shows the new start's reply
        // arrived even when an older code was shown.
        const QString before = page.code->text();
        const auto starts = count("link_start");
        page.browser_btn->click();
        // Other jobs (a hanging poll) may still run.
        ASSERT_TRUE(wait_until([&] { return page.code->text() != before; }));
        ASSERT_EQ(count("link_start"), starts + 1);
    }

    // A device-link start answer; no expires_in when it is none.
    static json start_reply(const json& url, const std::optional<json>& expires_in = {}) {
        // A link start reply with the fixed poll id "p1" and code "K7-Q2". url is json, so tests
        // can pass addresses of any form.
        json body{{"ok", true}, {"poll", "p1"}, {"code", "K7-Q2"}, {"url", url}};
        if (expires_in) body["expires_in"] = *expires_in;
        return body;
    }

    // Expects exactly one token on the account. It returns an empty string when there is none, so
    // the test goes on to its other checks.
    std::string only_token() {
        return server.with_account([](Account& a) {
            EXPECT_EQ(a.tokens.size(), 1u);
            return a.tokens.empty() ? std::string() : a.tokens.begin()->first;
        });
    }

    // Parses the settings file on disk, so checks see what was saved. ordered_json keeps key order
    // for the dump comparisons.
    ordered_json settings_file() { return ordered_json::parse(read_file(cfg->path())); }

    FakeClock clock;
    CloudServer server;
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<QUrl> opened;
    // Replaces ui::seams::open_url for the fixture's lifetime. Each address is recorded and
    // reported as opened, so no browser starts.
    ScopedSeam<bool(const QUrl&)> opener{ui::seams::open_url, [this](const QUrl& url) {
                                             opened.push_back(url);
                                             return true;
                                         }};
};

// A freshly built page shows its layout with no code and no polling, and it contacts the server
// not at all.
TEST_F(SignInPageTest, BuildsTheLayoutAndSendsNothing) {
    auto page = make_page();
    EXPECT_EQ(page->objectName(), "page");
    EXPECT_EQ(page->server->text(), ui::qstr(server.base_url()));
    EXPECT_EQ(page->browser_btn->text(), "Sign in with browser");
    EXPECT_EQ(page->code->objectName(), "code");
    EXPECT_EQ(page->code->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(page->code->isHidden());
    EXPECT_EQ(page->code_note->objectName(), "muted");
    EXPECT_TRUE(page->code_note->wordWrap());
    EXPECT_EQ(page->login->placeholderText(), "email or username");
    EXPECT_EQ(page->pw->echoMode(), QLineEdit::Password);
    EXPECT_EQ(page->pw_btn->text(), "Sign in");
    EXPECT_EQ(page->msg->styleSheet(), "color:#ffb6c0");
    EXPECT_TRUE(page->msg->wordWrap());
    // Plain text keeps server-supplied messages and codes from being read as rich text.
    for (QLabel* l : {page->msg, page->code, page->code_note})
        EXPECT_EQ(l->textFormat(), Qt::PlainText);
    EXPECT_FALSE(page->poll_timer->isActive());
    // Parented to the page, so the timer goes away with it.
    EXPECT_EQ(page->poll_timer->parent(), page.get());
    // A null poll_id and a zero poll_until mean no code is being watched.
    EXPECT_TRUE(page->poll_id.is_null());
    EXPECT_EQ(page->poll_until, 0);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SignInPageTest, ServerFieldIsCleanedAndAnEmptyOneKeepsTheStoredServer) {
    const std::string base = server.base_url();
    // The padded value with doubled trailing slashes cleans down to base. The empty, blank and
    // slash-only fields clean down to nothing, which keeps the stored server. Each case sends one
    // login and leaves base stored.
    const std::vector<QString> fields{ui::qstr("  " + base + "//  "), "", "   ", "///"};
    for (const auto& field : fields) {
        SCOPED_TRACE(field.toStdString());
        // Reset each round, so an earlier round cannot change what this one starts from.
        cfg->set("server", base);
        auto page = make_page();
        page->server->setText(field);
        const auto before = count("login");
        page->pw_btn->click();
        settle();
        EXPECT_EQ(count("login"), before + 1);
        EXPECT_EQ(settings_file()["server"], base);
        // Cleaning affects only what is stored; the field keeps the text as typed.
        EXPECT_EQ(page->server->text(), field);
    }
}

TEST_F(SignInPageTest, PasswordSignInSendsTheFieldsAndStoresTokenAndAccount) {
    // The password has spaces at both ends to show it is sent verbatim, while the login is
    // trimmed.
    server.with_account([](Account& a) { a.password = " pass word "; });
    auto page = make_page();
    QSignalSpy spy(page.get(), &ui::SignInPage::signed_in);
    page->login->setText("  ada@example.com \t");
    page->pw->setText(" pass word ");
    page->pw_btn->click();
    // The button is disabled at the click itself, before the job runs, and enabled again once the
    // job is handled.
    EXPECT_FALSE(page->pw_btn->isEnabled());
    settle();

    const ordered_json body = server.requests("login").at(0).json();
    // Key order is part of the check because both sides are ordered_json.
    EXPECT_EQ(body, (ordered_json{{"login", "ada@example.com"},
                                  {"password", " pass word "},
                                  {"device_name", computer_name()},
                                  {"platform", platform_name()},
                                  {"app_version", std::string(APP_VERSION)}}));
    const std::string token = only_token();
    EXPECT_EQ(cfg->get_token(), token);
    const std::string device =
        server.with_account([&](Account& a) { return a.tokens.at(token).id; });
    // The account record keeps the user's name and email and the device id of the new token, in
    // this key order.
    EXPECT_EQ(settings_file()["account"].dump(),
              R"({"name":"Ada Lovelace","email":"ada@example.com","device_id":")" + device + "\"}");
    // On success the password field is cleared and the login text is left as typed.
    EXPECT_EQ(page->pw->text(), "");
    EXPECT_EQ(page->login->text(), "  ada@example.com \t");
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(page->pw_btn->isEnabled());
    EXPECT_EQ(page->msg->text(), "");
    // The token is never put on screen.
    for (QLabel* l : page->findChildren<QLabel*>())
        EXPECT_FALSE(l->text().contains(ui::qstr(token)));
}

TEST_F(SignInPageTest, SignInRepliesWithoutUserOrDeviceGiveEmptyFields) {
    struct Case {
        json reply;
        std::string account;
    };
    // A missing user gives empty name and email, and a missing device_id gives null. Unknown user
    // keys are dropped, and a numeric device_id stays a number.
    const std::vector<Case> cases{
        {{{"ok", true}, {"token", "t1"}}, R"({"name":"","email":"","device_id":null})"},
        {{{"ok", true}, {"token", "t2"}, {"user", {{"name", "N"}}}, {"device_id", 7}},
         R"({"name":"N","email":"","device_id":7})"},
        {{{"ok", true}, {"token", "t3"}, {"user", {{"email", "e@x"}, {"extra", 1}}}},
         R"({"name":"","email":"e@x","device_id":null})"},
    };
    auto page = make_page();
    QSignalSpy spy(page.get(), &ui::SignInPage::signed_in);
    for (const auto& c : cases) {
        // Overrides the login answer with the case's 200 reply, so each round stores a different
        // token.
        server.fail("login", Fault::json(200, c.reply));
        page->pw_btn->click();
        settle();
        EXPECT_EQ(cfg->get("account").dump(), c.account);
        EXPECT_EQ(cfg->get_token(), c.reply["token"].get<std::string>());
    }
    EXPECT_EQ(spy.count(), static_cast<int>(cases.size()));
}

TEST_F(SignInPageTest, FailedPasswordSignInShowsTheTextAndStoresNothing) {
    const std::string dead = UNREACHABLE_URL;
    struct Case {
        // Cases pair a server field and an optional fault with the expected message and the server
        // stored afterwards.
        std::string field;  // "" keeps the stored server
        std::optional<Fault> fault;
        QString text;       // a whole text, or the start of one when ending in "("
        std::string server_after;
    };
    const std::string base = server.base_url();
    // The unreachable case stores its address even though nothing answers, so the server is saved
    // before the request is tried.
    const std::vector<Case> cases{
        {"", std::nullopt, "Wrong e-mail, user name or password.", base},
        {"", Fault::json(401, {{"ok", false}, {"error", "Wrong password"}}), "Wrong password", base},
        {"", Fault::html(502), "The server answered HTTP 502.", base},
        {"", Fault::json(400, {{"ok", false}}), "HTTP 400", base},
        {"", Fault::json(200, {{"ok", true}, {"user", {{"name", "N"}}}}),
         "The server sent an unexpected answer (", base},
        {"http://example.com", std::nullopt, HTTPS_ONLY, base},
        {"ftp://127.0.0.1", std::nullopt, HTTPS_ONLY, base},
        {dead, std::nullopt, ui::qstr("Can't reach " + dead + " (ConnectionError)."), dead},
    };
    const ordered_json account = cfg->get("account");
    auto page = make_page();
    QSignalSpy spy(page.get(), &ui::SignInPage::signed_in);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        cfg->set("server", base);
        page->server->setText(ui::qstr(c.field));
        page->login->setText("ada@example.com");
        page->pw->setText("not it");
        if (c.fault) server.fail("login", *c.fault);
        const auto sent = server.requests().size();
        const auto slept = clock.sleeps().size();
        // "old" shows that every failure replaces the previous message.
        page->msg->setText("old");
        page->pw_btn->click();
        settle();

        // A text ending in "(" is checked as a prefix, because the detail that follows is not
        // fixed.
        if (c.text.endsWith("(")) {
            EXPECT_TRUE(page->msg->text().startsWith(c.text)) << page->msg->text().toStdString();
        } else {
            EXPECT_EQ(page->msg->text(), c.text);
        }
        const bool refused = c.text == HTTPS_ONLY;
        // Refused addresses send nothing. The unreachable one goes elsewhere, so the double logs
        // nothing for it either. Every other case logs exactly one request.
        EXPECT_EQ(server.requests().size(), sent + (refused || c.field == dead ? 0 : 1));
        // One attempt, and one pause after it on the page's clock.
        EXPECT_EQ(clock.sleeps().size(), slept + (c.field == dead ? 1 : 0));
        // Restored to base before each round. Only the unreachable case leaves a different stored
        // server.
        EXPECT_EQ(cfg->server(), c.server_after);
        EXPECT_EQ(page->server->text(), ui::qstr(c.field));
        EXPECT_EQ(page->login->text(), "ada@example.com");
        EXPECT_EQ(page->pw->text(), "not it");
        EXPECT_TRUE(page->pw_btn->isEnabled());
        // No failure puts anything in the credential store or changes the account record.
        EXPECT_TRUE(store.items.empty());
        EXPECT_EQ(cfg->get("account"), account);
    }
    // Over all eight cases the clock recorded a single pause of 1.5 s, from the unreachable case.
    EXPECT_EQ(clock.sleeps(), std::vector<double>{1.5});
    // No token file was written at all.
    EXPECT_FALSE(fs::exists(cfg->_token_file()));
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(SignInPageTest, OnePasswordSignInAtATime) {
    auto page = make_page();
    QSignalSpy spy(page.get(), &ui::SignInPage::signed_in);
    page->login->setText("ada@example.com");
    page->pw->setText("correct horse battery staple");
    auto gate = hold_next("login");
    // Return in the password field starts sign-in just as the button does.
    QTest::keyClick(page->pw, Qt::Key_Return);
    // Waits until the first login has reached the server, so the Return, the direct do_password()
    // call and the click below all overlap it and are ignored.
    ASSERT_TRUE(wait_until([&] { return count("login") == 1; }));
    QTest::keyClick(page->pw, Qt::Key_Return);
    page->do_password();
    page->pw_btn->click();
    gate->release();
    settle();
    EXPECT_EQ(count("login"), 1u);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(cfg->get_token(), only_token());
}

// While settings cannot be saved, neither button sends anything and the failure shows as a
// message. A save failing after the request also ends without a signed_in signal.
TEST_F(SignInPageTest, SettingsThatCannotBeSavedAreShownAndNothingIsSent) {
    auto page = make_page();
    QSignalSpy spy(page.get(), &ui::SignInPage::signed_in);
    // A folder where the settings' temp file goes makes every save fail.
    fs::create_directories(cfg->path().parent_path() / "settings.tmp");
    page->pw_btn->click();
    page->browser_btn->click();
    settle();
    // Neither button sent a request, because saving the settings fails before any request.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(page->msg->text().isEmpty());
    EXPECT_TRUE(page->pw_btn->isEnabled());

    // Saved before the request, failing at the account record.
    fs::remove(cfg->path().parent_path() / "settings.tmp");
    auto gate = hold_next("login");
    page->login->setText("ada@example.com");
    page->pw->setText("correct horse battery staple");
    page->pw_btn->click();
    ASSERT_TRUE(wait_until([&] { return count("login") == 1; }));
    // The folder comes back only after the login arrived, so the save of the account record fails.
    fs::create_directories(cfg->path().parent_path() / "settings.tmp");
    gate->release();
    settle();
    EXPECT_FALSE(page->msg->text().isEmpty());
    EXPECT_EQ(spy.count(), 0);
    // Removed so the fixture's later steps can write settings again.
    fs::remove(cfg->path().parent_path() / "settings.tmp");
}

TEST_F(SignInPageTest, BrowserStartShowsTheCodeOpensThePageAndSetsTheDeadline) {
    const std::string url = server.base_url() + "/sync-link.php?code=K7-Q2";
    struct Case {
        std::optional<json> expires_in;  // none: absent
        double seconds;
    };
    // An absent or null expires_in gives 600 seconds, and a number or numeric string gives that
    // many. Fractions are cut: 12.9 gives 12.
    const std::vector<Case> cases{
        {std::nullopt, 600}, {json(nullptr), 600}, {300, 300}, {json("300"), 300}, {12.9, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires_in ? c.expires_in->dump() : "absent");
        auto page = make_page();
        server.fail("link_start", Fault::json(200, start_reply(url, c.expires_in)));
        opened.clear();
        page->msg->setText("old");
        // Moving the clock each round shows that the deadline is counted from the current wall
        // time.
        clock.advance(7);
        page->browser_btn->click();
        // The old message is cleared at the click, before the start request runs.
        EXPECT_EQ(page->msg->text(), "");
        settle();
        EXPECT_EQ(page->code->text(), "K7-Q2");
        EXPECT_FALSE(page->code->isHidden());
        EXPECT_EQ(page->code_note->text(), NOTE_OPENING);
        EXPECT_EQ(page->poll_id, "p1");
        // For example, with expires_in 12.9 the deadline is wall() + 12.
        EXPECT_EQ(page->poll_until, clock.wall() + c.seconds);
        EXPECT_TRUE(page->poll_timer->isActive());
        // Polls come every 2500 ms.
        EXPECT_EQ(page->poll_timer->interval(), 2500);
        EXPECT_EQ(opened, std::vector<QUrl>{QUrl(ui::qstr(url))});
        EXPECT_EQ(page->msg->text(), "");
        EXPECT_TRUE(server.requests("link_poll").empty());  // the first poll waits a tick
    }
    // The first case's request. A link start carries only device name, platform and app version,
    // with no login fields.
    const ordered_json body = server.requests("link_start").at(0).json();
    EXPECT_EQ(body, (ordered_json{{"device_name", computer_name()},
                                  {"platform", platform_name()},
                                  {"app_version", std::string(APP_VERSION)}}));
}

TEST_F(SignInPageTest, PollAnswersEndTheCodeAsTheTableSays) {
    struct Case {
        std::string status;
        QString note;
    };
    const std::vector<Case> cases{{"denied", "Sign-in was denied in the browser."},
                                  {"expired", "That code expired. Try again."},
                                  {"used", "That code was already used. Try again."}};
    auto page = make_page();
    QSignalSpy spy(page.get(), &ui::SignInPage::signed_in);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        start_code(*page);
        const QString code = page->code->text();
        // The server will answer the next poll for this code with the case's status.
        server.set_link_status(code.toStdString(), c.status);
        // Called directly instead of waiting for a timer tick.
        page->poll();
        settle();
        EXPECT_FALSE(page->poll_timer->isActive());
        EXPECT_TRUE(page->poll_id.is_null());
        // The code stays on screen and only the note changes.
        EXPECT_EQ(page->code->text(), code);
        EXPECT_FALSE(page->code->isHidden());
        EXPECT_EQ(page->code_note->text(), c.note);
        // No code is watched any more: ticks send nothing.
        const auto polls = count("link_poll");
        // poll_id is null now, so a tick returns without sending.
        page->poll();
        EXPECT_EQ(count("link_poll"), polls);
    }
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(store.items.empty());
}

TEST_F(SignInPageTest, ApprovedCodeSignsIn) {
    auto page = make_page();
    QSignalSpy spy(page.get(), &ui::SignInPage::signed_in);
    start_code(*page);
    const QString code = page->code->text();
    server.set_link_status(code.toStdString(), "approved");
    page->poll();
    settle();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(page->poll_id.is_null());
    EXPECT_FALSE(page->poll_timer->isActive());
    EXPECT_EQ(page->code->text(), code);
    // On approval the note is left as it was, with polling stopped and poll_id cleared.
    EXPECT_EQ(page->code_note->text(), NOTE_OPENING);
    const std::string token = only_token();
    EXPECT_EQ(cfg->get_token(), token);
    // The token's device record carries the name and platform sent with the link start.
    const auto device = server.with_account([&](Account& a) { return a.tokens.at(token); });
    EXPECT_EQ(device.name, computer_name());
    EXPECT_EQ(device.platform, platform_name());
    EXPECT_EQ(cfg->get("account").dump(),
              R"({"name":"Ada Lovelace","email":"ada@example.com","device_id":")" + device.id +
                  "\"}");
    for (QLabel* l : page->findChildren<QLabel*>())
        EXPECT_FALSE(l->text().contains(ui::qstr(token)));
}

TEST_F(SignInPageTest, WaitingAndFailedPollsChangeNothing) {
    // Pending, no status, an unknown status, a non-string status, HTTP 500 as JSON or HTML, a
    // dropped connection, and "approved" without a token. In each case polling goes on unchanged.
    std::vector<std::optional<Fault>> answers{
        std::nullopt,  // the server's own "pending"
        Fault::json(200, {{"ok", true}}),
        Fault::json(200, {{"ok", true}, {"status", "maybe"}}),
        Fault::json(200, {{"ok", true}, {"status", 5}}),
        Fault::json(500, {{"ok", false}, {"error", "Broken"}}),
        Fault::html(500),
        Fault::dropped(),
        Fault::json(200, {{"ok", true}, {"status", "approved"}}),  // no token
    };
    auto page = make_page();
    QSignalSpy spy(page.get(), &ui::SignInPage::signed_in);
    start_code(*page);
    const json handle = page->poll_id;
    // Any message box would be answered with Ok and recorded, so box->seen being false shows no
    // poll failure opened one.
    auto box = answer_next_box(QMessageBox::Ok, {}, 60000);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        if (answers[i]) server.fail("link_poll", *answers[i]);
        const auto polls = count("link_poll");
        page->poll();
        settle();
        // Greater than, not equal, because a failed request may be sent more than once.
        EXPECT_GT(count("link_poll"), polls);
        EXPECT_EQ(page->poll_id, handle);
        EXPECT_TRUE(page->poll_timer->isActive());
        EXPECT_EQ(page->code_note->text(), NOTE_OPENING);
        EXPECT_EQ(page->msg->text(), "");
    }
    EXPECT_FALSE(box->seen);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(store.items.empty());
}

TEST_F(SignInPageTest, DeadlineStopsPollingWithoutARequest) {
    auto page = make_page();
    start_code(*page);
    const json handle = page->poll_id;
    // poll_until is start time + 600, so this poll falls exactly on it and still goes out.
    clock.advance(600);  // at the deadline the code still counts
    page->poll();
    settle();
    EXPECT_EQ(count("link_poll"), 1u);
    // Half a second past the deadline, polling stops with no request.
    clock.advance(0.5);
    page->poll();
    settle();
    EXPECT_EQ(count("link_poll"), 1u);
    EXPECT_FALSE(page->poll_timer->isActive());
    EXPECT_EQ(page->code_note->text(), "That code expired. Press Sign in with browser again.");
    // Unlike a status answer, expiry keeps poll_id and the visible code.
    EXPECT_EQ(page->poll_id, handle);
    EXPECT_FALSE(page->code->isHidden());
}

TEST_F(SignInPageTest, SecondCodeReplacesTheFirstAndLateAnswersForTheFirstAreIgnored) {
    auto page = make_page();
    start_code(*page);
    const QString first = page->code->text();

    // A poll for the first code hangs; ticks meanwhile start no second one.
    auto gate = hold_next("link_poll");
    // The first poll hangs, and the two extra ticks while it hangs start no further poll, so the
    // count stays 1.
    page->poll();
    ASSERT_TRUE(wait_until([&] { return count("link_poll") == 1; }));
    page->poll();
    page->poll();

    // The held poll will be answered "denied" for the first code.
    server.set_link_status(first.toStdString(), "denied");
    opened.clear();
    // A new start is allowed while the old poll still hangs, and it opens one address.
    start_code(*page);
    const QString second = page->code->text();
    const json handle = page->poll_id;
    ASSERT_NE(second, first);
    EXPECT_EQ(opened.size(), 1u);

    gate->release();  // "denied", for the first code
    settle();
    // The late "denied" belongs to the replaced code, so it stops nothing and changes no text.
    EXPECT_EQ(count("link_poll"), 1u);
    EXPECT_EQ(page->poll_id, handle);
    EXPECT_TRUE(page->poll_timer->isActive());
    EXPECT_EQ(page->code_note->text(), NOTE_OPENING);

    // The second code is polled as usual.
    server.set_link_status(second.toStdString(), "expired");
    page->poll();
    settle();
    EXPECT_EQ(count("link_poll"), 2u);
    // The next poll carries the second code's handle.
    EXPECT_EQ(server.requests("link_poll").back().json()["poll"], handle);
    EXPECT_EQ(page->code_note->text(), "That code expired. Try again.");
}

TEST_F(SignInPageTest, FailedStartKeepsTheLiveCodeAndOneStartRunsAtATime) {
    auto page = make_page();
    start_code(*page);
    const QString code = page->code->text();
    const json handle = page->poll_id;
    struct Case {
        Fault fault;
        QString text;
    };
    // Each failed start shows its message and leaves the live code, handle and timer as they were.
    const std::vector<Case> cases{
        {Fault::json(400, {{"ok", false}, {"error", "Nope"}}), "Nope"},
        {Fault::json(200, {{"ok", true}, {"code", "X"}, {"url", "https://h/"}}),
         "The server sent an unexpected answer (\"poll\" is missing)."},
        {Fault::html(503), "The server answered HTTP 503."},
    };
    for (const auto& c : cases) {
        server.fail("link_start", c.fault);
        page->browser_btn->click();
        settle();
        EXPECT_EQ(page->msg->text(), c.text);
        EXPECT_EQ(page->code->text(), code);
        EXPECT_EQ(page->poll_id, handle);
        EXPECT_TRUE(page->poll_timer->isActive());
    }

    const auto starts = count("link_start");
    auto gate = hold_next("link_start");
    page->browser_btn->click();
    ASSERT_TRUE(wait_until([&] { return count("link_start") == starts + 1; }));
    // The button stays enabled while a start is in flight. The extra click and the direct
    // start_browser() call are still ignored.
    EXPECT_TRUE(page->browser_btn->isEnabled());
    page->browser_btn->click();
    page->start_browser();
    gate->release();
    settle();
    EXPECT_EQ(count("link_start"), starts + 1);
    // The held start's answer replaces the code once it is released.
    EXPECT_NE(page->code->text(), code);
}

TEST_F(SignInPageTest, OnlySafeSignInAddressesAreOpened) {
    // Addresses that are not https with a host, or http to a loopback host, are refused.
    const std::vector<std::string> urls{"file:///etc/passwd", "javascript:alert(1)",
                                        "http://evil.example/link", "https://", "mailto:a@b",
                                        "not a url at all"};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        auto page = make_page();
        server.fail("link_start", Fault::json(200, start_reply(url)));
        page->browser_btn->click();
        settle();
        EXPECT_TRUE(opened.empty());
        EXPECT_EQ(page->msg->text(), "The server sent a sign-in address that can't be used.");
        // A refused address leaves no code, no handle and no running timer.
        EXPECT_TRUE(page->code->isHidden());
        EXPECT_TRUE(page->poll_id.is_null());
        EXPECT_FALSE(page->poll_timer->isActive());
    }

    // An address the client refuses sends nothing and opens nothing.
    auto page = make_page();
    // The client refuses an http server before any request, and the stored server stays as it was.
    page->server->setText("http://example.com");
    const auto sent = server.requests().size();
    page->browser_btn->click();
    settle();
    EXPECT_EQ(page->msg->text(), HTTPS_ONLY);
    EXPECT_EQ(server.requests().size(), sent);
    EXPECT_EQ(cfg->server(), server.base_url());
    EXPECT_TRUE(opened.empty());
}

TEST(OpenableLink, HttpsOrLoopbackHttpOnly) {
    // https needs a host and its scheme may be in any case. http counts only for loopback hosts:
    // any 127.x address, localhost and [::1].
    const std::vector<std::pair<QString, bool>> cases{
        {"https://files.example.com/link?c=1", true},
        {"HTTPS://files.example.com/", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.5.6.7/x", true},
        {"http://localhost/x", true},
        {"http://[::1]:9/x", true},
        {"http://files.example.com/", false},
        {"http://10.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://files.example.com/", false},
        {"https://", false},
        {"", false},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(ui::openable_link(QUrl(text, QUrl::StrictMode)), ok) << text.toStdString();
}

TEST_F(SignInPageTest, PageDestroyedWhilePollIsPending) {
    auto page = make_page();
    start_code(*page);
    server.set_link_status(page->code->text().toStdString(), "approved");
    auto gate = hold_next("link_poll");
    page->poll();
    ASSERT_TRUE(wait_until([&] { return count("link_poll") == 1; }));
    // The page is destroyed while its poll hangs. After release the job ends and the approved
    // token is not stored.
    page.reset();
    gate->release();
    settle();
    EXPECT_EQ(ui::pending_job_count(), 0u);
    EXPECT_TRUE(store.items.empty());
}

}  // namespace
}  // namespace kstvsync::testing
