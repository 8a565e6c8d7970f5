// A process hosting the engine is killed outright in the middle of its runs, and the engine is
// started again on the same list.json: nothing that was running or partly fetched is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>

#include "base/json.hpp"
#include "base/process.hpp"
#include "engine/engine.hpp"
#include "engine/list_file.hpp"
#include "engine/queue_control.hpp"
#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kHostEnv[] = "ZORV_ENGINE_HOST";

Settings HostSettings(const std::string& dir) {
  Settings s;
  s.DownloadDir = dir + "/Downloads";
  s.MaxActive = 2;
  s.Queues = {testing::Queue("main", 2), testing::Queue("q", 2)};
  return s;
}

// Writes into its work folder until it is stopped, reporting progress.
class WritingRunner : public Runner {
 public:
  base::Error Run(const base::Context& ctx, Job job, Reporter& r) override {
    fs::create_directories(job.WorkDir);
    std::ofstream part(job.WorkDir + "/data.part", std::ios::binary | std::ios::app);
    int64_t done = 0;
    while (!ctx.WaitFor(20ms)) {
      part << std::string(4096, 'z') << std::flush;
      done += 4096;
      r.Progress({.Done = done, .Resumable = true});
    }
    return ctx.Err();
  }
};

// The host: run only by the crash test, in a process of its own that the test kills.
TEST(EngineHost, Serve) {
  const char* dir = ::getenv(kHostEnv);
  if (!dir) GTEST_SKIP() << "started only by the crash test";
  Options o;
  o.Store = NewListFile(std::string(dir) + "/list.json");
  o.Runners = {{"http", std::make_shared<WritingRunner>()}};
  o.WorkRoot = std::string(dir) + "/work";
  o.Settings = HostSettings(dir);
  auto engine = Engine::New(o);
  for (int i = 1; i <= 3; i++) {
    AddRequest r;
    r.URL = "https://example.test/" + std::to_string(i);
    r.Queue = "q";
    ASSERT_TRUE(engine->Add(r));
  }
  AddRequest paused;
  paused.URL = "https://example.test/paused";
  paused.Queue = "q";
  paused.Paused = true;
  ASSERT_TRUE(engine->Add(paused));
  engine->Queues().StartQueue("q");
  for (;;) std::this_thread::sleep_for(1h);
}

std::vector<Download> LoadList(const std::string& path) {
  std::vector<Download> list;
  (void)NewListFile(path)->Load(&list);  // a failed load leaves the list empty: the checks see it
  return list;
}

// The list while its engine runs, read as text: a load as the program does it at its start would
// sweep away the temporary file of a save under way.
std::vector<Download> ReadList(const std::string& path) {
  std::vector<Download> list;
  (void)base::json::Unmarshal(testing::ReadFile(path), &list);  // as above: an empty list fails
  return list;
}

std::map<std::string, Download> ByURL(const std::vector<Download>& list) {
  std::map<std::string, Download> out;
  for (const Download& d : list) out[d.URL] = d;
  return out;
}

TEST(Crash, KilledHostRestartsOnTheSameList) {
  testing::TempDir dir;
  std::string list_path = dir / "list.json";
  std::string stray = dir / ("work/" + std::string(32, 'e'));
  testing::WriteFile(stray + "/data.part", "nobody's");

  auto host = base::Process::Start(base::Command{
      .program = "/proc/self/exe",
      .args = {"--gtest_filter=EngineHost.Serve"},
      .add_env = {std::string(kHostEnv) + "=" + dir.path()},
      .capture_stdout = false,
      .capture_stderr = false,
  });
  ASSERT_TRUE(host) << host.error().Message();
  // Wait until list.json shows two runs whose work folders hold partial data.
  bool running = testing::WaitUntil(
      [&] {
        int ready = 0;
        for (const Download& d : ReadList(list_path)) {
          std::error_code ec;
          auto size = fs::file_size(dir / ("work/" + d.Work + "/data.part"), ec);
          ready += d.Status == "downloading" && !ec && size > 0;
        }
        return ready == 2;
      },
      60s);
  (*host)->KillGroup(SIGKILL);
  (*host)->Wait();
  ASSERT_TRUE(running) << "the host never had two runs going";
  EXPECT_FALSE(fs::exists(stray)) << "the host's start swept the stray folder";
  testing::WriteFile(stray + "/data.part", "nobody's");

  // What the host saved last, with the waiting download being removed when it was killed.
  std::vector<Download> saved = LoadList(list_path);
  ASSERT_EQ(saved.size(), 4u);
  auto before = ByURL(saved);
  Download& third = before["https://example.test/3"];
  ASSERT_EQ(third.Status, "queued");
  for (Download& d : saved) {
    if (d.ID == third.ID) d.Status = "removing";
  }
  ASSERT_FALSE(NewListFile(list_path)->Save(saved));
  testing::WriteFile(dir / ("work/" + third.Work + "/data.part"), "partial");

  Options o;
  o.Store = NewListFile(list_path);
  auto runner = std::make_shared<FakeRunner>();
  runner->SetDefault(FakeRunner::UntilCancelled());
  o.Runners = {{"http", runner}};
  o.WorkRoot = dir / "work";
  o.Settings = HostSettings(dir.path());
  testing::LogCapture log;
  o.Log = log.Logger();
  {
    auto engine = Engine::New(o);
    auto after = ByURL(engine->List());
    ASSERT_EQ(after.size(), 3u);
    for (const char* url : {"https://example.test/1", "https://example.test/2"}) {
      EXPECT_EQ(after[url].Status, "queued") << url;
      EXPECT_GT(fs::file_size(dir / ("work/" + after[url].Work + "/data.part")), 0u) << url;
    }
    EXPECT_EQ(after["https://example.test/paused"].Status, "paused");
    EXPECT_FALSE(after.contains("https://example.test/3"));
    EXPECT_FALSE(fs::exists(dir / ("work/" + third.Work)));
    EXPECT_FALSE(fs::exists(stray));
    engine->Shutdown(base::Context());
  }

  // Now list.json itself is damaged: it is set aside and no work folder is touched.
  std::string text = testing::ReadFile(list_path);
  testing::WriteFile(list_path, text.substr(0, text.size() / 2));
  testing::WriteFile(stray + "/data.part", "nobody's");
  std::set<std::string> folders;
  for (const auto& e : fs::directory_iterator(dir / "work")) folders.insert(e.path().filename());
  {
    auto engine = Engine::New(o);
    EXPECT_EQ(log.Count("couldn't load the download list"), 1);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "work")) left.insert(e.path().filename());
    EXPECT_EQ(left, folders);
    engine->Shutdown(base::Context());
  }
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("list.json.broken-")) {
      aside++;
      EXPECT_EQ(testing::ReadFile(e.path().string()), text.substr(0, text.size() / 2));
    }
  }
  EXPECT_EQ(aside, 1);
}

}  // namespace
}  // namespace zorv::engine
