/*
 * Checks the first-run setup wizard: a sign-in page and a folder page in one stack, the folder
 * page shown first when a token for the configured server exists. The fixture points the settings
 * at a local CloudServer and replaces the add-folder dialog seam with a lambda that records each
 * call in asked and then throws dialog_throws or returns dialog_result. Skipping or accepting a
 * folder marks setup done and accepts the dialog; closing after sign-in keeps only the token and
 * account. SetupWizardFirstRun drops the seam and goes through the real folder dialog against the
 * server.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "cloud_server.h"
#include "fake_clock.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/ui/folder_checks.h"
#include "kstvsync/ui/folder_dialog.h"
#include "kstvsync/ui/seams.h"
#include "kstvsync/ui/setup_wizard.h"
#include "kstvsync/ui/signin_page.h"
#include "ui_support.h"

namespace kstvsync::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using FolderDialogSig =
    std::optional<ordered_json>(QWidget*, Config&, std::shared_ptr<FilesAPI>);

class SetupWizardTest : public UiTest {
protected:
    // Every wizard built by this fixture talks to the local test server unless a case changes the
    // server setting.
    SetupWizardTest() { cfg->set("server", server.base_url()); }

    // Signs in on the wizard's page with the test account's password.
    void sign_in(ui::SetupWizard& w) {
        w.signin->login->setText("ada@example.com");
        w.signin->pw->setText("correct horse battery staple");
        w.signin->pw_btn->click();
        // A successful password sign-in moves the stack to the folder page at index 1; waiting is
        // needed because the login finishes asynchronously.
        ASSERT_TRUE(wait_until([&] { return w.stack->currentIndex() == 1; }));
    }

    std::string settings_text() { return read_file(cfg->path()); }

    // One run of the folder dialog as the wizard asked for it.
    struct Asked {
        QWidget* parent;
        Config* cfg;
        std::shared_ptr<FilesAPI> api;
    };
    std::vector<Asked> asked;
    std::optional<ordered_json> dialog_result;  // what the folder dialog ends with
    std::optional<std::string> dialog_throws;   // or the error it fails with
    // Declared after the fields it captures, so asked, dialog_result and dialog_throws exist
    // before the seam can be called. When dialog_result is empty, the result means a cancelled
    // dialog.
    ScopedSeam<FolderDialogSig> folder_dialog{
        ui::seams::add_folder_dialog,
        [this](QWidget* parent, Config& c, std::shared_ptr<FilesAPI> api) {
            asked.push_back({parent, &c, std::move(api)});
            if (dialog_throws) throw std::runtime_error(*dialog_throws);
            return dialog_result;
        }};

    FakeClock clock;
    CloudServer server;
};

TEST_F(SetupWizardTest, BuildsBothPages) {
    ui::SetupWizard w(*cfg, clock);
    EXPECT_EQ(w.windowTitle(), ui::qstr(APP_NAME) + " - setup");
    EXPECT_EQ(w.minimumSize(), QSize(640, 720));
    // The wizard is a top-level dialog with no parent.
    EXPECT_EQ(w.parent(), nullptr);
    ASSERT_EQ(w.stack->count(), 2);
    EXPECT_EQ(w.stack->widget(0), w.signin);
    EXPECT_EQ(w.stack->widget(1), w.folder_page);
    // The sign-in page shares the wizard's Config and clock objects rather than copies.
    EXPECT_EQ(&w.signin->cfg, cfg.get());
    EXPECT_EQ(&w.signin->clock, &clock);
    EXPECT_EQ(w.folder_page->objectName(), "page");
    EXPECT_EQ(w.add_btn->text(), QString::fromUtf8("Choose folder\u2026"));
    EXPECT_NE(w.add_btn->property("flat").toString(), "true");
    EXPECT_EQ(w.skip_btn->text(), "Skip for now");
    EXPECT_EQ(w.skip_btn->property("flat").toString(), "true");
    QStringList texts;
    for (QLabel* l : w.folder_page->findChildren<QLabel*>())
        if (!l->text().isEmpty()) texts << l->text();
    // Only the labels with text are collected, in the order findChildren returns them.
    EXPECT_EQ(texts, QStringList({"<h2>Choose a folder to sync</h2>",
                                  "Pick a folder on this computer and where it should sync to. "
                                  "You can add more folders later."}));
    // Building the wizard sends no request to the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SetupWizardTest, StartsOnTheFolderPageOnlyWithATokenForThisServer) {
    EXPECT_EQ(ui::SetupWizard(*cfg, clock).stack->currentIndex(), 0);
    cfg->set_token("tok");
    // A stored token for the configured server skips straight to the folder page.
    EXPECT_EQ(ui::SetupWizard(*cfg, clock).stack->currentIndex(), 1);
    // A token belongs to the server it was stored for.
    cfg->set("server", "https://other.example");
    EXPECT_EQ(ui::SetupWizard(*cfg, clock).stack->currentIndex(), 0);
}

TEST_F(SetupWizardTest, SignInMovesToTheFolderPage) {
    ui::SetupWizard w(*cfg, clock);
    w.show();
    sign_in(w);
    EXPECT_TRUE(cfg->get_token().has_value());
    EXPECT_EQ(cfg->account()["name"], "Ada Lovelace");
    EXPECT_TRUE(w.isVisible());
    // Signing in alone does not finish setup; the wizard stays open on the folder page.
    EXPECT_FALSE(cfg->setup_done());
}

TEST_F(SetupWizardTest, SkipFinishesWithLinksUnchanged) {
    const std::vector<ordered_json> cases{
        ordered_json::array(),
        ordered_json::array({new_link("/a", 1, "A"), new_link("/b", std::nullopt, "")}),
    };
    for (const auto& links : cases) {
        // Each case resets setup_done and sets its own links, so the check shows that Skip keeps
        // exactly what was there, including an empty array.
        cfg->set("setup_done", false);
        cfg->set("links", links);
        cfg->set_token("tok");
        ui::SetupWizard w(*cfg, clock);
        // The click is queued before exec() starts, so it runs inside the modal loop and ends it.
        QTimer::singleShot(0, &w, [&] { w.skip_btn->click(); });
        EXPECT_EQ(w.exec(), QDialog::Accepted);
        const auto saved = ordered_json::parse(settings_text());
        EXPECT_EQ(saved["setup_done"], true);
        EXPECT_EQ(saved["links"], links);
        // Skipping never opens the folder dialog.
        EXPECT_TRUE(asked.empty());
    }
}

TEST_F(SetupWizardTest, CancelledFolderDialogWritesNothingAndTheNextPressAsksAgain) {
    cfg->set("links", ordered_json::array({new_link("/a", 1, "A")}));
    cfg->set_token("tok");
    ui::SetupWizard w(*cfg, clock);
    w.show();
    const std::string before = settings_text();
    w.add_btn->click();
    w.add_btn->click();
    // With the seam returning no result, both presses leave the file untouched and the wizard open
    // on the folder page.
    EXPECT_EQ(settings_text(), before);
    EXPECT_EQ(w.stack->currentIndex(), 1);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.result(), QDialog::Rejected);

    ASSERT_EQ(asked.size(), 2u);
    for (const auto& a : asked) {
        EXPECT_EQ(a.parent, &w);
        EXPECT_EQ(a.cfg, cfg.get());
        // Each call gets a client for the configured server, holding the stored token and the
        // wizard's clock.
        EXPECT_EQ(a.api->base(), server.base_url());
        EXPECT_EQ(a.api->token(), std::optional<std::string>("tok"));
        EXPECT_EQ(&a.api->clock(), &clock);
    }
    // Each press builds a fresh client instead of reusing the one from the previous press.
    EXPECT_NE(asked[0].api, asked[1].api);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SetupWizardTest, AcceptedFolderDialogAppendsOneLinkAndFinishes) {
    const auto first = new_link("/a", 1, "A");
    const auto second = new_link("/b", std::nullopt, "");
    cfg->set("links", ordered_json::array({first, second}));
    cfg->set_token("tok");
    dialog_result = new_link("/c", 5, "Docs", "backup", "nas", "/mnt/nas/docs");
    ui::SetupWizard w(*cfg, clock);
    QTimer::singleShot(0, &w, [&] { w.add_btn->click(); });
    EXPECT_EQ(w.exec(), QDialog::Accepted);
    const auto saved = ordered_json::parse(settings_text());
    // The dialog's link is appended after the existing two, and the earlier links are kept in
    // order.
    EXPECT_EQ(saved["links"], ordered_json::array({first, second, *dialog_result}));
    EXPECT_EQ(saved["setup_done"], true);
    EXPECT_EQ(asked.size(), 1u);
}

// The wizard is a dialog: Return that a field leaves unhandled reaches its
// default button. Only the password field's own Return may sign in.
TEST_F(SetupWizardTest, ReturnSignsInOnlyFromThePasswordField) {
    ui::SetupWizard w(*cfg, clock);
    w.show();
    ui::SignInPage& page = *w.signin;
    page.login->setText("ada@example.com");
    page.pw->setText("correct horse battery staple");
    // Neither sign-in button is a default or auto-default button, so Return pressed in another
    // field does not trigger a sign-in.
    for (QPushButton* b : {page.browser_btn, page.pw_btn}) {
        EXPECT_FALSE(b->autoDefault()) << b->text().toStdString();
        EXPECT_FALSE(b->isDefault()) << b->text().toStdString();
    }
    // Return in the server and login fields must send nothing.
    for (QLineEdit* field : {page.server, page.login}) {
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
    }
    // 300 ms gives any stray sign-in time to reach the server before checking that no request was
    // made.
    QTest::qWait(300);
    EXPECT_TRUE(server.requests().empty());

    page.pw->setFocus();
    QTest::keyClick(page.pw, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return w.stack->currentIndex() == 1; }));
    // Waiting for background jobs to finish ensures the request list is complete before it is
    // read.
    ASSERT_TRUE(wait_until([] { return ui::pending_job_count() == 0; }));
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    // Return from the password field signs in exactly once.
    EXPECT_EQ(sent[0].op(), "login");
}

TEST_F(SetupWizardTest, ClosedAfterSignInKeepsTheSignInOnly) {
    for (const bool escape : {false, true}) {
        // Each pass clears the token and account left by the previous one, so every run signs in
        // afresh.
        cfg->set_token(std::nullopt);
        cfg->set("account", ordered_json::object());
        ui::SetupWizard w(*cfg, clock);
        w.show();
        sign_in(w);
        const auto token = cfg->get_token();
        // Escape and close() both reject the dialog.
        escape ? QTest::keyClick(&w, Qt::Key_Escape) : (void)w.close();
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(w.result(), QDialog::Rejected);
        EXPECT_TRUE(token.has_value());
        EXPECT_EQ(cfg->get_token(), token);
        EXPECT_EQ(cfg->account()["email"], "ada@example.com");
        EXPECT_FALSE(cfg->setup_done());
        // Neither way of closing finishes setup or adds any link.
        EXPECT_EQ(cfg->links(), ordered_json::array());
    }
}

TEST_F(SetupWizardTest, FailuresOfTheFolderStepAreShownInABox) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        QString text;  // a whole text, or the start of one when ending in ":"
    };
    // The temporary file sits next to the settings file; a directory at that path makes the save
    // fail.
    const fs::path tmp_file = cfg->path().parent_path() / "settings.tmp";
    // The last case leaves the settings unsaveable.
    const std::vector<Case> cases{
        {"dialog throws", [&] { dialog_throws = "No folders today."; }, "No folders today."},
        {"plain http server", [&] { cfg->set("server", "http://files.example.com"); },
         "The server address must begin with https:// so that your password and files travel "
         "encrypted."},
        {"settings can't be saved",
         [&] {
             dialog_result = new_link("/c", 5, "Docs");
             // The dialog succeeds here, so the failure can only come from writing the settings.
             fs::create_directories(tmp_file);
         },
         "filesystem error:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cfg->set("server", server.base_url());
        cfg->set_token("tok");
        dialog_throws.reset();
        dialog_result.reset();
        ui::SetupWizard w(*cfg, clock);
        w.show();
        c.arrange();
        const std::string before = settings_text();
        // Answers the next message box with Ok and records its title and text for the checks
        // below.
        auto box = answer_next_box(QMessageBox::Ok);
        w.add_btn->click();
        ASSERT_TRUE(box->seen);
        EXPECT_EQ(box->title, ui::qstr(APP_NAME));
        if (c.text.endsWith(":")) {
            EXPECT_TRUE(box->text.startsWith(c.text)) << box->text.toStdString();
        } else {
            EXPECT_EQ(box->text, c.text);
        }
        EXPECT_TRUE(w.isVisible());
        EXPECT_EQ(w.result(), QDialog::Rejected);
        // In every case the settings file is unchanged, since the error is reported before
        // anything is stored.
        EXPECT_EQ(settings_text(), before);
    }
    // The obstructing directory is removed so it does not outlive the test.
    fs::remove(tmp_file);
    EXPECT_TRUE(server.requests().empty());
}

// The whole first run as a person goes through it: signed in with the
// password, then the real folder dialog (the hook's default), with the
// account's folders loaded from the server through a client holding the new
// token.
class SetupWizardFirstRun : public UiTest {
protected:
    FakeClock clock;
    CloudServer server;
};

TEST_F(SetupWizardFirstRun, SignsInAndAddsAFolderThroughTheFolderDialog) {
    const fs::path local = tmp / "Pictures";
    fs::create_directories(local);
    // The folder is created on the server before sign-in, so it is listed when the dialog loads
    // the account's tree.
    const std::int64_t photos = server.add_folder(std::nullopt, "Photos");
    cfg->set("server", server.base_url());
    {
        ui::SetupWizard w(*cfg, clock);
        w.show();
        w.signin->login->setText("ada@example.com");
        w.signin->pw->setText("correct horse battery staple");
        w.signin->pw_btn->click();
        ASSERT_TRUE(wait_until([&] { return w.stack->currentIndex() == 1; }));
        const auto token = cfg->get_token();
        ASSERT_TRUE(token.has_value());

        bool filled = false;
        // The folder dialog is modal, so it is driven from this callback, which runs once it is
        // shown and receives the shown widget.
        auto seen = answer_next_box(QMessageBox::Ok, [&](QWidget* shown) {
            auto* d = qobject_cast<ui::FolderDialog*>(shown);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->parent(), &w);
            EXPECT_EQ(d->windowTitle(), "Add a folder to sync");
            EXPECT_FALSE(d->link.has_value());
            QTreeWidgetItem* item = nullptr;
            // The tree fills asynchronously from the server, so the Photos item is polled for
            // until it appears.
            ASSERT_TRUE(wait_until([&] {
                auto found = d->tree->findItems("Photos", Qt::MatchExactly | Qt::MatchRecursive);
                item = found.isEmpty() ? nullptr : found.first();
                return item != nullptr;
            }));
            d->local->setText(ui::to_qstring(local));
            // Choosing an existing remote folder means no folder is created on the server, which
            // the mkdir check below confirms.
            d->old_remote->setChecked(true);
            d->tree->setCurrentItem(item);
            d->ok_btn->click();
            EXPECT_EQ(d->msg->text(), "");
            ASSERT_TRUE(d->result_link.has_value());
            filled = true;
        });
        w.add_btn->click();
        ASSERT_TRUE(seen->seen);
        ASSERT_TRUE(filled);
        EXPECT_EQ(w.result(), QDialog::Accepted);
        EXPECT_FALSE(w.isVisible());

        const auto trees = server.requests("tree");
        ASSERT_EQ(trees.size(), 1u);
        // Exactly one tree request, carrying the token obtained during sign-in as a Bearer header.
        EXPECT_EQ(trees[0].header("Authorization"), std::optional<std::string>("Bearer " + *token));
    }
    // These checks run after the wizard is destroyed, against what was stored in the settings.
    EXPECT_TRUE(cfg->setup_done());
    const auto links = cfg->links();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["local"], ui::to_qstring(local).toStdString());
    EXPECT_EQ(links[0]["remote_folder_id"], photos);
    EXPECT_EQ(links[0]["remote_name"], "Photos");
    EXPECT_EQ(links[0]["target"], "cloud");
    EXPECT_EQ(links[0]["mode"], "sync");
    EXPECT_TRUE(server.requests("mkdir").empty());
    // No background job is left running when the test ends.
    EXPECT_TRUE(wait_until([] { return ui::pending_job_count() == 0; }));
}

TEST_F(SetupWizardTest, TheSetupHookRunsTheWizard) {
    // The hook's clock seam is swapped so the wizard the hook builds can be checked to use this
    // fake clock.
    ScopedSeam<Clock&()> fake_clock(ui::seams::clock, [this]() -> Clock& { return clock; });
    // Cancelling the wizard's own window makes run_setup_wizard return Rejected; with no token
    // stored, it opens on the sign-in page.
    auto box = answer_next_box(QMessageBox::Cancel, [&](QWidget* seen) {
        auto* w = qobject_cast<ui::SetupWizard*>(seen);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(&w->clock, &clock);
        EXPECT_EQ(w->stack->currentIndex(), 0);
    });
    EXPECT_EQ(ui::seams::run_setup_wizard(*cfg), QDialog::Rejected);
    EXPECT_TRUE(box->seen);
    EXPECT_EQ(box->title, ui::qstr(APP_NAME) + " - setup");
}

}  // namespace
}  // namespace kstvsync::testing
