// The user's settings and their listeners.
#include "service/settings.hpp"

namespace zorv::service {

engine::Settings engineSettings(const config::Config& c) {
  engine::Settings s;
  s.DownloadDir = c.DownloadDir;
  s.Connections = c.Connections;
  s.MaxActive = c.MaxActive;
  s.Ask = c.Ask;
  for (const auto& q : c.Queues) {
    engine::QueueSettings qs;
    qs.ID = q.ID;
    qs.AtOnce = q.AtOnce;
    qs.SpeedLimit = q.SpeedLimit;
    qs.Retries = q.Retries;
    // The settings hold the wait as a plain number of seconds; the engine takes a duration, so 5
    // becomes five seconds.
    qs.RetryWait = std::chrono::seconds(q.RetryWait);
    qs.Fallback = q.Fallback;
    s.Queues.push_back(std::move(qs));
  }
  s.Captions = engine::Captions{c.Captions.How, c.Captions.Language};
  return s;
}

Settings::Settings(std::string path, config::Config loaded)
    : path_(std::move(path)), config_(std::move(loaded)) {}

config::Config Settings::Config() {
  std::lock_guard lock(mu_);
  return config_;
}

base::Result<config::Config> Settings::Update(const std::function<void(config::Config&)>& change) {
  config::Config next;
  std::vector<std::function<void(const config::Config&)>> listeners;
  {
    std::lock_guard updating(update_mu_);
    // Config() takes mu_ itself, so mu_ must not be held yet: std::mutex can't be locked twice by
    // one thread.
    next = Config();
    change(next);
    next = next.Normalized();
    // Saved before config_ is touched, so a failure returns with the old settings still in force.
    if (base::Error err = config::Save(path_, next)) return base::Fail(err);
    std::lock_guard lock(mu_);
    config_ = next;
    // Copied under the lock and called after both locks are released, so a listener can call
    // Config without a deadlock.
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(next);
  return next;
}

void Settings::OnSettingsChanged(std::function<void(const config::Config&)> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

}  // namespace zorv::service
