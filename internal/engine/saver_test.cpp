// The saver writes what encoding the whole list afresh would write, while it re-encodes only the
// records that changed since its last save.
#include "engine/saver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "engine/list_file.hpp"
#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using testing::EngineTest;
using testing::WaitUntil;
using namespace std::chrono_literals;

Download Sample(const std::string& id, int64_t done) {
  Download d;
  d.ID = id;
  d.URL = "https://example.test/" + id + "?a=<b>&c";
  d.Kind = "http";
  d.Title = "Line one\nline \"two\"";
  d.Headers = {{"Referer", "https://example.test/"}, {"X-Empty", ""}};
  d.Cookies = {{.Name = "sid", .Value = "x", .Domain = "example.test"}};
  d.Directory = "/home/u/Downloads";
  d.Queue = "main";
  d.Status = "paused";
  d.Done = done;
  d.Check.use({"sha256", std::string(64, 'a')}, "page");
  d.Created = base::Time::FromUnix(1700000000, 500000000);
  return d;
}

std::string Whole(const std::vector<Download>& list) {
  std::vector<Download> saved;
  for (const Download& d : list) saved.push_back(savedCopy(d));
  return base::json::MarshalIndent(saved);
}

TEST(SavedText, ItemsJoinAsTheWholeListEncodes) {
  Download bare;
  Download done = Sample("c", 7);
  done.Status = "done";
  done.Finished = base::Time::FromUnix(1700000100);
  std::vector<std::vector<Download>> lists = {
      {}, {bare}, {Sample("a", 1)}, {Sample("a", 1), done, bare}};
  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    std::vector<std::string> items;
    for (const Download& d : list) items.push_back(detail::savedItem(savedCopy(d)));
    std::vector<const std::string*> refs;
    for (const std::string& item : items) refs.push_back(&item);
    EXPECT_EQ(detail::savedArray(refs), Whole(list));
  }
}

// A store that keeps the last text written.
class TextStore : public Store {
 public:
  base::Error Load(std::vector<Download>*) override { return {}; }
  base::Error Save(const std::vector<Download>& list) override {
    return SaveText(base::json::MarshalIndent(list));
  }
  base::Error SaveText(const std::string& text) override {
    last = text;
    return {};
  }
  std::string last;
};

// A list of records with versions, as the engine hands it to the saver.
struct FakeList {
  struct Item {
    int key;
    uint64_t version;
    Download d;
  };
  std::vector<Item> items;
  uint64_t last_version = 0;
  int copies = 0;  // saved copies the saver asked for

  void Put(int key, Download d) {
    for (Item& it : items) {
      if (it.key == key) {
        it.d = std::move(d);
        it.version = ++last_version;
        return;
      }
    }
    items.push_back({key, ++last_version, std::move(d)});
  }
  // As the engine takes it: only the changed records while the keys are those the saver saw.
  Saver::Taken Snapshot(const Saver::Seen& seen, const Saver::Known& known) {
    auto key = [](const Item& it) {
      return reinterpret_cast<const void*>(static_cast<intptr_t>(it.key) + 1);
    };
    Saver::Taken taken;
    bool same = seen.Keys.size() == items.size();
    for (size_t i = 0; same && i < items.size(); i++) same = seen.Keys[i] == key(items[i]);
    taken.Whole = !same;
    for (size_t i = 0; i < items.size(); i++) {
      const Item& it = items[i];
      taken.Newest = std::max(taken.Newest, it.version);
      if (same && it.version <= seen.Newest) continue;
      SavedRecord r{.Key = key(it), .Version = it.version, .Saved = nullptr, .Place = i};
      if (same || !known(r.Key, r.Version)) {
        r.Saved = std::make_unique<Download>(savedCopy(it.d));
        copies++;
      }
      taken.Records.push_back(std::move(r));
    }
    return taken;
  }
  std::vector<Download> List() const {
    std::vector<Download> out;
    for (const Item& it : items) out.push_back(it.d);
    return out;
  }
};

TEST(Saver, ReencodesOnlyChangedRecords) {
  auto store = std::make_shared<TextStore>();
  FakeList list;
  Saver saver(store, base::Logger(), [&](const Saver::Seen& seen, const Saver::Known& known) {
    return list.Snapshot(seen, known);
  });

  struct Step {
    std::string what;
    std::function<void()> change;
    int copies;  // records the save had to encode
  };
  std::vector<Step> steps = {
      {"first save", [&] { list.Put(1, Sample("a", 1)), list.Put(2, Sample("b", 2)); }, 2},
      {"nothing changed", [] {}, 0},
      {"one changed", [&] { list.Put(2, Sample("b", 3)); }, 1},
      {"one added", [&] { list.Put(3, Sample("c", 0)); }, 1},
      {"one gone", [&] { list.items.erase(list.items.begin()); }, 0},
      // A record under a key that an earlier one had, with a new version: never the old text.
      {"key used again",
       [&] {
         list.items.push_back({1, ++list.last_version, Sample("z", 9)});
       },
       1},
      {"order changed", [&] { std::swap(list.items.front(), list.items.back()); }, 0},
      {"one changed in the new order", [&] { list.Put(3, Sample("c", 4)); }, 1},
      {"two changed", [&] { list.Put(1, Sample("z", 5)), list.Put(2, Sample("b", 6)); }, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    list.copies = 0;
    saver.SaveNow();
    EXPECT_EQ(list.copies, step.copies);
    EXPECT_EQ(store->last, Whole(list.List()));
  }
}

// A store whose first save (or the one numbered hold, from 0) waits until it is let go, keeping
// the last text written.
class HeldStore : public Store {
 public:
  explicit HeldStore(int hold = 0) : hold_(hold) {}
  base::Error Load(std::vector<Download>*) override { return {}; }
  base::Error Save(const std::vector<Download>& list) override {
    return SaveText(base::json::MarshalIndent(list));
  }
  base::Error SaveText(const std::string& text) override {
    if (saves_.fetch_add(1) == hold_) {
      held_.TrySend(1);
      go_.Recv();
    }
    std::lock_guard lock(mu_);
    last_ = text;
    return {};
  }
  void WaitHeld() { held_.Recv(); }
  void Release() { go_.Close(); }
  std::string Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int Saves() const { return saves_; }

 private:
  const int hold_;
  base::Chan<int> held_{1};
  base::Chan<int> go_{1};
  std::atomic<int> saves_{0};
  std::mutex mu_;
  std::string last_;
};

// A save already under way when a change is asked to be saved took its snapshot before the
// change: the caller waits for a save after it. Callers that wait together share saves, and what
// is written last is the final list.
TEST(Saver, SaveNowWaitsForASaveThatHoldsItsChange) {
  auto store = std::make_shared<HeldStore>();
  std::mutex list_mu;
  FakeList list;
  Saver saver(store, base::Logger(), [&](const Saver::Seen& seen, const Saver::Known& known) {
    std::lock_guard lock(list_mu);
    return list.Snapshot(seen, known);
  });
  auto put = [&](int key, int64_t done) {
    std::lock_guard lock(list_mu);
    list.Put(key, Sample("k" + std::to_string(key), done));
  };
  put(0, 1);
  std::thread first([&] { saver.SaveNow(); });
  store->WaitHeld();  // its snapshot holds key 0 only

  constexpr int kCallers = 4;
  std::vector<std::thread> callers;
  std::vector<int> saw_own(kCallers, 0);  // one element per thread
  for (int i = 1; i <= kCallers; i++) {
    callers.emplace_back([&, i] {
      put(i, i * 10);
      saver.SaveNow();
      std::vector<Download> saved;
      ASSERT_FALSE(base::json::Unmarshal(store->Last(), &saved));
      for (const Download& d : saved) {
        if (d.ID == "k" + std::to_string(i) && d.Done == i * 10) saw_own[i - 1] = 1;
      }
    });
  }
  store->Release();
  first.join();
  for (std::thread& t : callers) t.join();
  for (int i = 0; i < kCallers; i++) EXPECT_TRUE(saw_own[i]) << "caller " << i + 1;
  EXPECT_LE(store->Saves(), 1 + kCallers);
  std::lock_guard lock(list_mu);
  EXPECT_EQ(store->Last(), Whole(list.List()));
}

// A request a written save answered needs no wait, even while a later save is under way.
TEST(Saver, WaitForAnAnsweredRequestReturnsAtOnce) {
  auto store = std::make_shared<HeldStore>(1);
  FakeList list;
  Saver saver(store, base::Logger(), [&](const Saver::Seen& seen, const Saver::Known& known) {
    return list.Snapshot(seen, known);
  });
  list.Put(0, Sample("k0", 1));
  const uint64_t asked = saver.Mark();
  saver.WaitFor(asked);  // the first save: written
  EXPECT_EQ(store->Saves(), 1);
  std::thread later([&] { saver.SaveNow(); });
  store->WaitHeld();
  auto waited = std::async(std::launch::async, [&] { saver.WaitFor(asked); });
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
  store->Release();
  later.join();
  waited.get();
  EXPECT_EQ(store->Saves(), 2);
}

// While changes keep coming, the background saves pause between them; a caller waiting for its
// change to be on disk never waits for the pause (it writes, and the changes marked meanwhile go
// with it), and Stop writes what is pending without waiting for it either.
TEST(Saver, MarksWaitForThePauseButWaitersAndStopDoNot) {
  auto store = std::make_shared<HeldStore>(-1);
  std::mutex list_mu;
  FakeList list;
  Saver saver(
      store, base::Logger(),
      [&](const Saver::Seen& seen, const Saver::Known& known) {
        std::lock_guard lock(list_mu);
        return list.Snapshot(seen, known);
      },
      std::chrono::hours(1));
  auto put = [&](int key, int64_t done) {
    std::lock_guard lock(list_mu);
    list.Put(key, Sample("k" + std::to_string(key), done));
  };
  auto whole = [&] {
    std::lock_guard lock(list_mu);
    return Whole(list.List());
  };
  saver.Start(nullptr);
  put(0, 1);
  saver.Mark();
  ASSERT_TRUE(WaitUntil([&] { return store->Saves() == 1; }));  // the first save: no pause

  uint64_t claim = 0;
  for (int i = 1; i <= 5; i++) {
    put(i, i);
    claim = saver.Mark();
  }
  auto waited = std::async(std::launch::async, [&] { saver.WaitFor(claim); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  waited.get();
  EXPECT_EQ(store->Saves(), 2);  // one save for the five marks
  EXPECT_EQ(store->Last(), whole());

  put(6, 6);
  saver.Mark();
  auto stopped = std::async(std::launch::async, [&] { saver.Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  stopped.get();
  EXPECT_EQ(store->Saves(), 3);
  EXPECT_EQ(store->Last(), whole());
}

// The engine's records change between saves without asking for one (progress); a save asked by
// another download writes their latest state, not the text of an earlier save.
TEST_F(EngineTest, SavesWriteTheLatestStateOfEveryDownload) {
  // Everything the runner and the saver touch outlives the test body: the engine stops in
  // TearDown, after the body's locals are gone.
  std::string path = dir_ / "list.json";
  Options o = MakeOptions();
  o.Store = NewListFile(path);
  auto next = std::make_shared<base::Chan<int>>(4);
  runner_->Set("https://example.test/a", [next](const base::Context& ctx, const Job&, Reporter& r) {
    r.Progress({.Size = 100, .Done = 10, .Resumable = true});
    if (!next->Recv(ctx)) return ctx.Err();
    // Within 3 seconds of the last: this report itself asks for no save.
    r.Progress({.Size = 100, .Done = 20, .Resumable = true});
    next->Recv(ctx);
    return ctx.Err();
  });
  runner_->SetDefault(FakeRunner::UntilCancelled());
  engine_ = Engine::New(o);
  Download a = Added(Request("https://example.test/a"));
  ASSERT_TRUE(WaitUntil([&] { return engine_->Get(a.ID)->Done == 10; }));
  ASSERT_TRUE(next->TrySend(1));
  ASSERT_TRUE(WaitUntil([&] { return engine_->Get(a.ID)->Done == 20; }));

  Download b = Added(Request("https://example.test/b"));
  // Read as text: loading it as the program does at its start would sweep away the temporary
  // file of a save under way.
  auto saved = [&] {
    std::vector<Download> list;
    (void)base::json::Unmarshal(testing::ReadFile(path), &list);  // a failed read is an empty list
    return list;
  };
  std::vector<Download> list;
  ASSERT_TRUE(WaitUntil([&] {
    list = saved();
    return list.size() == 2 && list[0].ID == b.ID;
  }));
  EXPECT_EQ(list[1].Done, 20);

  engine_->Shutdown(base::WithTimeout(base::Context(), 10s).first);
  EXPECT_EQ(testing::ReadFile(path), Whole(engine_->List()));
}

}  // namespace
}  // namespace zorv::engine
