// The Account tab: the account text, the service's web pages, sign-out after
// a confirmation (the server told in the background, this computer signed
// out at once) and the setup wizard run again.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QUrl>

#include "cloud_server.h"
#include "fake_clock.h"
#include "kstvsync/api/files_api.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/ui/seams.h"
#include "ui_support.h"
#include "widget_find.h"

namespace kstvsync::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Calls = std::vector<std::string>;

const QString QUESTION = "Sign out of Kestrova Files on this computer? Syncing stops; files stay.";

class AccountTab : public UiTest {
protected:
    AccountTab() {
        env.set("COMPUTERNAME", "Mac");
        cfg->set("server", server.base_url());
    }
    // The client's open connection would hold up the server's shutdown.
    ~AccountTab() override { svc.api_ptr.reset(); }

    // A token the server knows, stored through the settings (in the files
    // when the credential store fails), and the service's client on it.
    void sign_in(bool store_fails = false) {
        store.fail_all(store_fails);
        token = server.add_token();
        cfg->set_token(token);
        cfg->set("account", {{"name", "Ada Lovelace"}, {"email", "ada@example.com"}, {"device_id", "d1"}});
        cfg->set("links", Json::array({new_link(tmp.path().string(), 4, "Docs")}));
        svc.api_ptr = std::make_shared<FilesAPI>(server.base_url(), token, 60, clock);
    }

    QPushButton* sign_out_button(ui::MainWindow& w) { return button(w.tabs->widget(3), "Sign out"); }

    QString signed_out_text() const {
        return "<h3>Not signed in</h3><br>Server: " + QString::fromStdString(server.base_url()) +
               "<br>This computer: Mac";
    }

    // Signed out here: no token anywhere, an empty account, the links kept,
    // the service told once, the window refreshed.
    void expect_signed_out(ui::MainWindow& w) {
        EXPECT_FALSE(cfg->get_token());
        EXPECT_EQ(store.items.count({std::string(KEYRING_SERVICE), server.base_url()}), 0u);
        EXPECT_FALSE(fs::exists(tmp / "data" / "token.dat"));
        EXPECT_FALSE(fs::exists(tmp / "data" / "token.server"));
        EXPECT_EQ(cfg->account(), Json::object());
        EXPECT_EQ(Json::parse(read_file(cfg->path()))["account"], Json::object());
        EXPECT_EQ(cfg->links().size(), 1u);
        EXPECT_EQ(w.table->rowCount(), 1);
        EXPECT_EQ(svc.calls, Calls{"apply_settings"});
        EXPECT_EQ(w.acct->text(), signed_out_text());
    }

    // From a fresh record of requests and calls: Yes at the question, then
    // signed out here.
    void sign_out_with_yes(ui::MainWindow& w) {
        server.clear_requests();
        svc.calls.clear();
        auto seen = answer_next_box(QMessageBox::Yes);
        sign_out_button(w)->click();
        ASSERT_TRUE(seen->seen);
        expect_signed_out(w);
    }

    CloudServer server;
    FakeClock clock;
    std::string token;
};

TEST_F(AccountTab, BuildsTheButtonsAndTheFooter) {
    auto w = make_window();
    QWidget* page = w->tabs->widget(3);
    EXPECT_EQ(w->tabs->tabText(3), "Account");
    EXPECT_TRUE(page->isAncestorOf(w->acct));
    EXPECT_TRUE(w->acct->wordWrap());
    EXPECT_EQ(button_texts(page),
              QStringList({"Open Kestrova Files", "Manage computers (Sync Devices)", "Sign out"}));
    for (auto* b : page->findChildren<QPushButton*>()) EXPECT_EQ(b->property("flat").toString(), "true");
    auto* footer = with_text<QLabel>(page, "Kestrova Files Sync 1.0.1");
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->objectName(), "muted");
}

TEST_F(AccountTab, AccountTextFromTheSettings) {
    const QString tail = "<br>Server: " + QString::fromStdString(server.base_url()) + "<br>This computer: Mac";
    struct Case {
        Json account;
        QString text;
    };
    const std::vector<Case> cases{
        {{{"name", "Ada Lovelace"}, {"email", "ada@example.com"}, {"device_id", "d1"}},
         "<h3>Ada Lovelace</h3>ada@example.com" + tail},
        {Json::object(), "<h3>Not signed in</h3>" + tail},
        {{{"name", ""}, {"email", "e@x"}}, "<h3>Not signed in</h3>e@x" + tail},
        {{{"name", 12}, {"email", nullptr}}, "<h3>Not signed in</h3>" + tail},
        // Text from the server is shown, never read as markup.
        {{{"name", "<b>&"}, {"email", "<img src=x>"}}, "<h3>&lt;b&gt;&amp;</h3>&lt;img src=x&gt;" + tail},
    };
    auto w = make_window();
    for (const auto& c : cases) {
        cfg->set("account", c.account);
        w->refresh_all();
        EXPECT_EQ(w->acct->text(), c.text) << c.account.dump();
    }
    EXPECT_EQ(w->acct->textFormat(), Qt::RichText);
}

TEST_F(AccountTab, AnyAnswerButYesChangesNothing) {
    sign_in();
    auto w = make_window();
    const Json account = cfg->account();
    for (auto answer : {QMessageBox::No, QMessageBox::Cancel /* no such button: the box is closed */}) {
        auto seen = answer_next_box(answer);
        sign_out_button(*w)->click();
        ASSERT_TRUE(seen->seen);
        EXPECT_EQ(seen->title, ui::qstr(APP_NAME));
        EXPECT_EQ(seen->text, QUESTION);
        EXPECT_EQ(seen->buttons.size(), 2);
    }
    EXPECT_EQ(cfg->get_token(), token);
    EXPECT_EQ(cfg->account(), account);
    EXPECT_TRUE(svc.calls.empty());
    EXPECT_TRUE(w->acct->text().startsWith("<h3>Ada Lovelace</h3>"));
    EXPECT_TRUE(server.requests("logout").empty());
}

TEST_F(AccountTab, YesTellsTheServerAndSignsOutHereWithOrWithoutACredentialStore) {
    for (bool store_fails : {false, true}) {
        SCOPED_TRACE(store_fails ? "token in the fallback files" : "token in the credential store");
        sign_in(store_fails);
        EXPECT_EQ(fs::exists(tmp / "data" / "token.dat"), store_fails);
        auto w = make_window();
        sign_out_with_yes(*w);

        ASSERT_TRUE(wait_until([] { return ui::pending_job_count() == 0; }));
        const auto logouts = server.requests("logout");
        ASSERT_EQ(logouts.size(), 1u);
        EXPECT_EQ(logouts[0].header("Authorization"), "Bearer " + token);
        store.fail_all(false);
    }
}

TEST_F(AccountTab, WithoutAClientOrAServerNoRequestAndNoMessage) {
    struct Case {
        const char* what;
        bool client;
        std::string url;
    };
    for (const Case& c : {Case{"signed out already", false, ""},
                          Case{"server unreachable", true, UNREACHABLE_URL}}) {
        SCOPED_TRACE(c.what);
        sign_in();
        svc.api_ptr = c.client ? std::make_shared<FilesAPI>(c.url, token, 60, clock) : nullptr;
        auto w = make_window();
        sign_out_with_yes(*w);

        // A job stays counted until its handler returns, so a box shown by
        // the failed logout would be open, and seen here, before this ends.
        auto guard = answer_next_box(QMessageBox::Ok);
        ASSERT_TRUE(wait_until([] { return ui::pending_job_count() == 0; }));
        EXPECT_FALSE(guard->seen);
        EXPECT_TRUE(server.requests("logout").empty());
    }
}

// The token can't be removed (its file is in the way): the rest of the
// sign-out still happens, and the user is told this computer may still be
// signed in.
TEST_F(AccountTab, ATokenThatCantBeRemovedIsReported) {
    sign_in(/*store_fails=*/true);
    fs::remove(tmp / "data" / "token.dat");
    fs::create_directories(tmp / "data" / "token.dat" / "in-the-way");
    auto w = make_window();
    svc.calls.clear();

    std::shared_ptr<BoxSeen> warning;
    auto seen = answer_next_box(QMessageBox::Yes, [&](QWidget*) { warning = answer_next_box(); });
    sign_out_button(*w)->click();
    ASSERT_TRUE(seen->seen);
    ASSERT_TRUE(warning && warning->seen);
    EXPECT_EQ(warning->title, ui::qstr(APP_NAME));
    EXPECT_TRUE(warning->text.startsWith("The sign-in token couldn't be removed: "))
        << warning->text.toStdString();
    EXPECT_EQ(cfg->account(), Json::object());
    EXPECT_EQ(svc.calls, Calls{"apply_settings"});
    EXPECT_EQ(w->acct->text(), signed_out_text());
}

TEST_F(AccountTab, WebButtonsOpenTheServerOfTheMoment) {
    std::vector<QString> opened;
    ScopedSeam<bool(const QUrl&)> seam(ui::seams::open_url, [&](const QUrl& url) {
        opened.push_back(url.toString());
        return false;  // a browser that failed: nothing to show
    });
    auto w = make_window();
    QWidget* page = w->tabs->widget(3);
    auto open_both = [&] {
        opened.clear();
        button(page, "Open Kestrova Files")->click();
        button(page, "Manage computers (Sync Devices)")->click();
        return opened;
    };

    const QString base = QString::fromStdString(server.base_url());
    EXPECT_EQ(open_both(), (std::vector<QString>{base, base + "/sync-devices.php"}));
    cfg->set("server", "https://files.example.org/team");
    EXPECT_EQ(open_both(), (std::vector<QString>{"https://files.example.org/team",
                                                 "https://files.example.org/team/sync-devices.php"}));

    // Only web addresses go to the browser.
    for (const char* server_setting : {"file:///etc/passwd", "javascript:alert(1)", "", "ftp://x.org",
                                       "files.example.org", "https://"}) {
        cfg->set("server", server_setting);
        EXPECT_TRUE(open_both().empty()) << server_setting;
    }
    EXPECT_TRUE(svc.calls.empty());
}

TEST_F(AccountTab, SetupAgainAppliesAndRefreshesWhateverTheWizardSays) {
    auto w = make_window();
    for (int result : {int(QDialog::Accepted), int(QDialog::Rejected)}) {
        svc.calls.clear();
        const std::string name = result == QDialog::Accepted ? "Grace" : "Half-way";
        ScopedSeam<int(Config&)> wizard(ui::seams::run_setup_wizard, [&](Config& c) {
            EXPECT_EQ(&c, cfg.get());
            svc.calls.push_back("wizard");
            c.set("account", {{"name", name}});
            return result;
        });
        w->run_setup();
        EXPECT_EQ(svc.calls, (Calls{"wizard", "apply_settings"}));
        EXPECT_TRUE(w->acct->text().startsWith(QString::fromStdString("<h3>" + name + "</h3>")));
    }
}

// Over the real service: the sign-out ends cloud syncing at the next round
// and keeps the links.
using AccountTabOnService = WindowServiceTest;

TEST_F(AccountTabOnService, SignOutStopsSyncingAndKeepsTheLinks) {
    add_link(tmp / "Docs", "cloud", server.add_folder(std::nullopt, "Docs"));
    const std::string token = sign_in();
    round();
    ASSERT_EQ(statuses.back(), Status("ok", "Up to date"));
    auto w = make_window();

    auto seen = answer_next_box(QMessageBox::Yes);
    button(w->tabs->widget(3), "Sign out")->click();
    ASSERT_TRUE(seen->seen);
    EXPECT_EQ(svc->api(), nullptr);
    EXPECT_FALSE(cfg->get_token());
    ASSERT_TRUE(wait_until([] { return ui::pending_job_count() == 0; }));
    ASSERT_EQ(server.requests("logout").size(), 1u);
    EXPECT_EQ(server.requests("logout")[0].header("Authorization"), "Bearer " + token);

    EXPECT_EQ(round(), 300);
    EXPECT_EQ(statuses, (std::vector<Status>{{"signin", "Not signed in"}}));
    EXPECT_EQ(cfg->links().size(), 1u);
    EXPECT_EQ(w->table->rowCount(), 1);
}

}  // namespace
}  // namespace kstvsync::testing
