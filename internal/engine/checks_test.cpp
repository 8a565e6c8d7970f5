/*
 * Runs checksum checks and replacing downloads on a real engine with files on disk, and with a
 * faked runner where a download has to stay unfinished. A test builds a finished record, puts it
 * in the store and only then calls Start, since the engine takes its list from there. Checks end
 * in a background task, so their results are polled for. The order of events is read from a
 * subscription made before the action.
 */
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using testing::EngineTest;
using testing::WaitUntil;
using namespace std::chrono_literals;

class ChecksTest : public EngineTest {
 protected:
  // Writes the file and returns its record, which reaches the engine only once the test puts it in
  // the store. The ID and work folder are fixed, so a second record needs its own.
  Download Finished(const std::string& name, const std::string& content) {
    Download d;
    d.ID = "aaaaaaaaaaa1";
    d.URL = "https://example.test/" + name;
    d.Kind = "http";
    d.Queue = "main";
    d.Status = "done";
    d.Directory = settings_.DownloadDir;
    d.Path = settings_.DownloadDir + "/" + name;
    d.Work = std::string(32, 'a');
    d.Created = base::Time::FromUnix(1700000000);
    testing::WriteFile(d.Path, content);
    return d;
  }
  std::string ResultOf(const std::string& id) {
    auto d = engine_->Get(id);
    return d ? d->Check.Result : "<gone>";
  }
};

TEST_F(ChecksTest, PastedSHA256MatchesOrNot) {
  std::string content = "hello, checks";
  Download d = Finished("a.bin", content);
  store_->Put({d});
  Start();
  std::string right = base::SHA256Hex(content);
  ASSERT_FALSE(engine_->Actions().Check(d.ID, right));
  ASSERT_TRUE(WaitUntil([&] { return ResultOf(d.ID) == "match"; })) << ResultOf(d.ID);
  auto got = engine_->Get(d.ID);
  EXPECT_EQ(got->Check.Got, right);
  EXPECT_EQ(got->Check.From, "you");
  // A SHA-256 sum is 64 hex digits long, so this is taken as one and the file is hashed against
  // it.
  std::string wrong(64, '0');
  ASSERT_FALSE(engine_->Actions().Check(d.ID, wrong));
  ASSERT_TRUE(WaitUntil([&] { return ResultOf(d.ID) == "mismatch"; })) << ResultOf(d.ID);
  // The file's real sum is kept on a mismatch too.
  EXPECT_EQ(engine_->Get(d.ID)->Check.Got, right);
  EXPECT_EQ(engine_->Actions().Check(d.ID, "not a sum").Message(),
            "that isn't a checksum Zorv knows (MD5, SHA-1, SHA-256, SHA-384 or SHA-512)");
}

TEST_F(ChecksTest, ProgressComesAtMostFourTimesASecond) {
  // 96 MiB, or 100,663,296 bytes, so that hashing takes long enough to report progress.
  std::string content(96 << 20, 'z');
  Download d = Finished("big.bin", content);
  store_->Put({d});
  Start();
  auto sub = engine_->Subscribe();
  auto begin = std::chrono::steady_clock::now();
  ASSERT_FALSE(engine_->Actions().Check(d.ID, base::SHA256Hex(content)));
  ASSERT_TRUE(WaitUntil([&] { return ResultOf(d.ID) == "match"; }, 60s)) << ResultOf(d.ID);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  int progress = 0;
  for (const Event& e : testing::Drain(*sub.Events)) {
    // The event that starts a check has Read at 0 and isn't counted.
    if (e.Kind == "updated" && e.Download.Check.Result == "checking" && e.Download.Check.Read > 0) {
      progress++;
    }
  }
  // One event may come at once, then four for each second: a check of half a second may send 3.
  EXPECT_LE(progress, 4 * seconds + 1) << seconds;
}

TEST_F(ChecksTest, CheckRefusals) {
  Download d = Finished("gone.bin", "x");
  Download running = Finished("run.bin", "y");
  running.ID = "aaaaaaaaaaa2";
  running.Status = "paused";
  running.Work = std::string(32, 'b');
  store_->Put({d, running});
  std::filesystem::remove(d.Path);
  Start();
  // The file is gone as well, but the lack of a checksum is reported first.
  EXPECT_EQ(engine_->Actions().Check(d.ID, "").Message(),
            "there's no checksum to check it against: paste one");
  EXPECT_EQ(engine_->Actions().Check(d.ID, std::string(64, '1')).Message(),
            "the file isn't there any more");
  EXPECT_EQ(engine_->Actions().Check(running.ID, std::string(64, '1')).Message(),
            "it isn't finished yet");
  // A refused check must not leave the pasted sum behind.
  EXPECT_TRUE(engine_->Get(running.ID)->Check.Want.empty());
}

TEST_F(ChecksTest, RedownloadTakesTheOldOnesPlace) {
  Download d = Finished("song.mp3", "old");
  d.Check.Algo = "sha256";
  d.Check.Want = std::string(64, 'a');
  d.Check.From = "page";
  d.Check.Result = "mismatch";
  store_->Put({d});
  // Keeps the new download from finishing, which the refusal at the end of the test relies on.
  runner_->SetDefault(FakeRunner::UntilCancelled());
  Start();
  auto sub = engine_->Subscribe();
  auto fresh = engine_->Actions().Redownload(d.ID);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(fresh->ID, d.ID);
  EXPECT_EQ(fresh->Filename, "song.mp3");
  EXPECT_EQ(fresh->Directory, d.Directory);
  EXPECT_EQ(fresh->Replace, std::vector<std::string>{d.Path});
  EXPECT_EQ(fresh->Check.Want, d.Check.Want);
  EXPECT_EQ(fresh->Check.Result, "");
  EXPECT_EQ(StatusOf(d.ID), "<gone>");
  std::vector<std::string> kinds;
  for (const Event& e : testing::Drain(*sub.Events)) {
    if (e.Kind == "removed") {
      EXPECT_EQ(e.Download.ID, d.ID);
    }
    if (e.Kind == "added") {
      EXPECT_EQ(e.Download.ID, fresh->ID);
    }
    // Updates can come in between as the new download is scheduled and run, so only the order of
    // the other events is compared.
    if (e.Kind != "updated") kinds.push_back(e.Kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"removed", "added"}));

  EXPECT_EQ(engine_->Actions().Redownload(fresh->ID).error().Message(), "it isn't finished yet");
}

TEST_F(ChecksTest, UpgradeCarriesNoChecksumAndAddInPlaceOfKeepsDuplicates) {
  Download d = Finished("v.mp4", "old");
  d.Check.Algo = "sha256";
  d.Check.Want = std::string(64, 'a');
  d.ChecksumFiles = {"https://example.test/SHA256SUMS"};
  store_->Put({d});
  runner_->SetDefault(FakeRunner::UntilCancelled());
  Start();
  auto up = engine_->Actions().Upgrade(d.ID, "1080p", "res", "HD");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Choice.Format, "1080p");
  EXPECT_EQ(up->Choice.Sort, "res");
  EXPECT_EQ(up->Label, "HD");
  EXPECT_TRUE(up->Check.Want.empty());
  EXPECT_TRUE(up->ChecksumFiles.empty());

  std::string running = Added(Request("https://example.test/running.bin")).ID;
  // The address is that of the download just added, so AddInPlaceOf returns that one and doesn't
  // give it the path to replace.
  auto again =
      engine_->Actions().AddInPlaceOf(Request("https://example.test/running.bin"), {"/tmp/x.mp4"});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Existed);
  EXPECT_EQ(again->Download.ID, running);
  EXPECT_TRUE(engine_->Get(running)->Replace.empty());
  auto other =
      engine_->Actions().AddInPlaceOf(Request("https://example.test/other.bin"), {"/tmp/y.bin"});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Existed);
  EXPECT_EQ(other->Download.Replace, std::vector<std::string>{"/tmp/y.bin"});
}

}  // namespace
}  // namespace zorv::engine
