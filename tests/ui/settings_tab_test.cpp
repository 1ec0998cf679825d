// The Settings tab: loaded from the settings by refresh_all, saved as whole
// values, start at login applied, the service told; and the values reaching
// the real service's limiters, schedule and interval.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimeEdit>

#include "kstvsync/autostart.h"
#include "kstvsync/throttle.h"
#include "kstvsync/ui/seams.h"
#include "ui_support.h"
#include "widget_find.h"

namespace kstvsync::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Calls = std::vector<std::string>;

// Each test's autostart entry lives under the temporary XDG config directory, so saving with start
// at login on or off creates or removes only a file inside tmp.
class SettingsTab : public UiTest {
protected:
    SettingsTab() { env.set("XDG_CONFIG_HOME", (tmp / "xdg").string()); }

    // Where the autostart entry is expected: the autostart folder under XDG_CONFIG_HOME, named by
    // autostart::DESKTOP_FILE.
    fs::path entry() const { return tmp / "xdg" / "autostart" / std::string(autostart::DESKTOP_FILE); }
    // Parses the settings file as it is on disk, so checks see what a save actually wrote rather
    // than the in-memory Config.
    Json stored() const { return Json::parse(read_file(cfg->path())); }

    // Settings as a hand-edited file holds them, read afresh.
    void seed(const std::string& json) {
        // The file is written first and the Config is then rebuilt over the same data directory,
        // so the new object loads exactly this JSON, including malformed values.
        write_file(cfg->path(), json);
        cfg = std::make_unique<Config>(tmp / "data", store);
    }

    // Tab index 2 is the Settings page; the button is found by its text.
    void save(ui::MainWindow& w) { button(w.tabs->widget(2), "Save settings")->click(); }
};

TEST_F(SettingsTab, BuildsTheGroupsAndWidgets) {
    auto w = make_window();
    QWidget* page = w->tabs->widget(2);
    EXPECT_EQ(w->tabs->tabText(2), "Settings");
    QStringList groups;
    for (auto* g : page->findChildren<QGroupBox*>()) groups << g->title();
    EXPECT_EQ(groups, QStringList({"Speed limits", "Schedule - pause syncing during these hours",
                                   "This computer"}));

    // Both speed boxes share one range: 0 shows "No limit" as the special text, and values go up
    // to 1000000 KB/s in steps of 1.
    for (QSpinBox* box : {w->up, w->down}) {
        EXPECT_EQ(box->minimum(), 0);
        EXPECT_EQ(box->maximum(), 1000000);
        EXPECT_EQ(box->singleStep(), 1);
        EXPECT_EQ(box->suffix(), " KB/s");
        EXPECT_EQ(box->specialValueText(), "No limit");
    }
    // The interval spin box has no special text, so its minimum of 15 is displayed as a number.
    EXPECT_EQ(w->interval->minimum(), 15);
    EXPECT_EQ(w->interval->maximum(), 3600);
    EXPECT_EQ(w->interval->suffix(), " seconds");
    EXPECT_EQ(w->interval->specialValueText(), "");

    EXPECT_EQ(w->sch_on->text(), "Pause on these days between");
    EXPECT_EQ(w->auto_->text(), "Start Kestrova Files Sync when I sign in to this computer");
    const QStringList names{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // The schedule widgets share one grid; cell() returns row, column, row span and column span
    // for a widget.
    auto* grid = qobject_cast<QGridLayout*>(w->sch_on->parentWidget()->layout());
    ASSERT_NE(grid, nullptr);
    auto cell = [&](QWidget* wd) {
        int r, c, rs, cs;
        grid->getItemPosition(grid->indexOf(wd), &r, &c, &rs, &cs);
        return std::vector<int>{r, c, rs, cs};
    };
    // Row 0 holds the toggle over three columns, the start time over two, then "and" and the end
    // time; row 1 holds the seven day boxes, one per column.
    EXPECT_EQ(cell(w->sch_on), (std::vector<int>{0, 0, 1, 3}));
    EXPECT_EQ(cell(w->t_start), (std::vector<int>{0, 3, 1, 2}));
    EXPECT_EQ(cell(with_text<QLabel>(page, "and")), (std::vector<int>{0, 5, 1, 1}));
    EXPECT_EQ(cell(w->t_end), (std::vector<int>{0, 6, 1, 1}));
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(w->days[i]->text(), names[i]);
        EXPECT_EQ(cell(w->days[i]), (std::vector<int>{1, i, 1, 1}));
    }
    // Times are shown on a 12-hour clock with AM/PM, so a stored "13:05" displays as "1:05 PM".
    EXPECT_EQ(w->t_start->displayFormat(), "h:mm AP");
    EXPECT_EQ(w->t_end->displayFormat(), "h:mm AP");

    auto* form = qobject_cast<QFormLayout*>(w->interval->parentWidget()->layout());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(qobject_cast<QLabel*>(form->labelForField(w->interval))->text(),
              "Check for changes in Kestrova Files every");
    EXPECT_EQ(button_texts(page), QStringList({"Save settings", "Check for updates"}));
    // Save is the page's prominent button; Check for updates is flat.
    EXPECT_NE(button(page, "Save settings")->property("flat").toString(), "true");
    EXPECT_EQ(button(page, "Check for updates")->property("flat").toString(), "true");
    EXPECT_EQ(w->set_msg->text(), "");
    EXPECT_EQ(w->set_msg->objectName(), "");
}

TEST_F(SettingsTab, LoadsStoredValuesWithTheFallbacksAndChangesNoFile) {
    // The defaults: nothing stored yet.
    {
        auto w = make_window();
        EXPECT_EQ(w->up->value(), 0);
        EXPECT_EQ(w->up->text(), "No limit");
        EXPECT_FALSE(w->sch_on->isChecked());
        // With nothing stored, Monday to Friday (indexes 0 to 4) are ticked, and start and end
        // default to 8:00 and 5:00 PM.
        for (int i = 0; i < 7; ++i) EXPECT_EQ(w->days[i]->isChecked(), i < 5);
        EXPECT_EQ(w->t_start->time(), QTime(8, 0));
        EXPECT_EQ(w->t_end->text(), "5:00 PM");
        EXPECT_TRUE(w->auto_->isChecked());
        EXPECT_EQ(w->interval->value(), 30);
    }

    seed(R"({"speed": {}, "schedule": {"enabled": true, "start": "13:05", "end": "09:30"},
             "autostart": false, "interval": 7200})");
    // The stored speed object is empty, so both limits fall back to 0, shown as "No limit".
    auto w = make_window();
    EXPECT_EQ(w->up->value(), 0);
    EXPECT_EQ(w->down->text(), "No limit");
    EXPECT_TRUE(w->sch_on->isChecked());
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(w->days[i]->isChecked()) << "no days stored: none ticked";
    EXPECT_EQ(w->t_start->time(), QTime(13, 5));
    EXPECT_EQ(w->t_start->text(), "1:05 PM");
    EXPECT_EQ(w->t_end->text(), "9:30 AM");
    EXPECT_FALSE(w->auto_->isChecked());
    // The stored 7200 is above the box's maximum and is clamped to 3600.
    EXPECT_EQ(w->interval->value(), 3600);

    struct Case {
        const char* json;
        int up, down, interval;
        const char* up_text;
        QTime start, end;  // kept when the stored time doesn't parse
        std::vector<int> days;
    };
    // Worked cases: up 1 is kept; down 5000000 is clamped to 1000000; interval 5 rises to the
    // minimum of 15; day 9 is out of range and dropped. Neither "25:99" nor "0:00" is taken, so
    // both times stay as they were. In the second case, -3 and "fast" both become 0, and 45.9
    // becomes 45.
    const Case cases[] = {
        {R"({"speed": {"up_kbps": 1, "down_kbps": 5000000}, "interval": 5,
             "schedule": {"days": [0, 2, 6, 9], "start": "25:99", "end": "0:00"}})",
         1, 1000000, 15, "1 KB/s", QTime(13, 5), QTime(9, 30), {0, 2, 6}},
        {R"({"speed": {"up_kbps": -3, "down_kbps": "fast"}, "interval": 45.9,
             "schedule": {"days": [], "start": "00:00", "end": "23:59"}})",
         0, 0, 45, "No limit", QTime(0, 0), QTime(23, 59), {}},
    };
    for (const auto& c : cases) {
        seed(c.json);
        const std::string file = read_file(cfg->path());
        auto w2 = make_window();
        // w2 starts from w's times (13:05 and 9:30), so a stored time that does not parse visibly
        // leaves these values in place after refresh_all.
        w2->t_start->setTime(w->t_start->time());
        w2->t_end->setTime(w->t_end->time());
        w2->refresh_all();
        EXPECT_EQ(w2->up->value(), c.up) << c.json;
        EXPECT_EQ(w2->up->text(), c.up_text);
        EXPECT_EQ(w2->down->value(), c.down);
        EXPECT_EQ(w2->interval->value(), c.interval);
        EXPECT_EQ(w2->t_start->time(), c.start);
        EXPECT_EQ(w2->t_end->time(), c.end);
        std::vector<int> ticked;
        for (int i = 0; i < 7; ++i)
            if (w2->days[i]->isChecked()) ticked.push_back(i);
        EXPECT_EQ(ticked, c.days);
        // Comparing the whole file text shows that loading, clamping included, writes nothing
        // back.
        EXPECT_EQ(read_file(cfg->path()), file) << "loading writes nothing";
    }
    // Loading the tab never reaches the service.
    EXPECT_TRUE(svc.calls.empty());
}

TEST_F(SettingsTab, SavesWholeValuesThenStartAtLoginThenTellsTheService) {
    auto w = make_window();
    // The seam runs before autostart::set_enabled and records the interval already in the file, so
    // the test proves the settings are saved before start at login is changed.
    ScopedSeam<void(bool)> seam(ui::seams::autostart_set_enabled, [&](bool on) {
        // The four keys are in the file before start at login is touched.
        const Json now = stored();
        svc.calls.push_back("set_enabled(" + std::string(on ? "true" : "false") + ") interval " +
                            now["interval"].dump());
        // The real call follows, so the autostart entry is created or removed and can be checked
        // under the temporary directory.
        autostart::set_enabled(on);
    });

    w->up->setValue(1);
    w->down->setValue(250);
    w->sch_on->setChecked(true);
    for (int i : {0, 2, 6}) w->days[i]->setChecked(true);
    for (int i : {1, 3, 4}) w->days[i]->setChecked(false);
    w->t_start->setTime(QTime(13, 5));
    w->t_end->setTime(QTime(9, 30));
    w->interval->setValue(120);
    w->auto_->setChecked(true);
    save(*w);

    EXPECT_EQ(w->set_msg->text(), "Saved.");
    // The order is fixed: the file write, then start at login, then a single apply_settings on the
    // service.
    EXPECT_EQ(svc.calls, (Calls{"set_enabled(true) interval 120", "apply_settings"}));
    const Json s = stored();
    // Speeds are stored as whole integers in KB/s under up_kbps and down_kbps.
    EXPECT_EQ(s["speed"].dump(), R"({"up_kbps":1,"down_kbps":250})");
    // Days are saved as the indexes of the ticked boxes in order, and times as zero-padded 24-hour
    // "HH:mm" strings.
    EXPECT_EQ(s["schedule"].dump(), R"({"enabled":true,"days":[0,2,6],"start":"13:05","end":"09:30"})");
    EXPECT_EQ(s["interval"], 120);
    EXPECT_EQ(s["autostart"], true);
    EXPECT_TRUE(fs::exists(entry()));

    // Nothing ticked, the schedule off, midnight; start at login off.
    struct Case {
        QTime start;
        const char* text;
    };
    // Midnight, a morning time and the last minute of the day check the padding and the 24-hour
    // form at both ends.
    for (const Case& c : {Case{QTime(0, 0), "00:00"}, Case{QTime(9, 30), "09:30"},
                          Case{QTime(23, 59), "23:59"}}) {
        for (auto* d : w->days) d->setChecked(false);
        w->sch_on->setChecked(false);
        w->t_start->setTime(c.start);
        w->up->setValue(0);
        w->auto_->setChecked(false);
        svc.calls.clear();
        save(*w);
        // Unticking everything saves an empty days array; the schedule is still written whole,
        // with enabled false and the untouched end time.
        EXPECT_EQ(stored()["schedule"].dump(), std::string(R"({"enabled":false,"days":[],"start":")") +
                                                   c.text + R"(","end":"09:30"})");
        EXPECT_EQ(stored()["speed"]["up_kbps"], 0);
        EXPECT_EQ(stored()["autostart"], false);
        EXPECT_EQ(svc.calls, (Calls{"set_enabled(false) interval 120", "apply_settings"}));
        // With start at login off, the real set_enabled removes the entry created by the first
        // save.
        EXPECT_FALSE(fs::exists(entry()));
        EXPECT_EQ(w->set_msg->text(), "Saved.");
    }
}

TEST_F(SettingsTab, StartAtLoginFailingStillSavesAndApplies) {
    auto w = make_window();
    // Start at login fails with an exception whose message is shown to the user.
    ScopedSeam<void(bool)> seam(ui::seams::autostart_set_enabled, [&](bool) {
        svc.calls.push_back("set_enabled");
        throw std::runtime_error("denied");
    });
    w->auto_->setChecked(false);
    w->interval->setValue(60);
    save(*w);
    // The exception text is appended after the colon, and the save still counts as done.
    EXPECT_EQ(w->set_msg->text(), "Saved, but start-with-computer couldn't be changed: denied");
    EXPECT_EQ(svc.calls, (Calls{"set_enabled", "apply_settings"}));
    // The file keeps the user's choice even though the system entry could not be changed.
    EXPECT_EQ(stored()["autostart"], false) << "the choice is kept";
    EXPECT_EQ(stored()["interval"], 60);
}

// A settings file that can't be written: the new values still hold in
// memory, so start at login and the service follow them, and the message
// line says the file wasn't written.
TEST_F(SettingsTab, ASettingsFileThatCantBeWrittenIsReportedAndTheValuesStillApply) {
    auto w = make_window();
    bool autostart_fails = false;
    ScopedSeam<void(bool)> seam(ui::seams::autostart_set_enabled, [&](bool on) {
        svc.calls.push_back(on ? "set_enabled(true)" : "set_enabled(false)");
        if (autostart_fails) throw std::runtime_error("denied");
    });
    // Saves once first, so there is a file whose text must stay the same through the failing
    // saves.
    cfg->save();
    const std::string before = read_file(cfg->path());
    // A non-empty directory occupies the settings.tmp path, so a save that goes through that name
    // cannot write and leaves the settings file as it was.
    fs::create_directories(tmp / "data" / "settings.tmp" / "in-the-way");

    for (bool fails : {false, true}) {
        autostart_fails = fails;
        svc.calls.clear();
        w->up->setValue(40);
        w->interval->setValue(300);
        w->auto_->setChecked(false);
        save(*w);
        // The message starts with this prefix and then carries the error, which is checked only to
        // be non-empty.
        EXPECT_TRUE(w->set_msg->text().startsWith("Couldn't save the settings: "))
            << w->set_msg->text().toStdString();
        EXPECT_GT(w->set_msg->text().size(), QString("Couldn't save the settings: ").size());
        // Both when start at login succeeds and when it throws, the failed write still leads to
        // set_enabled(false) and then apply_settings.
        EXPECT_EQ(svc.calls, (Calls{"set_enabled(false)", "apply_settings"}));
        // The new values are held in the in-memory Config although the file was not written.
        EXPECT_EQ(cfg->speed().up_kbps, 40);
        EXPECT_EQ(cfg->interval(), 300);
        EXPECT_FALSE(cfg->autostart());
        EXPECT_EQ(read_file(cfg->path()), before);
    }

    // Removing the obstruction lets the next save write the file, carrying the values kept in
    // memory.
    fs::remove_all(tmp / "data" / "settings.tmp");
    autostart_fails = false;
    save(*w);
    EXPECT_EQ(w->set_msg->text(), "Saved.");
    EXPECT_EQ(stored()["interval"], 300);
}

TEST_F(SettingsTab, ARefreshDropsUnsavedEditsAndEverySaveWritesAgain) {
    auto w = make_window();
    int set_enabled_calls = 0;
    ScopedSeam<void(bool)> seam(ui::seams::autostart_set_enabled, [&](bool) { ++set_enabled_calls; });

    w->interval->setValue(999);
    w->days[6]->setChecked(true);
    // refresh_all reloads every widget from the settings, dropping the unsaved 999 and the Sunday
    // tick.
    w->refresh_all();
    EXPECT_EQ(w->interval->value(), 30);
    EXPECT_FALSE(w->days[6]->isChecked());
    // A refresh neither touches start at login nor tells the service anything.
    EXPECT_EQ(set_enabled_calls, 0);
    EXPECT_TRUE(svc.calls.empty());

    // Each save calls set_enabled and apply_settings again, even with nothing changed since the
    // previous save.
    for (int n = 1; n <= 2; ++n) {
        w->set_msg->setText("");
        save(*w);
        EXPECT_EQ(w->set_msg->text(), "Saved.");
        EXPECT_EQ(set_enabled_calls, n);
    }
    EXPECT_EQ(svc.calls, (Calls{"apply_settings", "apply_settings"}));
    // A save refreshes nothing: an edit made since stays in its box.
    w->interval->setValue(77);
    save(*w);
    // A save leaves the widgets as they are; the box keeps 77 rather than being reloaded.
    EXPECT_EQ(w->interval->value(), 77);
}

// The values reach the real service: its limiters at once, its schedule and
// interval from its next round.
class SettingsTabOnService : public WindowServiceTest {
protected:
    void SetUp() override {
        WindowServiceTest::SetUp();
        env.set("XDG_CONFIG_HOME", (tmp / "xdg").string());
        // With TZ set to UTC and tzset called, the schedule's local time equals the fake clock's
        // UTC wall time.
        env.set("TZ", "UTC");
        tzset();
    }
    // The base TearDown runs first. The UP and DOWN limiters are shared objects, so they are reset
    // to 0 here to keep later tests unthrottled, and TZ is restored.
    void TearDown() override {
        WindowServiceTest::TearDown();
        UP.set_kbps(0);
        DOWN.set_kbps(0);
        env.set("TZ", std::nullopt);
        tzset();
    }
};

TEST_F(SettingsTabOnService, SpeedScheduleAndIntervalReachTheService) {
    // A linked and signed-in folder lets a round get past the sign-in check to the schedule check.
    add_link(tmp / "Docs", "cloud", server.add_folder(std::nullopt, "Docs"));
    sign_in();
    auto w = make_window();
    const double monday_0800_utc = 1704096000;  // 2024-01-01 was a Monday
    clock.set_wall(monday_0800_utc + 5 * 3600);  // 13:00

    w->up->setValue(3);
    w->down->setValue(1000000);
    w->sch_on->setChecked(true);
    // Only Monday is ticked, so the 12:00 to 14:00 window covers the clock's 13:00.
    for (int i = 0; i < 7; ++i) w->days[i]->setChecked(i == 0);
    w->t_start->setTime(QTime(12, 0));
    w->t_end->setTime(QTime(14, 0));
    w->interval->setValue(90);
    button(w->tabs->widget(2), "Save settings")->click();
    // The limiters take bytes per second: 3 KB/s becomes 3 * 1024 = 3072.
    EXPECT_EQ(UP.rate(), 3 * 1024);
    EXPECT_EQ(DOWN.rate(), 1000000LL * 1024);
    // schedule_paused already holds right after the save, before any round runs.
    EXPECT_TRUE(svc->schedule_paused());
    // While paused by the schedule, the round reports 60 instead of the 90-second interval.
    EXPECT_EQ(round(), 60);
    EXPECT_EQ(statuses.back(), Status("paused", "Paused by schedule"));

    w->up->setValue(0);
    w->down->setValue(0);
    // With the window ending at 13:00, the clock's 13:00 is no longer inside it, so the schedule
    // does not pause.
    w->t_end->setTime(QTime(13, 0));  // the end minute is outside
    button(w->tabs->widget(2), "Save settings")->click();
    EXPECT_EQ(UP.rate(), 0);
    EXPECT_EQ(DOWN.rate(), 0);
    EXPECT_FALSE(svc->schedule_paused());
    EXPECT_EQ(w->set_msg->text(), "Saved.");
    // Now the round returns the saved interval of 90.
    EXPECT_EQ(round(), 90) << "the saved interval";
    EXPECT_EQ(statuses.back(), Status("ok", "Up to date"));
}

}  // namespace
}  // namespace kstvsync::testing
