// Caption text conversions: WebVTT to SRT, dropping cues that only show a web address, and
// cutting SRT cues to a clip of the source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::subs::detail {

// Whether the bytes look like SRT: not WebVTT, with "-->" and a ",".
bool looksSRT(std::string_view data);

// Converts WebVTT to SRT: only the cues, numbered from 1, without identifiers or cue settings.
// Fails with "not WebVTT" or "no cues".
base::Result<std::string> vttToSRT(std::string_view data);

// A WebVTT timing line as an SRT one ("00:00:01,000 --> 00:00:02,500"), or empty.
std::string convertStamp(std::string_view line);

// A WebVTT time as an SRT time ("01:02.500" gives "00:01:02,500"), or empty.
std::string vttTime(std::string_view time);

// Drops the cues whose whole text is a web address and numbers the rest from 1.
std::string withoutAddresses(std::string_view srt);

// The index of the first line holding "-->", or -1.
int timingLine(const std::vector<std::string_view>& lines);

// Keeps the cues that overlap [from, to) seconds of the source, shifted to start at from.
std::string cutSRT(std::string_view srt, double from, double to);

// Seconds of an SRT time given as its four number texts (hours, minutes, seconds, fraction).
double srtSeconds(std::string_view hours, std::string_view minutes, std::string_view seconds,
                  std::string_view fraction);

// An SRT time ("00:01:02,500") of seconds, rounded to the millisecond.
std::string srtStamp(double seconds);

}  // namespace zorv::subs::detail
