// The updater in the window: its state as page events and tray refreshes, a notice of each new
// release, and the install of a ready update.
#include "app/updates.hpp"

#include <chrono>

#include "app/app.hpp"
#include "base/log.hpp"
#include "update/update.hpp"

namespace zorv::app {

namespace {

constexpr base::Duration kCheckGap = std::chrono::minutes(5);

}  // namespace

Updates updatesView(base::Time now, const updates::State& s) {
  Updates v;
  v.Version = s.Version;
  v.Checking = s.Checking;
  v.Error = s.Error;
  if (s.Latest) v.Latest = Update{s.Latest->Version, !s.Installer.empty()};
  if (s.CheckedAt.IsZero()) return v;
  v.CheckedAt = s.CheckedAt.UnixNano() / 1'000'000;
  base::Duration left = kCheckGap - (now - s.CheckedAt);
  if (left > base::Duration::zero()) {
    // Whole seconds, halves away from zero.
    v.Wait = std::chrono::duration_cast<std::chrono::seconds>(left + std::chrono::milliseconds(500))
                 .count();
  }
  return v;
}

void App::UseUpdater(std::shared_ptr<updates::Updater> updater) {
  std::weak_ptr<App> weak = weak_from_this();
  updater->Changed = [weak](const updates::State& s) {
    if (auto a = weak.lock()) a->updatesChanged(s);
  };
  updater->Tell = [weak](const feed::Release& release, const std::string& installer) {
    if (auto a = weak.lock()) a->tellRelease(release, installer);
  };
  std::lock_guard lock(mu_);
  updater_ = std::move(updater);
}

std::shared_ptr<updates::Updater> App::updater() {
  std::lock_guard lock(mu_);
  return updater_;
}

updates::State App::updatesState() {
  auto u = updater();
  if (!u) return {};
  return u->State();
}

void App::updatesChanged(const updates::State& s) {
  emit("updates:changed", updatesView(base::Time::Now(), s));
  if (tray_) tray_->changed();
}

void App::tellRelease(const feed::Release& release, const std::string& installer) {
  auto svc = service();
  if (!svc) return;
  if (!(*svc)->Settings().Config().Notify) return;
  ui::Notice n;
  n.ID = "zorv-update";
  n.Title = "Zorv " + release.Version + " is out";
  n.Body = installer.empty() ? "Get it from Settings, Updates."
                             : "Restart Zorv to update, from the tray or Settings, Updates.";
  send(std::move(n));
}

base::Error App::installUpdate() {
  updates::State s = updatesState();
  std::string kind = options_.UpdateKind ? options_.UpdateKind() : update::Kind();
  const feed::File* file = nullptr;
  if (s.Latest && !kind.empty()) {
    auto it = s.Latest->Files.find(kind);
    if (it != s.Latest->Files.end()) file = &it->second;
  }
  if (s.Installer.empty() || !file) return ErrNoUpdate;
  base::Error err = options_.Install ? options_.Install(s.Installer, file->SHA256)
                                     : update::Install(s.Installer, file->SHA256);
  if (err) {
    base::Logger::Default().Warn("couldn't install Zorv",
                                 {{"version", s.Latest->Version}, {"err", err}});
    return err;
  }
  Quit();
  return {};
}

}  // namespace zorv::app
