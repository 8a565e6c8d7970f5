// The WebRTC stack of internal/rtc wrapped for tests: its peers and channels pass every call on to
// the real stack's, and change only what a test asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/base.hpp"
#include "rtc/rtc.hpp"

namespace zorv::rtcwrap {

// What the wrapped stack changes.
struct Wrapping {
  // Whether host candidates in the other side's description are left out, as if unreachable
  // (links go through the routers or the relay); asked as each description is set.
  std::function<bool()> DropRemoteHost;
  // Hears a channel's buffered amount just before each binary message it sends.
  std::function<void(uint64_t buffered)> Sending;
};

// The real stack (rtc::Stack::New) wrapped as w says.
base::Result<std::unique_ptr<rtc::Stack>> New(Wrapping w);

// The description sdp without its host candidates.
std::string WithoutHostCandidates(const std::string& sdp);

}  // namespace zorv::rtcwrap
