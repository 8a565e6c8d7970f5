// A disk that takes long to answer holds up only the call that asked it: the list stays readable.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <set>

#include "engine/actions.hpp"
#include "engine/download_actions.hpp"
#include "engine/file_control.hpp"
#include "engine/handoffs.hpp"
#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using testing::EngineTest;
using testing::WaitUntil;
using namespace std::chrono_literals;

// Answers as the system does, but a question about a held path waits until it is let go.
class HeldFiles : public Disk {
 public:
  bool Exists(const std::string& path) override { return wait(path), SystemDisk()->Exists(path); }
  bool Reaches(const std::string& path) override { return wait(path), SystemDisk()->Reaches(path); }
  bool SameFile(const std::string& a, const std::string& b) override {
    return wait(a), SystemDisk()->SameFile(a, b);
  }
  base::Error Remove(const std::string& path) override {
    return wait(path), SystemDisk()->Remove(path);
  }
  // Holds the paths that start with prefix; "" holds every path.
  void Hold(const std::string& prefix = "") {
    std::lock_guard lock(mu_);
    held_.insert(prefix);
  }
  void Release(const std::string& prefix = "") {
    std::lock_guard lock(mu_);
    held_.erase(prefix);
    cv_.notify_all();
  }
  // The questions waiting about paths that start with prefix.
  int Inside(std::string_view prefix = "") {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(waiting_.begin(), waiting_.end(),
                                          [&](const auto& p) { return p.starts_with(prefix); }));
  }

 private:
  bool held(const std::string& path) const {
    return std::any_of(held_.begin(), held_.end(),
                       [&](const std::string& prefix) { return path.starts_with(prefix); });
  }
  void wait(const std::string& path) {
    std::unique_lock lock(mu_);
    auto it = waiting_.insert(path);
    cv_.wait_for(lock, 20s, [&] { return !held(path); });
    waiting_.erase(it);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::multiset<std::string> waiting_;
};

// An engine on held files with one download, "a.bin", done.
class SlowDiskTest : public EngineTest {
 protected:
  void StartWithOneDone() {
    files_ = std::make_shared<HeldFiles>();
    Options o = MakeOptions();
    o.Disk = files_;
    runner_->SetDefault(FakeRunner::Finish("a.bin"));
    engine_ = Engine::New(o);
    a_ = Added(Request("https://example.test/a.bin"));
    ASSERT_TRUE(WaitStatus(a_.ID, kStatusDone));
  }
  std::shared_ptr<HeldFiles> files_;
  Download a_;
};

TEST_F(SlowDiskTest, ASlowDiskDoesNotHoldUpTheList) {
  ASSERT_NO_FATAL_FAILURE(StartWithOneDone());
  std::shared_ptr<HeldFiles> files = files_;
  Download a = a_;
  testing::WriteFile(settings_.DownloadDir + "/b.bin", "b");

  // A download of a name already in its folder waits on the user's answer.
  auto there = [&](const std::string& url) {
    AddRequest r = Request(url);
    r.Filename = "b.bin";
    r.AskIfThere = true;
    r.Queue = "later";
    return r;
  };

  // Each of these asks the disk; while the disk holds it, List and Get still answer.
  std::vector<std::pair<std::string, std::function<void()>>> askers = {
      {"Clash", [&] { (void)engine_->Files().Clash(a.ID, settings_.DownloadDir, "b.bin"); }},
      {"Move", [&] { (void)engine_->Files().Move(a.ID, settings_.DownloadDir, "b.bin", false); }},
      {"Have", [&] { (void)engine_->Handoffs().Have({.URL = a.URL}); }},
      {"Check", [&] { (void)engine_->Actions().Check(a.ID, ""); }},
      {"Add", [&] { (void)engine_->Add(there("https://example.test/b1")); }},
      {"AddMany",
       [&] {
         (void)engine_->AddMany({there("https://example.test/b2"), there("https://x.test/b3")});
       }},
  };
  for (auto& [name, ask] : askers) {
    SCOPED_TRACE(name);
    size_t listed = engine_->List().size();
    files->Hold();
    auto asked = std::async(std::launch::async, ask);
    ASSERT_TRUE(WaitUntil([&] { return files->Inside() > 0; }));
    EXPECT_EQ(engine_->List().size(), listed);
    EXPECT_TRUE(engine_->Get(a.ID));
    EXPECT_GT(files->Inside(), 0);  // the disk still holds the asker
    files->Release();
    asked.get();
  }
  // Every added download found the file that was there.
  int waiting = 0;
  for (const Download& d : engine_->List()) waiting += d.Status == kStatusThere;
  EXPECT_EQ(waiting, 3);
  // The refused move left the file where it was.
  EXPECT_EQ(testing::ReadFile(settings_.DownloadDir + "/b.bin"), "b");
  EXPECT_EQ(testing::ReadFile(settings_.DownloadDir + "/a.bin"), "data");
}

// Work that asks the disk a second time, after what it asked about changed meanwhile, or after
// the list changed, asks it without the lock too.
TEST_F(SlowDiskTest, ASlowDiskDoesNotHoldUpTheListWhenAskedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartWithOneDone());
  std::shared_ptr<HeldFiles> files = files_;
  Download a = a_;
  a = *engine_->Get(a.ID);
  std::string other = dir_ / "Other";
  testing::WriteFile(settings_.DownloadDir + "/b.bin", "b");
  testing::WriteFile(other + "/b.bin", "b");
  testing::WriteFile(settings_.DownloadDir + "/r.bin", "old");
  std::string aside = settings_.DownloadDir + "/.r.bin.zorv-replaced";

  struct Case {
    std::string name;
    std::string first;                // the path the work asks about first
    std::function<void()> ask;        // the work, held at first
    std::function<void()> meanwhile;  // a change made while first is held
    std::string second;               // what the work asks about after first is let go
    std::function<void()> check;      // what the work did in the end
  };
  std::optional<base::Error> checked;
  std::string waiting_id;
  std::promise<std::string> replacing;  // set by the add while the check waits on it
  std::shared_future<std::string> replacing_id = replacing.get_future().share();
  std::vector<Case> cases = {
      {"an add after the folder setting changed", settings_.DownloadDir + "/b.bin",
       [&] {
         AddRequest r = Request("https://example.test/b1");
         r.Filename = "b.bin";
         r.AskIfThere = true;
         r.Queue = "later";
         auto added = engine_->Add(r);
         ASSERT_TRUE(added);
         waiting_id = added->Download.ID;
       },
       [&] {
         Settings s = settings_;
         s.DownloadDir = other;
         engine_->SetSettings(s);
       },
       other + "/b.bin",
       [&] {
         Download d = *engine_->Get(waiting_id);
         EXPECT_EQ(d.Status, kStatusThere);
         EXPECT_EQ(d.There, other + "/b.bin");
       }},
      {"a check of a file moved meanwhile", a.Path,
       [&] { checked = engine_->Actions().Check(a.ID, ""); },
       [&] { ASSERT_FALSE(engine_->Files().Move(a.ID, settings_.DownloadDir, "c.bin", false)); },
       settings_.DownloadDir + "/c.bin",
       [&] {
         ASSERT_TRUE(checked);
         EXPECT_TRUE(base::Is(*checked, ErrNoChecksum));
       }},
      {"deleting the file a finished download replaced", aside,
       [&] {
         AddRequest r = Request("https://example.test/r.bin");
         r.Directory = settings_.DownloadDir;
         runner_->Set(r.URL, FakeRunner::Finish("r.bin", "new"));
         auto added = engine_->Actions().AddInPlaceOf(r, {settings_.DownloadDir + "/r.bin"});
         ASSERT_TRUE(added);
         replacing.set_value(added->Download.ID);
       },
       [&] {
         // The download counts as done while its replaced file is still being deleted.
         EXPECT_TRUE(WaitStatus(replacing_id.get(), kStatusDone));
       },
       "",
       [&] {
         EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(aside); }));
         EXPECT_EQ(testing::ReadFile(settings_.DownloadDir + "/r.bin"), "new");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files->Hold(c.first);
    auto asked = std::async(std::launch::async, c.ask);
    ASSERT_TRUE(WaitUntil([&] { return files->Inside(c.first) > 0; }));
    EXPECT_TRUE(engine_->Get(a.ID));
    c.meanwhile();
    if (!c.second.empty()) {
      files->Hold(c.second);
      files->Release(c.first);
      ASSERT_TRUE(WaitUntil([&] { return files->Inside(c.second) > 0; }));
    }
    size_t listed = engine_->List().size();
    EXPECT_GT(listed, 0u);
    EXPECT_TRUE(engine_->Get(a.ID));
    EXPECT_GT(files->Inside(), 0);  // the disk still holds the asker
    files->Release(c.first);
    if (!c.second.empty()) files->Release(c.second);
    asked.get();
    c.check();
  }
}

}  // namespace
}  // namespace zorv::engine
