/*
 * Runs the watching operations against a real engine and watch server, with a fake runner in place
 * of downloads and a temporary directory as the disk programs are found on. What was started is
 * seen in two ways: the player script leaves its arguments in a file, and the replaced Open adds
 * paths to a list. Runners work on the engine's side, so the tests poll for a state before they
 * check what Watch does with it.
 */
#include "watch/players.hpp"

#include <gtest/gtest.h>

#include "engine/handoffs.hpp"
#include "engine/test_helpers.hpp"
#include "watch/test_support.hpp"

namespace zorv::watch {
namespace {

using engine::testing::MemoryStore;
using testing::TempDir;
using testing::WaitUntil;
using testutil::ReadFile;
using testutil::WriteFile;
using namespace std::chrono_literals;

// A stream run that keeps picture and sound apart.
class ApartTracks : public engine::Tracks {
 public:
  ApartTracks(std::string picture, std::string sound) : picture_(picture), sound_(sound) {}
  int64_t Have(int64_t) override { return 0; }
  std::string Path() override { return picture_; }
  void Want(int64_t) override {}
  std::pair<std::string, bool> Sound() override { return {sound_, true}; }

 private:
  std::string picture_, sound_;
};

class WatchingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fake disk with one stream player on PATH, which writes its arguments down when started.
    std::filesystem::create_directories(dir_ / "bin");
    std::string vlc = dir_ / "bin/vlc";
    // printf repeats its format for each argument, so a player started with one address leaves
    // that address and a line break, which is what the tests compare with.
    WriteFile(vlc, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir_ / "vlc.args") + "\"\n");
    std::filesystem::permissions(vlc, std::filesystem::perms::owner_all);
    places_.bin_dirs = {dir_ / "bin"};
    launcher_ = Launcher::In(places_);
    // Launcher::In leaves Open as the platform's, so without this a test would start a real
    // program on the desktop.
    launcher_.Open = [this](const std::string& path) {
      std::lock_guard lock(mu_);
      opened_.push_back(path);
      return base::Error();
    };

    // Addresses without a runner function of their own stay running with no path and no tracks
    // until the context ends.
    runner_->SetDefault([](const base::Context& ctx, const engine::Job&, engine::Reporter&) {
      ctx.Wait();
      return ctx.Err();
    });
    // Has a claimed path and 4 of 1000 bytes, so there is an unfinished file to open.
    runner_->Set("http://127.0.0.1/half.mp4",
                 [this](const base::Context& ctx, const engine::Job&, engine::Reporter& rep) {
                   auto path = rep.ClaimPath("half.mp4");
                   if (path) WriteFile(*path, "half");
                   engine::Progress p;
                   p.Size = 1000;
                   p.Done = 4;
                   rep.Progress(p);
                   ctx.Wait();
                   return ctx.Err();
                 });
    // Offers tracks but claims no path. The two files are never created; only their being apart
    // matters.
    runner_->Set("http://127.0.0.1/apart",
                 [this](const base::Context& ctx, const engine::Job&, engine::Reporter& rep) {
                   rep.Readable(std::make_shared<ApartTracks>(dir_ / "v.part", dir_ / "a.part"));
                   ctx.Wait();
                   return ctx.Err();
                 });
    engine::Options o;
    o.Store = std::make_shared<MemoryStore>();
    o.Runners = {{"http", runner_}, {"stream", runner_}};
    o.WorkRoot = dir_ / "work";
    o.Settings.DownloadDir = dir_ / "Downloads";
    o.Settings.Connections = 4;
    // Runs end only with their context, so the limits must leave room for the three downloads one
    // test keeps running together.
    o.Settings.MaxActive = 10;
    engine::QueueSettings main;
    main.ID = "main";
    main.AtOnce = 10;
    o.Settings.Queues = {main};
    o.Log = base::Logger();
    engine_ = engine::Engine::New(o);
    // The empty ffmpeg path does no harm: the player script only notes the address and never
    // fetches it.
    auto s = Start(EngineSource(engine_), "", base::Logger());
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
  }
  // The server reads from the engine, so it closes first. The shutdown ends the runners' contexts,
  // with 10 seconds as the limit.
  void TearDown() override {
    EXPECT_FALSE(server_->Close());
    engine_->Shutdown(base::WithTimeout(base::Context(), 10s).first);
  }
  std::string Add(const std::string& url, const std::string& kind, bool paused = false) {
    engine::AddRequest r;
    r.URL = url;
    r.Kind = kind;
    r.Paused = paused;
    r.Confirmed = true;
    auto added = engine_->Add(r);
    EXPECT_TRUE(added.has_value());
    return added->Download.ID;
  }
  bool Running(const std::string& id) {
    return WaitUntil([&] { return engine_->Get(id)->Status == "downloading"; });
  }
  // The script is a separate process, so its file may appear after Watch has returned. Removing it
  // afterwards keeps the next call from reading the previous launch's address.
  std::string PlayerArgs() {
    std::string args;
    WaitUntil([&] { return !(args = ReadFile(dir_ / "vlc.args")).empty(); });
    std::filesystem::remove(dir_ / "vlc.args");
    return args;
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  // Declared first and so destroyed last, after the engine and server that work inside it.
  TempDir dir_;
  platform::Places places_;
  Launcher launcher_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::shared_ptr<engine::FakeRunner> runner_ = std::make_shared<engine::FakeRunner>();
  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<Server> server_;
};

TEST_F(WatchingTest, PlayersAndTheWatchServer) {
  Watching w(engine_, server_.get(), launcher_);
  auto players = w.Players();
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0].ID, dir_ / "bin/vlc");

  // A paused stream download resumes and opens at its address in the player found (the default
  // program is no stream player here).
  std::string paused = Add("http://127.0.0.1/film.m3u8", "stream", true);
  EXPECT_TRUE(w.Watch(paused, "").ok());
  EXPECT_TRUE(Running(paused));
  EXPECT_EQ(PlayerArgs(), *w.StreamAddress(paused) + "\n");

  // The chosen player, and one that isn't a known stream player.
  EXPECT_TRUE(w.Watch(paused, players[0].ID).ok());
  EXPECT_EQ(PlayerArgs(), server_->URL(*engine_->Get(paused)) + "\n");
  // A player named by the caller gets no fallback: the error comes back although the script could
  // have played the stream.
  EXPECT_TRUE(base::Is(w.Watch(paused, "/bin/sh"), platform::ErrNoStreamPlayer));

  EXPECT_TRUE(base::Is(w.Watch("000000000000", ""), engine::ErrNoSuchDownload));
  EXPECT_TRUE(base::Is(w.StreamAddress("000000000000").error(), engine::ErrNoSuchDownload));
}

TEST_F(WatchingTest, WithoutAStreamPlayer) {
  // The launcher from SetUp holds only the directory and searches it on each call, so removing the
  // script now is enough.
  std::filesystem::remove(dir_ / "bin/vlc");
  Watching w(engine_, server_.get(), launcher_);
  std::string half = Add("http://127.0.0.1/half.mp4", "http");
  std::string apart = Add("http://127.0.0.1/apart", "stream");
  std::string nothing = Add("http://127.0.0.1/nothing.m3u8", "stream");
  ASSERT_TRUE(Running(half) && Running(apart) && Running(nothing));
  // A running status can come before the path or the tracks. Without these two waits, Watch could
  // answer that the download hasn't started.
  ASSERT_TRUE(WaitUntil([&] { return !engine_->Get(half)->Path.empty(); }));
  ASSERT_TRUE(WaitUntil([&] { return engine_->Handoffs().Available(apart, 0)->Separate; }));

  // With no player found, the call falls past the server branch and opens the claimed path.
  EXPECT_TRUE(w.Watch(half, "").ok());
  EXPECT_EQ(Opened(), std::vector<std::string>{engine_->Get(half)->Path});
  EXPECT_EQ(w.Watch(apart, "").Message(),
            "watching this while it downloads needs a video player that plays streams, such as "
            "VLC (videolan.org); it opens normally once it has finished");
  // This one has neither separate tracks nor a path, so Watch reaches its last return.
  EXPECT_EQ(w.Watch(nothing, "").Message(), "it hasn't started yet; try again in a moment");

  // Without a watch server: no address, and files open as files.
  Watching none(engine_, nullptr, launcher_);
  EXPECT_EQ(none.StreamAddress(half).error().Message(), "streaming isn't available");
  EXPECT_TRUE(none.Watch(half, "").ok());
  // One opening from the earlier Watch of half and one from this; the two failed calls between
  // them added none.
  EXPECT_EQ(Opened().size(), 2u);
}

}  // namespace
}  // namespace zorv::watch
