// What the page sees of the update checks: the updater's state as one record, sent with every
// change of it ("updates:changed") and answered by SystemService's update methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace zorv::app
