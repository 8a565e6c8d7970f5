// DefaultPaths on Linux: the XDG folders stand in for the Windows known folders, and the pipe is
// a Unix socket in an owner-only folder of the user's runtime folder.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "platform/paths.hpp"

namespace zorv::platform {

namespace detail {

namespace {

// An XDG base folder: the variable when it holds an absolute path (relative ones are ignored, as
// the XDG rules ask), else the fallback under the home folder.
std::string XdgFolder(const Getenv& env, const std::string& name, std::string_view home,
                      std::string_view fallback) {
  std::string value = env(name);
  if (!value.empty() && value[0] == '/') return CleanPosix(value);
  return JoinPosix(home, fallback);
}

// Where the sockets live: an owner-only folder in the runtime folder, else one per user id in
// /tmp. The server creates it (mode 0700) and checks its peers' user id.
std::string SocketFolder(const Getenv& env, uint32_t uid) {
  std::string runtime = env("XDG_RUNTIME_DIR");
  if (!runtime.empty() && runtime[0] == '/') return JoinPosix(runtime, "zorv");
  return base::Sprintf("/tmp/zorv-%d", uid);
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text: "$HOME/<path>" or "/<path>", written
// in double quotes with backslash escapes; "" when absent or unusable.
std::string UserDirsDownload(std::istream& in, std::string_view home) {
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    std::string_view rest = std::string_view(line).substr(i);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
    if (!rest.starts_with(kKey)) continue;
    rest.remove_prefix(kKey.size());
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (rest.empty() || rest[0] != '=') continue;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (rest.empty() || rest[0] != '"') continue;
    rest.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (size_t k = 0; k < rest.size(); k++) {
      if (rest[k] == '\\' && k + 1 < rest.size()) {
        value += rest[++k];
      } else if (rest[k] == '"') {
        closed = true;
        break;
      } else {
        value += rest[k];
      }
    }
    if (!closed) continue;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      found = JoinPosix(home, value.substr(5));
    } else if (!value.empty() && value[0] == '/') {
      found = CleanPosix(value);
    }
  }
  return found;
}

}  // namespace

std::string LinuxDownloads(const Getenv& env, std::string_view home, std::string_view config_home) {
  if (std::string dir = env("XDG_DOWNLOAD_DIR"); !dir.empty() && dir[0] == '/') {
    return CleanPosix(dir);
  }
  std::ifstream dirs(JoinPosix(config_home, "user-dirs.dirs"));
  if (dirs) {
    if (std::string dir = UserDirsDownload(dirs, home); !dir.empty()) return dir;
  }
  return JoinPosix(home, "Downloads");
}

base::Result<Paths> LinuxPaths(const Getenv& env, std::string_view user, uint32_t uid) {
  std::string socket = env("ZORV_SOCKET");
  if (std::string home = env("ZORV_HOME"); !home.empty()) {
    // Linux folders differ by letter case, so the name hashes the cleaned folder as it is.
    if (socket.empty()) {
      socket = JoinPosix(SocketFolder(env, uid), "zorv-" + HashName(CleanPosix(home)));
    }
    return Paths{
        .Config = JoinPosix(home, "settings.json"),
        .State = JoinPosix(home, "list.json"),
        .Work = JoinPosix(home, "work"),
        .Downloads = JoinPosix(home, "downloads"),
        .Tools = JoinPosix(home, "tools"),
        .Extension = JoinPosix(home, "extension"),
        .Art = JoinPosix(home, "art"),
        .Socket = socket,
    };
  }
  std::string home = env("HOME");
  if (home.empty()) return base::Fail(base::New("$HOME is not defined"));
  std::string config_home = XdgFolder(env, "XDG_CONFIG_HOME", home, ".config");
  std::string config = JoinPosix(config_home, "zorv");
  std::string data = JoinPosix(XdgFolder(env, "XDG_DATA_HOME", home, ".local/share"), "zorv");
  if (socket.empty()) {
    socket = JoinPosix(SocketFolder(env, uid), "zorv-" + base::ToLower(user));
  }
  return Paths{
      .Config = JoinPosix(config, "settings.json"),
      .State = JoinPosix(data, "list.json"),
      .Work = JoinPosix(data, "work"),
      .Downloads = LinuxDownloads(env, home, config_home),
      .Tools = JoinPosix(data, "tools"),
      .Extension = JoinPosix(data, "extension"),
      .Art = JoinPosix(data, "art"),
      .Socket = socket,
  };
}

}  // namespace detail

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

base::Result<Paths> DefaultPaths() {
  Getenv env = [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return std::string(value ? value : "");
  };
  uid_t uid = ::getuid();
  std::string user;
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found) {
    user = found->pw_name;
  } else {
    user = env("USER");
  }
  return detail::LinuxPaths(env, user, uid);
}

}  // namespace zorv::platform
