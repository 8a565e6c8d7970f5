// The part of a media file to keep, in seconds from its beginning.
#pragma once

#include <cmath>
#include <tuple>

#include "base/json.hpp"

namespace zorv::clip {

// A clip of a media file. Both ends zero means no clip: the whole file.
struct Range {
  double From = 0;  // start, seconds from the beginning
  double To = 0;    // end, seconds from the beginning

  // Either end is not zero (a NaN counts as not zero).
  bool IsSet() const { return From != 0 || To != 0; }
  // No clip: left out of JSON where a record marks it omit-empty.
  bool IsZero() const { return !IsSet(); }

  // An unset range, or finite ends with 0 <= From < To.
  bool Valid() const {
    if (From == 0 && To == 0) return true;
    return std::isfinite(From) && std::isfinite(To) && From >= 0 && From < To;
  }

  // To minus From.
  double Length() const { return To - From; }

  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("from", &Range::From), base::json::F("to", &Range::To));
  }
};

}  // namespace zorv::clip
