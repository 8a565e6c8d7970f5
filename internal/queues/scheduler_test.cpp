/*
 * Tests the window arithmetic and the scheduler's decisions in a fixed time zone. Open is checked
 * against a table of schedules and instants; the scheduler is driven through a replaced clock,
 * with a recorder in the engine's place that lists the starts and stops it gets. The last test
 * runs the real loop on a second thread and steps it through its waits with channels, so it
 * doesn't depend on timing.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "base/chan.hpp"
#include "queues/queues.hpp"

namespace zorv::queues {
namespace {

using namespace std::chrono_literals;

// Central European time with its daylight-saving rules, without needing the time zone files.
class LocalTime : public ::testing::Test {
 protected:
  // Remembers the TZ setting before replacing it. tzset makes the C library read the new value,
  // and has to follow each change.
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  // Puts back the earlier value, or removes the variable if there was none, so that later tests in
  // the process see the zone they would have had.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

// A local wall-clock time.
Clock::time_point At(int year, int month, int day, int hour, int minute) {
  struct tm t {};
  // struct tm counts years from 1900 and months from 0.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // Leaves the choice between winter and summer time to the zone's rules, so the same helper
  // serves dates on both sides of a change.
  t.tm_isdst = -1;
  return Clock::from_time_t(mktime(&t));
}

// The schedule is switched on; an empty day list means every day, and an empty stop means twelve
// hours.
config::Schedule Window(std::string start, std::string stop, std::vector<int64_t> days = {}) {
  return config::Schedule{true, std::move(start), std::move(stop), std::move(days)};
}

using OpenTest = LocalTime;

// The rows cover both edges of a window (open at the start, closed at the stop), windows past
// midnight, weekday lists, a missing stop, equal start and stop, an unreadable start, and the
// night summer time begins.
TEST_F(OpenTest, Windows) {
  // 2026-12-15 is a Tuesday, 2026-12-18 a Friday.
  struct Case {
    config::Schedule schedule;
    Clock::time_point t;
    bool open;
  } cases[] = {
      {Window("22:00", "06:00"), At(2026, 12, 15, 23, 0), true},
      {Window("22:00", "06:00"), At(2026, 12, 16, 5, 59), true},
      {Window("22:00", "06:00"), At(2026, 12, 16, 6, 0), false},
      {Window("22:00", "06:00"), At(2026, 12, 16, 21, 59), false},
      {Window("22:00", "02:00", {5}), At(2026, 12, 19, 1, 0), true},
      {Window("22:00", "02:00", {5}), At(2026, 12, 19, 23, 0), false},
      {Window("22:00", "02:00", {5}), At(2026, 12, 17, 23, 0), false},
      {Window("9:00", "", {1}), At(2026, 12, 14, 9, 0), true},
      {Window("9:00", "", {1}), At(2026, 12, 14, 20, 59), true},
      {Window("9:00", "", {1}), At(2026, 12, 14, 21, 0), false},
      {Window("9:00", "", {1}), At(2026, 12, 15, 8, 0), false},
      {Window("08:00", "8:00"), At(2026, 12, 16, 7, 59), true},
      {Window("nine", "17:00"), At(2026, 12, 16, 12, 0), false},
      // Summer time begins on 2026-03-29 at 02:00: the night is an hour shorter.
      {Window("22:00", "06:00"), At(2026, 3, 29, 5, 59), true},
      {Window("22:00", "06:00"), At(2026, 3, 29, 6, 0), false},
      // Twelve hours after 20:00 is 09:00 on that night.
      {Window("20:00", ""), At(2026, 3, 29, 8, 59), true},
      {Window("20:00", ""), At(2026, 3, 29, 9, 0), false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The row's index is printed on failure, counted from 0.
    EXPECT_EQ(Open(c.schedule, c.t), c.open) << "case " << i;
    i++;
  }
  // Confirms that the zone's rules took effect: 22:00 winter time is 21:00 UTC and 06:00 summer
  // time is 04:00 UTC, seven hours later. Without this, the two summer-time rows could be tested
  // in the wrong zone.
  EXPECT_EQ(At(2026, 3, 29, 6, 0) - At(2026, 3, 28, 22, 0), 7h);
}

class Recorder : public QueueSwitch {
 public:
  void StartQueue(std::string_view id) override { calls.push_back("start " + std::string(id)); }
  void StopQueue(std::string_view id) override { calls.push_back("stop " + std::string(id)); }
  std::vector<std::string> calls;
};

class SchedulerTest : public LocalTime {
 protected:
  config::Queue Queue(std::string id, config::Schedule s) {
    config::Queue q;
    q.ID = std::move(id);
    q.Schedule = std::move(s);
    return q;
  }
  // Returns only the calls made by this check, since the record is cleared first. The scheduler
  // itself keeps its memory from one call to the next, which is what the tests below rely on.
  std::vector<std::string> CheckAt(Clock::time_point t) {
    now_ = t;
    rec_.calls.clear();
    sched_.Check();
    return rec_.calls;
  }
  Recorder rec_;
  std::vector<config::Queue> queues_;
  Clock::time_point now_;
  // Both lambdas read the fixture's members at each check, so a test changes the queues or the
  // clock just by assigning them.
  Scheduler sched_{&rec_, [this] { return queues_; }, {.Now = [this] { return now_; }}};
};

using Calls = std::vector<std::string>;

TEST_F(SchedulerTest, ActsOnlyOnChanges) {
  queues_ = {Queue("day", Window("09:00", "17:00")), Queue("open", Window("09:00", "", {1}))};
  EXPECT_EQ(CheckAt(At(2026, 12, 14, 10, 0)), (Calls{"start day", "start open"}));
  EXPECT_EQ(CheckAt(At(2026, 12, 14, 11, 0)), Calls{});
  EXPECT_EQ(CheckAt(At(2026, 12, 14, 17, 0)), Calls{"stop day"});
  EXPECT_EQ(CheckAt(At(2026, 12, 14, 21, 0)), Calls{});  // no stop time: nothing
  // "open" stays quiet because its only day is Monday, and the 15th is a Tuesday.
  EXPECT_EQ(CheckAt(At(2026, 12, 15, 9, 0)), Calls{"start day"});
}

TEST_F(SchedulerTest, FirstCheckOutsideTheWindowStopsNothing) {
  queues_ = {Queue("day", Window("09:00", "17:00"))};
  EXPECT_EQ(CheckAt(At(2026, 12, 14, 18, 0)), Calls{});
  // The quiet check the evening before still recorded the window as closed, and the next opening
  // starts the queue.
  EXPECT_EQ(CheckAt(At(2026, 12, 15, 9, 0)), Calls{"start day"});
}

TEST_F(SchedulerTest, EqualStartAndStopNeverStops) {
  queues_ = {Queue("all", Window("08:00", "8:00"))};
  EXPECT_EQ(CheckAt(At(2026, 12, 14, 8, 0)), Calls{"start all"});
  // At 08:00 the old window ends and the next one begins at the same instant, so the check sees it
  // open both times.
  EXPECT_EQ(CheckAt(At(2026, 12, 15, 8, 0)), Calls{});
}

TEST_F(SchedulerTest, RemovedQueueIsForgottenAndStartedWhenBack) {
  queues_ = {Queue("day", Window("09:00", "17:00"))};
  EXPECT_EQ(CheckAt(At(2026, 12, 14, 10, 0)), Calls{"start day"});
  queues_.clear();
  // The missing queue gets no stop, although its window was open at the last check.
  EXPECT_EQ(CheckAt(At(2026, 12, 14, 11, 0)), Calls{});
  queues_ = {Queue("day", Window("09:00", "17:00"))};
  EXPECT_EQ(CheckAt(At(2026, 12, 14, 12, 0)), Calls{"start day"});
}

TEST_F(SchedulerTest, TurnedOffInsideItsWindowStopsNothing) {
  queues_ = {Queue("day", Window("09:00", "17:00"))};
  EXPECT_EQ(CheckAt(At(2026, 12, 14, 10, 0)), Calls{"start day"});
  // Switching the schedule off leaves the queue as it is: a stop is sent only while the schedule
  // is on.
  queues_[0].Schedule.On = false;
  EXPECT_EQ(CheckAt(At(2026, 12, 14, 11, 0)), Calls{});
}

TEST_F(SchedulerTest, RunAfterChecksNothingBeforeItsDelay) {
  queues_ = {Queue("day", Window("09:00", "17:00"))};
  now_ = At(2026, 12, 14, 10, 0);
  // Counts in an atomic because the scheduler's thread adds to it while the test's thread reads.
  struct Counter : QueueSwitch {
    std::atomic<int> starts{0};
    void StartQueue(std::string_view) override { starts++; }
    void StopQueue(std::string_view) override {}
  } counter;
  // The waits the scheduler asks for, each held until the test lets it pass.
  base::Chan<base::Duration> asked(16);
  base::Chan<int> passes(16);
  Scheduler s(&counter, [this] { return queues_; },
              {.Now = [this] { return now_; },
               .Every = 20ms,
               .Wait =
                   [&](const base::Context& ctx, base::Duration d) {
                     // Reports the wait before blocking on it, so once the test has received a
                     // duration, the scheduler has finished everything that came before that wait.
                     EXPECT_TRUE(asked.TrySend(d));
                     // Ends with true when the test sends a pass, or with false when the context
                     // ends.
                     return passes.Recv(ctx).has_value();
                   }});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread t([&, ctx = ctx] { s.RunAfter(ctx, 300ms); });
  // Waiting out its delay, it has checked nothing.
  EXPECT_EQ(asked.RecvFor(10s), std::optional<base::Duration>(300ms));
  EXPECT_EQ(counter.starts.load(), 0);
  // The delay over, it checks at once, and then waits for the next check.
  ASSERT_TRUE(passes.TrySend(1));
  EXPECT_EQ(asked.RecvFor(10s), std::optional<base::Duration>(20ms));
  EXPECT_EQ(counter.starts.load(), 1);
  // The scheduler is now held in its second wait; cancelling makes that wait return false, which
  // ends Run and lets the join finish.
  cancel();
  t.join();

  auto [early, stop] = base::WithCancel(base::Context());
  stop();
  // Uses the program's own wait with a context that has already ended, so the hour's delay must be
  // cut short and no further start counted.
  Scheduler never(&counter, [this] { return queues_; }, {.Now = [this] { return now_; }});
  never.RunAfter(early, 1h);
  EXPECT_EQ(counter.starts.load(), 1);
}

}  // namespace
}  // namespace zorv::queues
