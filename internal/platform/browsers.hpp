// The Chromium-family browsers and the media players that can play a network stream, as installed
// for the user: the set-up page lists the browsers and opens one's extensions page; a download can
// be watched while it downloads in a player given the loopback watch server's address. Programs are
// found on PATH and through the desktop's .desktop files (and a file type's default program through
// mimeapps.list). Only a browser or player that these searches return is ever started.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace zorv::platform {

inline const base::Error ErrBrowserMissing = base::New("that browser isn't installed");
inline const base::Error ErrNoStreamPlayer = base::New("the default player can't open a stream");
// A player is given only http and https addresses: anything else (a "-" first, a local file) could
// be taken as one of its options.
inline const base::Error ErrNotStreamAddress =
    base::New("a stream's address has to start with http:// or https://");

struct Browser {
  std::string ID;    // the browser's key, a colon, and its executable's full path
  std::string Name;  // display name
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("id", &Browser::ID),
                           base::json::F("name", &Browser::Name));
  }
};

struct Player {
  std::string ID;        // the player's executable's full path
  std::string Name;      // display name
  bool Default = false;  // the program the system opens the file's type with
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("id", &Player::ID), base::json::F("name", &Player::Name),
                           base::json::F("default", &Player::Default));
  }
};

// Every known browser that is installed, sorted by name.
std::vector<Browser> ChromiumBrowsers();

// Starts the browser of id (one that ChromiumBrowsers returns) on its extensions page; any other id
// fails with ErrBrowserMissing.
base::Error OpenExtensionsPage(const std::string& id);

// The installed players that can play streams, one per player, the default program of the file
// name's type first (and always listed).
std::vector<Player> StreamPlayers(const std::string& file_name);

// Plays the address in the default program of the file name's type, if that program can play
// streams; else ErrNoStreamPlayer.
base::Error PlayStream(const std::string& address, const std::string& file_name);

// Plays the address in player, if it is a stream player that StreamPlayers finds; else
// ErrNoStreamPlayer.
base::Error PlayStreamWith(const std::string& player, const std::string& address);

namespace detail {

struct KnownBrowser {
  std::string_view key;
  std::string_view name;
  std::string_view page;  // the extensions page
};

// The browser of key, or nullptr for a key outside the table.
const KnownBrowser* knownBrowser(std::string_view key);

// Sorted by Name in byte order.
std::vector<Browser> sortBrowsers(std::vector<Browser> browsers);

// The default player first, the others by Name in byte order.
std::vector<Player> sortPlayers(std::vector<Player> players);

// The name's extension (from its last dot after its last slash or backslash), lower-cased;
// ".mp4" when it has none.
std::string extensionOf(std::string_view name);

// The player an executable belongs to, by its last element in lower case; empty for none.
std::string_view playerName(std::string_view path);

// The path is not empty and names a known stream player.
bool playsStreams(std::string_view path);

// The executable names of the known stream players, lower-case, in the table's order.
std::vector<std::string_view> playerExecutables();

// Where programs are looked for.
struct Places {
  std::vector<std::string> bin_dirs;     // PATH
  std::vector<std::string> app_dirs;     // applications folders, the user's first
  std::vector<std::string> config_dirs;  // folders that hold mimeapps.list, the user's first
  std::vector<std::string> desktops;     // XDG_CURRENT_DESKTOP's names, lower-cased

  // From PATH and the XDG base directory variables.
  static Places FromEnvironment();
};

// The browser's executable: through its .desktop files, else on PATH; empty when not installed.
std::string findBrowser(const Places& places, std::string_view key);
std::vector<Browser> chromiumBrowsers(const Places& places);
base::Error openExtensionsPage(const Places& places, const std::string& id);

// The program that opens files of the extension (".mp4"), from mimeapps.list; empty for none.
std::string defaultProgram(const Places& places, std::string_view extension);
std::vector<Player> streamPlayers(const Places& places, std::string_view file_name);
base::Error playStream(const Places& places, const std::string& address,
                       const std::string& file_name);
base::Error playStreamWith(const Places& places, const std::string& player,
                           const std::string& address);

}  // namespace detail

// The known browsers and the stream players, for the packages that open pages and play streams.
using detail::KnownBrowser;
using detail::knownBrowser;
using detail::Places;
using detail::playStream;
using detail::playStreamWith;
using detail::streamPlayers;

}  // namespace zorv::platform
