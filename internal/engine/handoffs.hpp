// What players and the browser ask of the engine's downloads: the best download that stands for a
// queried thing, how much of a growing download can be read, and a player's wish to read from a
// place.
//
// A Handoffs is a narrow handle on its engine (Engine::Handoffs), taken for a call or a few; it
// must not outlive the engine.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "engine/download.hpp"
#include "engine/engine.hpp"
#include "engine/files.hpp"

namespace zorv::engine {

class Handoffs {
 public:
  explicit Handoffs(Engine& engine) : e_(engine) {}

  // The best download in the list that stands for the queried thing.
  std::pair<Download, bool> Have(const HaveQuery& query) const;
  // How much of a download can be read from offset, and from which file.
  base::Result<engine::Available> Available(std::string_view id, int64_t offset) const;
  // Passes a player's wish to read from offset on to the download's runner.
  void Want(std::string_view id, int64_t offset) const;

 private:
  // The bodies (have.cpp, watch.cpp) work on the engine's state as its friend, under its lock.
  using Entry = Engine::Entry;
  Engine& e_;
};

}  // namespace zorv::engine
