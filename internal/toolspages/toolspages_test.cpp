#include "toolspages/toolspages.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>

#include "base/path.hpp"
#include "service/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"
#include "toolspages/page_test.hpp"
#include "toolspages/test_support.hpp"
#include "web/query.hpp"

namespace zorv::toolspages {
namespace {

using toolspages::testing::Events;
using AppLogBook = toolspages::testing::LogBook;

using testserver::Reply;
using testserver::Route;
using testutil::ReadFile;
using testutil::RunTool;
using testutil::WriteFile;
using ::zorv::service::testing::TempHome;
using ::zorv::service::testing::WaitUntil;

// ---- the job registry ----

// A body that stays until its context ends or it is let go, and counts its ends.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  bool let_go = false;
  bool started = false;
  int ended = 0;
  bool cancelled = false;

  jobs::Body body() {
    return [this](const base::Context& ctx) {
      auto reg = ctx.OnDone([this] { cv.notify_all(); });
      std::unique_lock lock(mu);
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return let_go || ctx.Done(); });
      cancelled = ctx.Done();
      ended++;
      cv.notify_all();
    };
  }
  void release() {
    std::lock_guard lock(mu);
    let_go = true;
    cv.notify_all();
  }
  bool waitStarted() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return started; });
  }
  bool waitEnded(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended >= n; });
  }
};

TEST(JobsTest, RefusedRunsLeaveTheFirstAndReplacedRunsLeaveTheSecond) {
  // The bodies' state outlives the registry, which joins every body when it goes. One body at a
  // time: a body starts only once the task before it, its end's bookkeeping included, is over.
  Held first, second, third, look1, look2, last;
  jobs registry(1);
  ASSERT_FALSE(registry.start("convert", false, first.body()));
  base::Error refused = registry.start("convert", false, second.body());
  EXPECT_EQ(refused.Message(), "Zorv is already at it; stop that first");
  EXPECT_TRUE(registry.running("convert"));
  first.release();
  ASSERT_TRUE(first.waitEnded(1));
  EXPECT_FALSE(first.cancelled);
  EXPECT_EQ(second.ended, 0);  // the refused body never ran
  ASSERT_TRUE(WaitUntil([&] { return !registry.running("convert"); }));
  // Once the run has ended by itself, a start without replace goes ahead.
  ASSERT_FALSE(registry.start("convert", false, third.body()));
  third.release();

  ASSERT_FALSE(registry.start("look", true, look1.body()));
  ASSERT_FALSE(registry.start("look", true, look2.body()));
  ASSERT_TRUE(look2.waitStarted());
  EXPECT_TRUE(look1.cancelled);
  // The first body's end left the second registered.
  EXPECT_TRUE(registry.running("look"));

  registry.cancel("look");
  EXPECT_FALSE(registry.running("look"));
  ASSERT_TRUE(look2.waitEnded(1));
  EXPECT_TRUE(look2.cancelled);
  registry.cancel("look");  // nothing runs: nothing happens
  registry.cancel("never");

  // Closing ends every run and refuses new ones.
  ASSERT_FALSE(registry.start("dupes", false, last.body()));
  EXPECT_TRUE(registry.close(base::Context::Background()));
  EXPECT_TRUE(last.cancelled);
  EXPECT_TRUE(registry.start("dupes", false, last.body()));
}

TEST(ToolsDetailTest, Languages) {
  struct LangCase {
    std::vector<std::string> wanted;
    std::string fallback;
    std::vector<std::string> out;
  } langs[] = {
      {{" de", "de", ""}, "en", {"de"}},
      {{"fr", " en ", "fr", "pt-BR"}, "de", {"fr", "en", "pt-BR"}},
      {{}, "", {""}},
      {{" ", ""}, "sv", {"sv"}},
  };
  for (const auto& c : langs) EXPECT_EQ(detail::fillLanguages(c.wanted, c.fallback), c.out);
}

// ---- the service over a started back end ----

// A credential store that isn't there: secrets are kept in files.
class NoKeyring : public secrets::Backend {
 public:
  base::Result<std::optional<std::string>> Read(const std::string&) override {
    return base::Fail(secrets::ErrNoService);
  }
  base::Error Write(const std::string&, std::string_view) override { return secrets::ErrNoService; }
  base::Error Delete(const std::string&) override { return secrets::ErrNoService; }
};

// Processes of the group that are alive (not yet reaped zombies aside).
int LiveInGroup(pid_t group) {
  int live = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z') live++;
  }
  return live;
}

class ToolsTest : public testing::ToolsFixture {
 protected:
  void SetUp() override {
    // An ffprobe that notes each call and its process id, waits while "gate" is there, then
    // answers with "answer" when it is there (with the shell's builtins alone, so that thousands
    // of calls stay cheap), else runs the real one.
    std::filesystem::create_directories(home_.path("bin"));
    ffprobe_ = home_.path("bin/ffprobe");
    WriteFile(ffprobe_,
              "#!/bin/sh\n"
              "d=\"${0%/*}\"\n"
              "echo $$ >> \"$d/calls\"\n"
              "while [ -e \"$d/gate\" ]; do sleep 0.05; done\n"
              "if [ -e \"$d/answer\" ]; then\n"
              "  while IFS= read -r line; do printf '%s\\n' \"$line\"; done < \"$d/answer\"\n"
              "  exit 0\n"
              "fi\n"
              "exec ffprobe \"$@\"\n");
    ::chmod(ffprobe_.c_str(), 0755);

    lrclib_.Serve("/api/get", Route::Handler([](const testserver::Request& r) {
                    std::string track = web::QueryValue(r.query, "track_name");
                    return Reply{.body = R"({"trackName":")" + track +
                                         R"(","artistName":"A","duration":1,)"
                                         R"("plainLyrics":"Words","syncedLyrics":""})",
                                 .content_type = "application/json"};
                  }));

    ::zorv::service::Options o;
    o.Log = log_.logger();
    o.Tools = tools::Paths{.FFmpeg = "ffmpeg", .FFprobe = ffprobe_};
    o.LRCLIB = lrclib_.URL("");

    ToolsSeam& seam = seam_;
    seam.emit = [this](std::string_view name, std::string payload) {
      events_(name, std::move(payload));
    };
    seam.log = log_.logger();
    seam.TVmaze = tvmaze_.URL("");
    seam.OpenSubtitles = opensubs_.URL("/api/v1");
    seam.Secrets = std::make_shared<NoKeyring>();
    seam.ShowLimit = std::chrono::milliseconds(300);
    StartPage(std::move(o), seam);
  }
  void make(ToolsSeam seam) { MakeTools(std::move(seam)); }
  std::string Media(const std::string& path, std::vector<std::string> args) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::vector<std::string> all = {"-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(path);
    RunTool("ffmpeg", all);
    return path;
  }
  std::string Clip(const std::string& path) {
    return Media(path,
                 {"-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=1", "-c:v", "mpeg4"});
  }
  std::string Song(const std::string& path) {
    return Media(path, {"-f", "lavfi", "-i", "sine=duration=1", "-metadata", "title=Tune",
                        "-metadata", "artist=A", "-c:a", "libmp3lame"});
  }
  int Probes() {
    std::string calls = ReadFile(home_.path("bin/calls"));
    return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
  }
  std::string Read(const std::string& dir, std::vector<std::string> files = {}) {
    return Call("Read", base::json::Marshal(std::vector<LookRequest>{{dir, false, files}}));
  }

  AppLogBook log_;
  Events events_;
  ToolsSeam seam_;
  std::string ffprobe_;
  testserver::Server lrclib_, tvmaze_, opensubs_;
};

TEST_F(ToolsTest, ShowLookUpsAreKeptByNameExceptFailures) {
  std::atomic<int> status{200};
  tvmaze_.Serve("/singlesearch/shows", Route::Handler([&](const testserver::Request& r) {
                  std::string q = web::QueryValue(r.query, "q");
                  return Reply{.status = status.load(),
                               .body = R"({"name":")" + q + R"(","_embedded":{"episodes":[]}})",
                               .content_type = "application/json"};
                }));
  auto ctx = base::Context::Background();
  auto [first, err] = tools_->show(ctx, " Lost");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(first.Name, " Lost");  // TVmaze hears the name as the first caller passed it
  auto [again, again_err] = tools_->show(ctx, "LOST  ");
  EXPECT_EQ(again.Name, " Lost");
  EXPECT_EQ(tvmaze_.Requests("/singlesearch/shows").size(), 1u);

  struct Case {
    std::string name;
    int status;
    size_t asks;  // requests after two look-ups
    std::string err;
  } cases[] = {
      {"Nowhere", 404, 1, "TVmaze knows no such show"},
      {"Busy", 503, 2, "TVmaze answered 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    status = c.status;
    size_t before = tvmaze_.Requests("/singlesearch/shows").size();
    for (int i = 0; i < 2; i++) {
      auto [got, got_err] = tools_->show(ctx, c.name);
      EXPECT_EQ(got_err.Message(), c.err) << c.name;
    }
    EXPECT_EQ(tvmaze_.Requests("/singlesearch/shows").size() - before, c.asks) << c.name;
  }

  // A look-up past its time limit is asked again.
  status = 200;
  Route slow = Route::Body(R"({"name":"Slow","_embedded":{"episodes":[]}})", "application/json");
  slow.header_delay = std::chrono::milliseconds(1500);
  tvmaze_.Serve("/singlesearch/shows", slow);
  size_t before = tvmaze_.Requests("/singlesearch/shows").size();
  EXPECT_TRUE(tools_->show(ctx, "Slow").second);
  EXPECT_TRUE(tools_->show(ctx, "Slow").second);
  EXPECT_TRUE(tvmaze_.WaitForRequests("/singlesearch/shows", before + 2, std::chrono::seconds(10)));
}

TEST_F(ToolsTest, TheProberIsMadeOnceForOneFFprobe) {
  auto a = tools_->prober(*svc_);
  EXPECT_EQ(a, tools_->prober(*svc_));
  EXPECT_EQ(a->FFprobe, ffprobe_);
}

TEST_F(ToolsTest, ReadingFoldersTellsProgressAndEveryFile) {
  std::string root = home_.path("Library");
  std::filesystem::create_directories(root + "/empty");
  // Twenty clips: one made, the rest copied.
  std::string clip = Clip(root + "/many/clip00.mp4");
  for (int i = 1; i < 20; i++) {
    std::filesystem::copy_file(
        clip, root + "/many/clip" + (i < 10 ? "0" : "") + std::to_string(i) + ".mp4");
  }
  // A video with English subtitles inside it and English and French ones beside it, and a file
  // no player opens.
  std::string srt = root + "/mixed/in.txt";
  std::filesystem::create_directories(root + "/mixed");
  WriteFile(srt, "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
  Media(root + "/mixed/Film.mkv", {"-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=1",
                                   "-f", "srt", "-i", srt, "-map", "0", "-map", "1", "-c:v",
                                   "mpeg4", "-c:s", "srt", "-metadata:s:s:0", "language=eng"});
  std::filesystem::remove(srt);
  WriteFile(root + "/mixed/Film.en.srt", "1\n00:00:00,000 --> 00:00:01,000\nHi\n");
  WriteFile(root + "/mixed/Film.fr.srt", "1\n00:00:00,000 --> 00:00:01,000\nSalut\n");
  WriteFile(root + "/mixed/Broken.mp4", "this is no video");

  struct Case {
    std::string dir;
    std::vector<int64_t> progress;
  } cases[] = {
      {root + "/empty/", {0}},
      {root + "/many", {0, 8, 16, 20}},
      {root + "/mixed", {0, 2}},
  };
  for (const auto& c : cases) {
    size_t seen = events_.Of("folder:done").size();
    size_t progress_seen = events_.Of("folder:progress").size();
    ASSERT_EQ(Read(c.dir), "null");
    ASSERT_TRUE(events_.WaitFor("folder:done", seen + 1)) << events_.All();
    std::string clean = base::CleanPath(c.dir);
    std::vector<int64_t> done;
    auto progress = events_.Decoded<LookProgress>("folder:progress");
    for (size_t i = progress_seen; i < progress.size(); i++) {
      EXPECT_EQ(progress[i].Dir, clean);
      EXPECT_EQ(progress[i].Total, c.progress.back());
      done.push_back(progress[i].Done);
    }
    EXPECT_EQ(done, c.progress) << c.dir;
    std::string text = events_.Of("folder:done").back();
    FolderRead read;
    ASSERT_FALSE(base::json::Unmarshal(text, &read));
    EXPECT_EQ(read.Dir, clean);
    EXPECT_EQ(read.Error, "");
    EXPECT_EQ(static_cast<int64_t>(read.Files->size()), c.progress.back());
    if (c.progress.back() == 0) {
      EXPECT_NE(text.find(R"("files":[])"), std::string::npos) << text;
    }
  }

  FolderRead mixed;
  ASSERT_FALSE(base::json::Unmarshal(events_.Of("folder:done").back(), &mixed));
  ASSERT_EQ(mixed.Files->size(), 2u);
  const ToolFile& broken = (*mixed.Files)[0];
  EXPECT_EQ(broken.File.Name, "Broken.mp4");
  EXPECT_FALSE(broken.Info);
  EXPECT_NE(broken.Error, "");
  const ToolFile& film = (*mixed.Files)[1];
  ASSERT_TRUE(film.Info);
  EXPECT_EQ(film.Languages, (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(film.Error, "");
  std::string text = events_.Of("folder:done").back();
  EXPECT_NE(text.find(R"("info":null,"error":)"), std::string::npos) << text;

  // An unchanged folder read again runs no ffprobe.
  int probes = Probes();
  size_t seen = events_.Of("folder:done").size();
  ASSERT_EQ(Read(root + "/many"), "null");
  ASSERT_TRUE(events_.WaitFor("folder:done", seen + 1));
  EXPECT_EQ(Probes(), probes);
}

TEST_F(ToolsTest, AFolderPastTheScansMostListsItsFirstFilesAndSaysThereIsMore) {
  // 5,003 songs under one folder, linked to one clip. The probe answers with the real ffprobe's
  // answer for that clip, so that the test doesn't start thousands of ffprobes.
  std::string song = Song(home_.path("song.mp3"));
  WriteFile(home_.path("bin/answer"),
            RunTool("ffprobe", {"-v", "error", "-hide_banner", "-print_format", "json",
                                "-show_format", "-show_streams", "-i", song}));
  std::string root = home_.path("Library/big");
  std::filesystem::create_directories(root);
  const int count = static_cast<int>(library::kMaxFiles) + 3;
  for (int i = 0; i < count; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/song %04d.mp3", i);
    std::filesystem::create_hard_link(song, root + name);
  }

  auto readAll = [&](size_t nth) {
    EXPECT_EQ(Read(root), "null");
    EXPECT_TRUE(WaitUntil([&] { return events_.Of("folder:done").size() >= nth; },
                          std::chrono::seconds(600)));
  };
  readAll(1);
  FolderRead read;
  ASSERT_FALSE(base::json::Unmarshal(events_.Of("folder:done").back(), &read));
  EXPECT_EQ(read.Error, "");
  EXPECT_TRUE(read.More);
  ASSERT_EQ(read.Files->size(), library::kMaxFiles);
  EXPECT_EQ(read.Files->front().File.Name, "song 0000.mp3");
  EXPECT_EQ(read.Files->back().File.Name, "song 4999.mp3");
  for (const ToolFile& f : *read.Files) {
    ASSERT_TRUE(f.Info) << f.File.Name << ": " << f.Error;
  }
  // Only the listed files are probed, each once.
  EXPECT_EQ(Probes(), static_cast<int>(library::kMaxFiles));

  // Progress at 0, at each multiple of 8 and at the total, in order, and no more.
  const int64_t total = static_cast<int64_t>(library::kMaxFiles);
  std::vector<int64_t> want;
  for (int64_t at = 0; at < total; at += 8) want.push_back(at);
  want.push_back(total);
  std::vector<int64_t> got;
  for (const LookProgress& p : events_.Decoded<LookProgress>("folder:progress")) {
    EXPECT_EQ(p.Total, total);
    got.push_back(p.Done);
  }
  EXPECT_EQ(got, want);
  EXPECT_LE(static_cast<int64_t>(got.size()), total / 8 + 2);

  // Read again unchanged: the same listing, no ffprobe.
  readAll(2);
  FolderRead again;
  ASSERT_FALSE(base::json::Unmarshal(events_.Of("folder:done").back(), &again));
  EXPECT_TRUE(again.More);
  EXPECT_EQ(again.Files->size(), library::kMaxFiles);
  EXPECT_EQ(Probes(), static_cast<int>(library::kMaxFiles));
}

TEST_F(ToolsTest, FoldersThatCantBeReadEndAtOnce) {
  std::string root = home_.path("Library");
  std::string clip = Clip(root + "/a.mp4");
  struct Case {
    std::string dir;
    std::vector<std::string> files;
    std::string error;
    bool gone;
  } cases[] = {
      {root + "/missing", {}, "the folder isn't there anymore", true},
      // A relative folder or picked file never reaches ffprobe.
      {"Library", {}, "give the folder's full path", false},
      {root, {"Library/a.mp4", "concat:Library/a.mp4"}, "no files", false},
  };
  for (const auto& c : cases) {
    size_t seen = events_.Of("folder:done").size();
    ASSERT_EQ(Read(c.dir, c.files), "null");
    ASSERT_TRUE(events_.WaitFor("folder:done", seen + 1));
    FolderRead read;
    std::string text = events_.Of("folder:done").back();
    ASSERT_FALSE(base::json::Unmarshal(text, &read));
    EXPECT_EQ(read.Error, c.error) << c.dir;
    EXPECT_EQ(read.Gone, c.gone) << c.dir;
    EXPECT_EQ(text.find("\"gone\"") != std::string::npos, c.gone) << text;
    EXPECT_NE(text.find(R"("files":[])"), std::string::npos) << text;
  }
  EXPECT_EQ(Probes(), 0);
  EXPECT_TRUE(events_.Of("folder:progress").empty());

  // Picked files: only they are read, under the asked folder's name.
  ASSERT_EQ(Read(root + "/./", {clip}), "null");
  ASSERT_TRUE(events_.WaitFor("folder:done", 4));
  FolderRead picked;
  ASSERT_FALSE(base::json::Unmarshal(events_.Of("folder:done").back(), &picked));
  EXPECT_EQ(picked.Dir, root);
  ASSERT_EQ(picked.Files->size(), 1u);
  EXPECT_EQ((*picked.Files)[0].File.Path, clip);
}

TEST_F(ToolsTest, ANewerReadReplacesTheRunningOneAndQuittingEndsItsProgram) {
  std::string root = home_.path("Library");
  Clip(root + "/first/a.mp4");
  Clip(root + "/second/b.mp4");
  WriteFile(home_.path("bin/gate"), "");
  ASSERT_EQ(Read(root + "/first"), "null");
  ASSERT_TRUE(WaitUntil([&] { return Probes() >= 1; }));
  ASSERT_EQ(Read(root + "/second"), "null");
  std::filesystem::remove(home_.path("bin/gate"));
  ASSERT_TRUE(events_.WaitFor("folder:done"));
  // The replaced read ends without a word; only the newer one is done.
  ASSERT_TRUE(WaitUntil([&] { return !tools_->runs().running("read"); }));
  EXPECT_TRUE(tools_->close(base::Context::Background()));
  auto done = events_.Decoded<FolderRead>("folder:done");
  ASSERT_EQ(done.size(), 1u) << events_.All();
  EXPECT_EQ(done[0].Dir, root + "/second");

  // Quitting while ffprobe runs: the run is cancelled and joined, and nothing of the program's
  // process group is left.
  make(seam_);
  WriteFile(home_.path("bin/gate"), "");
  std::filesystem::remove(home_.path("bin/calls"));
  Clip(root + "/third/c.mp4");
  ASSERT_EQ(Read(root + "/third"), "null");
  ASSERT_TRUE(WaitUntil([&] { return Probes() >= 1; }));
  pid_t pid = std::stoi(ReadFile(home_.path("bin/calls")));
  EXPECT_GE(LiveInGroup(pid), 1);
  EXPECT_TRUE(tools_->close(base::Context::Background()));
  // The group was killed and its leader joined; the others in it (the stand-in's own children)
  // end as the kill reaches them, which a loaded machine shows a moment later. They would wait
  // on the gate for ever had the kill not been sent.
  EXPECT_TRUE(WaitUntil([&] { return LiveInGroup(pid) == 0; })) << LiveInGroup(pid);
  std::filesystem::remove(home_.path("bin/gate"));
}

TEST_F(ToolsTest, FillRunsTellEachFileAndTheirEnd) {
  std::string media = home_.path("Media");
  std::string song = Song(media + "/Tune.mp3");
  std::string video = Clip(media + "/Film.mp4");
  WriteFile(media + "/notes.txt", "x");

  // A video wants the key when OpenSubtitles is asked.
  FillRequest with_video{.Paths = {song, video}, .Subtitles = "opensubtitles"};
  EXPECT_EQ(Call("Start", base::json::Marshal(std::vector{with_video})),
            "error: add your OpenSubtitles API key in Settings, Subtitles & lyrics");
  FillRequest bad_site{.Paths = {video}, .Subtitles = "site", .Site = " ftp://x "};
  EXPECT_EQ(Call("Start", base::json::Marshal(std::vector{bad_site})),
            "error: give the address of a page that lists the episodes or videos");

  // Songs alone need no key; relative paths and other files are left out and the indexes count
  // the rest.
  FillRequest songs{.Paths = {"Media/Tune.mp3", media + "/notes.txt", song},
                    .Subtitles = "opensubtitles"};
  ASSERT_EQ(Call("Start", base::json::Marshal(std::vector{songs})), "null");
  ASSERT_TRUE(events_.WaitFor("fill:done")) << events_.All();
  EXPECT_EQ(events_.Of("fill:done"), (std::vector<std::string>{R"({"error":""})"}));
  auto files = events_.Decoded<FillProgress>("fill:file");
  ASSERT_EQ(files.size(), 2u) << events_.All();
  EXPECT_EQ(files[0].Index, 0);
  EXPECT_EQ(files[0].Result.Status, "working");
  EXPECT_EQ(files[1].Index, 0);
  EXPECT_EQ(files[1].Result.Path, song);
  EXPECT_EQ(files[1].Result.Status, "done") << files[1].Result.Detail;
  EXPECT_TRUE(log_.Has("gave files their subtitles and lyrics"));
  EXPECT_TRUE(log_.Has("gave a file subtitles or lyrics"));

  // Stopped while LRCLIB keeps it waiting: the run ends with an empty error.
  Route stalled = Route::Body("{}", "application/json");
  stalled.stall_after = 0;
  lrclib_.Serve("/api/get", stalled);
  ASSERT_TRUE(WaitUntil([&] { return !tools_->runs().running("fill"); }));
  ASSERT_EQ(Call("Start", base::json::Marshal(std::vector{FillRequest{.Paths = {song}}})), "null");
  ASSERT_TRUE(lrclib_.WaitForRequests("/api/get", 2, std::chrono::seconds(30)));
  // A second start while it runs is refused.
  EXPECT_EQ(Call("Start", base::json::Marshal(std::vector{FillRequest{.Paths = {song}}})),
            "error: Zorv is already at it; stop that first");
  EXPECT_EQ(Call("Stop", "[]"), "null");
  ASSERT_TRUE(events_.WaitFor("fill:done", 2));
  EXPECT_EQ(events_.Of("fill:done").back(), R"({"error":""})");
  lrclib_.ReleaseStalls();
}

TEST_F(ToolsTest, OpenSubtitlesSettingsAreProvedThenKeptPrivately) {
  const std::string key = "k3y-Secret-0042";
  const std::string password = "pa55-Secret-0042";
  opensubs_.Serve("/api/v1/infos/languages", Route::Handler([&](const testserver::Request& r) {
                    if (r.Header("Api-Key") != key) {
                      return Reply{
                          .status = 401,
                          .body = R"({"message":"Invalid key: )" + r.Header("Api-Key") + "\"}"};
                    }
                    return Reply{.body = R"({"data":[]})", .content_type = "application/json"};
                  }));
  opensubs_.Serve("/api/v1/login", Route::Handler([&](const testserver::Request&) {
                    return Reply{.status = 401, .body = R"({"message":"no"})"};
                  }));
  std::string file = home_.path("data/opensubtitles/opensubtitles");

  EXPECT_EQ(Call("OpenSubtitles", "[]"), R"({"key":false,"user":""})");
  EXPECT_EQ(Call("SetOpenSubtitles", R"([" k", "someone", ""])"),
            "error: give the account's password too, or no account");
  // Refused settings: nothing kept, and neither the key nor the password shows anywhere.
  std::string wrong = Call("SetOpenSubtitles", R"(["wrong-)" + key + R"(", "", ""])");
  EXPECT_TRUE(wrong.starts_with("error: ")) << wrong;
  std::string account =
      Call("SetOpenSubtitles", R"([")" + key + R"(", "me", ")" + password + R"("])");
  EXPECT_TRUE(account.starts_with("error: ")) << account;
  for (const auto& text : {wrong, account, log_.All()}) {
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
  }
  EXPECT_FALSE(std::filesystem::exists(file));

  // A key alone is checked against the language list, then kept with only "key".
  EXPECT_EQ(Call("SetOpenSubtitles", R"([" )" + key + R"( ", "", ""])"),
            R"({"key":true,"user":""})");
  EXPECT_EQ(ReadFile(file), R"({"key":")" + key + R"("})");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(Call("OpenSubtitles", "[]"), R"({"key":true,"user":""})");

  // With a key kept, a video may be given OpenSubtitles' subtitles.
  std::string video = Clip(home_.path("Media/Film.mp4"));
  FillRequest request{.Paths = {video}, .Lyrics = "off", .Subtitles = "opensubtitles"};
  EXPECT_EQ(Call("Start", base::json::Marshal(std::vector{request})), "null");
  ASSERT_TRUE(events_.WaitFor("fill:done"));
  for (const auto& text : {events_.All(), log_.All()}) {
    EXPECT_EQ(text.find(key), std::string::npos) << text;
  }

  // An empty key deletes the settings.
  EXPECT_EQ(Call("SetOpenSubtitles", R"(["", "me", "x"])"), R"({"key":false,"user":""})");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(Call("OpenSubtitles", "[]"), R"({"key":false,"user":""})");
}

}  // namespace
}  // namespace zorv::toolspages
