// The hub on its own: subscribers, the thinning of progress, "reset" reaching a full queue, and
// queue events handed over in order before WaitDelivered returns.
#include "engine/event_hub.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using testing::Drain;

Download Named(const std::string& id) {
  Download d;
  d.ID = id;
  return d;
}

TEST(EventHub, SubscribersGetChangesUntilTheyEnd) {
  auto hub = std::make_shared<EventHub>(nullptr, base::Logger());
  auto [events, dropped, end] = hub->Subscribe();
  std::optional<base::MonoClock::time_point> last;
  hub->Changed(Named("a"), &last, false);
  hub->Changed(Named("a"), &last, false);  // within 250 ms of the last: dropped
  hub->Changed(Named("a"), &last, true);   // forced: sent
  hub->Emit(kEventAdded, Named("b"));
  std::vector<std::string> got;
  for (const Event& e : Drain(*events)) got.push_back(e.Kind + ":" + e.Download.ID);
  EXPECT_EQ(got, (std::vector<std::string>{"updated:a", "updated:a", "added:b"}));

  EXPECT_EQ(dropped->load(), 0);

  // A full queue loses events, counts them, and still learns that it must read the list again.
  for (int i = 0; i < 300; i++) hub->Emit(kEventUpdated, Named("c"));
  EXPECT_EQ(dropped->load(), 300 - 256);
  hub->Reset();
  auto full = Drain(*events);
  ASSERT_EQ(full.size(), 256u);
  EXPECT_EQ(full.back().Kind, kEventReset);

  end();
  end();
  EXPECT_TRUE(events->Closed());
  hub->Emit(kEventAdded, Named("d"));
  EXPECT_TRUE(Drain(*events).empty());
}

TEST(EventHub, QueueEventsAreHandedOverInOrder) {
  std::mutex mu;
  std::vector<std::string> got;
  auto hub = std::make_shared<EventHub>(
      [&](const QueueEvent& e) {
        std::lock_guard lock(mu);
        got.push_back(e.Kind + ":" + e.Queue);
      },
      base::Logger());
  hub->Start(nullptr);
  hub->Queue(kQueueStarted, "q");
  hub->Queue(kQueueDone, "q");
  hub->CloseQueue();
  hub->Queue(kQueueStopped, "q");  // after closing: not sent
  ASSERT_TRUE(hub->WaitDelivered(base::Context()));
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"started:q", "done:q"}));
}

}  // namespace
}  // namespace zorv::engine
