// One user's story through the real window over the real service and the
// test cloud server: set up, sync both ways, a mass deletion refused and then
// approved, a sign-out by the server and an update offered and installed.
// With KSTVSYNC_SCREENSHOTS set to a folder it also saves the window's tabs
// and the mass-delete question there as PNG files (scripts/screenshots).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTableWidget>

#include "feed_signer.h"
#include "kstvsync/api/sha256.h"
#include "kstvsync/kstvsync.h"
#include "kstvsync/ui/folder_dialog.h"
#include "kstvsync/ui/seams.h"
#include "kstvsync/ui/setup_wizard.h"
#include "kstvsync/ui/signin_page.h"
#include "kstvsync/updater.h"
#include "ui_support.h"
#include "widget_find.h"

namespace kstvsync::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Where the pictures go; empty: none are made.
QString shots_dir() { return qEnvironmentVariable("KSTVSYNC_SCREENSHOTS"); }

// This does nothing unless KSTVSYNC_SCREENSHOTS is set; mkpath creates the folder when it is
// missing.
void shoot(QWidget* w, const QString& name) {
    const QString dir = shots_dir();
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    EXPECT_TRUE(w->grab().save(dir + "/" + name + ".png")) << name.toStdString();
}

// Records each package handed to it instead of opening it, so the test can check what the
// installer step received.
class Opened : public updater::Opener {
public:
    void open(const fs::path& package) override { packages.push_back(package); }
    std::vector<fs::path> packages;
};

class EndToEnd : public WindowServiceTest {
protected:
    // HOME points into the test's temporary folder.
    void SetUp() override {
        WindowServiceTest::SetUp();
        fs::create_directories(tmp / "home");
        env.set("HOME", (tmp / "home").string());
    }

    // The live files of the cloud folder, name to content.
    std::map<std::string, std::string> cloud_files(std::int64_t folder) {
        // The result covers files that are not trashed and sit directly in `folder`, each with its
        // current version's content. Keying by name merges any duplicates.
        return server.with_account([&](Account& a) {
            std::map<std::string, std::string> out;
            for (const auto& [id, f] : a.files)
                if (!f.trashed && f.folder_id == folder) out[f.name] = f.current().content;
            return out;
        });
    }
    // Returns 0 when no live file in `folder` has that name.
    std::int64_t cloud_id(std::int64_t folder, const std::string& name) {
        return server.with_account([&](Account& a) -> std::int64_t {
            for (const auto& [id, f] : a.files)
                if (!f.trashed && f.folder_id == folder && f.name == name) return id;
            return 0;
        });
    }
    // This computer's files, name to content.
    std::map<std::string, std::string> local_files() {
        // Only regular files directly in `here` are included; subfolders are skipped.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(here))
            if (e.is_regular_file()) out[e.path().filename().string()] = read_file(e.path());
        return out;
    }

    const fs::path here = tmp / "Docs";
};

TEST_F(EndToEnd, SetUpSyncAskSignOutAndUpdate) {
    // The window's clock seam returns the test's clock, so UI timing follows the same time as the
    // rounds.
    ScopedSeam<Clock&()> ui_clock(ui::seams::clock, [this]() -> Clock& { return clock; });
    auto w = make_window();
    w->show_normal();

    // 1. The setup wizard signs in with the password; the folder comes after.
    auto wizard = answer_next_box(QMessageBox::Ok, [&](QWidget* box) {
        auto* wz = qobject_cast<ui::SetupWizard*>(box);
        ASSERT_TRUE(wz);
        wz->signin->login->setText("ada@example.com");
        wz->signin->pw->setText("correct horse battery staple");
        wz->signin->pw_btn->click();
        ASSERT_TRUE(wait_until([&] { return wz->stack->currentIndex() == 1; }));
        wz->skip_btn->click();
    });
    w->run_setup();
    ASSERT_TRUE(wizard->seen);
    ASSERT_TRUE(svc->api());
    EXPECT_EQ(cfg->account()["name"], "Ada Lovelace");
    EXPECT_TRUE(w->acct->text().contains("Ada Lovelace"));

    write_file(here / "a.txt", "first");
    // The folder dialog links `here` to a new cloud folder and waits until the dialog holds its
    // result link.
    auto dialog = answer_next_box(QMessageBox::Ok, [&](QWidget* box) {
        auto* d = qobject_cast<ui::FolderDialog*>(box);
        ASSERT_TRUE(d);
        d->local->setText(QString::fromStdString(here.string()));
        d->new_remote->setChecked(true);
        d->ok_btn->click();  // makes the cloud folder "Docs" first
        ASSERT_TRUE(wait_until([&] { return d->result_link.has_value(); }));
    });
    button(w->tabs->widget(0), QString::fromUtf8("Add folder\u2026"))->click();
    ASSERT_TRUE(dialog->seen);
    ASSERT_EQ(cfg->links().size(), 1u);
    const Json link = cfg->links()[0];
    // The id of the new cloud folder; cloud_files and cloud_id filter by it.
    const std::int64_t folder = link["remote_folder_id"].get<std::int64_t>();
    EXPECT_EQ(w->table->rowCount(), 1);

    round();
    EXPECT_EQ(w->status_lbl->text(), "Up to date");
    EXPECT_EQ(cloud_files(folder), (std::map<std::string, std::string>{{"a.txt", "first"}}));

    // 2. A change in the cloud comes down; a change on both sides keeps both.
    write_file(here / "b.txt", "b");
    round();
    // a.txt changes only in the cloud, while b.txt changes on both sides; the next two rounds
    // resolve the clash.
    server.add_version(cloud_id(folder, "a.txt"), "from the cloud");
    server.add_version(cloud_id(folder, "b.txt"), "b in the cloud");
    write_file(here / "b.txt", "b here");
    round();  // this computer's edit moves aside under a conflict name
    round();  // and both sides get both
    EXPECT_EQ(read_file(here / "a.txt"), "from the cloud");
    // This keeps names starting with "b", cut to 12 characters so the variable tail of the
    // conflict name drops out. For example, the conflict copy becomes "b (conflict " and "b.txt"
    // stays whole.
    const auto both = [](const std::map<std::string, std::string>& files) {
        std::vector<std::string> bs;
        for (const auto& [name, content] : files)
            if (name.starts_with("b")) bs.push_back(name.substr(0, 12) + "=" + content);
        return bs;
    };
    const std::vector<std::string> kept{"b (conflict =b here", "b.txt=b in the cloud"};
    EXPECT_EQ(both(local_files()), kept);
    EXPECT_EQ(both(cloud_files(folder)), kept);

    // 3. Many files go in the cloud: asked, refused (they come back), asked
    // again, approved (they go to this computer's trash).
    for (int i = 0; i < 24; ++i) write_file(here / name_of(i), "n" + std::to_string(i));
    round();
    // The 24 new files plus a.txt, b.txt and the conflict copy.
    ASSERT_EQ(cloud_files(folder).size(), 24u + 3);
    // Trashes every file in the folder whose name starts with "f", then touches the account so the
    // next round sees the change.
    auto trash_them = [&] {
        server.with_account([&](Account& a) {
            for (auto& [id, f] : a.files)
                if (f.folder_id == folder && f.name.starts_with("f")) f.trashed = true;
            a.touch();
        });
    };
    trash_them();
    // The question is refused, and the box is saved as a picture if screenshots are on.
    auto no = press_next_box("No, put them back", [&](QWidget* box) { shoot(box, "mass-delete"); });
    round();
    ASSERT_TRUE(no->seen);
    EXPECT_TRUE(no->text.startsWith("<b>24 files would be deleted</b>"));
    // Refusing leaves no pending deletions, so the next round puts the files back in the cloud and
    // moves nothing to this computer's trash.
    EXPECT_TRUE(svc->pending_keys().empty());
    round();
    EXPECT_EQ(cloud_files(folder).size(), 24u + 3);
    EXPECT_TRUE(trash.moved.empty());

    trash_them();
    auto yes = press_next_box("Yes, delete them");
    round();
    ASSERT_TRUE(yes->seen);
    round();
    // Approval moves each of the 24 files to this computer's trash and leaves a.txt untouched.
    EXPECT_EQ(trash.moved.size(), 24u);
    for (int i = 0; i < 24; ++i) EXPECT_FALSE(exists(here / name_of(i))) << i;
    EXPECT_EQ(read_file(here / "a.txt"), "from the cloud");

    // A tick fills the activity table before each tab is shot.
    w->tick();
    for (int i = 0; i < w->tabs->count(); ++i) {
        w->tabs->setCurrentIndex(i);
        shoot(w.get(), w->tabs->tabText(i).toLower());
    }
    w->tabs->setCurrentIndex(0);
    EXPECT_GT(w->act->rowCount(), 0);

    // 4. The server forgets this computer: the notice, then the wizard.
    server.with_account([](Account& a) { a.tokens.clear(); });
    int wizards = 0;
    // This seam returns 0 (QDialog::Rejected) and only counts runs.
    ScopedSeam<int(Config&)> wizard_hook(ui::seams::run_setup_wizard, [&](Config&) {
        ++wizards;
        return 0;
    });
    // The window is hidden so the test can show that the sign-out brings it back.
    w->hide();
    auto notice = answer_next_box(QMessageBox::Ok);
    round();
    ASSERT_TRUE(notice->seen);
    EXPECT_EQ(notice->text,
              "This computer was signed out of Kestrova Files. Sign in again to keep syncing.");
    EXPECT_EQ(wizards, 1);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(cfg->account(), Json::object());
    EXPECT_FALSE(cfg->get_token());

    // 5. A newer version from the service's check: offered once, installed
    // from its verified download.
    FeedSigner signer;
    // The environment key is the signer's public key, so the feeds built next accept entries this
    // signer signs.
    env.set("KSTVSYNC_FEED_KEY_MAC", signer.public_key());
    const auto mac = updater::make_feeds(server.base_url() + "/updates").at("mac");
    const std::string package = "the new program";
    nlohmann::json entry = {{"product", "sylvomac"},
                            {"version", "1.2.0"},
                            {"url", mac.url + "Sylvo-1.2.0.dmg"},
                            {"sha256", sha256_hex(package)},
                            {"size", package.size()},
                            {"min_edition", "standard"},
                            {"notes", "Quicker scans."}};
    signer.sign_entry(entry, mac);
    // Strips the server's base URL to get the path to publish under.
    const auto path_of = [&](const std::string& url) {
        return url.substr(server.base_url().size());
    };
    server.publish(path_of(mac.url) + "latest.json", entry.dump(), "application/json");
    server.publish(path_of(entry["url"].get<std::string>()), package);

    // The service's update check reads the mac feed.
    svc->_update_check = [&] { return updater::check(mac); };
    Opened opener;
    ScopedSeam<fs::path(const nlohmann::json&, const Progress&)> download(
        ui::seams::download_and_verify, [&](const nlohmann::json& e, const Progress& p) {
            return updater::download_and_verify(e, mac, p, tmp.path());
        });
    ScopedSeam<void(const fs::path&)> install(ui::seams::run_installer, [&](const fs::path& p) {
        updater::run_installer(p, opener);
    });
    auto offer = press_next_box("Install now");
    svc->_check_update();
    ASSERT_TRUE(offer->seen);
    EXPECT_EQ(offer->text, "<b>Kestrova Files Sync 1.2.0 is available</b> (you have 1.0.1).");
    EXPECT_EQ(offer->informative, "Quicker scans.\n\nYour folders, settings and sign-in are kept.");
    // This box must stay unseen: a version already offered is not offered again, and the earlier
    // "Install now" still goes on to download and open the package.
    auto again = press_next_box("Install now", {}, nullptr, 300);
    svc->_check_update();
    ASSERT_TRUE(wait_until([&] { return !opener.packages.empty(); }));
    EXPECT_FALSE(again->seen);
    ASSERT_EQ(opener.packages.size(), 1u);
    EXPECT_EQ(opener.packages[0].filename(), "Sylvo-1.2.0.dmg");
    EXPECT_EQ(read_file(opener.packages[0]), package);
    EXPECT_EQ(w->set_msg->text(),
              "The installer opened: follow its steps, then start Kestrova Files Sync again.");
    // latest.json is fetched once per check, so twice, even though the second check offers
    // nothing.
    EXPECT_EQ(server.requests(path_of(mac.url) + "latest.json").size(), 2u);
}

}  // namespace
}  // namespace kstvsync::testing
