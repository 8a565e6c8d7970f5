// The Tools page's conversion: the page records of its calls and events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "convert/convert.hpp"

namespace zorv::app {

// What to convert, and how.
struct ConvertRequest {
  std::vector<std::string> Paths;
  convert::Options Options;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("paths", &ConvertRequest::Paths),
                           F("options", &ConvertRequest::Options));
  }
};

// The payload of "convert:file": how one file of a conversion fares.
struct Converting {
  std::string path;
  std::string status;  // "working", "done", "failed" or "skipped"
  double done = 0;     // the done fraction, 0 to 1
  std::string out;     // the result's path; empty when skipped
  int64_t size = 0;    // the result's size in bytes, once done
  std::string error;   // why it failed, or why it was skipped
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("path", &Converting::path), F("status", &Converting::status),
                           F("done", &Converting::done), F("out", &Converting::out),
                           F("size", &Converting::size), F("error", &Converting::error));
  }
};

}  // namespace zorv::app
