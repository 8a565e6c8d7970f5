/*
 * Builds the program's own user agent once, on the first call, and returns that same string
 * afterwards.
 */
#include "service/agent.hpp"

#include "base/format.hpp"
#include "version/version.hpp"

namespace zorv::service {

namespace {
constexpr std::string_view kWebAddress = "https://zorv.app";
}  // namespace

const std::string& UserAgent() {
  static const std::string agent = base::Sprintf("Zorv v%s (%s)", version::String(), kWebAddress);
  return agent;
}

}  // namespace zorv::service
