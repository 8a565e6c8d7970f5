/*
 * Turns each power request into one blocking systemctl run with a single verb, and a failed run
 * into an error made of its exit status and first stderr line.
 */
#include "base/context.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "platform/power.hpp"

namespace zorv::platform {

namespace {

std::string FirstLine(std::string_view text) {
  size_t end = text.find('\n');
  // Without a newline, end is npos and substr takes the whole text; "denied \r\n" gives "denied".
  std::string_view line = text.substr(0, end);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

base::Error SystemPower::Run(const char* verb) {
  auto out = base::RunCommand(base::Context::Background(),
                              base::Command{.program = systemctl_, .args = {verb}}, 64 << 10);
  // A start failure returns here; a non-zero exit still yields a result, handled below.
  if (!out) return out.error();
  if (out->status.ok()) return {};
  std::string reason = FirstLine(out->err);
  if (reason.empty()) return base::Errorf("systemctl %s: %s", verb, out->status.String());
  return base::Errorf("systemctl %s: %s: %s", verb, out->status.String(), reason);
}

base::Error SystemPower::PowerOff() { return Run("poweroff"); }
base::Error SystemPower::Sleep() { return Run("suspend"); }

base::Error PowerOff() { return SystemPower().PowerOff(); }
base::Error Sleep() { return SystemPower().Sleep(); }

}  // namespace zorv::platform
