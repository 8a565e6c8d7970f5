// Moving downloads' files, and the name clashes in their folders: what is in the way of a name,
// and the user's answer for a download waiting on a file already in its folder.
//
// A FileControl is a narrow handle on its engine (Engine::Files), taken for a call or a few; it
// must not outlive the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "engine/files.hpp"

namespace zorv::engine {

class FileControl {
 public:
  explicit FileControl(Engine& engine) : e_(engine) {}

  // Moves a download's file to folder/name: at once when it is finished, else when its run ends.
  base::Error Move(std::string_view id, const std::string& folder, const std::string& name,
                   bool overwrite);
  // What is in the way of folder/name for this download; none when nothing is.
  base::Result<std::optional<engine::Clash>> Clash(std::string_view id, const std::string& folder,
                                                   const std::string& name);
  // Applies the user's answer ("skip", "replace" or "both") to a download waiting on a file already
  // in its folder; "skip" removes it and keeps the file.
  base::Error Settle(std::string_view id, std::string_view answer);
  // Applies one answer to every waiting download and returns how many waited.
  base::Result<int64_t> SettleAll(std::string_view answer);

 private:
  // The bodies (moving.cpp, clashes.cpp) work on the engine's state as its friend, under its lock.
  using Entry = Engine::Entry;
  using entry = Engine::entry;

  // "replace" and "both" put a download waiting on a file in its folder back in line.
  void settle(entry& e, std::string_view answer);

  Engine& e_;
};

}  // namespace zorv::engine
