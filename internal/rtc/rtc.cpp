/*
 * Starts the WebRTC stack, names ICE states and turns interface names into the numeric addresses
 * to gather candidates on. LazyStack::Get goes through Stack::New, which turns a null stack into
 * an error. The address lookup needs no running stack.
 */
#include "rtc/rtc.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace zorv::rtc {

std::unique_ptr<Stack> NewLibwebrtcStack();

base::Result<std::unique_ptr<Stack>> Stack::New() {
  auto stack = NewLibwebrtcStack();
  if (!stack) return base::Fail(base::New("the WebRTC stack (libwebrtc) couldn't start"));
  return stack;
}

// The lock is held while the stack starts, so callers arriving together wait and share one stack.
// A failure isn't kept: the next call tries again. The pointer stays owned by this object.
base::Result<Stack*> LazyStack::Get() {
  std::lock_guard lock(mu_);
  if (!stack_) {
    auto made = Stack::New();
    if (!made) return base::Fail(made.error());
    stack_ = std::move(*made);
  }
  return stack_.get();
}

std::string_view StateName(State s) {
  switch (s) {
    case State::New:
      return "new";
    case State::Checking:
      return "checking";
    case State::Connected:
      return "connected";
    case State::Completed:
      return "completed";
    case State::Failed:
      return "failed";
    case State::Disconnected:
      return "disconnected";
    case State::Closed:
      return "closed";
  }
  return "unknown";
}

// A getifaddrs failure looks the same as no match: an empty list.
std::vector<std::string> Stack::InterfaceAddresses(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    if (std::find(names.begin(), names.end(), a->ifa_name) == names.end()) continue;
    // The IPv6 length also fits any IPv4 text.
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // Link-local addresses need their interface's scope, which an ICE agent address can't hold.
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) continue;
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace zorv::rtc
