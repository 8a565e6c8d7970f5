// The sheet over the main window's download list: a playlist or a link set to pick from. The
// window application keeps the current one, so a page that loads later can ask for it, and tells
// the page of every change with "sheet:changed".
#pragma once

#include <string>
#include <tuple>

#include "base/json.hpp"

namespace zorv::app {

struct Sheet {
  std::string Kind;     // "playlist", "links", or empty when no sheet is shown
  std::string ID;       // the playlist's or link set's id, or "reading-<n>" while a list is read
  std::string Reading;  // the address being read
  std::string Error;    // why reading failed

  bool operator==(const Sheet&) const = default;

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("kind", &Sheet::Kind), F("id", &Sheet::ID),
                           F("reading", &Sheet::Reading, kOmitEmpty),
                           F("error", &Sheet::Error, kOmitEmpty));
  }
};

}  // namespace zorv::app
