// The one head of the ffmpeg command lines that write a file.
#pragma once

#include <string>
#include <vector>

namespace zorv::base {

// "-hide_banner -loglevel error -y" followed by rest: no banner, only errors on standard error
// (what a failure reports), and the output replaced (each run writes a name of its own).
std::vector<std::string> FFmpegArgs(std::vector<std::string> rest);

}  // namespace zorv::base
