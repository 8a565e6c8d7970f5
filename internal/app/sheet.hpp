// The sheet over the main window's download list: a playlist or a link set to pick from. The
// window application keeps the current one, so a page that loads later can ask for it, and tells
// the page of every change with "sheet:changed".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/blocking.hpp"
#include "base/error.hpp"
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

class App;

// The window's current sheet: kept, shown, closed, and settled when a playlist's reading ends.
// Every change is told to the page ("sheet:changed").
class sheets {
 public:
  explicit sheets(App& app) : app_(app) {}
  sheets(const sheets&) = delete;
  sheets& operator=(const sheets&) = delete;

  Sheet currentSheet();
  // Makes this the sheet and brings the main window to the front.
  void showSheet(std::string kind, std::string id, std::string reading, std::string error);
  // Clears the sheet when it is the one with this id.
  void closeSheet(const std::string& id);
  void ShowPlaylist(const std::string& id);
  // Shows a "reading-<n>" sheet for the address; the returned completion settles it with the
  // id of the list read, or the reading's error.
  std::function<void(const std::string&, const base::Error&)> readPlaylist(
      std::string_view address);
  // The completion of a reading whose sheet is reading.
  void settleReading(const Sheet& reading, const std::string& id, const base::Error& err);

 private:
  App& app_;
  base::Mutex mu_;  // guards sheet_; held only briefly, never while calling out
  Sheet sheet_;
};

}  // namespace zorv::app
