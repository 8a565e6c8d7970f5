// Settings, the browser side's contact, the window, and opening a download's file.
#include <filesystem>

#include "base/file.hpp"
#include "base/oserror.hpp"
#include "engine/actions.hpp"
#include "platform/open.hpp"
#include "service/service.hpp"
#include "web/web.hpp"

namespace zorv::service {

namespace {
const base::Error kOnlyWebPages = base::New("only web pages are opened");
const base::Error kNoWindow = base::New("no window to open the page from");
}  // namespace

config::Config Service::Config() {
  std::lock_guard lock(mu_);
  return config_;
}

base::Result<config::Config> Service::Update(const std::function<void(config::Config&)>& change) {
  config::Config next;
  std::vector<std::function<void(const config::Config&)>> listeners;
  std::shared_ptr<protocol::Handler> handler;
  // One update at a time from reading the settings to keeping them, so that none is lost; the
  // file is written outside mu_, which readers wait on.
  std::lock_guard update(update_mu_);
  {
    std::lock_guard lock(mu_);
    next = config_;
    change(next);
  }
  next = next.Normalized();
  if (base::Error err = config::Save(paths_.Config, next)) return base::Fail(err);
  {
    std::lock_guard lock(mu_);
    config_ = next;
    listeners = listeners_;
    handler = handler_;
  }
  if (Engine) Engine->SetSettings(engineSettings(next));
  if (scheduler_) scheduler_->Check();
  if (handler) handler->ConfigChanged(next);
  for (const auto& l : listeners) l(next);
  return next;
}

void Service::OnSettingsChanged(std::function<void(const config::Config&)> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

base::Time Service::LastContact() {
  std::lock_guard lock(mu_);
  return contact_;
}

void Service::OnBrowserContact(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  on_contact_.push_back(std::move(listener));
}

void Service::OnExtensionBehind(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mu_);
  on_behind_.push_back(std::move(listener));
}

std::string Service::BrowserBuild() {
  std::lock_guard lock(mu_);
  return browser_build_;
}

void Service::browserContact() {
  base::Time previous;
  bool recorded = false;
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    previous = contact_;
    contact_ = base::Time::Now();
    recorded = config_.BrowserConnected;
    listeners = on_contact_;
  }
  if (!previous.IsZero()) return;
  if (!recorded) {
    auto updated = Update([](config::Config& c) { c.BrowserConnected = true; });
    if (!updated) log_.Warn("couldn't remember the browser connection", {{"err", updated.error()}});
  }
  for (const auto& l : listeners) l();
}

void Service::extensionBehind(const std::string& build) {
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(mu_);
    browser_build_ = build;
    listeners = on_behind_;
  }
  for (const auto& l : listeners) l(build);
}

void Service::SetWindow(std::shared_ptr<protocol::Window> window) {
  std::lock_guard lock(mu_);
  window_ = std::move(window);
}

void Service::Show(std::string_view id) {
  std::shared_ptr<protocol::Window> w;
  {
    std::lock_guard lock(mu_);
    w = window_;
  }
  if (w) w->Show(id);
}

base::Error Service::OpenPage(std::string_view page) {
  if (!web::Address(page).second) return kOnlyWebPages;
  std::shared_ptr<protocol::Window> w;
  {
    std::lock_guard lock(mu_);
    w = window_;
  }
  if (!w) return kNoWindow;
  return w->OpenPage(page);
}

std::function<void(const std::string&, const base::Error&)> Service::ReadPlaylist(
    std::string_view address) {
  std::shared_ptr<protocol::Window> w;
  {
    std::lock_guard lock(mu_);
    w = window_;
  }
  if (w) return w->ReadPlaylist(address);
  return [](const std::string&, const base::Error&) {};
}

void Service::ShowLinks(std::string_view id) {
  std::shared_ptr<protocol::Window> w;
  {
    std::lock_guard lock(mu_);
    w = window_;
  }
  if (w) w->ShowLinks(id);
}

base::Error Service::Open(std::string_view id) {
  auto d = Engine->Get(id);
  if (!d) return d.error();
  if (d->Status != engine::kStatusDone) return engine::ErrNotFinished;
  return platform::Open(d->Path);
}

base::Error Service::Reveal(std::string_view id) {
  auto d = Engine->Get(id);
  if (!d) return d.error();
  if (!d->Path.empty() && base::Lstat(d->Path)) return platform::Reveal(d->Path);
  if (base::Error err = base::MakeDirs(d->Directory, 0777)) {
    return base::Errorf("making %s: %s", d->Directory, base::ErrnoText(base::ErrnoOf(err)));
  }
  return platform::Open(d->Directory);
}

}  // namespace zorv::service
