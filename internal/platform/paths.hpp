// Where every file and folder of the program lives, and the name of the pipe (on Linux a Unix
// socket) between the desktop program and the browser's native messaging host. Both programs
// compute the same record from the user's environment, which is how the host finds the desktop
// program of the same user, or of the same ZORV_HOME folder, without any configuration.
//
// Nothing here creates, opens or checks a file or folder: the record only names them, and each
// user of a path creates what it needs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::platform {

// Every path of the program. ZORV_HOME puts them all into one folder; ZORV_SOCKET names the pipe.
struct Paths {
  std::string Config;     // the settings file, settings.json
  std::string State;      // the download list, list.json; its folder is the data folder
  std::string Work;       // the root of the downloads' work folders
  std::string Downloads;  // the default folder for finished downloads
  std::string Tools;      // the writable copies of the outside tools
  std::string Extension;  // where the browser extension's files are written
  std::string Art;        // the store of pictures (thumbnails)
  std::string Socket;     // the pipe (socket) between the desktop program and the host

  friend bool operator==(const Paths&, const Paths&) = default;
};

// The paths of this user, from this process's environment. Called once at start by each program;
// an error (a missing home folder) is fatal to the program.
//
// Linux: settings in $XDG_CONFIG_HOME/zorv (~/.config/zorv), everything else in
// $XDG_DATA_HOME/zorv (~/.local/share/zorv), downloads in the XDG download folder (else
// ~/Downloads), the socket in the owner-only folder $XDG_RUNTIME_DIR/zorv (else /tmp/zorv-<uid>).
base::Result<Paths> DefaultPaths();

// The user's home folder as this process's environment gives it ($HOME on Linux, %USERPROFILE%
// on Windows), unchanged; "" when it is not set.
std::string HomeFolder();

// The environment as a lookup by name: "" when a variable is unset.
using Getenv = std::function<std::string(const std::string& name)>;

namespace detail {

// The pipe names' common start.
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\zorv-";

// --- The Windows rules, pure so they can be checked anywhere. ---

// Cleans a Windows path: forward slashes become backslashes, repeated separators collapse, "."
// and ".." elements are resolved, no trailing separator (a root keeps its own).
std::string CleanWindows(std::string_view path);
// Joins a folder and a name with a backslash and cleans the result.
std::string JoinWindows(std::string_view dir, std::string_view name);
// The per-user pipe name: the prefix and USERNAME in lower case.
std::string socketPath(const Getenv& env);
// The per-folder pipe name: the prefix and 16 hex digits of the SHA-256 of the cleaned,
// lower-cased folder.
std::string socketIn(std::string_view home);
// %AppData%\Zorv and %LOCALAPPDATA%\Zorv.
base::Result<std::string> configDir(const Getenv& env);
base::Result<std::string> dataDir(const Getenv& env);
// The home folder joined with "Downloads".
std::string downloadsDir(std::string_view home);
// The record for ZORV_HOME mode.
Paths pathsIn(std::string_view home, const Getenv& env);
// The whole Windows rule set: DefaultPaths as Windows computes it.
base::Result<Paths> WindowsPaths(const Getenv& env);

// --- The Linux counterparts. ---

// Cleans a POSIX path: repeated slashes collapse, "." and ".." elements are resolved, no
// trailing slash; "" becomes ".".
std::string CleanPosix(std::string_view path);
std::string JoinPosix(std::string_view dir, std::string_view name);
// The first 8 bytes of the SHA-256 digest of text, as 16 lower-case hex digits.
std::string HashName(std::string_view text);
// The user's download folder: $XDG_DOWNLOAD_DIR, else XDG_DOWNLOAD_DIR of
// <config home>/user-dirs.dirs, else <home>/Downloads.
std::string LinuxDownloads(const Getenv& env, std::string_view home, std::string_view config_home);
// DefaultPaths on Linux for the given environment, account name and user id.
base::Result<Paths> LinuxPaths(const Getenv& env, std::string_view user, uint32_t uid);

}  // namespace detail

}  // namespace zorv::platform
