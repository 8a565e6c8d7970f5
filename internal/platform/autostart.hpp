// Starting the desktop program when the user logs in (in the tray, without its window): whether
// the running copy may be offered that at all, and turning it on and off. On Linux the entry is
// the user's XDG autostart file; a Hidden=true in it (how desktops record that the user turned it
// off) counts as off. The Windows rules (the Run key and its StartupApproved mark) are kept on a
// registry interface beside it.
#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"
#include "platform/registry.hpp"

namespace zorv::platform {

struct Autostart {
  std::string Program;  // the full path of the program's executable, links resolved

  // Whether starting at login is on. A missing entry is off, not an error.
  base::Result<bool> Enabled() const;
  // Turns starting at login on (which also clears the user's off mark) or off.
  base::Error Set(bool on) const;
  // What a user would set up by hand where the system can't do it itself: a desktop entry text
  // and a command. Empty here, as the program writes its entry itself.
  std::pair<std::string, std::string> Manual() const;
};

// The record for the running program, and whether this copy may start at login: not when it runs
// from the temporary folder or straight from a build tree, nor with ZORV_HOME set.
std::pair<Autostart, bool> AutostartFor();

namespace detail {

// Where the entry lives: $XDG_CONFIG_HOME/autostart/zorv.desktop (~/.config when unset).
std::string autostartFile();

// The text of the autostart entry for program.
std::string desktopEntry(const std::string& program);

// AutostartFor's decision, for the running executable's path (or the failure to find it), the
// temporary folder and the value of ZORV_HOME.
std::pair<Autostart, bool> autostartFor(const base::Result<std::string>& executable,
                                        const std::string& temp_dir, const std::string& zorv_home);

// Whether program lies in a build tree (a folder above it holds CMakeCache.txt).
bool devBuild(const std::string& program);

// The Windows rules on the current user's registry.
std::string runValue(const std::string& program);
base::Result<bool> registryEnabled(Registry& registry);
base::Error registryEnable(Registry& registry, const std::string& program);
base::Error registryDisable(Registry& registry);

inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kStartupApprovedKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr char kRunValueName[] = "Zorv";

}  // namespace detail
}  // namespace zorv::platform
