// Stream downloads end to end: media made by ffmpeg, served by the loopback server, added to an
// engine whose stream runner drives the installed yt-dlp. The hosting process is killed partway
// (while it downloads an HLS stream; while ffmpeg puts captions or a clip's chapters into the
// finished file) and started again on the same folder: the download carries on from what was
// saved and ends as one whole file, and nothing of the killed run keeps running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Runs the host to its end; stop_when, told each line it prints, may kill it there. started is
// given the host as it starts (to kill it from another thread), and ended is called once the host
// ended, while its Process still lives (to join that thread before the Process goes).
HostRun RunHost(const std::vector<std::string>& args,
                const std::function<bool(std::string_view)>& stop_when = nullptr,
                const std::vector<std::string>& env = {},
                const std::function<void(base::Process&)>& started = nullptr,
                const std::function<void()>& ended = nullptr) {
  HostRun run;
  auto process = base::Process::Start({.program = ZORV_STREAM_HOST, .args = args, .add_env = env});
  EXPECT_TRUE(process) << process.error().Message();
  if (!process) return run;
  if (started) started(**process);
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
  if (ended) ended();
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

// Whether the process has ended (gone, or a zombie waiting for its parent).
bool Ended(pid_t pid) {
  std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// ffmpeg cuts a clip under yt-dlp, and puts captions and a clip's chapters into the finished file.
// The run is killed while such an ffmpeg runs: an ffmpeg in front of the real one says so through
// a pipe and holds there. That ffmpeg ends with the killed program. Started again (with the real
// ffmpeg), the download ends "done" as one file that holds them once, and a finished file is not
// fetched again.
TEST(StreamResume, KilledWhileFFmpegWorksEndsAsOneFile) {
  tools::Paths tools = tools::Find("");
  if (tools.YtDLP.empty() || tools.FFmpeg.empty() || tools.FFprobe.empty()) {
    GTEST_SKIP() << "needs yt-dlp, ffmpeg and ffprobe";
  }
  testutil::TempDir dir;
  const std::string root = dir.path();
  const std::string media = root + "/media";
  fs::create_directories(media);
  testutil::RunTool(tools.FFmpeg, {"-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=duration=20:size=160x120:rate=10",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=duration=20",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-g",
                                   "10",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-c:a",
                                   "aac",
                                   "-shortest",
                                   "-movflags",
                                   "+faststart",
                                   media + "/v.mp4"});
  testserver::Server server;
  server.ServeDir("/media/", media);
  // The page describes its video with chapters, as video sites do for search engines.
  server.Serve("/page.html",
               testserver::Route::Body(
                   R"(<html><head><title>Talk</title><script type="application/ld+json">)"
                   R"({"@context": "https://schema.org", "@type": "VideoObject", "name": "Talk",)"
                   R"( "contentUrl": ")" +
                       server.URL("/media/v.mp4") +
                       R"(", "encodingFormat": "video/mp4", "duration": "PT20S", "hasPart": [)"
                       R"({"@type": "Clip", "name": "One", "startOffset": 0, "endOffset": 5},)"
                       R"({"@type": "Clip", "name": "Two", "startOffset": 5, "endOffset": 12}]})"
                       R"(</script></head><body></body></html>)",
                   "text/html; charset=utf-8"));
  const std::string captions = root + "/captions.srt";
  testutil::WriteFile(captions, "1\n00:00:01,000 --> 00:00:03,000\nHello there\n");

  // The ffmpeg in front: the run given the argument ZORV_TEST_HOLD_AT writes its pid into the pipe
  // ZORV_TEST_HOLD, then holds.
  const std::string front = root + "/tools";
  fs::create_directories(front);
  testutil::WriteFile(front + "/ffmpeg",
                      "#!/bin/sh\n"
                      "for arg in \"$@\"; do\n"
                      "  if [ \"$arg\" = \"$ZORV_TEST_HOLD_AT\" ]; then\n"
                      "    echo $$ > \"$ZORV_TEST_HOLD\"\n"
                      "    exec sleep 600\n"
                      "  fi\n"
                      "done\n"
                      "exec " +
                          tools.FFmpeg + " \"$@\"\n");
  fs::permissions(front + "/ffmpeg", fs::perms::owner_all);
  fs::create_symlink(tools.FFprobe, front + "/ffprobe");

  struct Case {
    std::string name;
    std::vector<std::string> add;
    std::string holds_at;            // an argument only the ffmpeg run the kill waits for has
    std::string file;                // the download's file
    std::vector<std::string> shown;  // what ffprobe is asked for
    std::string want;                // and what it shows
    bool fetched_again = false;      // the killed run had not finished fetching
  };
  const Case cases[] = {
      {"captions",
       {"--subs", "en", "--subtext", captions},
       "srt",
       "Talk.mp4",
       {"-select_streams", "s", "-show_entries", "stream=codec_type"},
       "subtitle\n"},
      {"chapters of a clip",
       {"--clip", "2-6"},
       "-map_chapters",
       "Clip (0.02-0.06).mp4",
       {"-show_entries", "chapter=start,end"},
       "0,3000\n3000,4000\n"},
      // yt-dlp's own ffmpeg, which cuts the clip: a child of the tool zorv started.
      {"a clip being cut",
       {"--clip", "2-6"},
       "-crf",
       "Clip (0.02-0.06).mp4",
       {"-show_entries", "chapter=start,end"},
       "0,3000\n3000,4000\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = root + "/" + c.name + "/state";
    const std::string downloads = root + "/" + c.name + "/downloads";
    const std::string hold = root + "/" + c.name + ".pipe";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);

    // First run: killed once ffmpeg holds.
    pid_t held = 0;
    std::thread killer;
    std::vector<std::string> args = {"--state", state,     "--add",    server.URL("/page.html"),
                                     "--dir",   downloads, "--format", "b"};
    args.insert(args.end(), c.add.begin(), c.add.end());
    HostRun first = RunHost(
        args, nullptr,
        {"ZORV_TOOLS=" + front, "ZORV_TEST_HOLD=" + hold, "ZORV_TEST_HOLD_AT=" + c.holds_at},
        [&](base::Process& host) {
          killer = std::thread([&host, &held, hold] {
            int fd = ::open(hold.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            char pid[32] = {};
            ssize_t n = ::read(fd, pid, sizeof pid - 1);
            ::close(fd);
            if (n <= 0) return;  // the host ended without holding: opened only to let go
            held = std::atoi(pid);
            host.KillGroup(SIGKILL);
          });
        },
        [&] {
          // A host that ended on its own left the reader waiting: a writer lets it go.
          if (int fd = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
            ::close(fd);
          killer.join();
        });
    ASSERT_GT(held, 0) << "ffmpeg never held\n"
                       << testing::PrintToString(first.lines) << first.errors;
    ASSERT_EQ(first.status.signal, SIGKILL) << first.errors;
    // The held ffmpeg ends with the program that ran it.
    if (int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, held, 0)); pidfd >= 0) {
      pollfd gone{pidfd, POLLIN, 0};
      ::poll(&gone, 1, 120'000);  // readable once the process has ended
      ::close(pidfd);
    }
    EXPECT_TRUE(Ended(held));
    if (!Ended(held)) ::kill(held, SIGKILL);

    server.ClearLog();
    HostRun second = RunHost({"--state", state});
    ASSERT_TRUE(second.status.ok()) << second.status.String() << "\n"
                                    << testing::PrintToString(second.lines) << second.errors;
    EXPECT_TRUE(Has(second.lines, "finished done"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(downloads)) {
      names.push_back(e.path().filename().string());
    }
    ASSERT_EQ(names, std::vector<std::string>{c.file});
    std::vector<std::string> probe = {"-v", "error", "-of", "csv=p=0"};
    probe.insert(probe.end(), c.shown.begin(), c.shown.end());
    probe.push_back(downloads + "/" + c.file);
    EXPECT_EQ(testutil::RunTool(tools.FFprobe, probe), c.want);
    if (!c.fetched_again) {
      EXPECT_EQ(server.RequestCount("/media/v.mp4"), 0u) << "the video was fetched again";
    }
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(state + "/work", ec) || !fs::exists(state + "/work"));
  }
}

}  // namespace
}  // namespace zorv
