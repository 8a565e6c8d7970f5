// A window shell that shows nothing, for tests of the window application and its page services:
// windows are records, UI work runs on the calling thread, and the shell keeps what it was asked
// (events sent, pages opened, the clipboard, quits); its file and folder dialogs are those of its
// options, test dialogs when none are given. TestApp puts the application on it
// with a started back end in a throwaway home; its bound methods are called through the same
// table the page's bridge uses.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "base/format.hpp"
#include "base/tasks.hpp"
#include "service/test_support.hpp"
#include "testutil/testutil.hpp"
#include "ui/notify.hpp"
#include "ui/test_dialogs.hpp"
#include "ui/ui.hpp"

namespace zorv::app::testing {

// A window that exists only as a record of what was done to it.
class TestWindow final : public ui::Window {
 public:
  explicit TestWindow(std::string name, bool visible = false)
      : name_(std::move(name)), visible_(visible) {}
  const std::string& Name() const override { return name_; }
  void Show() override { visible_ = true; }
  void Hide() override { visible_ = false; }
  void Focus() override {}
  void Restore() override {}
  void SetAlwaysOnTop(bool on) override { on_top_ = on; }
  void Flash() override {}
  // Asks the closing hooks; the window closes unless one of them keeps it.
  void RequestClose() override {
    std::vector<std::function<bool()>> hooks;
    {
      std::lock_guard lock(mu_);
      hooks = closing_;
    }
    bool keep = false;
    for (auto& h : hooks) keep = h() || keep;
    if (!keep) Close();
  }
  // Closed for good: the listeners hear it once and every hook is let go.
  void Close() override {
    if (closed_.exchange(true)) return;
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(mu_);
      listeners.swap(closed_listeners_);
      closing_.clear();
    }
    for (auto& l : listeners) l();
  }
  void SetZoom(double zoom) override { zoom_ = zoom; }
  void SetBackground(ui::Color color) override { ground_ = color; }
  void SetTitle(const std::string&) override {}
  bool Visible() override { return visible_ && !closed_; }
  bool Minimised() override { return minimised_; }
  bool Focused() override { return focused_; }
  // How the window seems to the desktop.
  void SetState(bool minimised, bool focused) {
    minimised_ = minimised;
    focused_ = focused;
  }
  bool OnTop() override { return on_top_; }
  double Zoom() override { return zoom_; }
  ui::Color Background() override { return ground_; }
  bool Closed() const override { return closed_.load(); }
  void OnClosing(std::function<bool()> hook) override {
    std::lock_guard lock(mu_);
    closing_.push_back(std::move(hook));
  }
  void OnClosed(std::function<void()> listener) override {
    std::lock_guard lock(mu_);
    closed_listeners_.push_back(std::move(listener));
  }
  void OnDrop(std::function<void(const ui::Drop&)>) override {}
  base::Result<std::string> Eval(std::string_view) override {
    return std::unexpected(base::New("a headless window runs no scripts"));
  }
  base::Result<ui::Image> Screenshot() override {
    return std::unexpected(base::New("a headless window shows nothing"));
  }

 private:
  std::string name_;
  std::atomic<bool> minimised_{false};
  std::atomic<bool> focused_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> visible_;
  std::atomic<bool> on_top_{false};
  std::atomic<double> zoom_{1.0};
  std::atomic<ui::Color> ground_{ui::Color{}};
  std::mutex mu_;
  std::vector<std::function<bool()>> closing_;
  std::vector<std::function<void()>> closed_listeners_;
};

class TestShell final : public ui::Shell {
 public:
  explicit TestShell(ui::Options options = {}) : options_(std::move(options)) {
    if (!options_.Dialogs) options_.Dialogs = std::make_shared<ui::TestDialogs>();
  }
  ~TestShell() override { Wait(); }

  // True: the shell of a launch that another running instance took.
  bool remote = false;
  bool Remote() const override { return remote; }
  void Bind(const std::string& service, std::map<std::string, ui::Method> methods) override {
    std::lock_guard lock(mu_);
    bound_[service] = std::move(methods);
  }
  // Runs the emit hook first (outside the lock), then keeps the event.
  void Emit(std::string_view name, std::string payload) override {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_emit_;
    }
    if (hook) hook(name);
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), std::move(payload)});
  }
  std::shared_ptr<ui::Window> NewWindow(const ui::WindowOptions& o) override {
    auto w = std::make_shared<TestWindow>(o.Name, !o.Hidden);
    std::lock_guard lock(mu_);
    windows_.push_back(w);
    return w;
  }
  std::vector<std::shared_ptr<ui::Window>> Windows() override {
    std::lock_guard lock(mu_);
    return windows_;
  }
  void OnUI(const std::function<void()>& fn) override { fn(); }
  // Runs fn at once: nothing here waits for time to pass.
  void After(std::chrono::milliseconds, std::function<void()> fn) override { fn(); }
  // Refused only once the shell closes, when the work has no window left.
  void Go(std::function<void()> fn) override { (void)tasks_.Go(std::move(fn)); }
  void Wait() override {
    tasks_.Close();
    (void)tasks_.Wait(base::Context::Background());  // waits without a limit
  }
  base::Error Run() override { return {}; }
  void Quit() override { quits_++; }
  base::Error OpenURL(const std::string& address) override {
    std::lock_guard lock(mu_);
    opened_.push_back(address);
    return {};
  }
  std::vector<std::string> OpenFiles(const std::string& title,
                                     const std::vector<ui::Filter>& filters) override {
    return options_.Dialogs->OpenFiles(title, filters, true);
  }
  std::string OpenFile(const std::string& title, const std::vector<ui::Filter>& filters) override {
    auto files = options_.Dialogs->OpenFiles(title, filters, false);
    return files.empty() ? "" : files.front();
  }
  std::string ChooseFolder(const std::string& title, const std::string& start,
                           bool can_create) override {
    return options_.Dialogs->ChooseFolder(title, start, can_create);
  }
  std::string ClipboardText() override {
    std::lock_guard lock(mu_);
    return clipboard_;
  }
  base::Error SetClipboardText(const std::string& text) override {
    std::lock_guard lock(mu_);
    if (refuse_clipboard_) return base::New("no display");
    clipboard_ = text;
    return {};
  }

  // The event loop has started, as the real shell tells the application.
  void Started() {
    if (options_.OnStarted) options_.OnStarted();
  }
  // A bound method's call, answered as the page would get it: JSON, or "error: " and the message.
  std::string Call(const std::string& service, const std::string& method,
                   std::string_view args = "[]") {
    ui::Method m;
    {
      std::lock_guard lock(mu_);
      auto s = bound_.find(service);
      if (s == bound_.end() || !s->second.contains(method)) return "unbound " + method;
      m = s->second.at(method);
    }
    auto got = m(base::Context::Background(), args);
    return got ? *got : "error: " + got.error().Message();
  }
  std::vector<std::string> Methods(const std::string& service) {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, m] : bound_[service]) names.push_back(name);
    return names;
  }
  // Called with each event's name before it is kept, on the emitting thread.
  void OnEmit(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(mu_);
    on_emit_ = std::move(hook);
  }
  // The payloads sent with the event, oldest first.
  std::vector<std::string> Events(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, payload] : events_) {
      if (n == name) out.push_back(payload);
    }
    return out;
  }
  // Whether an event named later was sent after one named first.
  bool SentAfter(std::string_view first, std::string_view later) {
    std::lock_guard lock(mu_);
    auto at = std::ranges::find_if(events_, [&](const auto& e) { return e.first == first; });
    return std::any_of(at, events_.end(), [&](const auto& e) { return e.first == later; });
  }
  void ClearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // The names of the windows made so far that are still open.
  std::vector<std::string> Open() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& w : windows_) {
      if (!w->Closed()) out.push_back(w->Name());
    }
    return out;
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  void RefuseClipboard(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_clipboard_ = refuse;
  }
  int Quits() const { return quits_.load(); }

 private:
  ui::Options options_;
  base::Tasks tasks_;
  std::mutex mu_;
  std::function<void(std::string_view)> on_emit_;
  std::map<std::string, std::map<std::string, ui::Method>> bound_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::shared_ptr<ui::Window>> windows_;
  std::vector<std::string> opened_;
  std::string clipboard_;
  bool refuse_clipboard_ = false;
  std::atomic<int> quits_{0};
};

// A notification service that keeps what it is sent.
class TestNotifier final : public ui::Notifier {
 public:
  struct Sent {
    std::mutex mu;
    std::vector<ui::Notice> notices;
  };
  explicit TestNotifier(std::shared_ptr<Sent> sent) : sent_(std::move(sent)) {}
  void Register(std::vector<ui::NoticeCategory>) override {}
  void Send(ui::Notice notice) override {
    std::lock_guard lock(sent_->mu);
    sent_->notices.push_back(std::move(notice));
  }
  void OnResponse(std::function<void(const ui::NoticeResponse&)>) override {}
  void Close() override {}

 private:
  std::shared_ptr<Sent> sent_;
};

// A podcast feed of episodes first to last, newest first as feeds list them, whose files are on
// the loopback's discard port.
inline std::string Podcast(int first, int last, std::string_view title = "Talk") {
  std::string items;
  for (int n = last; n >= first; n--) {
    items += base::Sprintf(
        R"(<item><title>Episode %d</title><guid>ep-%d</guid>
        <enclosure url="http://127.0.0.1:9/ep%d.mp3" type="audio/mpeg" length="1"/></item>)",
        n, n, n);
  }
  return base::Sprintf(R"(<?xml version="1.0"?><rss version="2.0"><channel><title>%s</title>)",
                       title) +
         items + "</channel></rss>";
}

// A three-second HLS stream with sound made by ffmpeg in dir: "show.m3u8" and its one-second
// pieces, which the real yt-dlp offers in qualities.
inline void MakeStream(const std::string& dir) {
  testutil::RunTool("ffmpeg", {"-v",
                               "error",
                               "-y",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc=duration=3:size=160x120:rate=10",
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=frequency=440:duration=3",
                               "-c:v",
                               "libx264",
                               "-pix_fmt",
                               "yuv420p",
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
                               dir + "/piece%03d.ts",
                               dir + "/show.m3u8"});
}

// The application on a TestShell, without a tray, its notices kept, its dialogs answered by
// dialogs(); Attach starts a back end and hands it over.
class TestApp {
 public:
  explicit TestApp(const std::function<void(Options&)>& tweak = nullptr) {
    Options o;
    o.ID = "";
    o.NewShell = [this](
                     ui::Options so,
                     const std::vector<std::string>&) -> base::Result<std::unique_ptr<ui::Shell>> {
      so.Dialogs = dialogs_;
      auto shell = std::make_unique<TestShell>(std::move(so));
      shell_ = shell.get();
      return shell;
    };
    o.Notifier = [sent = sent_] { return std::make_unique<TestNotifier>(sent); };
    o.Tray = [](ui::Shell&) -> base::Result<std::unique_ptr<ui::Tray>> {
      return std::unexpected(base::New("no tray in tests"));
    };
    if (tweak) tweak(o);
    app_ = App::New({}, true, o).value();
  }
  ~TestApp() {
    // The service holds the application as its window: let go of it so that both can end.
    if (svc_) svc_->Window().SetWindow(nullptr);
    app_.reset();
    if (svc_) svc_->Close(base::Context::Background());
  }

  // Starts the back end with ffmpeg and ffprobe from the search path and a yt-dlp stand-in that
  // knows no address (so that only the feed lister reads lists), not asking where to save; before
  // changes the options, settings the settings, and the service is attached.
  std::shared_ptr<::zorv::service::Service> Attach(
      const std::function<void(::zorv::service::Options&)>& before = nullptr,
      const std::function<void(config::Config&)>& settings = nullptr) {
    ::zorv::service::Options o;
    o.Paths = home_.Paths();
    o.Log = base::Logger();
    o.Tools =
        tools::Paths{.YtDLP = home_.path("bin/yt-dlp"), .FFmpeg = "ffmpeg", .FFprobe = "ffprobe"};
    testutil::WriteFile(o.Tools.YtDLP,
                        "#!/bin/sh\necho 'ERROR: Unsupported URL: nothing here' >&2\nexit 1\n");
    ::chmod(o.Tools.YtDLP.c_str(), 0755);
    if (before) before(o);
    auto svc = ::zorv::service::Service::Start(o);
    EXPECT_TRUE(svc) << (svc ? "" : svc.error().Message());
    if (!svc) return nullptr;
    svc_ = *svc;
    auto updated = svc_->Settings().Update([&](config::Config& c) {
      c.Ask = false;
      if (settings) settings(c);
    });
    EXPECT_TRUE(updated);
    app_->Attach(svc_);
    return svc_;
  }

  App& app() { return *app_; }
  App* operator->() { return app_.get(); }
  TestShell& shell() { return *shell_; }
  ui::TestDialogs& dialogs() { return *dialogs_; }
  ::zorv::service::testing::TempHome& home() { return home_; }
  std::vector<ui::Notice> Notices() {
    std::lock_guard lock(sent_->mu);
    return sent_->notices;
  }
  std::string Call(const std::string& service, const std::string& method,
                   std::string_view args = "[]") {
    return shell_->Call(service, method, args);
  }

 private:
  ::zorv::service::testing::TempHome home_;
  std::shared_ptr<TestNotifier::Sent> sent_ = std::make_shared<TestNotifier::Sent>();
  std::shared_ptr<ui::TestDialogs> dialogs_ = std::make_shared<ui::TestDialogs>();
  TestShell* shell_ = nullptr;
  std::shared_ptr<App> app_;
  std::shared_ptr<::zorv::service::Service> svc_;
};

}  // namespace zorv::app::testing
