// A download counts as done only once its file is on the disk: the engine syncs the finished
// file, where it finally lies, before it marks the download done (only its folder entry when the
// runner synced the data before the file took its name, and the file stayed there).
#include <gtest/gtest.h>

#include <mutex>

#include "base/oserror.hpp"
#include "engine/file_control.hpp"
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
    bool whole = true;  // the data and the entry; false: only the folder entry
  };

  bool Exists(const std::string& path) override { return SystemDisk()->Exists(path); }
  bool Reaches(const std::string& path) override { return SystemDisk()->Reaches(path); }
  bool SameFile(const std::string& a, const std::string& b) override {
    return SystemDisk()->SameFile(a, b);
  }
  base::Error Sync(const std::string& path) override {
    Synced s{.path = path, .status = status_ ? status_(path) : "", .content = ""};
    s.content = testing::ReadFile(path);
    std::lock_guard lock(mu_);
    synced_.push_back(s);
    if (failure_) return failure_;
    return SystemDisk()->Sync(path);
  }
  base::Error SyncEntry(const std::string& path) override {
    Synced s{.path = path, .status = status_ ? status_(path) : "", .content = "", .whole = false};
    s.content = testing::ReadFile(path);
    std::lock_guard lock(mu_);
    synced_.push_back(s);
    if (failure_) return failure_;
    return SystemDisk()->SyncEntry(path);
  }

  void StatusFrom(std::function<std::string(const std::string& path)> status) {
    status_ = std::move(status);
  }
  void FailWith(base::Error err) {
    std::lock_guard lock(mu_);
    failure_ = err;
  }
  std::vector<Synced> Synced_() {
    std::lock_guard lock(mu_);
    return synced_;
  }

 private:
  std::function<std::string(const std::string& path)> status_;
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
    // The download is found by the path synced, not by an id noted after it was added: its run
    // may sync before Added returns.
    files_->StatusFrom([this](const std::string& path) {
      for (const Download& d : engine_->List()) {
        if (d.Path == path) return d.Status;
      }
      return std::string();
    });
  }

  std::shared_ptr<SyncRecorder> files_ = std::make_shared<SyncRecorder>();
};

// A runner that finishes the file and says its data is on the disk.
FakeRunner::Script FinishSynced(const std::string& name, const std::string& content) {
  return [=](const base::Context& ctx, const Job& job, Reporter& r) -> base::Error {
    if (base::Error err = FakeRunner::Finish(name, content)(ctx, job, r)) return err;
    r.Synced();
    return {};
  };
}

TEST_F(DurableTest, TheFileIsSyncedWhereItEndsUpBeforeItIsDone) {
  // The run has its path when the user moves it: the move waits for the run's end, and the sync
  // comes after that move. The run synced the file where it put it, but the move may have copied
  // it to another drive: the file is synced whole where it ends up.
  runner_->SetDefault(FakeRunner::Finish("a.bin", "the bytes"));
  runner_->Set("https://example.test/a.bin",
               [this](const base::Context& ctx, const Job& job, Reporter& r) -> base::Error {
                 if (base::Error err = FinishSynced("a.bin", "the bytes")(ctx, job, r)) {
                   return err;
                 }
                 return runner_->Hold(nullptr)(ctx, job, r);
               });
  Download d = Added(Request("https://example.test/a.bin"));
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto got = engine_->Get(d.ID);
    return got && !got->Path.empty();
  }));
  const std::string elsewhere = dir_ / "Elsewhere";
  ASSERT_FALSE(engine_->Files().Move(d.ID, elsewhere, "b.bin", false));
  runner_->Release(d.URL);
  ASSERT_TRUE(WaitStatus(d.ID, kStatusDone));

  auto synced = files_->Synced_();
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].path, elsewhere + "/b.bin");
  EXPECT_EQ(synced[0].status, kStatusDownloading);
  EXPECT_EQ(synced[0].content, "the bytes");
  EXPECT_TRUE(synced[0].whole);
  EXPECT_EQ(engine_->Get(d.ID)->Path, elsewhere + "/b.bin");
}

TEST_F(DurableTest, ARunThatSyncedItsFileLeavesOnlyTheFolderEntry) {
  struct Case {
    std::string name;
    bool synced;
  };
  for (const Case& c : {Case{"a.bin", false}, Case{"b.bin", true}}) {
    SCOPED_TRACE(c.name);
    runner_->SetDefault(c.synced ? FinishSynced(c.name, "the bytes")
                                 : FakeRunner::Finish(c.name, "the bytes"));
    Download d = Added(Request("https://example.test/" + c.name));
    ASSERT_TRUE(WaitStatus(d.ID, kStatusDone));
    auto synced = files_->Synced_();
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced.back().path, engine_->Get(d.ID)->Path);
    EXPECT_EQ(synced.back().status, kStatusDownloading);
    EXPECT_EQ(synced.back().whole, !c.synced);
  }
}

TEST_F(DurableTest, AFileThatCantReachTheDiskIsNotDone) {
  files_->FailWith(base::PathError("sync", "/x", EIO));
  runner_->SetDefault(FakeRunner::Finish("a.bin"));
  Download d = Added(Request("https://example.test/a.bin"));
  ASSERT_TRUE(WaitStatus(d.ID, kStatusError));
  auto got = engine_->Get(d.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Error, "couldn't write the finished file to disk: sync /x: input/output error");
  EXPECT_EQ(files_->Synced_().size(), 1u);
}

}  // namespace
}  // namespace zorv::engine
