// Readable test failures for choices.
#pragma once

#include <ostream>

#include "base/json.hpp"
#include "probe/choice.hpp"

namespace zorv::probe {

inline void PrintTo(const Choice& c, std::ostream* os) {
  *os << base::json::Marshal(c) << " variant=" << c.Variant;
}

}  // namespace zorv::probe
