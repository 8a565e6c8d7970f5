#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "engine/actions.hpp"
#include "protocol/test_fixture.hpp"

namespace zorv::protocol::testing {
namespace {

// The statuses a client saw in "added" and "update" lines of one download, until it is done.
std::vector<std::string> StatusesUntilDone(TestClient& c) {
  std::vector<std::string> got;
  for (;;) {
    auto line = c.Next();
    if (!line) break;
    std::string type = Text(*line, "type");
    if (type != "added" && type != "update") continue;
    std::string status = Text(*line->Find("download"), "status");
    got.push_back(type + ":" + status);
    if (status == "done") break;
  }
  return got;
}

TEST_F(HandlerTest, SubscribersSeeTheSameBroadcastsInOrder) {
  runner_->SetDefault(engine::FakeRunner::Finish("clip.mp4"));
  Serve();
  auto a = Connect(), b = Connect(), quiet = Connect();
  for (auto* c : {a.get(), b.get()}) {
    Value reply = c->Ask(R"({"type":"subscribe","rid":1,"build":"b2"})");
    ASSERT_TRUE(Ok(reply)) << ErrorOf(reply);
    EXPECT_EQ(reply.Find("downloads")->type, Value::Type::kArray);
    EXPECT_EQ(Text(reply, "extension_build"), "b2");
    EXPECT_EQ(Text(*reply.Find("config"), "download_dir"), dir_ / "Downloads");
  }
  // The add is sent by a client that never subscribed: it gets its reply and nothing else.
  Value added = quiet->Ask(
      R"({"type":"add","rid":"r1","url":"https://example.com/watch?v=1","kind":"ytdlp","ask":false})");
  ASSERT_TRUE(Ok(added)) << ErrorOf(added);
  EXPECT_EQ(Text(*added.Find("download"), "kind"), "ytdlp");
  EXPECT_FALSE(added.Find("duplicate")->boolean);
  auto d = engine_->Get(Text(*added.Find("download"), "id"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Kind, "stream");

  auto seen_a = StatusesUntilDone(*a);
  auto seen_b = StatusesUntilDone(*b);
  ASSERT_GE(seen_a.size(), 2u);
  EXPECT_EQ(seen_a.front().substr(0, 6), "added:");
  EXPECT_EQ(seen_a.back(), "update:done");
  EXPECT_EQ(seen_a, seen_b);
  EXPECT_FALSE(quiet->Next(300ms));
}

TEST_F(HandlerTest, EnvelopeAndBadRequests) {
  Serve();
  auto c = Connect();
  struct Case {
    std::string line;
    std::string rid;  // as JSON
    std::string error_start;
  } cases[] = {
      {"{", "null", "bad request: "},
      {R"({"type":5,"rid":7})", "7", "bad request: "},
      {R"({"type":"frob","rid":"x"})", R"("x")", R"(unknown request "frob")"},
      {R"({"type":"add","rid":{"n":[1]},"url":"https://e.com/a","kind":"ftp"})", R"({"n":[1]})",
       R"(unknown kind "ftp")"},
      {R"({"type":"pause","rid":3,"id":"nope"})", "3", "no such download"},
      {R"({"type":"look","rid":4,"url":"file:///etc/passwd"})", "4",
       "need an http or https address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    c->Send(tc.line);
    auto reply = c->Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Text(*reply, "type"), "reply");
    EXPECT_EQ(base::json::Marshal(*reply->Find("rid")), tc.rid);
    EXPECT_FALSE(Ok(*reply));
    EXPECT_EQ(ErrorOf(*reply).substr(0, tc.error_start.size()), tc.error_start);
  }
  // A bad request never echoes the request's values.
  c->Send(R"({"type":"add","rid":9,"headers":{"Cookie":"secret=1"},"cookies":"secret-value"})");
  auto reply = c->Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(ErrorOf(*reply).find("secret"), std::string::npos) << ErrorOf(*reply);

  // The connection is still served.
  Value ping = c->Ask(R"({"type":"ping","rid":10})");
  EXPECT_TRUE(Ok(ping));
  EXPECT_EQ(Text(ping, "version"), "1");
  EXPECT_TRUE(ping.Find("ytdlp")->boolean);
}

TEST_F(HandlerTest, OverlongLineEndsOnlyThatConnection) {
  Serve();
  auto c = Connect(), other = Connect();
  std::string head = R"({"type":"ping","rid":1,"pad":")";
  std::string exact = head + std::string(ipc::kMaxMessage - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), ipc::kMaxMessage);
  EXPECT_TRUE(Ok(c->Ask(exact)));

  std::string over = head + std::string(ipc::kMaxMessage - head.size() - 1, 'p') + "\"}";
  (void)c->conn()->SendRaw(over);  // the server may hang up before the last bytes
  EXPECT_TRUE(c->Ended());
  EXPECT_TRUE(Ok(other->Ask(R"({"type":"ping","rid":2})")));
}

TEST_F(HandlerTest, AddFromTheBrowser) {
  runner_->SetDefault(engine::FakeRunner::UntilCancelled());
  Serve();
  auto c = Connect();
  auto get = [&](const Value& reply) {
    auto d = engine_->Get(Text(*reply.Find("download"), "id"));
    EXPECT_TRUE(d);
    return d ? *d : engine::Download();
  };

  // Paused, with values the engine must not get as they are, and a folder of the browser's choice.
  Value r = c->Ask(
      R"({"type":"add","rid":1,"url":"https://e.com/v","kind":"ytdlp","start":false,)"
      R"("ask":false,"lyrics":"embed","captions":"vtt","directory":"/etc","subs":"en,pt-BR"})");
  ASSERT_TRUE(Ok(r)) << ErrorOf(r);
  engine::Download d = get(r);
  EXPECT_EQ(d.Status, "paused");
  EXPECT_EQ(d.Choice.Lyrics, "");
  EXPECT_EQ(d.Choice.Captions, "");
  EXPECT_EQ(d.Choice.Subs, "en,pt-BR") << "several caption languages";
  EXPECT_EQ(d.Directory, dir_ / "Downloads");
  // The same add again gives the same download.
  Value again =
      c->Ask(R"({"type":"add","rid":11,"url":"https://e.com/v","kind":"ytdlp","start":false,)"
             R"("ask":false,"subs":"en,pt-BR"})");
  EXPECT_TRUE(again.Find("duplicate")->boolean);
  EXPECT_EQ(Text(*again.Find("download"), "id"), d.ID);

  // A recent folder is honoured; "lrc" and "srt" pass.
  r = c->Ask(R"({"type":"add","rid":2,"url":"https://e.com/w","kind":"ytdlp","start":false,)"
             R"("ask":false,"lyrics":"lrc","captions":"srt","directory":")" +
             (dir_ / "Recent") + "\"}");
  d = get(r);
  EXPECT_EQ(d.Directory, dir_ / "Recent");
  EXPECT_EQ(d.Choice.Lyrics, "lrc");
  EXPECT_EQ(d.Choice.Captions, "srt");

  // A checked http link that doesn't answer, or answers with a page, is refused without an add.
  size_t before = engine_->List().size();
  links_.look = Look{.Reached = false};
  r = c->Ask(R"({"type":"add","rid":3,"url":"https://e.com/dead.zip","kind":"http","check":true})");
  EXPECT_TRUE(Ok(r));
  EXPECT_EQ(Text(r, "refused"), "unreachable");
  links_.look = Look{.Reached = true, .Page = true};
  r = c->Ask(R"({"type":"add","rid":4,"url":"https://e.com/page","kind":"http","check":true})");
  EXPECT_EQ(Text(r, "refused"), "page");
  EXPECT_EQ(engine_->List().size(), before);

  // A stream with "check" is never looked at.
  links_.looked.clear();
  r = c->Ask(
      R"({"type":"add","rid":5,"url":"https://e.com/s","kind":"ytdlp","check":true,"start":false})");
  EXPECT_TRUE(r.Find("download"));
  EXPECT_TRUE(links_.looked.empty());

  // With the Save window on, an http link without a name takes the looked-up name and size.
  auto cfg = settings_fake_.Config();
  cfg.Ask = true;
  settings_fake_.Set(cfg);
  links_.look = Look{.Reached = true, .Size = 4096, .Name = "report.pdf"};
  r = c->Ask(
      R"({"type":"add","rid":6,"url":"https://e.com/get?id=1","kind":"http","start":false})");
  d = get(r);
  EXPECT_EQ(d.Filename, "report.pdf");
  EXPECT_EQ(d.Size, 4096);
  // With "ask" false there is no look-up.
  links_.looked.clear();
  r = c->Ask(
      R"({"type":"add","rid":7,"url":"https://e.com/get?id=2","kind":"http","ask":false,"start":false})");
  EXPECT_TRUE(links_.looked.empty());
  EXPECT_EQ(get(r).Status, "paused");
}

TEST_F(HandlerTest, Have) {
  runner_->SetDefault(engine::FakeRunner::Finish("b.bin"));
  Serve();
  auto c = Connect();
  Value r =
      c->Ask(R"({"type":"add","rid":1,"url":"https://e.com/b.bin","kind":"http","ask":false})");
  std::string id = Text(*r.Find("download"), "id");
  ASSERT_TRUE(WaitStatus(id, "done"));
  Value have = c->Ask(R"({"type":"have","rid":2,"items":[{"url":"https://e.com/a"},)"
                      R"({"url":"https://e.com/b.bin"},{"url":"https://e.com/c"}]})");
  const Value* list = have.Find("have");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), 3u);
  EXPECT_TRUE(list->items[0].IsNull());
  EXPECT_EQ(Text(list->items[1], "id"), id);
  EXPECT_TRUE(list->items[2].IsNull());
  EXPECT_EQ(base::json::Marshal(*c->Ask(R"({"type":"have","rid":3})").Find("have")), "[]");
}

TEST_F(HandlerTest, Config) {
  Serve();
  auto c = Connect(), watcher = Connect();
  watcher->Ask(R"({"type":"subscribe","rid":0})");
  Value r = c->Ask(R"({"type":"config","rid":1})");
  EXPECT_EQ(Text(*r.Find("config"), "connections"), "4");

  struct Case {
    std::string set, error;
  } bad[] = {
      {R"({"connections":"8"})", "bad value for connections"},
      {R"({"theme":"dark"})", "unknown setting theme"},
      {R"({"connections":8,"theme":"dark"})", "unknown setting theme"},
      {R"({"connections":8.5})", "bad settings: "},
      {R"({"recent_dirs":null})", "bad value for recent_dirs"},
  };
  for (const auto& tc : bad) {
    Value reply = c->Ask(R"({"type":"config","rid":2,"set":)" + tc.set + "}");
    EXPECT_EQ(ErrorOf(reply).substr(0, tc.error.size()), tc.error) << tc.set;
  }
  EXPECT_EQ(settings_fake_.Config().Connections, 4);

  r = c->Ask(
      R"({"type":"config","rid":3,"set":{"connections":8,"recent_dirs":[],"skip_key":"ctrl"}})");
  ASSERT_TRUE(Ok(r)) << ErrorOf(r);
  EXPECT_EQ(Text(*r.Find("config"), "connections"), "8");
  EXPECT_EQ(base::json::Marshal(*r.Find("config")->Find("recent_dirs")), "[]");
  EXPECT_TRUE(settings_fake_.Config().RecentDirs.empty());
  EXPECT_EQ(settings_fake_.Config().SkipKey, "ctrl");
  // Every subscriber hears of the change.
  auto heard = watcher->Await("config");
  ASSERT_TRUE(heard);
  EXPECT_EQ(Text(*heard->Find("config"), "connections"), "8");
}

TEST_F(HandlerTest, ConfirmRemembersTheFolder) {
  settings_.Ask = true;
  auto cfg = settings_fake_.Config();
  cfg.Ask = true;
  settings_fake_.Set(cfg);
  runner_->SetDefault(engine::FakeRunner::UntilCancelled());
  Serve();
  auto c = Connect();
  Value r = c->Ask(
      R"({"type":"add","rid":1,"url":"https://e.com/f.iso","kind":"http","filename":"f.iso"})");
  std::string id = Text(*r.Find("download"), "id");
  EXPECT_EQ(StatusOf(id), "pending");
  // Until a place to save is given, the log says what the download waits for.
  EXPECT_EQ(log_.Count("download waits for a place to save"), 1);
  EXPECT_EQ(log_.Count("the browser added a download"), 1);
  std::string folder = dir_ / "Chosen";
  std::filesystem::create_directories(folder);
  r = c->Ask(R"({"type":"confirm","rid":2,"id":")" + id + R"(","directory":")" + folder +
             R"(","start":false})");
  ASSERT_TRUE(Ok(r)) << ErrorOf(r);
  EXPECT_EQ(StatusOf(id), "paused");
  EXPECT_EQ(settings_fake_.Config().RecentDirs.front(), folder);
}

TEST_F(HandlerTest, ListsLinksAndSpotify) {
  Serve();
  auto c = Connect();
  Value r = c->Ask(R"({"type":"playlist","rid":1,"url":"https://e.com/page"})");
  EXPECT_TRUE(Ok(r));
  EXPECT_TRUE(r.Find("playlist")->IsNull());
  r = c->Ask(R"({"type":"playlist","rid":2,"url":"https://e.com/list"})");
  EXPECT_EQ(Text(*r.Find("playlist"), "id"), "pl1");
  EXPECT_EQ(Text(*r.Find("playlist"), "count"), "12");
  r = c->Ask(R"({"type":"playlist","rid":3,"url":"https://e.com/slow","open":false})");
  EXPECT_EQ(ErrorOf(r), "reading the list took too long; try again in a moment");
  {
    std::lock_guard lock(window_.mu_);
    EXPECT_EQ(window_.read, (std::vector<std::string>{"|reading page: not a playlist", "pl1|"}));
  }

  r = c->Ask(
      R"({"type":"links","rid":4,"page":"https://e.com/p","source":"selection",)"
      R"("links":[{"url":"https://e.com/a.zip","text":"A"}],"headers":{"Referer":"https://e.com/","Range":"bytes=0-"}})");
  ASSERT_TRUE(Ok(r)) << ErrorOf(r);
  EXPECT_EQ(Text(*r.Find("links"), "count"), "1");
  {
    std::lock_guard lock(links_.mu_);
    EXPECT_EQ(links_.kept.back().Source, "selection");
    EXPECT_EQ(links_.kept.back().Headers,
              (std::map<std::string, std::string>{{"Referer", "https://e.com/"}}));
  }
  EXPECT_EQ(ErrorOf(c->Ask(R"({"type":"links","rid":5,"page":"https://e.com/p"})")),
            "no links to download there");

  c->Ask(R"({"type":"spotify","rid":6,"spotify":{"token":"Bearer x","hashes":{}}})");
  c->Ask(
      R"({"type":"spotify","rid":7,"spotify":{"token":"Bearer x","hashes":{"fetchPlaylist":"h"}}})");
  std::lock_guard lock(playlists_.mu_);
  ASSERT_EQ(playlists_.sessions.size(), 1u);
  EXPECT_EQ(playlists_.sessions[0].Hashes.at("fetchPlaylist"), "h");
}

class CallbackTest : public HandlerTest {
 protected:
  void Adjust(Options& o) override {
    o.Contact = [this] { contacts_++; };
    o.Subscribed = [this] { subscribed_++; };
  }
  std::atomic<int> contacts_ = 0, subscribed_ = 0;
};

TEST_F(CallbackTest, ContactAndSubscribed) {
  Serve();
  auto c = Connect();
  c->Ask(R"({"type":"ping","rid":1})");
  c->Ask(R"({"type":"subscribe","rid":2})");
  EXPECT_EQ(log_.Count("the browser extension connected"), 1);
  c->Send("{");  // never reaches a request: no contact
  c->Ask(R"({"type":"show","rid":3,"id":"abc"})");
  EXPECT_EQ(contacts_.load(), 3);
  EXPECT_EQ(subscribed_.load(), 1);
  std::lock_guard lock(window_.mu_);
  EXPECT_EQ(window_.shown, std::vector<std::string>{"abc"});
}

TEST_F(HandlerTest, BehindIsToldWhenAnOldExtensionComesAndGoes) {
  Serve();
  auto current = Connect();
  current->Ask(R"({"type":"subscribe","rid":1,"build":"b2"})");
  auto unstamped = Connect();
  unstamped->Ask(R"({"type":"subscribe","rid":1})");
  EXPECT_TRUE(Behind().empty());
  auto old = Connect();
  old->Ask(R"({"type":"subscribe","rid":1,"build":"b1"})");
  EXPECT_EQ(Behind(), std::vector<std::string>{"b1"});
  old.reset();
  EXPECT_TRUE(WaitUntil([&] { return Behind().size() == 2; }));
  EXPECT_EQ(Behind(), (std::vector<std::string>{"b1", ""}));
}

TEST_F(HandlerTest, ListsStayUnderTheHostsLineLimit) {
  Serve();
  std::vector<engine::AddRequest> many;
  for (int i = 0; i < 3000; i++) {
    engine::AddRequest a;
    a.URL = "https://e.com/file" + std::to_string(i) + ".bin";
    a.Title = std::string(300, 't');
    a.Paused = true;
    many.push_back(a);
  }
  ASSERT_FALSE(engine_->AddMany(many).Err);
  auto c = Connect();
  for (std::string type : {"list", "subscribe"}) {
    c->Send(R"({"type":")" + type + R"(","rid":1})");
    auto reply = c->Next();
    ASSERT_TRUE(reply);
    std::string text = base::json::Marshal(*reply);
    EXPECT_LT(text.size(), size_t(1) << 20) << type;
    int64_t listed = static_cast<int64_t>(reply->Find("downloads")->items.size());
    EXPECT_GT(listed, 100);
    EXPECT_EQ(listed + std::stoll(Text(*reply, "left_out")), 3000) << type;
  }
  // "have" of more of them than fit: an answer for each item, the ones past the budget null.
  constexpr size_t kAsked = 2500;
  std::string items;
  for (size_t i = 0; i < kAsked; i++) {
    items += std::string(items.empty() ? "" : ",") + R"({"url":")" + many[i].URL + "\"}";
  }
  c->Send(R"({"type":"have","rid":2,"items":[)" + items + "]}");
  auto have = c->Next(120s);
  ASSERT_TRUE(have);
  EXPECT_LT(base::json::Marshal(*have).size(), size_t(1) << 20);
  const Value* list = have->Find("have");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), kAsked);
  EXPECT_FALSE(list->items.front().IsNull());
  EXPECT_TRUE(list->items.back().IsNull());
  int64_t answered = 0;
  for (const auto& item : list->items) answered += !item.IsNull();
  EXPECT_EQ(answered + std::stoll(Text(*have, "left_out")), int64_t(kAsked));
}

// A prober whose answer lists many thousands of subtitles.
class LongProber : public Prober {
 public:
  std::string Probe(const base::Context&, const ProbeRequest&) override {
    std::string subs;
    for (int i = 0; i < 20000; i++) {
      subs +=
          (i ? "," : "") + base::Sprintf(R"({"code":"x%d","name":"%s"})", i, std::string(60, 'n'));
    }
    return R"({"supported":true,"title":"Long","subtitles":[)" + subs + "]}";
  }
  bool IsStream(const base::Context&, std::string_view) override { return true; }
  Sniffed Sniff(const base::Context&, std::string_view, const std::map<std::string, std::string>&,
                const std::vector<cookies::Cookie>&) override {
    return {};
  }
};

class LongProbeTest : public HandlerTest {
  void Adjust(Options& o) override { o.Prober = &prober_; }
  LongProber prober_;
};

TEST_F(LongProbeTest, ProbeAnswersStayUnderTheHostsLineLimit) {
  Serve();
  auto c = Connect();
  Value r = c->Ask(R"({"type":"probe","rid":1,"url":"https://e.com/v"})");
  ASSERT_TRUE(Ok(r)) << ErrorOf(r);
  EXPECT_LT(base::json::Marshal(r).size(), size_t(1) << 20);
  const Value* probe = r.Find("probe");
  ASSERT_TRUE(probe);
  EXPECT_EQ(Text(*probe, "title"), "Long");
  const Value* subs = probe->Find("subtitles");
  ASSERT_TRUE(subs);
  EXPECT_GT(subs->items.size(), 1000u);
  EXPECT_LT(subs->items.size(), 20000u);
  EXPECT_EQ(Text(subs->items.front(), "code"), "x0");
}

// Links and a prober that never answer until their time limit, counting how many wait at once.
class Stuck : public Links, public Prober {
 public:
  links::Set KeepLinks(links::Set set) override { return set; }
  Look LookUp(const base::Context& ctx, std::string_view, const std::map<std::string, std::string>&,
              const std::vector<cookies::Cookie>&) override {
    hold(looks_, most_looks_, ctx);
    return {};
  }
  std::string Probe(const base::Context& ctx, const ProbeRequest&) override {
    hold(probes_, most_probes_, ctx);
    return R"({"supported":false,"reason":"no media found"})";
  }
  bool IsStream(const base::Context& ctx, std::string_view) override {
    hold(probes_, most_probes_, ctx);
    return false;
  }
  Sniffed Sniff(const base::Context&, std::string_view, const std::map<std::string, std::string>&,
                const std::vector<cookies::Cookie>&) override {
    return {};
  }
  std::atomic<int> looks_ = 0, most_looks_ = 0, probes_ = 0, most_probes_ = 0;

 private:
  static void hold(std::atomic<int>& now, std::atomic<int>& most, const base::Context& ctx) {
    int n = ++now;
    for (int seen = most; n > seen && !most.compare_exchange_weak(seen, n);) {
    }
    ctx.Wait();
    now--;
  }
};

class FloodTest : public HandlerTest {
  void Adjust(Options& o) override {
    o.Links = &stuck_;
    o.Prober = &stuck_;
    o.Limits.Look = 100ms;
    o.Limits.Probe = 100ms;
    o.Limits.Kind = 100ms;
  }

 protected:
  Stuck stuck_;
};

// A flood of slow requests runs a bounded number at once (yt-dlp's fewer still), and every one
// of them is answered in the end.
TEST_F(FloodTest, SlowRequestsRunOnABoundedGroup) {
  Serve();
  auto c = Connect();
  constexpr int kLooks = 120, kProbes = 20;
  for (int i = 0; i < kLooks; i++) {
    c->Send(R"({"type":"look","rid":)" + std::to_string(i) + R"(,"url":"https://e.com/x"})");
  }
  for (int i = 0; i < kProbes; i++) {
    c->Send(R"({"type":")" + std::string(i % 2 ? "probe" : "kind") + R"(","rid":"p)" +
            std::to_string(i) + R"(","url":"https://e.com/v"})");
  }
  std::set<std::string> answered;
  while (answered.size() < kLooks + kProbes) {
    auto reply = c->Next(30s);
    ASSERT_TRUE(reply) << answered.size() << " answered";
    answered.insert(base::json::Marshal(*reply->Find("rid")));
  }
  EXPECT_LE(stuck_.most_looks_.load(), int(kSlowRequestsAtOnce));
  EXPECT_GE(stuck_.most_looks_.load(), 2);
  EXPECT_LE(stuck_.most_probes_.load(), int(kProbesAtOnce));
}

// Links and a prober that hold every request for an address with "silent" in it until released
// (or its time limit) and answer the others at once, counting the silent ones they were asked.
class Silent : public Links, public Prober {
 public:
  links::Set KeepLinks(links::Set set) override { return set; }
  Look LookUp(const base::Context& ctx, std::string_view address,
              const std::map<std::string, std::string>&,
              const std::vector<cookies::Cookie>&) override {
    if (!hold(address, looks_, ctx)) return {};
    return {.Reached = true, .Size = 5000, .Name = "file.bin"};
  }
  std::string Probe(const base::Context& ctx, const ProbeRequest& r) override {
    hold(r.URL, probes_, ctx);
    return R"({"supported":false,"reason":"no media found"})";
  }
  bool IsStream(const base::Context& ctx, std::string_view address) override {
    hold(address, probes_, ctx);
    return false;
  }
  Sniffed Sniff(const base::Context&, std::string_view, const std::map<std::string, std::string>&,
                const std::vector<cookies::Cookie>&) override {
    return {};
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  std::atomic<int> looks_ = 0, probes_ = 0;  // silent requests asked so far

 private:
  // Whether the address answers; a silent one only once released.
  bool hold(std::string_view address, std::atomic<int>& asked, const base::Context& ctx) {
    if (address.find("silent") == std::string_view::npos) return true;
    asked++;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (released_) return true;
      }
      if (ctx.WaitFor(20ms)) return false;
    }
  }
  std::mutex mu_;
  bool released_ = false;
};

class FairTest : public HandlerTest {
  void Adjust(Options& o) override {
    o.Links = &silent_;
    o.Prober = &silent_;
    o.Limits.Look = 10min;
    o.Limits.Probe = 10min;
    o.Limits.Kind = 10min;
  }

 protected:
  Silent silent_;
};

// A browser that floods the program with looks and probes at a silent server holds up only its
// own requests: another browser's look, kind and add that looks first are answered meanwhile,
// and once the flooding browser goes, what it left waiting is dropped, never run.
TEST_F(FairTest, OneBrowsersFloodHoldsUpOnlyItself) {
  Serve();
  auto flood = Connect(), other = Connect();
  // An old extension, so that its going is told to Behind once it has been cleaned up.
  ASSERT_TRUE(Ok(flood->Ask(R"({"type":"subscribe","rid":0,"build":"b1"})")));
  for (int i = 0; i < 3000; i++) {
    flood->Send(R"({"type":"look","rid":)" + std::to_string(i) +
                R"(,"url":"https://e.com/silent.bin"})");
  }
  for (int i = 0; i < 60; i++) {
    flood->Send(R"({"type":"probe","rid":"p)" + std::to_string(i) +
                R"(","url":"https://e.com/silent"})");
  }
  ASSERT_TRUE(WaitUntil([&] {
    return silent_.looks_ == int(kSlowRequestsEach) && silent_.probes_ == int(kProbesEach);
  }));

  Value look = other->Ask(R"({"type":"look","rid":1,"url":"https://e.com/file.bin"})");
  ASSERT_TRUE(Ok(look)) << ErrorOf(look);
  EXPECT_TRUE(look.Find("reached")->boolean);
  Value kind = other->Ask(R"({"type":"kind","rid":2,"url":"https://e.com/file.bin"})");
  ASSERT_TRUE(Ok(kind)) << ErrorOf(kind);
  EXPECT_EQ(Text(kind, "kind"), "http");
  Value add = other->Ask(
      R"({"type":"add","rid":3,"url":"https://e.com/file.bin","kind":"http","check":true})");
  ASSERT_TRUE(Ok(add)) << ErrorOf(add);
  EXPECT_EQ(Text(*add.Find("download"), "name"), "file.bin");

  flood.reset();
  ASSERT_TRUE(WaitUntil([&] { return Behind() == std::vector<std::string>{"b1", ""}; }));
  silent_.Release();
  handler_->Close();  // waits for every request that runs
  EXPECT_EQ(silent_.looks_.load(), int(kSlowRequestsEach));
  EXPECT_EQ(silent_.probes_.load(), int(kProbesEach));
}

// Past the cap on connections, a connection is told so in an error line and closed, never left
// waiting in silence; once a connection ends, a new one is served again.
TEST_F(HandlerTest, ConnectionsPastTheCapAreToldAndClosed) {
  Serve();
  std::vector<std::unique_ptr<TestClient>> open;
  for (size_t i = 0; i < kConnectionsAtOnce; i++) {
    open.push_back(Connect());
    ASSERT_TRUE(Ok(open.back()->Ask(R"({"type":"ping","rid":1})"))) << i;
  }
  auto extra = Connect();  // sends nothing: the server may have hung up already
  auto told = extra->Next();
  ASSERT_TRUE(told);
  EXPECT_EQ(Text(*told, "type"), "error");
  EXPECT_EQ(ErrorOf(*told), kTooManyBrowsers);
  EXPECT_TRUE(extra->Ended());

  open.pop_back();
  ASSERT_TRUE(WaitUntil([&] {
    auto again = ipc::Dial(socket_);
    if (!again || (*again)->SendRaw(R"({"type":"ping","rid":2})")) return false;
    auto line = (*again)->Receive();
    (void)(*again)->Close();  // asked once: the next try is a new connection
    return line && line->find(R"("type":"reply")") != std::string::npos;
  }));
}

// The "rid" goes back exactly as it came: a lone surrogate, a number's spelling, an object's
// spacing, also in the answer to a request that can't be read.
TEST_F(HandlerTest, TheRidGoesBackAsItCame) {
  Serve();
  auto c = ipc::Dial(socket_);
  ASSERT_TRUE(c);
  for (const std::string rid : {R"("\ud800")", R"("a\udfffb\u00e9")", "1.50", "-0", "1e400",
                                R"({"n": [1, "\ud83d"], "m" :true})", "null"}) {
    for (const std::string& line :
         {R"({"type":"ping","rid":)" + rid + "}", R"({"type":5,"rid":)" + rid + "}"}) {
      SCOPED_TRACE(line);
      ASSERT_FALSE((*c)->SendRaw(line));
      auto reply = (*c)->Receive();
      ASSERT_TRUE(reply);
      EXPECT_NE(reply->find(R"("rid":)" + rid + ","), std::string::npos) << *reply;
    }
  }
  // Absent: null.
  ASSERT_FALSE((*c)->SendRaw(R"({"type":"ping"})"));
  auto reply = (*c)->Receive();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("rid":null,)"), std::string::npos) << *reply;
  (void)(*c)->Close();  // the test is over
}

class SlowReaderTest : public HandlerTest {
  void Adjust(Options& o) override { o.SendQueue = 8; }
};

TEST_F(SlowReaderTest, IsClosedWhileOthersKeepTheirEvents) {
  Serve();
  auto good = Connect();
  good->Ask(R"({"type":"subscribe","rid":1})");
  auto stalled = ipc::Dial(socket_);
  ASSERT_TRUE(stalled);
  ASSERT_FALSE((*stalled)->SendRaw(R"({"type":"subscribe","rid":1})"));
  ASSERT_TRUE((*stalled)->Receive());  // its reply; from here on it reads nothing

  config::Config big = settings_fake_.Config();
  big.SkipKey = std::string(64 << 10, 'k');
  constexpr int kBroadcasts = 400;  // 25 MiB: far beyond what a socket buffers
  for (int i = 0; i < kBroadcasts; i++) {
    handler_->ConfigChanged(big);
    ASSERT_TRUE(good->Await("config", 30s)) << "after " << i;
  }
  // The stalled connection was closed: it ends after fewer lines than were broadcast.
  int lines = 0;
  while ((*stalled)->Receive()) lines++;
  EXPECT_LT(lines, kBroadcasts);
}

}  // namespace
}  // namespace zorv::protocol::testing

namespace zorv::protocol::testing {
namespace {

class RecordingFiles : public Files {
 public:
  base::Error Open(std::string_view id) override { return call("open", id); }
  base::Error Reveal(std::string_view id) override { return call("reveal", id); }
  base::Error call(const char* what, std::string_view id) {
    std::lock_guard lock(mu_);
    calls.push_back(what + std::string(" ") + std::string(id));
    return id == unfinished ? engine::ErrNotFinished : base::Error();
  }
  std::mutex mu_;
  std::vector<std::string> calls;
  std::string unfinished;
};

class FilesTest : public HandlerTest {
 protected:
  void Adjust(Options& o) override { o.Files = &files_; }
  RecordingFiles files_;
};

// "open" and "reveal" go to the service for any download, whichever browser or window added it;
// the service's refusal comes back as the reply's error.
TEST_F(FilesTest, OpenAndRevealAnyDownload) {
  Serve();
  auto mine = Connect();
  auto other = Connect();
  Value r = mine->Ask(
      R"({"type":"add","rid":1,"url":"https://e.com/clip.mp4","kind":"http","ask":false})");
  ASSERT_TRUE(Ok(r)) << ErrorOf(r);
  std::string id = Text(*r.Find("download"), "id");
  std::string from_elsewhere = Added(Request("https://e.com/other.mp4")).ID;
  files_.unfinished = from_elsewhere;

  auto ask = [](TestClient& c, const std::string& type, const std::string& which) {
    Value v =
        c.Ask(R"({"type":")" + type + R"(","rid":9,"id":)" + base::json::Marshal(which) + "}");
    return Ok(v) ? std::string("ok") : ErrorOf(v);
  };
  for (const char* type : {"open", "reveal"}) {
    EXPECT_EQ(ask(*other, type, id), "ok") << type;
    EXPECT_EQ(ask(*mine, type, from_elsewhere), "it isn't finished yet") << type;
  }
  std::lock_guard lock(files_.mu_);
  EXPECT_EQ(files_.calls, (std::vector<std::string>{"open " + id, "open " + from_elsewhere,
                                                    "reveal " + id, "reveal " + from_elsewhere}));
}

}  // namespace
}  // namespace zorv::protocol::testing
