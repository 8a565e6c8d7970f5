// Watching downloads in players: the service's three operations behind the window's "watch"
// actions (list the players that play streams, play a download in one while it downloads, give
// its stream address), built on the engine, the watch server and a launcher of programs. The
// service holds one Watching and forwards its Players, Watch and StreamAddress to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "platform/browsers.hpp"
#include "watch/watch.hpp"

namespace zorv::watch {

inline const base::Error ErrNoStreaming = base::New("streaming isn't available");
inline const base::Error ErrNotStarted = base::New("it hasn't started yet; try again in a moment");
inline const base::Error ErrNeedsStreamPlayer = base::New(
    "watching this while it downloads needs a video player that plays streams, such as VLC "
    "(videolan.org); it opens normally once it has finished");

// How programs are started for watching; each is the platform's own unless a test gives another.
struct Launcher {
  // The installed players that play streams for a file name, the default first.
  std::function<std::vector<platform::Player>(const std::string& file_name)> StreamPlayers;
  // Plays the address in the default program of the name's type, or ErrNoStreamPlayer.
  std::function<base::Error(const std::string& address, const std::string& file_name)> PlayStream;
  // Plays the address in that player, or ErrNoStreamPlayer when it isn't a known stream player.
  std::function<base::Error(const std::string& player, const std::string& address)> PlayStreamWith;
  // Opens a file in its default program without waiting for it.
  std::function<base::Error(const std::string& path)> Open;

  // The platform's launcher, finding programs where the desktop keeps them.
  static Launcher System();
  // The platform's launcher over the given places (tests give a fake disk).
  static Launcher In(const platform::Places& places);
};

class Watching {
 public:
  // server may be null: the watch server failed to start, and watching opens files instead.
  Watching(std::shared_ptr<engine::Engine> engine, Server* server, Launcher launcher);

  // The installed players that can play a stream.
  std::vector<platform::Player> Players() const;
  // Plays the download in the player (its ID; empty for the default), resuming it when paused.
  base::Error Watch(std::string_view id, const std::string& player) const;
  // The download's watch address.
  base::Result<std::string> StreamAddress(std::string_view id) const;

 private:
  std::shared_ptr<engine::Engine> engine_;
  Server* server_;
  Launcher launcher_;
};

}  // namespace zorv::watch
