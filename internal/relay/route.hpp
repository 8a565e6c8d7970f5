// The route of a direct link in words: its candidate pair's path ("through a VPN (…)") and the
// short label the pages show, from the addresses' ranges; and the candidates a link tried.
#pragma once

#include <optional>
#include <string>

#include "rtc/rtc.hpp"

namespace zorv::relay::detail {

// The text of a link's path ("through the relay (relay to relay)", "unknown"…).
std::string pathText(const std::optional<rtc::Pair>& pair);
// The route label of a path text: "relay", "vpn", "local", "internet", "routers" or "".
std::string routeLabel(const std::string& path);
// "here %v, there %v, checks %v" of a link's candidate counts.
std::string candidatesTried(const rtc::Candidates& c);

}  // namespace zorv::relay::detail
