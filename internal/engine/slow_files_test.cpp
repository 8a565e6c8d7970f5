// A disk that takes long to answer holds up only the call that asked it: the list stays readable.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using testing::EngineTest;
using testing::WaitUntil;
using namespace std::chrono_literals;

// Answers as the system does, but while held every question waits until it is let go.
class HeldFiles : public FileLayer {
 public:
  bool Exists(const std::string& path) override { return wait(), SystemFiles()->Exists(path); }
  bool Reaches(const std::string& path) override { return wait(), SystemFiles()->Reaches(path); }
  bool SameFile(const std::string& a, const std::string& b) override {
    return wait(), SystemFiles()->SameFile(a, b);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int Inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }

 private:
  void wait() {
    std::unique_lock lock(mu_);
    inside_++;
    cv_.wait_for(lock, 20s, [&] { return !held_; });
    inside_--;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int inside_ = 0;
};

TEST_F(EngineTest, ASlowDiskDoesNotHoldUpTheList) {
  auto files = std::make_shared<HeldFiles>();
  Options o = MakeOptions();
  o.Files = files;
  runner_->SetDefault(FakeRunner::Finish("a.bin"));
  engine_ = Engine::New(o);
  Download a = Added(Request("https://example.test/a.bin"));
  ASSERT_TRUE(WaitStatus(a.ID, kStatusDone));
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
      {"Clash", [&] { (void)engine_->Clash(a.ID, settings_.DownloadDir, "b.bin"); }},
      {"Move", [&] { (void)engine_->Move(a.ID, settings_.DownloadDir, "b.bin", false); }},
      {"Have", [&] { (void)engine_->Have({.URL = a.URL}); }},
      {"Check", [&] { (void)engine_->Check(a.ID, ""); }},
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

}  // namespace
}  // namespace zorv::engine
