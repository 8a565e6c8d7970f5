/*
 * Computes the program's paths by the Windows rules, purely as text from an environment lookup,
 * and holds the POSIX clean and join helpers. WindowsPaths picks between one folder for everything
 * (pathsIn) and the per-user folders. The file and folder names go through JoinWindows into
 * CleanWindows, which splits off the volume, lets CleanElements resolve the rest and puts the two
 * together again. Pipe names are built from lower-cased text, and a folder is also cleaned before
 * it is hashed, so that different spellings of it give one name.
 */
#include "platform/paths.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/path.hpp"
#include "base/unicode.hpp"

namespace zorv::platform::detail {

namespace {

bool IsSlash(char c) { return c == '\\' || c == '/'; }

// Ignores ASCII letter case and treats both slashes as equal, so "//./unc" matches "\\.\UNC".
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char a = s[i], b = prefix[i];
    if (IsSlash(a) && IsSlash(b)) continue;
    if (base::AsciiLowerChar(a) != base::AsciiLowerChar(b)) return false;
  }
  return true;
}

// The length of a UNC-style volume: the prefix, then two more elements (host and share).
size_t UncLength(std::string_view path, size_t prefix) {
  // The volume ends just before the second separator after the prefix: in "\\server\share\x" with
  // prefix 2 the separators are at 8 and 14, so the length is 14. With fewer than two, the whole
  // path is volume.
  int count = 0;
  for (size_t i = prefix; i < path.size(); i++) {
    if (IsSlash(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

// The length of the leading volume of a Windows path: "C:", "\\host\share", "\\.\device",
// "\\?\device" or "\\.\UNC\host\share".
size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !IsSlash(path[0])) return 0;
  // Must come before the device test below, which would match too and end the volume after "UNC".
  // The 8 skips the separator behind that word.
  if (StartsWithFold(path, "\\\\.\\UNC")) return UncLength(path, 8);
  if (StartsWithFold(path, "\\\\.") || StartsWithFold(path, "\\\\?") ||
      StartsWithFold(path, "\\??")) {
    if (path.size() == 3) return 3;
    // Past the four-character start, the volume runs to the next separator: "\\.\pipe\x" has 10
    // characters, 2 of them from that separator on, so the length is 8.
    std::string_view rest = path.substr(std::min<size_t>(4, path.size()));
    auto slash = std::find_if(rest.begin(), rest.end(), IsSlash);
    if (slash == rest.end()) return path.size();
    return path.size() - static_cast<size_t>(rest.end() - slash);
  }
  if (path.size() >= 2 && IsSlash(path[1])) return UncLength(path, 2);
  return 0;
}

// Resolves the elements of a path without its volume; sep is the separator written.
std::string CleanElements(std::string_view path, bool (*is_sep)(char), char sep) {
  // Builds the result left to right, and ".." cuts the last element off again, though never below
  // dotdot. For "a/../../b" the first ".." removes "a", the second finds nothing to remove and is
  // written out, raising dotdot to 2, and "b" follows: "..\b" with a backslash as sep.
  bool rooted = !path.empty() && is_sep(path[0]);
  std::string out;
  size_t dotdot = 0;  // out[:dotdot] can't be backtracked over
  size_t r = 0, n = path.size();
  if (rooted) {
    out += sep;
    // The root's separator can't be removed, so "\..\x" becomes "\x".
    r = dotdot = 1;
  }
  while (r < n) {
    if (is_sep(path[r])) {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || is_sep(path[r + 1]))) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || is_sep(path[r + 2]))) {
      // The branch before this one took a "." that ends the path, so path[r + 1] was in range when
      // tested.
      r += 2;
      if (out.size() > dotdot) {
        // Walks back to the separator before the last element and drops both: "a\b" becomes "a".
        // Under a root it stops at dotdot and keeps the root's separator.
        size_t w = out.size() - 1;
        while (w > dotdot && !is_sep(out[w])) w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A root already ends in a separator; a second one here would give "\\x".
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      for (; r < n && !is_sep(path[r]); r++) out += path[r];
    }
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::string CleanWindows(std::string_view path) {
  size_t volume_length = VolumeLength(path);
  std::string volume(path.substr(0, volume_length));
  std::string_view rest = path.substr(volume_length);
  std::string out;
  if (rest.empty()) {
    // A share such as "\\server\share" is complete by itself, while "C:" alone means the current
    // folder on that drive and is written "C:."; an empty path becomes ".".
    bool unc = volume_length > 1 && IsSlash(path[0]) && IsSlash(path[1]);
    out = unc ? volume : volume + ".";
  } else {
    std::string cleaned = CleanElements(rest, IsSlash, '\\');
    // A relative path whose first element holds a ':' would read as a drive ("a/../c:" is not
    // "c:"), and one starting \??\ as a device path: keep both relative.
    if (volume_length == 0 && !rest.starts_with(cleaned)) {
      std::string_view first(cleaned);
      // Without a separator find returns npos, and min then keeps the whole text.
      first = first.substr(0, std::min(first.size(), first.find('\\')));
      if (first.find(':') != std::string_view::npos) {
        cleaned = ".\\" + cleaned;
      } else if (cleaned.size() >= 3 && cleaned[0] == '\\' && cleaned[1] == '?' &&
                 cleaned[2] == '?') {
        cleaned = "\\." + cleaned;
      }
    }
    out = volume + cleaned;
  }
  // The volume was copied as given, so its forward slashes are turned only here: "//server/share/"
  // becomes "\\server\share\".
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Two empty parts give "" and not the "." that cleaning would make of them. The separator may
// double one already at the end of dir; cleaning collapses it.
std::string JoinWindows(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : CleanWindows(name);
  if (name.empty()) return CleanWindows(dir);
  return CleanWindows(std::string(dir) + "\\" + std::string(name));
}

std::string HashName(std::string_view text) { return base::SHA256Hex(text).substr(0, 16); }

std::string socketPath(const Getenv& env) {
  return std::string(kPipePrefix) + base::ToLower(env("USERNAME"));
}

std::string socketIn(std::string_view home) {
  // Both programs must arrive at the same name, so clean, lower-case, hash is a fixed order:
  // "c:/data/zorvhome/" and "C:\Data\ZorvHome" both hash as "c:\data\zorvhome".
  return std::string(kPipePrefix) + HashName(base::ToLower(CleanWindows(home)));
}

base::Result<std::string> configDir(const Getenv& env) {
  std::string roaming = env("AppData");
  if (roaming.empty()) return base::Fail(base::New("%AppData% is not defined"));
  return JoinWindows(roaming, "Zorv");
}

base::Result<std::string> dataDir(const Getenv& env) {
  std::string local = env("LOCALAPPDATA");
  if (local.empty()) return base::Fail(base::New("%LocalAppData% is not set"));
  return JoinWindows(local, "Zorv");
}

std::string downloadsDir(std::string_view home) { return JoinWindows(home, "Downloads"); }

// Has no way to fail: it reads just ZORV_SOCKET, which is taken unchanged when set, and otherwise
// derives the pipe from the folder.
Paths pathsIn(std::string_view home, const Getenv& env) {
  std::string socket = env("ZORV_SOCKET");
  return Paths{
      .Config = JoinWindows(home, "settings.json"),
      .State = JoinWindows(home, "list.json"),
      .Work = JoinWindows(home, "work"),
      .Downloads = JoinWindows(home, "downloads"),
      .Tools = JoinWindows(home, "tools"),
      .Extension = JoinWindows(home, "extension"),
      .Art = JoinWindows(home, "art"),
      .Socket = socket.empty() ? socketIn(home) : socket,
  };
}

// ZORV_HOME is tested first, so in that mode the profile variables may be missing. Otherwise the
// order of the checks decides which missing variable the error names.
base::Result<Paths> WindowsPaths(const Getenv& env) {
  if (std::string home = env("ZORV_HOME"); !home.empty()) return pathsIn(home, env);
  std::string profile = env("USERPROFILE");
  if (profile.empty()) return base::Fail(base::New("%userprofile% is not defined"));
  auto config = configDir(env);
  if (!config) return base::Fail(config.error());
  auto data = dataDir(env);
  if (!data) return base::Fail(data.error());
  std::string socket = env("ZORV_SOCKET");
  return Paths{
      .Config = JoinWindows(*config, "settings.json"),
      .State = JoinWindows(*data, "list.json"),
      .Work = JoinWindows(*data, "work"),
      .Downloads = downloadsDir(profile),
      .Tools = JoinWindows(*data, "tools"),
      .Extension = JoinWindows(*data, "extension"),
      .Art = JoinWindows(*data, "art"),
      .Socket = socket.empty() ? socketPath(env) : socket,
  };
}

std::string CleanPosix(std::string_view path) { return base::CleanPath(path); }

// Follows the same rules for empty parts as JoinWindows. An absolute name doesn't replace dir:
// "/d" and "/x" give "/d/x".
std::string JoinPosix(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : CleanPosix(name);
  if (name.empty()) return CleanPosix(dir);
  return CleanPosix(std::string(dir) + "/" + std::string(name));
}

}  // namespace zorv::platform::detail
