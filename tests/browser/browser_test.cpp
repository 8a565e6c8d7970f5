// The extension in real headless Chromium: loaded unpacked from the folder that Install wrote,
// talking through the real zorv-host (registered in the profile's NativeMessagingHosts folder) to
// the real protocol handler and engine serving a socket. A relay between the host and the
// handler keeps every line that passes, each way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "extension/extension.hpp"
#include "nativehost/nativehost.hpp"
#include "protocol/test_fixture.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;
using protocol::testing::Text;

const char* kChromium = "/usr/lib/chromium/chromium";

// Answers the prober's questions from the files the test server serves.
class FolderProber : public protocol::Prober {
 public:
  explicit FolderProber(std::string hls_dir) : hls_dir_(std::move(hls_dir)) {}
  std::string Probe(const base::Context&, const protocol::ProbeRequest&) override {
    return R"({"supported":false,"reason":"no media found"})";
  }
  bool IsStream(const base::Context&, std::string_view address) override {
    return address.find(".m3u8") != std::string_view::npos;
  }
  protocol::Sniffed Sniff(const base::Context&, std::string_view address,
                          const std::map<std::string, std::string>&,
                          const std::vector<cookies::Cookie>&) override {
    if (!address.ends_with("/hls/index.m3u8")) return {};
    return {"hls", testutil::ReadFile(hls_dir_ + "/index.m3u8")};
  }

 private:
  std::string hls_dir_;
};

// Opens files by recording what it was asked; showing a folder fails as a gone folder would.
class RecordingFiles : public protocol::Files {
 public:
  base::Error Open(std::string_view id) override {
    std::lock_guard lock(mu_);
    opened.emplace_back(id);
    return {};
  }
  base::Error Reveal(std::string_view) override { return base::New("that folder is gone"); }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> opened;
};

// Every page is a list of three episodes of one series.
class SeriesLists : public protocol::Playlists {
 public:
  void KeepSpotify(std::shared_ptr<const spotify::Session>) override {}
  base::Result<playlist::Playlist> ListPlaylist(const base::Context&,
                                                const playlist::Request& request) override {
    playlist::Playlist list;
    list.ID = "0123456789ab";
    list.Title = "Test Series";
    list.Page = request.URL;
    for (int i = 1; i <= 3; i++)
      list.Entries.push_back({.URL = request.URL + "#" + std::to_string(i)});
    return list;
  }
};

// Passes lines between the browser's host and the handler, keeping what the browser sent.
class Relay {
 public:
  Relay(const std::string& listen_at, std::string handler_at) : handler_at_(std::move(handler_at)) {
    auto l = ipc::Listen(listen_at);
    EXPECT_TRUE(l) << (l ? "" : l.error().Message());
    if (!l) return;
    listener_ = std::move(*l);
    accept_ = std::jthread([this] { acceptLoop(); });
  }
  ~Relay() {
    if (listener_) listener_->Close();
    if (accept_.joinable()) accept_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) (void)c->Close();  // stopping: the peers see the end
    }
    pumps_.clear();
  }

  std::vector<Value> Sent(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<Value> out;
    for (const auto& v : sent_) {
      if (Text(v, "type") == type) out.push_back(v);
    }
    return out;
  }
  // Waits until the handler answered the browser's "subscribe", so that it can be asked.
  bool Subscribed(base::Duration wait = 60s) {
    return engine::testing::WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          for (const auto& v : answered_) {
            if (v.Find("extension_build") && Text(v, "type") == "reply") return true;
          }
          return false;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  }
  // Waits until the browser sent a request of this type that pred accepts.
  std::optional<Value> Await(const std::string& type, std::function<bool(const Value&)> pred,
                             base::Duration wait = 60s) {
    std::optional<Value> found;
    engine::testing::WaitUntil(
        [&] {
          for (const auto& v : Sent(type)) {
            if (pred(v)) {
              found = v;
              return true;
            }
          }
          return false;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    return found;
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto s = listener_->Accept();
      if (!s) return;
      auto browser = ipc::NewConn(std::move(*s));
      auto handler = ipc::Dial(handler_at_);
      if (!handler) {
        (void)browser->Close();  // already turned away
        continue;
      }
      std::lock_guard lock(mu_);
      conns_.push_back(browser);
      conns_.push_back(*handler);
      pumps_.emplace_back([this, browser, h = *handler] { pump(browser, h, true); });
      pumps_.emplace_back([this, browser, h = *handler] { pump(h, browser, false); });
    }
  }
  void pump(std::shared_ptr<ipc::Conn> from, std::shared_ptr<ipc::Conn> to, bool from_browser) {
    for (;;) {
      auto line = from->Receive();
      if (!line) break;
      if (auto v = base::json::Parse(*line)) {
        std::lock_guard lock(mu_);
        (from_browser ? sent_ : answered_).push_back(*v);
      }
      if (to->SendRaw(*line)) break;
    }
    (void)from->Close();  // one side ended: both just wake
    (void)to->Close();
  }

  std::string handler_at_;
  std::unique_ptr<ipc::Listener> listener_;
  std::jthread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ipc::Conn>> conns_;
  std::vector<Value> sent_;
  std::vector<Value> answered_;
  std::vector<std::jthread> pumps_;
};

// The node program that drives Chromium: one JSON command a line in, one JSON answer a line out.
class Driver {
 public:
  explicit Driver(const std::string& config) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::string script = ZORV_SOURCE_DIR "/tests/browser/driver.mjs";
    std::vector<char*> argv{const_cast<char*>("node"), script.data(),
                            const_cast<char*>(config.c_str()), nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "node", &fa, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Driver() {
    Send(R"({"cmd":"quit"})");
    ::close(in_);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; i++) {
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(50ms);
    }
    if (!ended) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The next answer, waiting at most wait.
  Value Next(base::Duration wait = 90s) {
    auto end = base::MonoClock::now() + wait;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto v = base::json::Parse(line);
        if (v) return *v;
        continue;  // a line that is not ours
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - base::MonoClock::now());
      if (left.count() <= 0) return Value();
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return Value();
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return Value();
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    // A host that stopped reading fails the test's reads.
    (void)!::write(in_, l.data(), l.size());
  }
  Value Do(const std::string& command) {
    Send(command);
    Value v = Next();
    EXPECT_TRUE(v.Find("ok") && v.Find("ok")->boolean)
        << command << " -> " << base::json::Marshal(v);
    return v;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

std::string Quote(const std::string& s) { return base::json::Marshal(s); }

class Chromium : public protocol::testing::HandlerTest {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no Chromium at " << kChromium;
    HandlerTest::SetUp();
    root_ = dir_.path();
    MakeMedia();
    prober_ = std::make_unique<FolderProber>(root_ + "/hls");
    links_.look = protocol::Look{true, false, 12 << 20, "data.qqq"};
    Serve();
    relay_ = std::make_unique<Relay>(root_ + "/run/browser", socket_);

    std::string ext = root_ + "/data/extension";
    auto installed = extension::Install(ext);
    ASSERT_FALSE(installed.Err) << installed.Err.Message();
    std::string profile = root_ + "/profile";
    nativehost::Browser browser{"Chromium", nativehost::kChromium, "",
                                profile + "/NativeMessagingHosts"};
    auto registered = nativehost::Register(ZORV_HOST, {browser});
    ASSERT_FALSE(registered.Err) << registered.Err.Message();

    std::string config = root_ + "/driver.json";
    testutil::WriteFile(config, "{\"chromium\":" + Quote(kChromium) + ",\"profile\":" +
                                    Quote(profile) + ",\"extension\":" + Quote(ext) +
                                    ",\"socket\":" + Quote(root_ + "/run/browser") +
                                    ",\"npm\":" + Quote(ZORV_SOURCE_DIR "/extension") + "}");
    driver_ = std::make_unique<Driver>(config);
    Value ready = driver_->Next();
    ASSERT_TRUE(ready.Find("ready")) << base::json::Marshal(ready);
    EXPECT_EQ(Text(ready, "extension"), nativehost::kChromiumExtensionID);
  }
  void TearDown() override {
    driver_.reset();
    relay_.reset();
    HandlerTest::TearDown();
  }
  void Adjust(protocol::Options& o) override {
    o.Prober = prober_.get();
    o.ExtensionBuild = extension::Build();
    o.Files = &files_;
    o.Playlists = &lists_;
  }

  // An HLS stream of a few seconds, a page that plays it, and a page with files to download.
  void MakeMedia() {
    fs::create_directories(root_ + "/hls");
    testutil::RunTool("ffmpeg", {"-v",
                                 "error",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc2=size=640x360:rate=25",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440",
                                 "-t",
                                 "6",
                                 "-c:v",
                                 "libx264",
                                 "-pix_fmt",
                                 "yuv420p",
                                 "-c:a",
                                 "aac",
                                 "-f",
                                 "hls",
                                 "-hls_time",
                                 "2",
                                 "-hls_playlist_type",
                                 "vod",
                                 "-hls_segment_filename",
                                 root_ + "/hls/seg%d.ts",
                                 root_ + "/hls/index.m3u8"});
    server_.ServeDir("/hls/", root_ + "/hls");
    server_.Serve("/video.html", testserver::Route::Body(R"(<!doctype html>
<title>Test Clip - Loopback</title>
<video id="v" width="640" height="360" muted autoplay playsinline></video>
<p><a id="notes" href="/files/notes.txt" download="notes.txt">notes</a></p>
<script>
const v = document.getElementById("v");
const src = "/hls/index.m3u8";
if (v.canPlayType("application/vnd.apple.mpegurl")) { v.src = src; v.play().catch(() => {}); }
else fetch(src).then((r) => r.text());
</script>)",
                                                         "text/html; charset=utf-8"));
    server_.Serve("/files/notes.txt", testserver::Route::Body("some notes\n", "text/plain"));
    server_.Serve("/tv/42/1/2",
                  testserver::Route::Body("<!doctype html><title>The Show S1 E2</title>",
                                          "text/html; charset=utf-8"));
    auto big = testserver::Route::Generated(12 << 20);
    big.content_type = "application/x-unknown";
    big.headers = {{"Content-Disposition", "attachment; filename=\"data.qqq\""}};
    server_.Serve("/get/data", big);
    server_.Serve("/files.html",
                  testserver::Route::Body(
                      R"(<!doctype html><title>Files</title><a id="big" href="/get/data">data</a>)",
                      "text/html; charset=utf-8"));
  }

  std::string root_;
  testserver::Server server_;
  std::unique_ptr<FolderProber> prober_;
  RecordingFiles files_;
  SeriesLists lists_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<Driver> driver_;
};

TEST_F(Chromium, ConnectsAndSubscribesWithItsBuild) {
  auto sub = relay_->Await("subscribe", [](const Value&) { return true; });
  ASSERT_TRUE(sub);
  EXPECT_EQ(Text(*sub, "build"), extension::Build());
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

bool EndsWith(const Value& v, const std::string& key, std::string_view tail) {
  return std::string_view(Text(v, key)).ends_with(tail);
}

bool HasCookie(const Value& request, const std::string& name, const std::string& value) {
  const Value* list = request.Find("cookies");
  if (!list) return false;
  for (const auto& c : list->items) {
    if (Text(c, "name") == name && Text(c, "value") == value) return true;
  }
  return false;
}

TEST_F(Chromium, VideoButtonDownloadsTheCaughtStreamOnlyForTheUser) {
  std::string page = server_.URL("/video.html");
  driver_->Do(R"({"cmd":"cookie","url":)" + Quote(server_.URL("/")) +
              R"(,"name":"session","value":"s3cret"})");
  driver_->Do(R"({"cmd":"open","url":)" + Quote(page) + "}");
  auto sniff =
      relay_->Await("sniff", [](const Value& v) { return EndsWith(v, "url", "/hls/index.m3u8"); });
  ASSERT_TRUE(sniff) << "the page's stream was not sniffed";
  EXPECT_TRUE(HasCookie(*sniff, "session", "s3cret"));

  // Clicks the page makes itself start nothing: on the extension's layer, at the button's place,
  // and on a file link.
  driver_->Do(R"({"cmd":"hover","selector":"#v"})");
  Value shown = driver_->Do(R"({"cmd":"control","cls":"go"})");
  const Value* box = shown.Find("control") ? shown.Find("control")->Find("box") : nullptr;
  ASSERT_TRUE(box && box->Find("x")) << base::json::Marshal(shown);
  std::string x = base::json::Marshal(*box->Find("x")), y = base::json::Marshal(*box->Find("y"));
  std::string script =
      "(() => { const layer = document.querySelector('zorv-layer');"
      " layer.dispatchEvent(new MouseEvent('click', {bubbles: true}));"
      " const at = document.elementFromPoint(" +
      x + ", " + y +
      ");"
      " at.dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: " +
      x + ", clientY: " + y +
      "}));"
      " at.click(); document.getElementById('notes').click(); return at.tagName; })()";
  driver_->Do(R"({"cmd":"evaluate","script":)" + Quote(script) + "}");
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(relay_->Sent("add").empty());
  for (const auto& look : relay_->Sent("look")) {
    EXPECT_FALSE(EndsWith(look, "url", "/files/notes.txt")) << "a page-made click was taken";
  }

  // The user's own click on the button adds the stream with the page's headers and cookies.
  driver_->Do(R"({"cmd":"hover","selector":"#v"})");
  driver_->Do(R"({"cmd":"press","cls":"go"})");
  auto add = relay_->Await("add", [](const Value&) { return true; });
  ASSERT_TRUE(add);
  EXPECT_EQ(Text(*add, "kind"), "ytdlp");
  EXPECT_TRUE(EndsWith(*add, "url", "/hls/index.m3u8")) << Text(*add, "url");
  EXPECT_EQ(Text(*add, "page"), page);
  EXPECT_TRUE(add->Find("caught") && add->Find("caught")->boolean);
  EXPECT_EQ(Text(*add, "title"), "Test Clip - Loopback");
  ASSERT_TRUE(add->Find("headers"));
  EXPECT_NE(Text(*add->Find("headers"), "User-Agent"), "<absent>");
  EXPECT_TRUE(HasCookie(*add, "session", "s3cret"));

  // The button follows the download to its end.
  std::string text;
  bool saved = engine::testing::WaitUntil(
      [&] {
        Value c = driver_->Do(R"({"cmd":"control","cls":"go"})");
        text = c.Find("control") && !c.Find("control")->IsNull() ? Text(*c.Find("control"), "text")
                                                                 : "";
        return text == "Saved";
      },
      30s);
  EXPECT_TRUE(saved) << "the button reads " << text;

  // A trusted click on a file link is taken: the extension looks at it first.
  driver_->Do(R"({"cmd":"click","selector":"#notes"})");
  EXPECT_TRUE(
      relay_->Await("look", [](const Value& v) { return EndsWith(v, "url", "/files/notes.txt"); }));
}

TEST_F(Chromium, ResolveFindsTheStreamInAHiddenTab) {
  ASSERT_TRUE(relay_->Subscribed());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  protocol::ResolveRequest request;
  request.Page = server_.URL("/video.html");
  auto source = handler_->Resolve(ctx, request);
  cancel();
  ASSERT_TRUE(source) << source.error().Message();
  EXPECT_EQ(source->URL, server_.URL("/hls/index.m3u8"));
  EXPECT_TRUE(source->Caught);
  auto answer = relay_->Sent("resolved");
  ASSERT_EQ(answer.size(), 1u);
  // The hidden tab is closed again.
  bool closed = engine::testing::WaitUntil(
      [&] {
        Value tabs = driver_->Do(R"({"cmd":"tabs"})");
        for (const auto& u : tabs.Find("urls")->items) {
          if (u.text.find("/video.html") != std::string::npos) return false;
        }
        return true;
      },
      10s);
  EXPECT_TRUE(closed);
}

TEST_F(Chromium, ResolveWithTheUserShowsThePageAndTakesTheStreamItPlays) {
  ASSERT_TRUE(relay_->Subscribed());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  protocol::ResolveRequest request;
  request.Page = server_.URL("/video.html");
  request.Show = true;
  request.Name = "Test Clip";
  auto source = handler_->Resolve(ctx, request);
  cancel();
  ASSERT_TRUE(source) << source.error().Message();
  EXPECT_EQ(source->URL, server_.URL("/hls/index.m3u8"));
  // The page stays open for the user.
  Value tabs = driver_->Do(R"({"cmd":"tabs"})");
  bool open = false;
  for (const auto& u : tabs.Find("urls")->items) open = open || u.text == request.Page;
  EXPECT_TRUE(open);
}

TEST_F(Chromium, TakesOverALargeDownloadOfAnUnknownType) {
  driver_->Do(R"({"cmd":"open","url":)" + Quote(server_.URL("/files.html")) + "}");
  driver_->Do(R"({"cmd":"click","selector":"#big"})");
  auto look = relay_->Await("look", [](const Value& v) { return EndsWith(v, "url", "/get/data"); });
  ASSERT_TRUE(look) << "the download was not looked at";
  auto add = relay_->Await("add", [](const Value& v) { return EndsWith(v, "url", "/get/data"); });
  ASSERT_TRUE(add);
  EXPECT_EQ(Text(*add, "kind"), "http");
  EXPECT_EQ(Text(*add, "filename"), "data.qqq");
  EXPECT_EQ(Text(*add, "size"), std::to_string(12 << 20));
}

// The text of the extension's element with this class, or "" when there is none.
std::string ShownText(Driver& d, const std::string& cls) {
  Value c = d.Do(R"({"cmd":"control","any":true,"cls":)" + Quote(cls) + "}");
  const Value* found = c.Find("control");
  return found && !found->IsNull() ? Text(*found, "text") : "";
}

bool Shown(Driver& d, const std::string& cls) {
  Value c = d.Do(R"({"cmd":"control","cls":)" + Quote(cls) + "}");
  const Value* found = c.Find("control");
  return found && !found->IsNull() && found->Find("box") && !found->Find("box")->IsNull();
}

// The user's click on the extension's button over the video: the pointer goes onto the video, the
// button shows, and it is pressed. The button hides a few seconds after the video showed it
// unless the pointer is on it, and a loaded machine can take that long between two commands; the
// user then moves onto the video again, and so does this.
bool PressOverVideo(Driver& d, const std::string& cls) {
  const auto deadline = base::MonoClock::now() + 120s;
  while (base::MonoClock::now() < deadline) {
    d.Do(R"({"cmd":"hover","selector":"#v"})");
    if (!engine::testing::WaitUntil([&] { return Shown(d, cls); }, 10s)) continue;
    d.Send(R"({"cmd":"press","cls":)" + Quote(cls) + "}");
    Value v = d.Next();
    if (v.Find("ok") && v.Find("ok")->boolean) return true;
  }
  return false;
}

// The button stays while the pointer rests on it, long after the pointer left the video.
TEST_F(Chromium, ButtonStaysWhileThePointerIsOnIt) {
  driver_->Do(R"({"cmd":"open","url":)" + Quote(server_.URL("/video.html")) + "}");
  driver_->Do(R"({"cmd":"hover","selector":"#v"})");
  ASSERT_TRUE(engine::testing::WaitUntil([&] { return Shown(*driver_, "go"); }, 10s));
  driver_->Do(R"({"cmd":"point","cls":"go"})");
  // Hidden under the pointer, the button would come back at once (the pointer is then over the
  // video again): every change of its style in those seconds is looked at.
  Value watched = driver_->Do(R"({"cmd":"watch","cls":"zb","ms":3000})");
  ASSERT_TRUE(watched.Find("styles"));
  for (const auto& style : watched.Find("styles")->items) {
    EXPECT_EQ(style.text.find("display: none"), std::string::npos)
        << "the button hid under the pointer";
  }
  ASSERT_TRUE(Shown(*driver_, "go"));
  driver_->Do(R"({"cmd":"press","cls":"go"})");
  EXPECT_TRUE(relay_->Await("add", [](const Value&) { return true; }));
}

// The browser stops an idle background script and starts it again later; a page open all along
// keeps its own page script, with its shown button, and the button still downloads.
TEST_F(Chromium, ARestartedBackgroundLeavesAnOpenPagesScriptInPlace) {
  const std::string page = server_.URL("/video.html");
  driver_->Do(R"({"cmd":"open","url":)" + Quote(page) + "}");
  driver_->Do(R"({"cmd":"hover","selector":"#v"})");
  ASSERT_TRUE(engine::testing::WaitUntil([&] { return Shown(*driver_, "go"); }, 10s));
  driver_->Do(
      R"({"cmd":"evaluate","script":"window.shownLayer = document.querySelector('zorv-layer'); 1"})");

  Value restarted = driver_->Do(R"({"cmd":"restartWorker","url":)" + Quote(page) + "}");
  ASSERT_TRUE(restarted.Find("restarted") && restarted.Find("restarted")->boolean);

  Value same = driver_->Do(
      R"({"cmd":"evaluate","script":"window.shownLayer.isConnected && document.querySelector('zorv-layer') === window.shownLayer"})");
  EXPECT_TRUE(same.Find("value") && same.Find("value")->boolean) << "the page script was replaced";
  ASSERT_TRUE(PressOverVideo(*driver_, "go"));
  EXPECT_TRUE(relay_->Await("add", [](const Value&) { return true; }));
}

// "Open" and "Folder" of a saved download reach the program; a failure shows its text.
TEST_F(Chromium, SavedDownloadOpensAndShowsWhatFailed) {
  driver_->Do(R"({"cmd":"open","url":)" + Quote(server_.URL("/video.html")) + "}");
  ASSERT_TRUE(PressOverVideo(*driver_, "go"));
  ASSERT_TRUE(
      engine::testing::WaitUntil([&] { return ShownText(*driver_, "go") == "Saved"; }, 30s));
  auto add = relay_->Sent("add");
  ASSERT_EQ(add.size(), 1u);

  driver_->Do(R"({"cmd":"press","cls":"open"})");
  ASSERT_TRUE(engine::testing::WaitUntil([&] { return !files_.Opened().empty(); }, 10s));
  EXPECT_EQ(files_.Opened().size(), 1u);
  driver_->Do(R"({"cmd":"press","cls":"reveal"})");
  EXPECT_TRUE(engine::testing::WaitUntil(
      [&] { return ShownText(*driver_, "text") == "that folder is gone"; }, 10s));
}

// Hiding the button on one page hides it on the pages already open; the toolbar brings it back.
TEST_F(Chromium, HidingTheButtonReachesEveryOpenPage) {
  const std::string page = server_.URL("/video.html");
  driver_->Do(R"({"cmd":"open","url":)" + Quote(page) + "}");
  driver_->Do(R"({"cmd":"newPage"})");
  driver_->Do(R"({"cmd":"open","url":)" + Quote(page) + "}");
  ASSERT_TRUE(PressOverVideo(*driver_, "x"));

  driver_->Do(R"({"cmd":"use","index":0})");
  std::this_thread::sleep_for(1s);
  driver_->Do(R"({"cmd":"hover","selector":"#v"})");
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(Shown(*driver_, "go")) << "the first page didn't hear that the button is hidden";
  Value title =
      driver_->Do(R"({"cmd":"worker","script":)" + Quote("chrome.action.getTitle({})") + "}");
  EXPECT_EQ(Text(title, "value"), "Show download button");

  driver_->Do(R"({"cmd":"worker","script":"chrome.action.onClicked.dispatch({}), true"})");
  ASSERT_TRUE(engine::testing::WaitUntil(
      [&] {
        driver_->Do(R"({"cmd":"hover","selector":"#notes"})");
        driver_->Do(R"({"cmd":"hover","selector":"#v"})");
        return Shown(*driver_, "go");
      },
      10s));
}

// The card shows the list the page belongs to and opens it.
TEST_F(Chromium, CardOffersThePagesList) {
  const std::string page = server_.URL("/video.html");
  driver_->Do(R"({"cmd":"open","url":)" + Quote(page) + "}");
  ASSERT_TRUE(PressOverVideo(*driver_, "more"));
  std::string text;
  EXPECT_TRUE(engine::testing::WaitUntil(
      [&] {
        text = ShownText(*driver_, "listText");
        return text == "Test Series · 3 in all ·";
      },
      20s))
      << text;
  auto quiet = relay_->Await("playlist", [&](const Value& v) { return Text(v, "url") == page; });
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(quiet->Find("open"));
  EXPECT_FALSE(quiet->Find("open")->boolean);

  driver_->Do(R"({"cmd":"press","cls":"listOpen"})");
  auto opened = relay_->Await("playlist", [&](const Value& v) {
    return Text(v, "url") == page && v.Find("open") && v.Find("open")->boolean;
  });
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->Find("subscribe") && opened->Find("subscribe")->boolean);
}

// "Download from this page" on a show's episode page opens the show's list instead of saving the
// page as a file.
TEST_F(Chromium, DownloadFromAShowPageOpensItsList) {
  const std::string page = server_.URL("/tv/42/1/2");
  driver_->Do(R"({"cmd":"open","url":)" + Quote(page) + "}");
  ASSERT_TRUE(relay_->Subscribed());
  std::string script =
      "(async () => { const [tab] = await chrome.tabs.query({url: " + Quote(page) +
      "}); chrome.contextMenus.onClicked.dispatch({menuItemId: 'page', pageUrl: " + Quote(page) +
      "}, tab); return tab.id; })()";
  driver_->Do(R"({"cmd":"worker","script":)" + Quote(script) + "}");
  auto list = relay_->Await("playlist", [&](const Value& v) {
    return Text(v, "url") == page && v.Find("open") && v.Find("open")->boolean;
  });
  ASSERT_TRUE(list);
  std::this_thread::sleep_for(1s);
  for (const auto& add : relay_->Sent("add")) EXPECT_NE(Text(add, "url"), page);
}

// A download taken over from a private window carries none of the regular profile's cookies;
// one from a regular window carries them.
TEST_F(Chromium, TakeoverKeepsToTheDownloadsOwnCookies) {
  driver_->Do(R"({"cmd":"cookie","url":)" + Quote(server_.URL("/")) +
              R"(,"name":"session","value":"s3cret"})");
  ASSERT_TRUE(relay_->Subscribed());
  auto dispatch = [&](const std::string& url, bool incognito, int id) {
    std::string item = "{id: " + std::to_string(id) + ", url: " + Quote(url) +
                       ", finalUrl: " + Quote(url) +
                       ", filename: '/tmp/data.qqq', totalBytes: " + std::to_string(12 << 20) +
                       ", referrer: '', incognito: " + (incognito ? "true" : "false") + "}";
    driver_->Do(R"({"cmd":"worker","script":)" +
                Quote("chrome.downloads.onCreated.dispatch(" + item + "), true") + "}");
  };
  const std::string secret = server_.URL("/get/data?private=1");
  const std::string regular = server_.URL("/get/data?regular=1");
  dispatch(secret, true, 900001);
  dispatch(regular, false, 900002);
  auto privately = relay_->Await("add", [&](const Value& v) { return Text(v, "url") == secret; });
  auto openly = relay_->Await("add", [&](const Value& v) { return Text(v, "url") == regular; });
  ASSERT_TRUE(privately && openly);
  EXPECT_FALSE(HasCookie(*privately, "session", "s3cret"));
  EXPECT_TRUE(HasCookie(*openly, "session", "s3cret"));
  for (const auto& look : relay_->Sent("look")) {
    if (Text(look, "url") == secret) {
      EXPECT_FALSE(HasCookie(look, "session", "s3cret"));
    }
  }
}

// "Download all links" of a page of 6,000 links whose texts are full of "&": the request still
// reaches the desktop program whole once the helper has written it on one line (each "&" as a
// six-byte escape), with fewer links rather than none.
TEST_F(Chromium, AllLinksOfAHugePageFitThePipe) {
  std::string page = "<!doctype html><title>Many links</title>";
  std::string amps(190, '&');
  for (int i = 0; i < 6000; i++) {
    page += "<a href=\"/l?i=" + std::to_string(i) + "&a=1&b=2&c=3&d=4\">" + amps + "</a>\n";
  }
  server_.Serve("/many.html", testserver::Route::Body(page, "text/html; charset=utf-8"));
  ASSERT_TRUE(relay_->Subscribed());
  driver_->Do(R"({"cmd":"open","url":)" + Quote(server_.URL("/many.html")) + "}");
  // The "Download all links" menu item, as the browser calls it.
  std::string click =
      "(async () => { const [tab] = await chrome.tabs.query({url: '*://127.0.0.1/*'});"
      " chrome.contextMenus.onClicked.dispatch({menuItemId: 'all', pageUrl: tab.url}, tab);"
      " return tab.id; })()";
  driver_->Do(R"({"cmd":"worker","script":)" + Quote(click) + "}");
  auto links = relay_->Await("links", [](const Value&) { return true; });
  ASSERT_TRUE(links) << "the links request never reached the desktop program";
  EXPECT_LE(base::json::Marshal(*links).size(), size_t(4) << 20);
  const Value* list = links->Find("links");
  ASSERT_TRUE(list);
  EXPECT_GT(list->items.size(), 100u);
  EXPECT_LT(list->items.size(), 5000u);
}

}  // namespace
}  // namespace zorv
