// The window application on a window shell that shows nothing, with a real back end in a
// throwaway home: page services are called through the same table the page's bridge uses, and
// what they asked of the shell (windows, dialogs, the clipboard) is kept for the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/tasks.hpp"
#include "service/test_support.hpp"

namespace zorv::app::testing {

class FakeWindow final : public ui::Window {
 public:
  explicit FakeWindow(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  void Show() override {}
  void Hide() override {}
  void Focus() override {}
  void Restore() override {}
  void SetAlwaysOnTop(bool) override {}
  void Flash() override {}
  void RequestClose() override { Close(); }
  void Close() override { closed_ = true; }
  void SetZoom(double) override {}
  void SetBackground(ui::Color) override {}
  void SetTitle(const std::string&) override {}
  bool Visible() override { return !closed_; }
  bool Minimised() override { return false; }
  bool Focused() override { return !closed_; }
  bool OnTop() override { return false; }
  double Zoom() override { return 1; }
  ui::Color Background() override { return {}; }
  bool Closed() const override { return closed_; }
  void OnClosing(std::function<bool()>) override {}
  void OnClosed(std::function<void()>) override {}
  void OnDrop(std::function<void(const ui::Drop&)>) override {}
  base::Result<std::string> Eval(std::string_view) override {
    return std::unexpected(base::New("a headless window runs no scripts"));
  }
  base::Result<ui::Image> Screenshot() override {
    return std::unexpected(base::New("a headless window shows nothing"));
  }

 private:
  std::string name_;
  std::atomic<bool> closed_{false};
};

// A shell that runs UI work on the calling thread and keeps what it was asked.
class FakeShell final : public ui::Shell {
 public:
  bool Remote() const override { return false; }
  void Bind(const std::string& service, std::map<std::string, ui::Method> methods) override {
    std::lock_guard lock(mu_);
    bound_[service] = std::move(methods);
  }
  void Emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::string(name) + " " + payload);
  }
  std::shared_ptr<ui::Window> NewWindow(const ui::WindowOptions& options) override {
    auto w = std::make_shared<FakeWindow>(options.Name);
    std::lock_guard lock(mu_);
    windows_.push_back(w);
    return w;
  }
  std::vector<std::shared_ptr<ui::Window>> Windows() override {
    std::lock_guard lock(mu_);
    return windows_;
  }
  void OnUI(const std::function<void()>& fn) override { fn(); }
  void After(std::chrono::milliseconds, std::function<void()>) override {}
  void Go(std::function<void()> fn) override { tasks_.Go(std::move(fn)); }
  void Wait() override { tasks_.Close(); }
  base::Error Run() override { return {}; }
  void Quit() override {}
  base::Error OpenURL(const std::string&) override { return {}; }
  std::vector<std::string> OpenFiles(const std::string& title,
                                     const std::vector<ui::Filter>& filters) override {
    std::string path = OpenFile(title, filters);
    if (path.empty()) return {};
    return {path};
  }
  std::string OpenFile(const std::string& title, const std::vector<ui::Filter>& filters) override {
    std::string path;
    if (!ui::testing::TakeAnswer({title, filters, ""}, &path)) {
      ADD_FAILURE() << "a dialog nobody answers: " << title;
    }
    return path;
  }
  std::string ChooseFolder(const std::string&, const std::string&, bool) override { return ""; }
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

  void RefuseClipboard(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_clipboard_ = refuse;
  }
  // Calls a bound method as the page would: arguments as a JSON array.
  base::Result<std::string> Call(const std::string& service, const std::string& method,
                                 std::string_view args) {
    ui::Method m;
    {
      std::lock_guard lock(mu_);
      auto s = bound_.find(service);
      if (s == bound_.end() || !s->second.contains(method)) {
        return std::unexpected(base::New("no such method"));
      }
      m = s->second.at(method);
    }
    return m(base::Context::Background(), args);
  }
  std::vector<std::string> Methods(const std::string& service) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, m] : bound_[service]) out.push_back(name);
    return out;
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

 private:
  base::Tasks tasks_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, ui::Method>> bound_;
  std::vector<std::string> events_;
  std::vector<std::shared_ptr<ui::Window>> windows_;
  std::string clipboard_;
  bool refuse_clipboard_ = false;
};

// The application on a FakeShell; Attach starts a real back end for it.
class Headless {
 public:
  Headless() {
    Options o;
    o.ID = "";
    o.NewShell = [this](
                     ui::Options,
                     const std::vector<std::string>&) -> base::Result<std::unique_ptr<ui::Shell>> {
      auto s = std::make_unique<FakeShell>();
      shell_ = s.get();
      return std::unique_ptr<ui::Shell>(std::move(s));
    };
    o.Notifier = [] { return std::unique_ptr<ui::Notifier>(); };
    o.Tray = [](ui::Shell&) -> base::Result<std::unique_ptr<ui::Tray>> {
      return std::unexpected(base::New("no tray here"));
    };
    app_ = App::New({}, true, o);
  }
  ~Headless() {
    // The service holds the application as its window; let go of it so that both end.
    if (svc_) svc_->Window().SetWindow(nullptr);
    app_.reset();
    if (svc_) svc_->Close(base::Context::Background());
  }

  // Starts the back end with the real tools on the search path, changes its settings and
  // attaches it.
  std::shared_ptr<::zorv::service::Service> Attach(
      const std::function<void(::zorv::service::Options&)>& tweak = nullptr,
      const std::function<void(config::Config&)>& settings = nullptr) {
    ::zorv::service::Options o;
    o.Paths = home_.Paths();
    o.Tools = tools::Paths{.YtDLP = "yt-dlp", .FFmpeg = "ffmpeg", .FFprobe = "ffprobe"};
    o.Log = base::Logger();
    if (tweak) tweak(o);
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
  FakeShell& shell() { return *shell_; }
  const ::zorv::service::testing::TempHome& home() const { return home_; }

  // A call's answer as text: its JSON, or "error: " and the error's text.
  std::string Call(const std::string& service, const std::string& method, std::string_view args) {
    auto r = shell_->Call(service, method, args);
    return r ? *r : "error: " + r.error().Message();
  }

 private:
  ::zorv::service::testing::TempHome home_;
  FakeShell* shell_ = nullptr;
  std::shared_ptr<App> app_;
  std::shared_ptr<::zorv::service::Service> svc_;
};

}  // namespace zorv::app::testing
