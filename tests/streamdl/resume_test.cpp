// A stream download end to end: an HLS stream made by ffmpeg, served slowly by the loopback
// server, added to an engine whose stream runner drives the installed yt-dlp. The hosting process
// is killed partway and started again on the same folder, where the work folder holds pieces: the
// download starts again from what was saved and ends as a file that ffprobe reads whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"
#include "tools/tools.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct HostRun {
  std::vector<std::string> lines;
  std::string errors;
  base::ExitStatus status;
};

HostRun RunHost(const std::vector<std::string>& args,
                const std::function<bool(std::string_view)>& stop_when = nullptr) {
  HostRun run;
  auto process = base::Process::Start({.program = ZORV_STREAM_HOST, .args = args});
  EXPECT_TRUE(process) << process.error().Message();
  if (!process) return run;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 240s);
  base::Error err = (*process)->ReadLines(
      ctx,
      [&](std::string_view line) {
        run.lines.emplace_back(line);
        if (stop_when && stop_when(line)) (*process)->KillGroup(SIGKILL);
      },
      [&](std::string_view line) { run.errors += std::string(line) + "\n"; });
  cancel();
  EXPECT_FALSE(err) << err.Message();
  run.status = (*process)->Wait();
  return run;
}

bool Has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The bytes done that list.json holds for its one download; 0 when none.
int64_t SavedDone(const std::string& list) {
  auto parsed = base::json::Parse(testutil::ReadFile(list));
  if (!parsed || parsed->items.size() != 1) return 0;
  const base::json::Value* done = parsed->items[0].Find("done");
  return done ? std::atoll(done->text.c_str()) : 0;
}

// Whether a work folder under root holds a piece of the download.
bool HasPieces(const std::string& root) {
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(root, ec)) {
    for (const auto& entry : fs::directory_iterator(dir.path(), ec)) {
      std::string name = entry.path().filename().string();
      if (name != "cookies.txt" && name != "stream.json" && name != "zorv-choice.info.json" &&
          name != "run.lock") {
        return true;
      }
    }
  }
  return false;
}

// Whether a live process names the folder in its command line (yt-dlp is told its folder so,
// and ffmpeg writes there by name).
bool ToolsIn(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testutil::ReadFile(entry.path().string() + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') continue;
    if (testutil::ReadFile(entry.path().string() + "/cmdline").find(folder) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(StreamResume, KilledDuringHLSAndStartedAgainEndsPlayable) {
  tools::Paths tools = tools::Find("");
  if (tools.YtDLP.empty() || tools.FFmpeg.empty() || tools.FFprobe.empty()) {
    GTEST_SKIP() << "needs yt-dlp, ffmpeg and ffprobe";
  }
  std::string pattern = (fs::temp_directory_path() / "zorv-stream-e2e-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;
  const std::string media = root + "/media";
  fs::create_directories(media);
  testutil::RunTool(tools.FFmpeg, {"-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=duration=24:size=320x240:rate=25",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:duration=24",
                                   "-c:v",
                                   "libx264",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-g",
                                   "25",
                                   "-c:a",
                                   "aac",
                                   "-shortest",
                                   "-f",
                                   "hls",
                                   "-hls_time",
                                   "1",
                                   "-hls_playlist_type",
                                   "vod",
                                   "-hls_segment_filename",
                                   media + "/piece%03d.ts",
                                   media + "/show.m3u8"});
  size_t pieces = 0;
  for (const auto& e : fs::directory_iterator(media)) pieces += e.path().extension() == ".ts";
  ASSERT_GT(pieces, 20u);

  testserver::Server server;
  testserver::Route slow;
  slow.throttle = 48 << 10;
  server.ServeDir("/hls/", media, slow);

  const std::string state = root + "/state";
  const std::string downloads = root + "/downloads";
  HostRun first = RunHost({"--state", state, "--add", server.URL("/hls/show.m3u8"), "--dir",
                           downloads, "--format", "b", "--naming", "{title} (zorv)"},
                          [&](std::string_view line) {
                            return line.starts_with("progress downloading") &&
                                   SavedDone(state + "/list.json") > 0 &&
                                   HasPieces(state + "/work");
                          });
  ASSERT_EQ(first.status.signal, SIGKILL) << first.errors;
  // yt-dlp and its ffmpeg end with the program that ran them.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ToolsIn(state + "/work") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(ToolsIn(state + "/work"));
  size_t asked_first = 0;
  for (const auto& r : server.Requests()) asked_first += r.path.ends_with(".ts");
  ASSERT_LT(asked_first, pieces);

  HostRun second = RunHost({"--state", state});
  ASSERT_TRUE(second.status.ok()) << second.status.String() << "\n"
                                  << testing::PrintToString(second.lines) << second.errors;
  EXPECT_TRUE(Has(second.lines, "said Started again, from what was saved"));
  EXPECT_TRUE(Has(second.lines, "finished done"));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads)) {
    names.push_back(e.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
  EXPECT_TRUE(names[0].starts_with("show (zorv).")) << names[0];
  std::string length =
      testutil::RunTool(tools.FFprobe, {"-v", "error", "-show_entries", "format=duration", "-of",
                                        "csv=p=0", downloads + "/" + names[0]});
  EXPECT_NEAR(std::atof(length.c_str()), 24.0, 1.0);
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(state + "/work", ec) || !fs::exists(state + "/work"));
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace zorv
