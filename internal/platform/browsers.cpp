/*
 * Holds the fixed tables of browsers and stream players, with lookups and sorts over them that
 * read neither disk nor environment. The search code asks these functions whether a path belongs
 * to a known program and passes its results through them for ordering. A path is judged by its
 * last element alone, so whether the file exists is for the caller to check.
 */
#include "platform/browsers.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/path.hpp"

namespace zorv::platform::detail {

namespace {

constexpr std::array<KnownBrowser, 6> kBrowsers{{
    {"chrome", "Chrome", "chrome://extensions"},
    {"chromium", "Chromium", "chrome://extensions"},
    {"edge", "Edge", "edge://extensions"},
    {"brave", "Brave", "brave://extensions"},
    {"vivaldi", "Vivaldi", "vivaldi://extensions"},
    {"opera", "Opera", "opera://extensions"},
}};

struct KnownPlayer {
  std::string_view executable;
  std::string_view name;
};

constexpr std::array<KnownPlayer, 3> kPlayers{{
    {"vlc", "VLC"},
    {"mpv", "mpv"},
    {"smplayer", "SMPlayer"},
}};

}  // namespace

const KnownBrowser* knownBrowser(std::string_view key) {
  // The result points into the constant table, so it stays valid for the whole run.
  for (const KnownBrowser& b : kBrowsers) {
    if (b.key == key) return &b;
  }
  return nullptr;
}

std::vector<Browser> sortBrowsers(std::vector<Browser> browsers) {
  std::stable_sort(browsers.begin(), browsers.end(),
                   [](const Browser& a, const Browser& b) { return a.Name < b.Name; });
  return browsers;
}

std::vector<Player> sortPlayers(std::vector<Player> players) {
  std::stable_sort(players.begin(), players.end(), [](const Player& a, const Player& b) {
    // Names decide only between two players with the same flag.
    if (a.Default != b.Default) return a.Default;
    return a.Name < b.Name;
  });
  return players;
}

std::string extensionOf(std::string_view name) {
  std::string_view ext = base::Extension(name);
  return ext.empty() ? ".mp4" : base::AsciiLower(ext);
}

std::string_view playerName(std::string_view path) {
  // "/usr/bin/vlc/" leaves an empty last element, which matches no player.
  size_t slash = path.rfind('/');
  std::string executable =
      base::AsciiLower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (const KnownPlayer& p : kPlayers) {
    if (p.executable == executable) return p.name;
  }
  return {};
}

bool playsStreams(std::string_view path) { return !path.empty() && !playerName(path).empty(); }

std::vector<std::string_view> playerExecutables() {
  std::vector<std::string_view> names;
  for (const KnownPlayer& p : kPlayers) names.push_back(p.executable);
  return names;
}

}  // namespace zorv::platform::detail
