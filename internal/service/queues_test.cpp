/*
 * Runs the queues' rules and the when-done countdown on a real service in a temporary home, apart
 * from the time format, which is checked on JSON alone. Most countdown tests download nothing:
 * they save a queue with a when-done action and hand QueueEvent a done event themselves, while one
 * lets a real download finish its queue. A counting power object takes the place of the system's,
 * so a sleep or shutdown only raises a number. The countdown's length decides what a test can see:
 * an hour where it must not run out, a fraction of a second where running out matters.
 */
#include "service/queues.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <mutex>

#include "base/format.hpp"
#include "engine/queue_control.hpp"
#include "service/service.hpp"
#include "service/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::service {
namespace {

using testing::Browser;
using testing::CountingPower;
using testing::LogBook;
using testing::MustStart;
using testing::OptionsIn;
using testing::TempHome;
using testing::WaitUntil;

TEST(ServiceQueuesTest, SaveAndDeleteQueues) {
  TempHome home;
  LogBook log;
  auto s = MustStart(OptionsIn(home, log));
  ASSERT_TRUE(s);
  config::Queue q;
  q.Name = "   ";
  EXPECT_EQ(s->Queues().SaveQueue(q).error().Message(), "give the queue a name");
  q.Name = "  Night  ";
  // SaveQueue takes its queue by value, so q keeps its spaces and its empty ID; the trimmed name
  // and the new ID are only in what it returns.
  auto saved = s->Queues().SaveQueue(q);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Name, "Night");
  EXPECT_TRUE(RE2::FullMatch(saved->ID, "q[0-9a-f]{8}")) << saved->ID;
  q.ID = "qnothere";
  EXPECT_EQ(s->Queues().SaveQueue(q).error().Message(), "no such queue");

  // Night is the first queue and Q1 to Q19 bring the count to 20, so the next new one is refused.
  for (int i = 1; i < 20; i++) {
    config::Queue more;
    more.Name = base::Sprintf("Q%d", i);
    ASSERT_TRUE(s->Queues().SaveQueue(more).has_value()) << i;
  }
  config::Queue one_more;
  one_more.Name = "too many";
  EXPECT_EQ(s->Queues().SaveQueue(one_more).error().Message(),
            "there can be 20 queues besides Main; delete one first");
  saved->AtOnce = 2;
  EXPECT_TRUE(s->Queues().SaveQueue(*saved).has_value());  // changing one still works

  EXPECT_EQ(s->Queues().DeleteQueue("main", false).Message(), "the Main queue can't be deleted");
  // An Error that is set counts as true, so EXPECT_FALSE around a call means that it succeeded.
  EXPECT_FALSE(s->Queues().DeleteQueue(saved->ID, false));
  EXPECT_FALSE(s->Settings().Config().Queue(saved->ID).second);
  auto queues = s->Queues().List();
  ASSERT_FALSE(queues.empty());
  EXPECT_EQ(queues.front().Queue.ID, "main");
  EXPECT_TRUE(queues.front().Running);
}

// The finished download goes to Main either way; drop decides only whether the unfinished one
// leaves the list or moves to Main as well.
TEST(ServiceQueuesTest, DeletingAQueueMovesOrDropsItsDownloads) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    TempHome home;
    LogBook log;
    testserver::Server server;
    server.Serve("/a.bin", testserver::Route::Generated(1000, 1));
    auto s = MustStart(OptionsIn(home, log));
    ASSERT_TRUE(s);
    config::Queue q;
    q.Name = "Later";
    auto saved = s->Queues().SaveQueue(q);
    ASSERT_TRUE(saved.has_value());
    engine::AddRequest done_one;
    done_one.URL = server.URL("/a.bin");
    done_one.Confirmed = true;
    auto first = s->Engine->Add(done_one);
    ASSERT_TRUE(first.has_value());
    // Done before it is moved, so that the queue to delete holds one finished and one unfinished
    // download.
    ASSERT_TRUE(WaitUntil([&] {
      auto d = s->Engine->Get(first->Download.ID);
      return d && d->Status == engine::kStatusDone;
    }));
    ASSERT_FALSE(s->Engine->Queues().MoveToQueue({first->Download.ID}, saved->ID));
    engine::AddRequest waiting;
    // The server was given no route for /b.bin, so this download can't become a finished one
    // before the queue is deleted.
    waiting.URL = server.URL("/b.bin");
    waiting.Confirmed = true;
    waiting.Queue = saved->ID;
    auto second = s->Engine->Add(waiting);
    ASSERT_TRUE(second.has_value());

    ASSERT_FALSE(s->Queues().DeleteQueue(saved->ID, drop));
    auto d1 = s->Engine->Get(first->Download.ID);
    ASSERT_TRUE(d1.has_value());
    EXPECT_EQ(d1->Queue, "main");
    if (drop) {
      // Polled, because the download may leave the engine a little after DeleteQueue returns; the
      // moves to Main are checked at once.
      EXPECT_TRUE(WaitUntil([&] { return !s->Engine->Get(second->Download.ID).has_value(); }));
    } else {
      auto d2 = s->Engine->Get(second->Download.ID);
      ASSERT_TRUE(d2.has_value());
      EXPECT_EQ(d2->Queue, "main");
    }
  }
}

TEST(ServiceQueuesTest, CountdownsReplaceCancelAndAct) {
  TempHome home;
  LogBook log;
  auto o = OptionsIn(home, log);
  auto power = std::make_shared<CountingPower>();
  o.Power = power;
  // Too long to run out during the test: here a countdown ends only by being replaced, called off
  // or acted on.
  o.CountdownLength = std::chrono::hours(1);
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  std::vector<std::string> heard;  // the queue of each countdown heard, "" for an end
  std::mutex mu;
  s->Queues().OnCountdown([&](const Countdown* c) {
    std::lock_guard lock(mu);
    heard.push_back(c ? c->Queue : "");
  });
  int queue_events = 0;
  s->Queues().OnQueuesChanged([&] { queue_events++; });
  int quits = 0;
  s->Queues().OnQuit([&] { quits++; });

  config::Queue a, b, plain;
  a.Name = "A";
  a.WhenDone = "sleep";
  b.Name = "B";
  b.WhenDone = "quit";
  plain.Name = "Plain";
  // The saved copies replace the originals because the events and the checks below need the new
  // IDs.
  a = *s->Queues().SaveQueue(a);
  b = *s->Queues().SaveQueue(b);
  plain = *s->Queues().SaveQueue(plain);

  s->Queues().ActNow();  // nothing pending: nothing happens
  s->Queues().CancelCountdown();
  // A queue without a when-done action still has its event passed on to the queue listener, but no
  // countdown starts.
  s->Queues().QueueEvent({std::string(engine::kQueueDone), plain.ID});
  EXPECT_FALSE(s->Queues().PendingCountdown());

  s->Queues().QueueEvent({std::string(engine::kQueueDone), a.ID});
  // At most one countdown is pending, so B's takes the place of A's, and A's sleep must never
  // happen.
  s->Queues().QueueEvent({std::string(engine::kQueueDone), b.ID});
  ASSERT_TRUE(s->Queues().PendingCountdown());
  EXPECT_EQ(s->Queues().PendingCountdown()->Queue, b.ID);
  EXPECT_EQ(s->Queues().PendingCountdown()->Action, "quit");
  s->Queues().CancelCountdown();
  EXPECT_FALSE(s->Queues().PendingCountdown());
  EXPECT_TRUE(log.Has("the user called off a queue's when-done action"));
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(power->sleeps, 0);

  s->Queues().QueueEvent({std::string(engine::kQueueDone), b.ID});
  s->Queues().ActNow();
  EXPECT_EQ(quits, 1);
  // One for each QueueEvent call: plain, A, B and B again. The three saves don't reach this
  // listener.
  EXPECT_EQ(queue_events, 4);
  std::lock_guard lock(mu);
  // B replaces A without an end in between, so the first "" comes from CancelCountdown and the
  // second from ActNow. The two calls made while nothing was pending told the listener nothing, or
  // the list would begin with "".
  EXPECT_EQ(heard, (std::vector<std::string>{a.ID, b.ID, "", b.ID, ""}));
}

// A replaced or called-off countdown's timer ends with its countdown: after many countdowns of
// an hour each, every one replaced or called off, closing the service waits for no timer.
TEST(ServiceQueuesTest, CountdownTimersEndWithTheirCountdown) {
  TempHome home;
  LogBook log;
  auto o = OptionsIn(home, log);
  auto power = std::make_shared<CountingPower>();
  o.Power = power;
  o.CountdownLength = std::chrono::hours(1);
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  config::Queue a, b;
  a.Name = "A";
  a.WhenDone = "sleep";
  b.Name = "B";
  b.WhenDone = "sleep";
  a = *s->Queues().SaveQueue(a);
  b = *s->Queues().SaveQueue(b);

  // Forty countdowns go through a timer group made for two tasks, so a timer that outlived its
  // countdown would already be in the way by the second round.
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    s->Queues().QueueEvent({std::string(engine::kQueueDone), a.ID});
    s->Queues().QueueEvent({std::string(engine::kQueueDone), b.ID});
    ASSERT_TRUE(s->Queues().PendingCountdown());
    EXPECT_EQ(s->Queues().PendingCountdown()->Queue, b.ID);
    s->Queues().CancelCountdown();
    EXPECT_FALSE(s->Queues().PendingCountdown());
  }
  // A timer left waiting would hold the close up for its hour.
  s->Close(base::Context::Background());
  s.reset();
  // Read once the service is gone, when no timer is left that could still add a sleep.
  EXPECT_EQ(power->sleeps, 0);
}

TEST(ServiceQueuesTest, CountdownAtIsWrittenWithTheLocalOffset) {
  const char* old_tz = std::getenv("TZ");
  // Copied, because the text getenv points to may change or go once setenv replaces the variable.
  const std::string saved_tz = old_tz ? old_tz : "";
  struct c {
    const char* tz;
    int64_t nanos;
    std::string want;
  };
  for (const c& tc : {
           // POSIX writes the zone's offset with the sign turned round, so -5:30 means 5:30 ahead
           // of UTC. The instant is 12:00 UTC, which gives 17:30 here and 09:00 in the next case.
           // Fractions lose their trailing zeros: 120 nanoseconds become .00000012, and none
           // leaves no fraction at all.
           c{"<+0530>-5:30", 500'000'000, "2025-12-15T17:30:00.5+05:30"},
           c{"<-0300>3", 0, "2025-12-15T09:00:00-03:00"},
           c{"UTC0", 120, "2025-12-15T12:00:00.00000012Z"},
       }) {
    SCOPED_TRACE(tc.tz);
    ::setenv("TZ", tc.tz, 1);
    ::tzset();
    Countdown cd{.Queue = "q1",
                 .Name = "Night",
                 .Action = "sleep",
                 .At = base::Time::FromUnix(1765800000, tc.nanos)};
    std::string json = base::json::Marshal(cd);
    EXPECT_NE(json.find("\"at\":\"" + tc.want + "\""), std::string::npos) << json;
    Countdown back;
    ASSERT_FALSE(base::json::Unmarshal(json, &back));
    // Compared as plain times: whatever offset was written, reading must give back the same
    // instant to the nanosecond.
    EXPECT_EQ(static_cast<const base::Time&>(back.At), static_cast<const base::Time&>(cd.At));
  }
  // TZ belongs to the whole process, so later tests would see a leftover. A variable that wasn't
  // set is removed again, since an empty TZ is not the same as none.
  if (old_tz) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(ServiceLifeTest, DoneQueueCountsDownToSleepOnce) {
  TempHome home;
  LogBook log;
  testserver::Server server;
  server.Serve("/one.bin", testserver::Route::Generated(4096, 3));
  auto o = OptionsIn(home, log);
  auto power = std::make_shared<CountingPower>();
  o.Power = power;
  o.CountdownLength = std::chrono::milliseconds(300);
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  // Atomic, since a countdown that runs out ends on a timer's task and not on the test's thread.
  std::atomic<int> ends{0};
  s->Queues().OnCountdown([&](const Countdown* c) {
    if (!c) ends++;
  });
  config::Queue q;
  q.Name = "Tonight";
  q.AtOnce = 1;
  q.WhenDone = "sleep";
  auto saved = s->Queues().SaveQueue(q);
  ASSERT_TRUE(saved.has_value());
  engine::AddRequest a;
  a.URL = server.URL("/one.bin");
  a.Confirmed = true;
  a.Queue = saved->ID;
  ASSERT_TRUE(s->Engine->Add(a).has_value());
  // Started after the download is in it, so that the queue has something to finish and the engine
  // itself reports it done.
  s->Engine->Queues().StartQueue(saved->ID);
  ASSERT_TRUE(WaitUntil([&] { return power->sleeps.load() == 1; }));
  EXPECT_TRUE(log.Has("a queue is done"));
  // Let the countdown's time pass again: the action was carried out once only.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // The wait above is twice the countdown's 300 ms, enough for a second countdown or a repeated
  // action to show.
  EXPECT_EQ(power->sleeps, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(s->Queues().PendingCountdown());
}

TEST(ServiceTest, QuittingCallsTheCountdownOff) {
  TempHome home;
  LogBook log;
  auto o = OptionsIn(home, log);
  auto power = std::make_shared<CountingPower>();
  o.Power = power;
  o.CountdownLength = std::chrono::milliseconds(200);
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  config::Queue q;
  q.Name = "Off";
  q.WhenDone = "shutdown";
  q = *s->Queues().SaveQueue(q);
  // The service has to close within the 200 ms that start here, or the shutdown would be carried
  // out rightly.
  s->Queues().QueueEvent({std::string(engine::kQueueDone), q.ID});
  s->Close(base::Context::Background());
  // Twice the countdown's length, so a timer that survived Close would have acted by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(power->offs, 0);
  EXPECT_TRUE(log.Has("the user called off a queue's when-done action"));
}

}  // namespace
}  // namespace zorv::service
