// The weekly pause window: the rule over days and times, and the service
// asking it with the local time of its clock.
#include <gtest/gtest.h>

#include <ctime>

#include "kstvsync/service/schedule.h"
#include "service_fixture.h"

namespace kstvsync {
namespace {

// Monday is 0 for the schedule; tm_wday counts from Sunday.
std::tm at(int weekday, int hour, int minute) {
    // Value-initialised, so every field but weekday, hour and minute stays zero.
    std::tm t{};
    // Shifts the schedule's Monday-first count to tm's Sunday-first one: MON 0 gives 1, SUN 6
    // gives (6 + 1) % 7 = 0.
    t.tm_wday = (weekday + 1) % 7;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

// Enumerators run 0 to 6 in order, so these are the schedule's own day numbers that at() converts.
enum { MON, TUE, WED, THU, FRI, SAT, SUN };

struct Case {
    const char* what;
    Schedule schedule;
    std::tm now;
    bool paused;
};

// The leading true switches the schedule on; the "switched off" case builds one with false
// instead.
Schedule on(std::vector<int> days, std::string start, std::string end) {
    return Schedule{true, std::move(days), std::move(start), std::move(end)};
}

TEST(Schedule, TheWindowHoldsOnItsDaysFromStartUpToEnd) {
    const std::vector<int> weekdays{MON, TUE, WED, THU, FRI};
    // Over midnight, the early hours count for the day they fall on: Saturday 02:00 is outside
    // although Friday is listed, while Monday 02:00 is inside.
    const Case cases[] = {
        {"start minute is inside", on(weekdays, "08:00", "17:00"), at(MON, 8, 0), true},
        {"last minute is inside", on(weekdays, "08:00", "17:00"), at(MON, 16, 59), true},
        {"end minute is outside", on(weekdays, "08:00", "17:00"), at(MON, 17, 0), false},
        {"before the start", on(weekdays, "08:00", "17:00"), at(TUE, 7, 59), false},
        {"a day not listed", on(weekdays, "08:00", "17:00"), at(SAT, 10, 0), false},
        {"Sunday is 6", on({SUN}, "08:00", "17:00"), at(SUN, 10, 0), true},
        {"over midnight, late", on(weekdays, "22:00", "06:00"), at(FRI, 23, 0), true},
        {"over midnight, early", on(weekdays, "22:00", "06:00"), at(MON, 2, 0), true},
        {"over midnight counts today", on(weekdays, "22:00", "06:00"), at(SAT, 2, 0), false},
        {"over midnight, Monday night", on(weekdays, "22:00", "06:00"), at(MON, 23, 0), true},
        {"over midnight, midday", on(weekdays, "22:00", "06:00"), at(MON, 12, 0), false},
        {"over midnight, end minute", on(weekdays, "22:00", "06:00"), at(MON, 6, 0), false},
        {"start equals end is empty", on(weekdays, "09:00", "09:00"), at(MON, 9, 0), false},
        {"no days", on({}, "00:00", "23:59"), at(MON, 12, 0), false},
        {"switched off", Schedule{false, weekdays, "00:00", "23:59"}, at(MON, 12, 0), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(schedule_paused(c.schedule, c.now), c.paused) << c.what;
}

class ServiceSchedule : public testing::ServiceTest {
protected:
    // TZ is set to UTC and tzset reread, so the service's local time equals UTC and
    // MONDAY_0800_UTC reads as Monday 08:00.
    void SetUp() override {
        ServiceTest::SetUp();
        env.set("TZ", "UTC");
        tzset();
    }
    // Unsetting TZ and calling tzset again stops UTC from carrying into later tests in the
    // process.
    void TearDown() override {
        ServiceTest::TearDown();
        env.set("TZ", std::nullopt);
        tzset();
    }
    // 2024-01-01 was a Monday.
    static constexpr double MONDAY_0800_UTC = 1704096000;
};

TEST_F(ServiceSchedule, ReadsTheSettingAndTheLocalTimeOfItsClock) {
    // 2024-01-01 00:00 UTC is 1704067200; adding 8 * 3600 gives 1704096000.
    clock.set_wall(MONDAY_0800_UTC);
    EXPECT_FALSE(svc->schedule_paused()) << "the default schedule is off";

    cfg->set("schedule", {{"enabled", true}, {"days", {0}}, {"start", "08:00"}, {"end", "17:00"}});
    EXPECT_TRUE(svc->schedule_paused());
    // Nine hours on is 17:00, the end minute, which lies outside.
    clock.set_wall(MONDAY_0800_UTC + 9 * 3600);
    EXPECT_FALSE(svc->schedule_paused()) << "17:00 is outside";
    clock.set_wall(MONDAY_0800_UTC + 24 * 3600);
    EXPECT_FALSE(svc->schedule_paused()) << "Tuesday is not listed";

    cfg->set("schedule", {{"enabled", true}, {"start", "00:00"}, {"end", "23:59"}});
    EXPECT_FALSE(svc->schedule_paused()) << "a stored schedule without days never pauses";
    // Day 1 is Tuesday, and the clock still stands at Tuesday 08:00, so the default times put it
    // at the window's first minute.
    cfg->set("schedule", {{"enabled", true}, {"days", {1}}});
    EXPECT_TRUE(svc->schedule_paused()) << "missing times read as 08:00 to 17:00";
}

}  // namespace
}  // namespace kstvsync
