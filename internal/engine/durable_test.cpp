// A download counts as done only once its file is on the disk: the engine syncs the finished
// file, where it finally lies, before it marks the download done.
#include <gtest/gtest.h>

#include <mutex>

#include "base/oserror.hpp"
#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using testing::EngineTest;

// The system's file layer, recording every sync with what the engine said about the download at
// that moment; a set failure is returned instead of syncing.
class SyncRecorder : public Disk {
 public:
  struct Synced {
    std::string path;
    std::string status;  // the download's status while its file was synced
    std::string content;
  };

  bool Exists(const std::string& path) override { return SystemDisk()->Exists(path); }
  bool Reaches(const std::string& path) override { return SystemDisk()->Reaches(path); }
  bool SameFile(const std::string& a, const std::string& b) override {
    return SystemDisk()->SameFile(a, b);
  }
  base::Error Sync(const std::string& path) override {
    Synced s{.path = path, .status = status_ ? status_() : "", .content = ""};
    s.content = testing::ReadFile(path);
    std::lock_guard lock(mu_);
    synced_.push_back(s);
    if (failure_) return failure_;
    return SystemDisk()->Sync(path);
  }

  void StatusFrom(std::function<std::string()> status) { status_ = std::move(status); }
  void FailWith(base::Error err) {
    std::lock_guard lock(mu_);
    failure_ = err;
  }
  std::vector<Synced> Synced_() {
    std::lock_guard lock(mu_);
    return synced_;
  }

 private:
  std::function<std::string()> status_;
  std::mutex mu_;
  base::Error failure_;
  std::vector<Synced> synced_;
};

class DurableTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Options o = MakeOptions();
    o.Disk = files_;
    engine_ = Engine::New(o);
    files_->StatusFrom([this] {
      std::lock_guard lock(id_mu_);
      return id_.empty() ? std::string() : StatusOf(id_);
    });
  }
  Download AddWatched(const AddRequest& r) {
    Download d = Added(r);
    std::lock_guard lock(id_mu_);
    id_ = d.ID;
    return d;
  }

  std::shared_ptr<SyncRecorder> files_ = std::make_shared<SyncRecorder>();
  std::mutex id_mu_;
  std::string id_;
};

TEST_F(DurableTest, TheFileIsSyncedWhereItEndsUpBeforeItIsDone) {
  // The run has its path when the user moves it: the move waits for the run's end, and the sync
  // comes after that move.
  runner_->SetDefault(FakeRunner::Finish("a.bin", "the bytes"));
  runner_->Set("https://example.test/a.bin",
               [this](const base::Context& ctx, const Job& job, Reporter& r) -> base::Error {
                 if (base::Error err = FakeRunner::Finish("a.bin", "the bytes")(ctx, job, r)) {
                   return err;
                 }
                 return runner_->Hold(nullptr)(ctx, job, r);
               });
  Download d = AddWatched(Request("https://example.test/a.bin"));
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto got = engine_->Get(d.ID);
    return got && !got->Path.empty();
  }));
  const std::string elsewhere = dir_ / "Elsewhere";
  ASSERT_FALSE(engine_->Move(d.ID, elsewhere, "b.bin", false));
  runner_->Release(d.URL);
  ASSERT_TRUE(WaitStatus(d.ID, kStatusDone));

  auto synced = files_->Synced_();
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].path, elsewhere + "/b.bin");
  EXPECT_EQ(synced[0].status, kStatusDownloading);
  EXPECT_EQ(synced[0].content, "the bytes");
  EXPECT_EQ(engine_->Get(d.ID)->Path, elsewhere + "/b.bin");
}

TEST_F(DurableTest, AFileThatCantReachTheDiskIsNotDone) {
  files_->FailWith(base::PathError("sync", "/x", EIO));
  runner_->SetDefault(FakeRunner::Finish("a.bin"));
  Download d = AddWatched(Request("https://example.test/a.bin"));
  ASSERT_TRUE(WaitStatus(d.ID, kStatusError));
  auto got = engine_->Get(d.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Error, "couldn't write the finished file to disk: sync /x: input/output error");
  EXPECT_EQ(files_->Synced_().size(), 1u);
}

}  // namespace
}  // namespace zorv::engine
