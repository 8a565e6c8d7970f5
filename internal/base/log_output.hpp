// Pointing the default logger at a writer of whole lines, for a program that keeps its own log
// file (the desktop program writes each line to standard error and to its log file).
#pragma once

#include <functional>
#include <string_view>

#include "base/log.hpp"

namespace zorv::base {

// Sends the default logger's records at min_level and above, one line each with its line break,
// to write; lines are handed over one at a time. What write does with a failure is its own
// affair (the logger drops it). Records carry the local time with milliseconds.
void SetDefaultOutput(std::function<void(std::string_view line)> write,
                      Level min_level = Level::kInfo);

}  // namespace zorv::base
