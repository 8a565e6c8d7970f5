/*
 * Turns a request to watch into a started program: the download's stream address goes to a player,
 * and its own file is opened when that can't be done. The engine supplies the record, the server
 * the address, and the launcher's functions do the starting. The server is held as a plain
 * pointer, so it has to outlive the object using it.
 */
#include "watch/players.hpp"

#include "engine/download_actions.hpp"
#include "engine/handoffs.hpp"
#include "platform/open.hpp"

namespace zorv::watch {

Launcher Launcher::System() {
  Launcher l;
  l.StreamPlayers = [](const std::string& name) { return platform::StreamPlayers(name); };
  l.PlayStream = [](const std::string& address, const std::string& name) {
    return platform::PlayStream(address, name);
  };
  l.PlayStreamWith = [](const std::string& player, const std::string& address) {
    return platform::PlayStreamWith(player, address);
  };
  l.Open = [](const std::string& path) { return platform::Open(path); };
  return l;
}

// Open stays the platform's own. Each lambda keeps its own copy of places, so the argument needn't
// outlive the call.
Launcher Launcher::In(const platform::Places& places) {
  Launcher l = System();
  l.StreamPlayers = [places](const std::string& name) {
    return platform::streamPlayers(places, name);
  };
  l.PlayStream = [places](const std::string& address, const std::string& name) {
    return platform::playStream(places, address, name);
  };
  l.PlayStreamWith = [places](const std::string& player, const std::string& address) {
    return platform::playStreamWith(places, player, address);
  };
  return l;
}

Watching::Watching(std::shared_ptr<engine::Engine> engine, Server* server, Launcher launcher)
    : engine_(std::move(engine)), server_(server), launcher_(std::move(launcher)) {}

std::vector<platform::Player> Watching::Players() const {
  return launcher_.StreamPlayers("video.mp4");
}

base::Error Watching::Watch(std::string_view id, const std::string& player) const {
  auto d = engine_->Get(id);
  if (!d) return d.error();
  if (d->Status == engine::kStatusPaused) {
    if (base::Error err = engine_->Actions().Resume(id)) return err;
  }
  bool stream = d->Kind == engine::kKindStream;
  // A stream qualifies at any size, anything else only with an exact one: Size 1000 with Estimated
  // set skips the server.
  if (server_ && (stream || (d->Size > 0 && !d->Estimated))) {
    std::string address = server_->URL(*d);
    if (!player.empty()) return launcher_.PlayStreamWith(player, address);
    std::string name = d->Name();
    base::Error err = launcher_.PlayStream(address, name);
    // Success and other failures return here; only a missing default player goes on to the first
    // one found.
    if (!base::Is(err, platform::ErrNoStreamPlayer)) return err;
    auto players = launcher_.StreamPlayers(name);
    if (!players.empty()) return launcher_.PlayStreamWith(players.front().ID, address);
  }
  if (stream) {
    // With picture and sound in two files, opening a single path couldn't play both.
    auto a = engine_->Handoffs().Available(id, 0);
    if (a && a->Separate) return ErrNeedsStreamPlayer;
  }
  if (!d->Path.empty()) return launcher_.Open(d->Path);
  return ErrNotStarted;
}

base::Result<std::string> Watching::StreamAddress(std::string_view id) const {
  auto d = engine_->Get(id);
  if (!d) return base::Fail(d.error());
  if (!server_) return base::Fail(ErrNoStreaming);
  return server_->URL(*d);
}

}  // namespace zorv::watch
