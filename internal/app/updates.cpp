// The updater in the window: its state as page events and tray refreshes, a notice of each new
// release, and the install of a ready update.
#include "app/updates.hpp"

#include <chrono>

#include "app/app.hpp"
#include "base/log.hpp"
#include "update/update.hpp"

namespace zorv::app {

namespace {

// Counted from the last check; updatesView turns what is left of it into Wait.
constexpr base::Duration kCheckGap = std::chrono::minutes(5);

}  // namespace

Updates updatesView(base::Time now, const updates::State& s) {
  Updates v;
  v.Version = s.Version;
  v.Checking = s.Checking;
  v.Error = s.Error;
  // Latest alone decides whether there is an update; an installer without a newer release isn't
  // shown.
  if (s.Latest) v.Latest = Update{s.Latest->Version, !s.Installer.empty()};
  // Before the first check CheckedAt and Wait both stay 0.
  if (s.CheckedAt.IsZero()) return v;
  v.CheckedAt = s.CheckedAt.UnixNano() / 1'000'000;
  // Two minutes after a check, three are left and Wait is 180; with 0.4 seconds left it is already
  // 0.
  base::Duration left = kCheckGap - (now - s.CheckedAt);
  if (left > base::Duration::zero()) {
    // Whole seconds, halves away from zero.
    v.Wait = std::chrono::duration_cast<std::chrono::seconds>(left + std::chrono::milliseconds(500))
                 .count();
  }
  return v;
}

updatesSide::updatesSide(App& app, std::function<void()> refresh)
    : app_(app), refresh_(std::move(refresh)) {}

// The App must already be owned by a shared_ptr, or weak stays empty and both callbacks do
// nothing; its constructor is therefore too early for this call.
void updatesSide::UseUpdater(std::shared_ptr<updates::Updater> updater) {
  // The updater may outlive the window: its calls reach this side only while the App lives.
  std::weak_ptr<App> weak = app_.weak_from_this();
  updater->Changed = [weak, this](const updates::State& s) {
    if (auto a = weak.lock()) changed(s);
  };
  updater->Tell = [weak, this](const feed::Release& release, const std::string& installer) {
    if (auto a = weak.lock()) tellRelease(release, installer);
  };
  std::lock_guard lock(mu_);
  updater_ = std::move(updater);
}

// Hands out a copy of the pointer, so callers use the updater without holding mu_ and it lives at
// least as long as their copy.
std::shared_ptr<updates::Updater> updatesSide::updater() {
  std::lock_guard lock(mu_);
  return updater_;
}

updates::State updatesSide::updatesState() {
  auto u = updater();
  if (!u) return {};
  return u->State();
}

void updatesSide::changed(const updates::State& s) {
  app_.emit<"updates:changed">(updatesView(base::Time::Now(), s));
  refresh_();
}

void updatesSide::tellRelease(const feed::Release& release, const std::string& installer) {
  auto svc = app_.service();
  if (!svc) return;
  if (!(*svc)->Settings().Config().Notify) return;
  ui::Notice n;
  n.ID = "zorv-update";
  n.Title = "Zorv " + release.Version + " is out";
  n.Body = installer.empty() ? "Get it from Settings, Updates."
                             : "Restart Zorv to update, from the tray or Settings, Updates.";
  app_.send(std::move(n));
}

base::Error updatesSide::installUpdate() {
  const Options& options = app_.options();
  updates::State s = updatesState();
  std::string kind = options.UpdateKind ? options.UpdateKind() : update::Kind();
  // Points into s, the local copy of the state, so s has to stay in place until the install call
  // is over.
  const feed::File* file = nullptr;
  if (s.Latest && !kind.empty()) {
    auto it = s.Latest->Files.find(kind);
    if (it != s.Latest->Files.end()) file = &it->second;
  }
  // An installer on disk isn't enough: the release must also list a file for this kind, since its
  // SHA256 goes to the install.
  if (s.Installer.empty() || !file) return ErrNoUpdate;
  base::Error err = options.Install ? options.Install(s.Installer, file->SHA256)
                                    : update::Install(s.Installer, file->SHA256);
  if (err) {
    base::Logger::Default().Warn("couldn't install Zorv",
                                 {{"version", s.Latest->Version}, {"err", err}});
    return err;
  }
  // Reached only when the install call reported no error; after a failure the application keeps
  // running and the caller gets the error.
  app_.Quit();
  return {};
}

}  // namespace zorv::app
