// What the page sees of the update checks: the updater's state as one record, sent with every
// change of it ("updates:changed") and answered by SystemService's update methods.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "updates/updates.hpp"

namespace zorv::app {

// A newer release: its version, and whether its installer is downloaded and proven.
struct Update {
  std::string Version;
  bool Ready = false;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("version", &Update::Version), F("ready", &Update::Ready));
  }
};

// The page's view of the updater's state.
struct Updates {
  std::string Version;
  std::optional<Update> Latest;  // null: no newer release
  int64_t CheckedAt = 0;         // milliseconds since 1970, 0 before the first check
  bool Checking = false;
  std::string Error;
  int64_t Wait = 0;  // whole seconds until a check on request is allowed again

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("version", &Updates::Version), F("latest", &Updates::Latest),
                           F("checkedAt", &Updates::CheckedAt), F("checking", &Updates::Checking),
                           F("error", &Updates::Error), F("wait", &Updates::Wait));
  }
};

// The view of s at the time now.
Updates updatesView(base::Time now, const updates::State& s);

class App;

// The updater in the window: keeps the updater, whose changes become "updates:changed" and tray
// refreshes and whose new releases a notice tells of, and installs a ready update.
class updatesSide {
 public:
  // refresh: redraws the tray after a change of the updater's state.
  updatesSide(App& app, std::function<void()> refresh);
  updatesSide(const updatesSide&) = delete;
  updatesSide& operator=(const updatesSide&) = delete;

  // Keeps the updater (called once, before its Run).
  void UseUpdater(std::shared_ptr<updates::Updater> updater);
  // The stored updater, or nullptr.
  std::shared_ptr<updates::Updater> updater();
  // The stored updater's state; the empty state when there is none.
  updates::State updatesState();
  // Installs the ready installer and ends the application; "there's no update to install"
  // when none is ready for this copy.
  base::Error installUpdate();

 private:
  // The updater's Changed and Tell.
  void changed(const updates::State& s);
  void tellRelease(const feed::Release& release, const std::string& installer);

  App& app_;
  const std::function<void()> refresh_;
  base::Mutex mu_;  // guards updater_
  std::shared_ptr<updates::Updater> updater_;
};

}  // namespace zorv::app
