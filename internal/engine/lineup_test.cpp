// The scheduler on its own: whose turn it is, which runs go back in line when a limit goes down,
// and when a queue is done.
#include "engine/lineup.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine/download.hpp"
#include "engine/events.hpp"

namespace zorv::engine {
namespace {

using Slot = Lineup::Slot;

Slot Waiting(std::string queue, int64_t position, bool runnable = true) {
  return {.queue = std::move(queue),
          .status = kStatusQueued,
          .position = position,
          .created = base::Time::FromUnix(1700000000),
          .runnable = runnable};
}

Slot Active(std::string queue, int64_t position) {
  return {.queue = std::move(queue),
          .status = kStatusDownloading,
          .running = true,
          .position = position,
          .runnable = true};
}

Lineup::Limit Limits(std::map<std::string, int64_t, std::less<>> limits) {
  return [limits = std::move(limits)](std::string_view q) {
    auto it = limits.find(q);
    return it == limits.end() ? int64_t{1} : it->second;
  };
}

TEST(Lineup, TurnsFollowLineOrderRunningQueuesAndLimits) {
  struct Case {
    std::string what;
    std::vector<Slot> list;
    std::vector<std::string> started;  // queues started besides "main"
    std::vector<size_t> want;
  };
  Slot later = Waiting("main", 5);
  later.created = base::Time::FromUnix(1700000100);
  Slot paused = Waiting("main", 0);
  paused.status = kStatusPaused;
  Slot stopping = Waiting("main", 0);
  stopping.running = true;      // queued again, its run not ended yet
  std::vector<Slot> long_line;  // positions 100 down to 1
  for (int64_t p = 100; p >= 1; p--) long_line.push_back(Waiting("main", p));
  std::vector<Case> cases = {
      {"by position, up to the limit",
       {Waiting("main", 3), Waiting("main", 1), Waiting("main", 2)},
       {},
       {1, 2}},
      {"a tie goes to the older", {later, Waiting("main", 5)}, {}, {1, 0}},
      {"running downloads count",
       {Active("main", 1), Waiting("main", 2), Waiting("main", 3)},
       {},
       {1}},
      {"a stopped queue waits", {Waiting("q", 1), Waiting("main", 2)}, {}, {1}},
      {"a started queue runs by its own limit", {Waiting("q", 1), Waiting("q", 2)}, {"q"}, {0}},
      {"no runner: its turn without a place",
       {Waiting("main", 1, false), Waiting("main", 2), Waiting("main", 3), Waiting("main", 4)},
       {},
       {0, 1, 2}},
      {"only queued downloads without a run", {paused, stopping, Waiting("main", 9)}, {}, {2}},
      {"the first of a long line", long_line, {}, {99, 98}},
      {"two queues, each by its line, turns in line order",
       {Waiting("q", 4), Waiting("main", 6), Waiting("main", 2), Waiting("q", 1),
        Waiting("main", 3, false), Waiting("main", 5)},
       {"q"},
       {3, 2, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lineup s;
    for (const std::string& q : c.started) EXPECT_TRUE(s.Start(q));
    EXPECT_EQ(s.Turns(c.list, Limits({{"main", 2}, {"q", 1}})), c.want);
  }
}

TEST(Lineup, QueuesStartStopAndFinish) {
  Lineup s;
  EXPECT_TRUE(s.Runs("main"));
  EXPECT_FALSE(s.Runs("q"));
  EXPECT_FALSE(s.Start("main"));
  EXPECT_TRUE(s.Start("q"));
  EXPECT_FALSE(s.Start("q"));

  // Nothing started yet: nothing is done, however empty.
  EXPECT_TRUE(s.Finished(std::vector<Slot>()).empty());

  std::vector<Slot> list = {Waiting("q", 1), Waiting("main", 2)};
  EXPECT_EQ(s.Turns(list, Limits({{"main", 1}, {"q", 1}})), (std::vector<size_t>{0, 1}));
  list[0].status = kStatusDownloading;
  list[1].status = kStatusDownloading;
  EXPECT_TRUE(s.Finished(list).empty());

  // Both finish: "main" is done and keeps running; "q" stops, then is done, once.
  list[0].status = kStatusDone;
  list[1].status = kStatusError;
  using Events = std::vector<std::pair<std::string_view, std::string>>;
  EXPECT_EQ(s.Finished(list),
            (Events{{kQueueDone, "main"}, {kQueueStopped, "q"}, {kQueueDone, "q"}}));
  EXPECT_TRUE(s.Runs("main"));
  EXPECT_FALSE(s.Runs("q"));
  EXPECT_TRUE(s.Finished(list).empty());

  // A queue stopped by hand forgets its work: it reports nothing when started again.
  EXPECT_TRUE(s.Start("q"));
  std::vector<Slot> more = {Waiting("q", 3)};
  EXPECT_EQ(s.Turns(more, Limits({})), (std::vector<size_t>{0}));
  EXPECT_TRUE(s.Stop("q"));
  EXPECT_FALSE(s.Stop("q"));
  EXPECT_TRUE(s.Start("q"));
  EXPECT_TRUE(s.Finished(std::vector<Slot>()).empty());
}

// A view kept place by place, each change put over what the place held, answers as a view built
// afresh from the same list: the same turns, and the same queues done.
TEST(Lineup, AViewKeptPlaceByPlaceAnswersAsOneBuiltAfresh) {
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % n); };
  const std::string_view statuses[] = {kStatusQueued, kStatusDownloading, kStatusPausing,
                                       kStatusDone,   kStatusPaused,      kStatusError};
  auto any_slot = [&] {
    Slot s = Waiting(pick(3) ? "main" : "q", pick(6), pick(5) != 0);
    s.status = statuses[pick(6)];
    s.running = pick(3) == 0;
    s.created = base::Time::FromUnix(1700000000 + pick(3));
    return s;
  };
  const auto limits = Limits({{"main", 2}, {"q", 1}});
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    std::vector<Slot> list(1 + pick(12));
    for (Slot& s : list) s = any_slot();
    Lineup kept, afresh;
    ASSERT_TRUE(kept.Start("q") && afresh.Start("q"));
    LineIndex index;
    index.Reset(list.size());
    for (size_t i = 0; i < list.size(); i++) index.Put(i, list[i]);
    for (int change = 0; change < 30; change++) {
      // One place changes (at times to what it was), or the turns start as the engine does.
      if (pick(4)) {
        size_t i = pick(static_cast<int>(list.size()));
        list[i] = any_slot();
        index.Put(i, list[i]);
      }
      std::vector<size_t> turns = kept.Turns(index, limits);
      ASSERT_EQ(turns, afresh.Turns(list, limits));
      for (size_t i : turns) {
        if (!list[i].runnable) continue;
        list[i].status = kStatusDownloading;
        list[i].running = true;
        index.Put(i, list[i]);
      }
      ASSERT_EQ(kept.Finished(index), afresh.Finished(list));
    }
  }
}

TEST(Lineup, SurplusRunsAreTheLastInLineOfQueuesWhoseLimitWentDown) {
  std::vector<Slot> list = {Active("main", 3), Active("main", 1), Active("main", 2),
                            Active("q", 1),    Active("q", 2),    Waiting("main", 0)};
  Lineup s;
  // Down from 3 to 1 in "main"; "q" isn't running, so its runs stay.
  EXPECT_EQ(s.Surplus(list, Limits({{"main", 3}, {"q", 3}}), Limits({{"main", 1}, {"q", 1}})),
            (std::vector<size_t>{2, 0}));
  // A limit that went up or stayed sends nothing back.
  EXPECT_TRUE(s.Surplus(list, Limits({{"main", 1}}), Limits({{"main", 1}})).empty());
  ASSERT_TRUE(s.Start("q"));
  EXPECT_EQ(s.Surplus(list, Limits({{"main", 3}, {"q", 2}}), Limits({{"main", 3}, {"q", 1}})),
            (std::vector<size_t>{4}));
}

}  // namespace
}  // namespace zorv::engine
