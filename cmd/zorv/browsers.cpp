#include "browsers.hpp"

#include <filesystem>
#include <string>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "logfile.hpp"
#include "nativehost/nativehost.hpp"
#include "platform/autostart.hpp"
#include "platform/paths.hpp"

namespace zorv::cmd {

base::Error registerBrowsers(FILE* out, bool explain) {
  auto self = base::ReadLink("/proc/self/exe");
  if (!self) {
    return base::Errorf("can't find Zorv's own program file: %s",
                        base::ErrnoText(base::ErrnoOf(self.error())));
  }
  nativehost::Registered done = nativehost::RegisterNextTo(*self);
  std::string line;
  if (!done.Names.empty()) {
    line = "Zorv's browser helper is set up for:";
    for (size_t i = 0; i < done.Names.size(); i++) {
      line += i == 0 ? " " : ", ";
      line += done.Names[i];
    }
  } else if (!done.Err) {
    line = "No supported browser found.";
  }
  if (explain) {
    // The extension itself is loaded by hand: Linux browsers take no extension from a program.
    auto paths = platform::DefaultPaths();
    line += base::Sprintf(
        "%sTo add Zorv's extension to Chrome, Chromium, Edge or Brave: start Zorv once (it writes "
        "the extension to %s), open the browser's extensions page (chrome://extensions), turn on "
        "Developer mode, choose \"Load unpacked\" and pick that folder. Zorv sets its browser "
        "helper up again at every start.",
        line.empty() ? "" : "\n", paths ? paths->Extension : std::string("Zorv's data folder"));
  }
  if (!line.empty()) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
  return done.Err;
}

base::Error unregisterBrowsers() {
  auto [entry, offered] = platform::AutostartFor();
  if (offered) {
    if (base::Error err = entry.Set(false)) {
      plainLog(base::Sprintf("couldn't stop Zorv starting at login: %v", err));
    }
  }
  auto browsers = nativehost::Browsers();
  if (!browsers) return browsers.error();
  return nativehost::Unregister(*browsers);
}

}  // namespace zorv::cmd
