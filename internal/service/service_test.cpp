#include "service/service.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/format.hpp"
#include "service/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::service {
namespace {

using testing::Browser;
using testing::CountingPower;
using testing::LogBook;
using testing::TempHome;
using testing::WaitUntil;

Options OptionsIn(const TempHome& home, LogBook& log) {
  Options o;
  o.Paths = home.Paths();
  o.Log = log.logger();
  o.Power = std::make_shared<CountingPower>();
  return o;
}

// The program's paths for ZORV_HOME set to the home, as the program computes them.
class ZorvHome {
 public:
  explicit ZorvHome(const TempHome& home) {
    const char* old = std::getenv("ZORV_HOME");
    had_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("ZORV_HOME", home.dir().c_str(), 1);
    auto p = platform::DefaultPaths();
    EXPECT_TRUE(p.has_value());
    if (p) paths = *p;
  }
  ~ZorvHome() {
    if (had_) {
      ::setenv("ZORV_HOME", old_.c_str(), 1);
    } else {
      ::unsetenv("ZORV_HOME");
    }
  }
  platform::Paths paths;

 private:
  bool had_ = false;
  std::string old_;
};

std::shared_ptr<Service> MustStart(Options o) {
  auto s = Service::Start(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? *s : nullptr;
}

// The download's status in list.json, "" when it isn't there.
std::string SavedStatus(const std::string& list_file, const std::string& id) {
  std::vector<engine::Download> list;
  std::string text = testutil::ReadFile(list_file);
  if (base::json::Unmarshal(text, &list)) return "";
  for (const auto& d : list) {
    if (d.ID == id) return d.Status;
  }
  return "";
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string AddLine(int rid, const std::string& url) {
  return base::Sprintf(R"({"type":"add","rid":%d,"url":%q,"kind":"http","ask":false})", rid, url);
}

// The id of the download that an "add" reply carries.
std::string AddedID(const base::json::Value& reply) {
  const base::json::Value* d = reply.Find("download");
  if (!d) return "";
  const base::json::Value* id = d->Find("id");
  return id ? id->text : "";
}

TEST(ServiceLifeTest, AddOverTheSocketThenQuitAndResume) {
  TempHome home;
  LogBook log;
  testserver::Server server;
  constexpr uint64_t kSize = 3 << 20;
  server.Serve("/files/quick.bin", testserver::Route::Generated(kSize, 7));
  auto slow = testserver::Route::Generated(kSize, 9);
  slow.throttle = 256 << 10;
  server.Serve("/files/slow.bin", slow);

  ZorvHome zorv_home(home);
  Options o = OptionsIn(home, log);
  o.Paths = zorv_home.paths;
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  std::string quick_id, slow_id;
  {
    Browser b(o.Paths.Socket);
    ASSERT_TRUE(b.ok());
    std::string with_headers = AddLine(1, server.URL("/files/quick.bin"));
    with_headers.insert(with_headers.size() - 1,
                        R"(,"headers":{"Referer":"http://127.0.0.1/secret-page"})");
    b.Send(with_headers);
    auto reply = b.Next("reply", 1);
    ASSERT_NE(reply.Find("ok"), nullptr);
    EXPECT_TRUE(reply.Find("ok")->boolean);
    quick_id = AddedID(reply);
    ASSERT_FALSE(quick_id.empty());
    ASSERT_TRUE(WaitUntil([&] {
      auto d = s->Engine->Get(quick_id);
      return d && d->Status == engine::kStatusDone;
    }));
    auto d = s->Engine->Get(quick_id);
    EXPECT_EQ(std::filesystem::path(d->Path).parent_path(), o.Paths.Downloads);
    // A finished download's page headers stay out of the list file.
    ASSERT_TRUE(
        WaitUntil([&] { return SavedStatus(o.Paths.State, quick_id) == engine::kStatusDone; }));
    EXPECT_EQ(testutil::ReadFile(o.Paths.State).find("secret-page"), std::string::npos);
    EXPECT_EQ(testutil::RunTool("sha256sum", {d->Path}).substr(0, 64),
              testserver::PatternSHA256Hex(7, kSize));

    b.Send(AddLine(2, server.URL("/files/slow.bin")));
    slow_id = AddedID(b.Next("reply", 2));
    ASSERT_FALSE(slow_id.empty());
  }
  ASSERT_TRUE(WaitUntil([&] {
    auto d = s->Engine->Get(slow_id);
    return d && d->Done > 0;
  }));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  s->Close(ctx);
  cancel();
  EXPECT_EQ(SavedStatus(o.Paths.State, slow_id), engine::kStatusQueued);
  EXPECT_EQ(ModeOf(o.Paths.State), 0600u);
  s.reset();

  // The next start picks the download up again and finishes it.
  server.Serve("/files/slow.bin", testserver::Route::Generated(kSize, 9));
  auto again = MustStart(o);
  ASSERT_TRUE(again);
  ASSERT_TRUE(WaitUntil([&] {
    auto d = again->Engine->Get(slow_id);
    return d && d->Status == engine::kStatusDone;
  }));
  auto d = again->Engine->Get(slow_id);
  EXPECT_EQ(testutil::RunTool("sha256sum", {d->Path}).substr(0, 64),
            testserver::PatternSHA256Hex(9, kSize));
}

TEST(ServiceTest, SecondStartOnTheSameHomeIsRefused) {
  TempHome home;
  LogBook log;
  auto first = MustStart(OptionsIn(home, log));
  ASSERT_TRUE(first);
  auto second = Service::Start(OptionsIn(home, log));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "another Zorv is already running");

  Browser b(home.Paths().Socket);
  ASSERT_TRUE(b.ok());
  b.Send(R"({"type":"list","rid":5})");
  auto reply = b.Next("reply", 5);
  ASSERT_NE(reply.Find("ok"), nullptr);
  EXPECT_TRUE(reply.Find("ok")->boolean);
}

// The extension's folder is written at the start and rewritten only when its files changed; an
// empty folder path skips the step without a word.
TEST(ServiceTest, StartWritesTheExtensionFolderOnce) {
  TempHome home;
  const std::string updated =
      "the browser extension's folder was updated; a browser that loaded it is told to reload it";
  Options o;
  {
    LogBook log;
    o = OptionsIn(home, log);
    o.Paths.Extension = home.dir() + "/data/extension";
    auto s = MustStart(o);
    ASSERT_TRUE(s);
    s->Close(base::Context::Background());
    EXPECT_TRUE(log.Has(updated));
    std::string manifest = testutil::ReadFile(o.Paths.Extension + "/manifest.json");
    EXPECT_NE(manifest.find("\"key\""), std::string::npos);
    EXPECT_EQ(manifest.find("__KEY__"), std::string::npos);
  }
  {
    LogBook log;
    Options again = OptionsIn(home, log);
    again.Paths.Extension = o.Paths.Extension;
    auto s = MustStart(again);
    ASSERT_TRUE(s);
    s->Close(base::Context::Background());
    EXPECT_FALSE(log.Has(updated));
  }
  {
    LogBook log;
    auto s = MustStart(OptionsIn(home, log));
    ASSERT_TRUE(s);
    s->Close(base::Context::Background());
    EXPECT_FALSE(log.Has(updated));
    EXPECT_FALSE(log.Has("couldn't update the browser extension's folder"));
  }
}

// Watching a download goes through the service's watch server to the player the launcher starts.
TEST(ServiceTest, WatchPlaysADownloadAtItsStreamAddress) {
  TempHome home;
  LogBook log;
  testserver::Server server;
  server.Serve("/files/film.mp4", testserver::Route::Generated(1 << 20, 3));
  std::mutex mu;
  std::vector<std::string> played;
  watch::Launcher launcher;
  launcher.StreamPlayers = [](const std::string&) { return std::vector<platform::Player>{}; };
  launcher.PlayStream = [&](const std::string& address, const std::string&) {
    std::lock_guard lock(mu);
    played.push_back(address);
    return base::Error();
  };
  launcher.PlayStreamWith = [](const std::string&, const std::string&) {
    return base::Error(platform::ErrNoStreamPlayer);
  };
  launcher.Open = [](const std::string&) { return base::Error(); };
  Options o = OptionsIn(home, log);
  o.Players = launcher;
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  engine::AddRequest a;
  a.URL = server.URL("/files/film.mp4");
  a.Confirmed = true;
  auto added = s->Engine->Add(a);
  ASSERT_TRUE(added.has_value());
  const std::string id = added->Download.ID;
  ASSERT_TRUE(WaitUntil([&] {
    auto d = s->Engine->Get(id);
    return d && d->Status == engine::kStatusDone;
  }));
  auto address = s->Watching().StreamAddress(id);
  ASSERT_TRUE(address.has_value()) << address.error().Message();
  EXPECT_TRUE(address->starts_with("http://127.0.0.1:")) << *address;
  EXPECT_FALSE(s->Watching().Watch(id, ""));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(played, std::vector<std::string>{*address});
  }
  EXPECT_EQ(s->Watching().Watch("nope", "").Message(), "no such download");
  s->Close(base::Context::Background());
}

TEST(ServiceTest, UpdateSavesNormalisesAndTellsEveryone) {
  TempHome home;
  LogBook log;
  auto s = MustStart(OptionsIn(home, log));
  ASSERT_TRUE(s);
  Browser b(home.Paths().Socket);
  ASSERT_TRUE(b.ok());
  b.Send(R"({"type":"subscribe","rid":1,"build":"x"})");
  ASSERT_FALSE(b.Next("reply", 1).IsNull());
  std::vector<int64_t> heard;
  s->Settings().OnSettingsChanged([&](const config::Config& c) { heard.push_back(c.Connections); });

  auto updated = s->Settings().Update([](config::Config& c) { c.Connections = 100; });
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->Connections, 32);
  auto line = b.Next("config");
  ASSERT_FALSE(line.IsNull());
  EXPECT_EQ(line.Find("config")->Find("connections")->text, "32");

  // A change that changes nothing is still saved and announced.
  std::filesystem::remove(home.Paths().Config);
  ASSERT_TRUE(s->Settings().Update([](config::Config&) {}).has_value());
  EXPECT_TRUE(std::filesystem::exists(home.Paths().Config));
  EXPECT_EQ(ModeOf(home.Paths().Config), 0600u);
  EXPECT_EQ(heard, (std::vector<int64_t>{32, 32}));

  // A save that fails changes and announces nothing.
  std::filesystem::remove(home.Paths().Config);
  std::filesystem::create_directories(home.Paths().Config + "/in-the-way");
  auto failed = s->Settings().Update([](config::Config& c) { c.Connections = 4; });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(s->Settings().Config().Connections, 32);
  EXPECT_EQ(heard.size(), 2u);
}

TEST(ServiceTest, BrowserSettingsChangeAppliesCaptions) {
  TempHome home;
  LogBook log;
  auto s = MustStart(OptionsIn(home, log));
  ASSERT_TRUE(s);
  Browser b(home.Paths().Socket);
  ASSERT_TRUE(b.ok());
  b.Send(
      R"({"type":"config","rid":3,"set":{"captions":{"how":"srt","language":"pt-BR"},"connections":4}})");
  auto reply = b.Next("reply", 3);
  ASSERT_NE(reply.Find("ok"), nullptr);
  EXPECT_TRUE(reply.Find("ok")->boolean);
  EXPECT_EQ(s->Settings().Config().Captions.How, "srt");
  EXPECT_EQ(s->Settings().Config().Captions.Language, "pt-BR");
  EXPECT_EQ(s->Settings().Config().Connections, 4);
}

TEST(ServiceTest, DamagedSettingsGiveDefaultsAndAreKeptAside) {
  TempHome home;
  LogBook log;
  testutil::WriteFile(home.Paths().Config, "{\"connections\": 5,");
  auto s = MustStart(OptionsIn(home, log));
  ASSERT_TRUE(s);
  EXPECT_TRUE(log.Has("couldn't read the settings; using defaults"));
  EXPECT_EQ(s->Settings().Config().Connections, 8);
  EXPECT_EQ(s->Settings().Config().DownloadDir, home.Paths().Downloads);
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(home.path("config"))) {
    kept |= e.path().filename().string().starts_with("settings.json.broken-");
  }
  EXPECT_TRUE(kept);
}

TEST(ServiceTest, FirstBrowserContactIsRememberedOnce) {
  TempHome home;
  LogBook log;
  auto s = MustStart(OptionsIn(home, log));
  ASSERT_TRUE(s);
  int contacts = 0;
  s->Browser().OnBrowserContact([&] { contacts++; });
  EXPECT_TRUE(s->Browser().LastContact().IsZero());
  s->Browser().Contact();
  base::Time first = s->Browser().LastContact();
  s->Browser().Contact();
  EXPECT_EQ(contacts, 1);
  EXPECT_FALSE(first.IsZero());
  EXPECT_GE(s->Browser().LastContact().UnixNano(), first.UnixNano());
  EXPECT_TRUE(s->Settings().Config().BrowserConnected);

  std::vector<std::string> builds;
  s->Browser().OnExtensionBehind([&](const std::string& b) { builds.push_back(b); });
  s->Browser().Behind("b7");
  EXPECT_EQ(s->Browser().BrowserBuild(), "b7");
  s->Browser().Behind("");
  EXPECT_EQ(s->Browser().BrowserBuild(), "");
  EXPECT_EQ(builds, (std::vector<std::string>{"b7", ""}));
}

class FakeWindow : public protocol::Window {
 public:
  base::Error OpenPage(std::string_view address) override {
    pages.emplace_back(address);
    return {};
  }
  std::function<void(const std::string&, const base::Error&)> ReadPlaylist(
      std::string_view) override {
    return [](const std::string&, const base::Error&) {};
  }
  void Show(std::string_view id) override { shown.emplace_back(id); }
  void ShowLinks(std::string_view) override {}
  std::vector<std::string> pages, shown;
};

TEST(ServiceTest, WindowRequests) {
  TempHome home;
  LogBook log;
  auto s = MustStart(OptionsIn(home, log));
  ASSERT_TRUE(s);
  s->Window().Show("abc");  // no window yet: nothing happens
  s->Window().ReadPlaylist("https://example.invalid/list")("", {});
  EXPECT_EQ(s->Window().OpenPage("https://127.0.0.1/x").Message(),
            "no window to open the page from");
  auto w = std::make_shared<FakeWindow>();
  s->Window().SetWindow(w);
  EXPECT_EQ(s->Window().OpenPage("file:///etc/passwd").Message(), "only web pages are opened");
  EXPECT_FALSE(s->Window().OpenPage("https://127.0.0.1/x"));
  s->Window().Show("abc");
  EXPECT_EQ(w->pages, (std::vector<std::string>{"https://127.0.0.1/x"}));
  EXPECT_EQ(w->shown, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(s->Window().Open("nope").Message(), "no such download");
}

// Queues.

TEST(ServiceQueuesTest, SaveAndDeleteQueues) {
  TempHome home;
  LogBook log;
  auto s = MustStart(OptionsIn(home, log));
  ASSERT_TRUE(s);
  config::Queue q;
  q.Name = "   ";
  EXPECT_EQ(s->Queues().SaveQueue(q).error().Message(), "give the queue a name");
  q.Name = "  Night  ";
  auto saved = s->Queues().SaveQueue(q);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Name, "Night");
  EXPECT_TRUE(RE2::FullMatch(saved->ID, "q[0-9a-f]{8}")) << saved->ID;
  q.ID = "qnothere";
  EXPECT_EQ(s->Queues().SaveQueue(q).error().Message(), "no such queue");

  for (int i = 1; i < 20; i++) {
    config::Queue more;
    more.Name = base::Sprintf("Q%d", i);
    ASSERT_TRUE(s->Queues().SaveQueue(more).has_value()) << i;
  }
  config::Queue one_more;
  one_more.Name = "too many";
  EXPECT_EQ(s->Queues().SaveQueue(one_more).error().Message(),
            "there can be 20 queues besides Main; delete one first");
  saved->AtOnce = 2;
  EXPECT_TRUE(s->Queues().SaveQueue(*saved).has_value());  // changing one still works

  EXPECT_EQ(s->Queues().DeleteQueue("main", false).Message(), "the Main queue can't be deleted");
  EXPECT_FALSE(s->Queues().DeleteQueue(saved->ID, false));
  EXPECT_FALSE(s->Settings().Config().Queue(saved->ID).second);
  auto queues = s->Queues().List();
  ASSERT_FALSE(queues.empty());
  EXPECT_EQ(queues.front().Queue.ID, "main");
  EXPECT_TRUE(queues.front().Running);
}

TEST(ServiceQueuesTest, DeletingAQueueMovesOrDropsItsDownloads) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    TempHome home;
    LogBook log;
    testserver::Server server;
    server.Serve("/a.bin", testserver::Route::Generated(1000, 1));
    auto s = MustStart(OptionsIn(home, log));
    ASSERT_TRUE(s);
    config::Queue q;
    q.Name = "Later";
    auto saved = s->Queues().SaveQueue(q);
    ASSERT_TRUE(saved.has_value());
    engine::AddRequest done_one;
    done_one.URL = server.URL("/a.bin");
    done_one.Confirmed = true;
    auto first = s->Engine->Add(done_one);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(WaitUntil([&] {
      auto d = s->Engine->Get(first->Download.ID);
      return d && d->Status == engine::kStatusDone;
    }));
    ASSERT_FALSE(s->Engine->MoveToQueue({first->Download.ID}, saved->ID));
    engine::AddRequest waiting;
    waiting.URL = server.URL("/b.bin");
    waiting.Confirmed = true;
    waiting.Queue = saved->ID;
    auto second = s->Engine->Add(waiting);
    ASSERT_TRUE(second.has_value());

    ASSERT_FALSE(s->Queues().DeleteQueue(saved->ID, drop));
    auto d1 = s->Engine->Get(first->Download.ID);
    ASSERT_TRUE(d1.has_value());
    EXPECT_EQ(d1->Queue, "main");
    if (drop) {
      EXPECT_TRUE(WaitUntil([&] { return !s->Engine->Get(second->Download.ID).has_value(); }));
    } else {
      auto d2 = s->Engine->Get(second->Download.ID);
      ASSERT_TRUE(d2.has_value());
      EXPECT_EQ(d2->Queue, "main");
    }
  }
}

TEST(ServiceQueuesTest, CountdownsReplaceCancelAndAct) {
  TempHome home;
  LogBook log;
  auto o = OptionsIn(home, log);
  auto power = std::make_shared<CountingPower>();
  o.Power = power;
  o.CountdownLength = std::chrono::hours(1);
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  std::vector<std::string> heard;  // the queue of each countdown heard, "" for an end
  std::mutex mu;
  s->Queues().OnCountdown([&](const Countdown* c) {
    std::lock_guard lock(mu);
    heard.push_back(c ? c->Queue : "");
  });
  int queue_events = 0;
  s->Queues().OnQueuesChanged([&] { queue_events++; });
  int quits = 0;
  s->Queues().OnQuit([&] { quits++; });

  config::Queue a, b, plain;
  a.Name = "A";
  a.WhenDone = "sleep";
  b.Name = "B";
  b.WhenDone = "quit";
  plain.Name = "Plain";
  a = *s->Queues().SaveQueue(a);
  b = *s->Queues().SaveQueue(b);
  plain = *s->Queues().SaveQueue(plain);

  s->Queues().ActNow();  // nothing pending: nothing happens
  s->Queues().CancelCountdown();
  s->Queues().QueueEvent({std::string(engine::kQueueDone), plain.ID});
  EXPECT_FALSE(s->Queues().PendingCountdown());

  s->Queues().QueueEvent({std::string(engine::kQueueDone), a.ID});
  s->Queues().QueueEvent({std::string(engine::kQueueDone), b.ID});
  ASSERT_TRUE(s->Queues().PendingCountdown());
  EXPECT_EQ(s->Queues().PendingCountdown()->Queue, b.ID);
  EXPECT_EQ(s->Queues().PendingCountdown()->Action, "quit");
  s->Queues().CancelCountdown();
  EXPECT_FALSE(s->Queues().PendingCountdown());
  EXPECT_TRUE(log.Has("the user called off a queue's when-done action"));
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(power->sleeps, 0);

  s->Queues().QueueEvent({std::string(engine::kQueueDone), b.ID});
  s->Queues().ActNow();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(queue_events, 4);
  std::lock_guard lock(mu);
  EXPECT_EQ(heard, (std::vector<std::string>{a.ID, b.ID, "", b.ID, ""}));
}

size_t ThreadsNow() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A countdown has one timer, and calling the countdown off or starting another one ends it
// before the call returns: no timer outlives its countdown.
TEST(ServiceQueuesTest, CountdownTimersEndWithTheirCountdown) {
  TempHome home;
  LogBook log;
  auto o = OptionsIn(home, log);
  o.Power = std::make_shared<CountingPower>();
  o.CountdownLength = std::chrono::hours(1);
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  config::Queue a, b;
  a.Name = "A";
  a.WhenDone = "sleep";
  b.Name = "B";
  b.WhenDone = "sleep";
  a = *s->Queues().SaveQueue(a);
  b = *s->Queues().SaveQueue(b);

  // The service's other threads come and go on their own (one more was seen at times), so one
  // thread of slack is allowed; a timer left behind per round would pass it within two rounds.
  const size_t before = ThreadsNow() + 1;
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    s->Queues().QueueEvent({std::string(engine::kQueueDone), a.ID});
    s->Queues().QueueEvent({std::string(engine::kQueueDone), b.ID});
    EXPECT_LE(ThreadsNow(), before + 1) << "the replaced timer is gone";
    s->Queues().CancelCountdown();
    EXPECT_LE(ThreadsNow(), before) << "the called-off timer is gone";
  }
}

TEST(ServiceQueuesTest, CountdownAtIsWrittenWithTheLocalOffset) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved_tz = old_tz ? old_tz : "";
  struct c {
    const char* tz;
    int64_t nanos;
    std::string want;
  };
  for (const c& tc : {
           c{"<+0530>-5:30", 500'000'000, "2025-12-15T17:30:00.5+05:30"},
           c{"<-0300>3", 0, "2025-12-15T09:00:00-03:00"},
           c{"UTC0", 120, "2025-12-15T12:00:00.00000012Z"},
       }) {
    SCOPED_TRACE(tc.tz);
    ::setenv("TZ", tc.tz, 1);
    ::tzset();
    Countdown cd{.Queue = "q1",
                 .Name = "Night",
                 .Action = "sleep",
                 .At = base::Time::FromUnix(1765800000, tc.nanos)};
    std::string json = base::json::Marshal(cd);
    EXPECT_NE(json.find("\"at\":\"" + tc.want + "\""), std::string::npos) << json;
    Countdown back;
    ASSERT_FALSE(base::json::Unmarshal(json, &back));
    EXPECT_EQ(static_cast<const base::Time&>(back.At), static_cast<const base::Time&>(cd.At));
  }
  if (old_tz) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(ServiceLifeTest, DoneQueueCountsDownToSleepOnce) {
  TempHome home;
  LogBook log;
  testserver::Server server;
  server.Serve("/one.bin", testserver::Route::Generated(4096, 3));
  auto o = OptionsIn(home, log);
  auto power = std::make_shared<CountingPower>();
  o.Power = power;
  o.CountdownLength = std::chrono::milliseconds(300);
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  std::atomic<int> ends{0};
  s->Queues().OnCountdown([&](const Countdown* c) {
    if (!c) ends++;
  });
  config::Queue q;
  q.Name = "Tonight";
  q.AtOnce = 1;
  q.WhenDone = "sleep";
  auto saved = s->Queues().SaveQueue(q);
  ASSERT_TRUE(saved.has_value());
  engine::AddRequest a;
  a.URL = server.URL("/one.bin");
  a.Confirmed = true;
  a.Queue = saved->ID;
  ASSERT_TRUE(s->Engine->Add(a).has_value());
  s->Engine->StartQueue(saved->ID);
  ASSERT_TRUE(WaitUntil([&] { return power->sleeps.load() == 1; }));
  EXPECT_TRUE(log.Has("a queue is done"));
  // Let the countdown's time pass again: the action was carried out once only.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(power->sleeps, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(s->Queues().PendingCountdown());
}

TEST(ServiceTest, QuittingCallsTheCountdownOff) {
  TempHome home;
  LogBook log;
  auto o = OptionsIn(home, log);
  auto power = std::make_shared<CountingPower>();
  o.Power = power;
  o.CountdownLength = std::chrono::milliseconds(200);
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  config::Queue q;
  q.Name = "Off";
  q.WhenDone = "shutdown";
  q = *s->Queues().SaveQueue(q);
  s->Queues().QueueEvent({std::string(engine::kQueueDone), q.ID});
  s->Close(base::Context::Background());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(power->offs, 0);
  EXPECT_TRUE(log.Has("the user called off a queue's when-done action"));
}

// Start at login.

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    had_ = std::getenv("XDG_CONFIG_HOME") != nullptr;
    ::setenv("XDG_CONFIG_HOME", home_.path("xdg").c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  std::string entryFile() const { return home_.path("xdg/autostart/zorv.desktop"); }
  TempHome home_;
  LogBook log_;
  std::string old_;
  bool had_ = false;
};

TEST_F(AutostartTest, FirstRunTurnsItOnOnceAndLaterRunsLeaveItAlone) {
  auto s = MustStart(OptionsIn(home_, log_));
  ASSERT_TRUE(s);
  auto [on0, available0, err0] = s->StartAtLogin().State();
  EXPECT_FALSE(on0);
  EXPECT_FALSE(available0);
  EXPECT_FALSE(err0);
  EXPECT_EQ(s->StartAtLogin().Set(true).Message(),
            "this copy of Zorv can't start at login (a development build, or ZORV_HOME is set)");

  platform::Autostart entry{"/opt/zorv/zorv"};
  s->StartAtLogin().Use(entry);
  EXPECT_TRUE(std::filesystem::exists(entryFile()));
  EXPECT_TRUE(log_.Has("Zorv starts at login from now on"));
  EXPECT_TRUE(s->Settings().Config().StartAtLoginSet);
  EXPECT_NE(testutil::ReadFile(home_.Paths().Config).find("\"startAtLoginSet\": true"),
            std::string::npos);

  // The user turns it off; the program never turns it on by itself again.
  ASSERT_FALSE(s->StartAtLogin().Set(false));
  s->StartAtLogin().Use(entry);
  auto [on, available, err] = s->StartAtLogin().State();
  EXPECT_FALSE(on);
  EXPECT_TRUE(available);
  EXPECT_FALSE(err);
  EXPECT_EQ(log_.Count("Zorv starts at login from now on"), 1);
}

}  // namespace
}  // namespace zorv::service
