#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/file.hpp"
#include "convert/convert.hpp"
#include "platform/process.hpp"
#include "testutil/testutil.hpp"

namespace zorv::convert {
namespace {

using namespace std::chrono_literals;

// A stand-in ffmpeg: lists the given video encoders, passes the exact test encode only for the
// working ones and fails every other run. Each run's arguments are appended to calls().
class FakeFFmpeg {
 public:
  FakeFFmpeg(const std::vector<std::string>& listed, const std::vector<std::string>& working,
             bool hang_on_test = false) {
    auto dir = base::MakeTempDir("/tmp/zorv-convert-");
    EXPECT_TRUE(dir.has_value());
    dir_ = *dir;
    path_ = dir_ + "/ffmpeg";
    std::string script = "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\n";
    script += "if [ \"$*\" = \"-hide_banner -encoders\" ]; then\n";
    script += "cat <<'LIST'\nEncoders:\n V..... = Video\n A..... = Audio\n ------\n";
    for (const std::string& name : listed) script += " V....D " + name + "  an encoder\n";
    // A sound encoder is no video encoder, whatever its name.
    script += " A....D libx265  not a video encoder\nLIST\nexit 0\nfi\n";
    if (hang_on_test) script += "echo $$ > \"$0.pid\"\nsleep 300\n";
    const std::string test =
        "-v error -f lavfi -i color=c=black:s=1280x720:r=10:d=0.5 -pix_fmt yuv420p -c:v ";
    for (const std::string& name : working) {
      script += "[ \"$*\" = \"" + test + name + " -f null -\" ] && exit 0\n";
    }
    script += "exit 1\n";
    testutil::WriteFile(path_, script);
    ::chmod(path_.c_str(), 0755);
  }
  ~FakeFFmpeg() { (void)base::RemoveAll(dir_); }  // a leftover test folder harms nothing

  const std::string& path() const { return path_; }
  std::string calls() const { return testutil::ReadFile(path_ + ".calls"); }
  std::string pid() const { return testutil::ReadFile(path_ + ".pid"); }
  // Whether done holds within the limit, asked again whenever the stand-in writes its files.
  bool Until(const std::function<bool()>& done) const {
    return testutil::UntilFilesChange(dir_, done);
  }

 private:
  std::string dir_;
  std::string path_;
};

// The processes of the group that still run (an ended one waiting to be reaped doesn't count).
int Running(pid_t group) {
  int n = 0;
  for (const platform::ProcessEntry& p : platform::processTable()) {
    if (p.pgrp == group && p.state != 'Z' && p.state != 'X') n++;
  }
  return n;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(Find, PicksTheFirstCandidateThatIsListedAndWorks) {
  struct Case {
    std::string name;
    std::vector<std::string> listed, working;
    Encoders want;
  };
  const std::vector<Case> cases = {
      {"listed libx264 fails its test",
       {"libx264", "h264_nvenc", "libx265"},
       {"h264_nvenc", "libx265"},
       {"h264_nvenc", "libx265", "hevc"}},
      {"av1 after the failing hevc ones",
       {"libx264", "hevc_nvenc", "libsvtav1", "av1_nvenc"},
       {"libx264", "libsvtav1", "av1_nvenc"},
       {"libx264", "libsvtav1", "av1"}},
      {"working but not listed",
       {"libx264"},
       {"libx264", "libx265", "av1_nvenc"},
       {"libx264", "", ""}},
      {"nothing works", {"libx264", "libx265"}, {}, {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFFmpeg ffmpeg(c.listed, c.working);
    Encoders got = Find(base::Context::Background(), ffmpeg.path());
    EXPECT_EQ(got.H264, c.want.H264);
    EXPECT_EQ(got.Smaller, c.want.Smaller);
    EXPECT_EQ(got.SmallerCodec, c.want.SmallerCodec);
  }
}

TEST(Find, MissingFFmpegGivesEmptyNames) {
  Encoders got = Find(base::Context::Background(), "/nonexistent/zorv/ffmpeg");
  EXPECT_EQ(base::json::Marshal(got), R"({"h264":"","smaller":"","smallerCodec":""})");
}

TEST(Find, NoSmallerEncoderIsPlannedAsMissing) {
  FakeFFmpeg ffmpeg({"libx264", "libx265", "hevc_nvenc"}, {"libx264"});
  Encoders encoders = Find(base::Context::Background(), ffmpeg.path());
  ASSERT_EQ(encoders.Smaller, "");
  media::Info info;
  info.Length = 60s;
  info.Video = media::VideoStream{.Codec = "mpeg4", .Height = 480};
  Plan plan =
      PlanFile("/tmp/zorv-none/Old.avi", 1 << 20, Options{.Preset = "smaller"}, info, encoders);
  EXPECT_FALSE(plan.Do);
  EXPECT_EQ(plan.Why, "This computer's FFmpeg can't make HEVC or AV1");
}

TEST(Find, AnswersFromMemoryAndRunsOneDiscoveryAtATime) {
  FakeFFmpeg ffmpeg({"libx264", "libx265"}, {"libx264", "libx265"});
  std::vector<Encoders> got(4);
  {
    std::vector<std::jthread> callers;
    for (Encoders& slot : got) {
      callers.emplace_back([&] { slot = Find(base::Context::Background(), ffmpeg.path()); });
    }
  }
  for (const Encoders& e : got) EXPECT_EQ(e.H264 + "/" + e.Smaller, "libx264/libx265");
  // One listing and one test per role, however many asked.
  EXPECT_EQ(Count(ffmpeg.calls(), "-encoders"), 1);
  EXPECT_EQ(Count(ffmpeg.calls(), "-c:v"), 2);
}

TEST(Find, CancelledDiscoveryIsNotKept) {
  FakeFFmpeg ffmpeg({"libx264"}, {"libx264"});
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(Find(cancelled, ffmpeg.path()).H264, "");
  EXPECT_EQ(Find(base::Context::Background(), ffmpeg.path()).H264, "libx264");
}

TEST(Find, CancelKillsTheTestEncodeAndKeepsNothing) {
  FakeFFmpeg ffmpeg({"libx264"}, {}, /*hang_on_test=*/true);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread stopper([&, cancel = cancel] {
    EXPECT_TRUE(ffmpeg.Until([&] { return !ffmpeg.pid().empty(); }));
    cancel();
  });
  Encoders got = Find(ctx, ffmpeg.path());
  stopper.join();
  EXPECT_EQ(got.H264, "");
  // Nothing of the hung run's process group, its sleep included, runs any more.
  pid_t group = std::stoi(ffmpeg.pid());
  EXPECT_EQ(Running(group), 0);
  // Not kept: the next caller discovers afresh (and is stopped once its listing was asked: a
  // fixed short limit could end it before the stand-in noted its run).
  auto [next_ctx, stop] = base::WithCancel(base::Context::Background());
  std::jthread next_stopper([&, stop = stop] {
    EXPECT_TRUE(ffmpeg.Until([&] { return Count(ffmpeg.calls(), "-encoders") >= 2; }));
    stop();
  });
  Find(next_ctx, ffmpeg.path());
  next_stopper.join();
  EXPECT_EQ(Count(ffmpeg.calls(), "-encoders"), 2);
}

// On a busy machine a test encode may run past its limit: that says nothing of the encoder. It
// stays offered, and the next discovery asks again; only ffmpeg's own refusal makes it missing.
TEST(Find, ATestEncodeOutOfTimeIsNotKnownYetNeverMissing) {
  FakeFFmpeg ffmpeg({"libx264", "libx265"}, {"libx264", "libx265"});
  const std::string slow = ffmpeg.path() + ".slow";
  // The stand-in's libx265 test waits while the file "slow" is there.
  std::string script = testutil::ReadFile(ffmpeg.path());
  // (after the line that notes each run)
  script.insert(script.find('\n', script.find('\n') + 1) + 1,
                "case \"$*\" in *libx265*) while [ -e \"$0.slow\" ]; do sleep 0.05; done;; esac\n");
  testutil::WriteFile(ffmpeg.path(), script);
  testutil::WriteFile(slow, "");

  Encoders busy = detail::find(base::Context::Background(), ffmpeg.path(), 15s, 300ms);
  EXPECT_EQ(busy.H264, "libx264");
  EXPECT_EQ(busy.Smaller, "libx265");
  EXPECT_EQ(busy.SmallerCodec, "hevc");
  media::Info info;
  info.Length = 60s;
  info.Video = media::VideoStream{.Codec = "mpeg4", .Height = 480};
  EXPECT_TRUE(
      PlanFile("/tmp/zorv-none/Old.avi", 1 << 20, Options{.Preset = "smaller"}, info, busy).Do);

  // (On a loaded machine the limit can pass before the stand-in even notes its run: count the
  // tests asked from here on.)
  const int tested_before = Count(ffmpeg.calls(), "-c:v libx265");
  ASSERT_FALSE(base::Remove(slow));
  Encoders calm = Find(base::Context::Background(), ffmpeg.path());
  EXPECT_EQ(calm.Smaller, "libx265");
  EXPECT_EQ(Count(ffmpeg.calls(), "-encoders"), 2);
  EXPECT_EQ(Count(ffmpeg.calls(), "-c:v libx265"), tested_before + 1);
  // That answer was whole, and is kept.
  Find(base::Context::Background(), ffmpeg.path());
  EXPECT_EQ(Count(ffmpeg.calls(), "-encoders"), 2);

  // The caller's own deadline passing mid-test is no refusal either.
  FakeFFmpeg hung({"libx264"}, {}, /*hang_on_test=*/true);
  // (long enough for the listing, however busy the machine)
  auto [short_ctx, stop] = base::WithTimeout(base::Context::Background(), 5s);
  EXPECT_EQ(Find(short_ctx, hung.path()).H264, "libx264");
  EXPECT_FALSE(hung.pid().empty());
  stop();
}

TEST(Find, DebiansFFmpegHasLibx264AndLibx265) {
  Encoders got = Find(base::Context::Background(), "");
  EXPECT_EQ(got.H264, "libx264");
  EXPECT_EQ(got.Smaller, "libx265");
  EXPECT_EQ(got.SmallerCodec, "hevc");
}

}  // namespace
}  // namespace zorv::convert
