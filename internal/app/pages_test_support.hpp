// A window application on a headless shell, with a started back end in a throwaway home, for
// testing the page services through their bound tables: the shell keeps what it was asked to do
// (events sent, pages opened, folder dialogs, clipboard) and the notifier keeps its notices.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/format.hpp"
#include "base/tasks.hpp"
#include "service/test_support.hpp"
#include "testutil/testutil.hpp"
#include "ui/notify.hpp"
#include "ui/ui.hpp"

namespace zorv::app::testing {

// A podcast feed of episodes first to last, newest first as feeds list them, whose files are on
// the loopback's discard port.
inline std::string Podcast(int first, int last, std::string_view title = "Talk") {
  // Counts down, so Podcast(1, 3) lists episodes 3, 2, 1 and entry 0 is the newest. With last
  // below first the channel has no items.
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

// A window that is only a name and four flags. Show doesn't give it the focus: a test sets that,
// and the minimised state, with SetState. The flags are atomic so that they can be read and set
// from different threads.
class PageWindow final : public ui::Window {
 public:
  explicit PageWindow(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  void Show() override { visible_ = true; }
  void Hide() override { visible_ = false; }
  void Focus() override {}
  void Restore() override {}
  void SetAlwaysOnTop(bool) override {}
  void Flash() override {}
  // Closes at once without asking, as OnClosing keeps no handler that could refuse.
  void RequestClose() override { closed_ = true; }
  void Close() override { closed_ = true; }
  void SetZoom(double) override {}
  void SetBackground(ui::Color) override {}
  void SetTitle(const std::string&) override {}
  bool Visible() override { return visible_; }
  bool Minimised() override { return minimised_; }
  bool Focused() override { return focused_; }
  // How the window seems to the desktop.
  void SetState(bool minimised, bool focused) {
    minimised_ = minimised;
    focused_ = focused;
  }
  bool OnTop() override { return false; }
  double Zoom() override { return 1; }
  ui::Color Background() override { return {}; }
  bool Closed() const override { return closed_; }
  // The handlers are dropped, so closing this window or dropping something on it runs none of the
  // application's code.
  void OnClosing(std::function<bool()>) override {}
  void OnClosed(std::function<void()>) override {}
  void OnDrop(std::function<void(const ui::Drop&)>) override {}
  base::Result<std::string> Eval(std::string_view) override {
    return std::unexpected(base::New("no page in a headless window"));
  }
  base::Result<ui::Image> Screenshot() override {
    return std::unexpected(base::New("no page in a headless window"));
  }

 private:
  std::string name_;
  std::atomic<bool> visible_{false};
  std::atomic<bool> minimised_{false};
  std::atomic<bool> focused_{false};
  std::atomic<bool> closed_{false};
};

// Records what the application asks for, under one mutex, so that a test can read it while
// background work still adds to it. The reading methods return copies for the same reason. UI work
// and timers run in place on the caller's thread; only Go uses the task group.
class PageShell final : public ui::Shell {
 public:
  explicit PageShell(ui::Options options) : options_(std::move(options)) {}
  // Background functions may still use the mutex and the lists below, so they must end before the
  // members are destroyed.
  ~PageShell() override { Wait(); }

  bool Remote() const override { return false; }
  void Bind(const std::string& service, std::map<std::string, ui::Method> methods) override {
    std::lock_guard lock(mu_);
    // Binding a service again replaces its whole table.
    bound_[service] = std::move(methods);
  }
  void Emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), std::move(payload)});
  }
  std::shared_ptr<ui::Window> NewWindow(const ui::WindowOptions& o) override {
    auto w = std::make_shared<PageWindow>(o.Name);
    std::lock_guard lock(mu_);
    // Kept here as well as returned. Nothing takes a window out again, so a closed one stays in
    // the list.
    windows_.push_back(w);
    return w;
  }
  std::vector<std::shared_ptr<ui::Window>> Windows() override {
    std::lock_guard lock(mu_);
    return windows_;
  }
  // The work is done when this returns. The caller must not hold a lock that fn takes.
  void OnUI(const std::function<void()>& fn) override { fn(); }
  // The delay is ignored and fn runs before this returns, so a function that always sets itself up
  // again through After would recurse without end.
  void After(std::chrono::milliseconds, std::function<void()> fn) override { fn(); }
  // Unlike OnUI and After, this hands fn to the task group that Wait closes and waits for.
  void Go(std::function<void()> fn) override { (void)tasks_.Go(std::move(fn)); }
  void Wait() override {
    tasks_.Close();
    (void)tasks_.Wait(base::Context::Background());  // waits without a limit
  }
  // Returns at once, as there is no event loop; a test calls Started itself when it needs that
  // step.
  base::Error Run() override { return {}; }
  void Quit() override {}
  base::Error OpenURL(const std::string& address) override {
    std::lock_guard lock(mu_);
    opened_.push_back(address);
    return {};
  }
  std::vector<std::string> OpenFiles(const std::string&, const std::vector<ui::Filter>&) override {
    // No files, as if the dialog had been cancelled.
    return {};
  }
  std::string ChooseFolder(const std::string& title, const std::string& start,
                           bool can_create) override {
    std::lock_guard lock(mu_);
    // One line for each dialog, such as "Choose|/home|no create", so that a test can compare all
    // three arguments at once.
    asked_.push_back(title + "|" + start + "|" + (can_create ? "create" : "no create"));
    // Empty until AnswerFolder sets it, then the same for each dialog that follows.
    return answer_;
  }
  std::string ClipboardText() override {
    std::lock_guard lock(mu_);
    return clipboard_;
  }
  base::Error SetClipboardText(const std::string& text) override {
    std::lock_guard lock(mu_);
    clipboard_ = text;
    return {};
  }

  // The event loop has started, as the real shell tells the application.
  void Started() {
    // Calling an empty std::function throws, so a shell made without the callback does nothing
    // here.
    if (options_.OnStarted) options_.OnStarted();
  }
  // A bound method's call, answered as the page would get it: JSON, or "error: " and the message.
  std::string Call(const std::string& service, const std::string& method,
                   std::string_view args = "[]") {
    // The method is copied out and called after the lock is released. One that emits an event or
    // opens a page takes mu_ again, and std::mutex can't be locked twice by the same thread.
    ui::Method m;
    {
      std::lock_guard lock(mu_);
      auto s = bound_.find(service);
      // A missing service or method gives this text instead of a failure, so a test that compares
      // the answer shows which name wasn't bound.
      if (s == bound_.end() || !s->second.contains(method)) return "unbound " + method;
      m = s->second.at(method);
    }
    auto got = m(base::Context::Background(), args);
    return got ? *got : "error: " + got.error().Message();
  }
  std::vector<std::string> MethodsOf(const std::string& service) {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    // The names come in the map's sorted order. An unknown service gets an empty table here, and
    // Call still answers "unbound" for it.
    for (const auto& [name, m] : bound_[service]) names.push_back(name);
    return names;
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
  void ClearEvents() {
    std::lock_guard lock(mu_);
    // Lets a test look only at the events sent from here on.
    events_.clear();
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  void AnswerFolder(std::string folder) {
    std::lock_guard lock(mu_);
    answer_ = std::move(folder);
  }

 private:
  ui::Options options_;
  base::Tasks tasks_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, ui::Method>> bound_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::shared_ptr<ui::Window>> windows_;
  std::vector<std::string> opened_;
  std::vector<std::string> asked_;
  std::string answer_;
  std::string clipboard_;
};

// Keeps notices in a store shared with PageApp, which can therefore read them without holding the
// notifier, and even after the application has destroyed it.
class PageNotifier final : public ui::Notifier {
 public:
  struct Sent {
    std::mutex mu;
    std::vector<ui::Notice> notices;
  };
  explicit PageNotifier(std::shared_ptr<Sent> sent) : sent_(std::move(sent)) {}
  void Register(std::vector<ui::NoticeCategory>) override {}
  void Send(ui::Notice notice) override {
    std::lock_guard lock(sent_->mu);
    sent_->notices.push_back(std::move(notice));
  }
  // The response handler is dropped, so no click arrives through the notifier; a test calls
  // respond on the application's notices instead.
  void OnResponse(std::function<void(const ui::NoticeResponse&)>) override {}
  void Close() override {}

 private:
  std::shared_ptr<Sent> sent_;
};

// The application on a headless shell; Attach starts the back end and hands it over.
class PageApp {
 public:
  // Sets up the application with hooks for shell, notifier and tray. It is made in the body, when
  // shell_ and sent_ already have their initial values: the hooks write the one and copy the
  // other.
  PageApp() {
    Options o;
    o.ID = "";
    o.NewShell = [this](
                     ui::Options so,
                     const std::vector<std::string>&) -> base::Result<std::unique_ptr<ui::Shell>> {
      auto shell = std::make_unique<PageShell>(std::move(so));
      // A borrowed pointer, taken before ownership moves to the caller. It is valid only as long
      // as the application keeps the shell.
      shell_ = shell.get();
      return shell;
    };
    // Captures the shared pointer itself, so the store lives as long as this hook or a notifier
    // needs it.
    o.Notifier = [sent = sent_] { return std::make_unique<PageNotifier>(sent); };
    o.Tray = [](ui::Shell&) -> base::Result<std::unique_ptr<ui::Tray>> {
      return std::unexpected(base::New("no tray in tests"));
    };
    app_ = App::New({}, true, o);
  }
  ~PageApp() {
    // The service holds the application as its window: let go of it so that both can end.
    if (svc_) svc_->Window().SetWindow(nullptr);
    // The application goes before the service is closed, so it never works with a closed one.
    // shell_ must not be used after this.
    app_.reset();
    if (svc_) svc_->Close(base::Context::Background());
  }

  // Starts the back end; yt-dlp is a stand-in that knows no address, so that only the feed
  // lister reads lists. before runs on the options first.
  std::shared_ptr<::zorv::service::Service> Attach(
      const std::function<void(::zorv::service::Options&)>& before = nullptr) {
    ::zorv::service::Options o;
    o.Paths = home_.Paths();
    o.Log = base::Logger();
    o.Tools.YtDLP = home_.path("bin/yt-dlp");
    // The script has to be there and executable before the service starts. It fails each call with
    // an error message and exit status 1.
    testutil::WriteFile(o.Tools.YtDLP,
                        "#!/bin/sh\necho 'ERROR: Unsupported URL: nothing here' >&2\nexit 1\n");
    ::chmod(o.Tools.YtDLP.c_str(), 0755);
    // Comes after the defaults, so a test can override each of them, the tool's path included.
    if (before) before(o);
    auto svc = ::zorv::service::Service::Start(o);
    EXPECT_TRUE(svc) << (svc ? "" : svc.error().Message());
    // The EXPECT above doesn't stop the test, so callers must check for null. svc_ stays empty and
    // the destructor then skips the service.
    if (!svc) return nullptr;
    svc_ = *svc;
    app_->Attach(svc_);
    return svc_;
  }

  App* operator->() { return app_.get(); }
  PageShell& shell() { return *shell_; }
  ::zorv::service::testing::TempHome& home() { return home_; }
  std::vector<ui::Notice> Notices() {
    // The copy is made under the lock, so later notices don't change what the test holds.
    std::lock_guard lock(sent_->mu);
    return sent_->notices;
  }
  std::string Call(const std::string& service, const std::string& method,
                   std::string_view args = "[]") {
    return shell_->Call(service, method, args);
  }

 private:
  ::zorv::service::testing::TempHome home_;
  std::shared_ptr<PageNotifier::Sent> sent_ = std::make_shared<PageNotifier::Sent>();
  PageShell* shell_ = nullptr;
  std::shared_ptr<App> app_;
  std::shared_ptr<::zorv::service::Service> svc_;
};

}  // namespace zorv::app::testing
