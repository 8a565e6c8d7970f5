// The actions on single downloads and on all of them: placing a pending download, pausing,
// resuming and removing, fresh links, checks, and getting a finished download again.
//
// A DownloadActions is a narrow handle on its engine (Engine::Actions), taken for a call or a few;
// it must not outlive the engine.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/add_request.hpp"
#include "engine/download.hpp"
#include "engine/engine.hpp"

namespace zorv::engine {

class DownloadActions {
 public:
  explicit DownloadActions(Engine& engine) : e_(engine) {}

  // Places a pending download after its folder was made and proved writable.
  base::Error Confirm(std::string_view id, const Engine::ConfirmRequest& request);
  // Gives a song that found no match the link the user picked elsewhere, and queues it.
  base::Error UseFound(std::string_view id, std::string_view link);
  base::Error Pause(std::string_view id);
  base::Error Resume(std::string_view id);
  // Marks the download "removing" and finishes the removal on a task of its own; delete_file
  // deletes a finished download's file too.
  base::Error Remove(std::string_view id, bool delete_file);
  void PauseAll();
  void ResumeAll();
  // Removes every finished download, keeping its file.
  void ClearDone();
  // Starts the download again at once from its refresh page, shown to the user.
  base::Error Refresh(std::string_view id);
  // Starts the download again at once from a pasted link.
  base::Error Relink(std::string_view id, std::string_view link);
  // Checks a finished file in the background against the known checksum or a pasted one.
  base::Error Check(std::string_view id, std::string_view pasted);
  // A new download in the place of a finished one: the same, or in another quality.
  base::Result<Download> Redownload(std::string_view id);
  base::Result<Download> Upgrade(std::string_view id, std::string_view format,
                                 std::string_view sort, std::string_view label);
  // Adds a download that replaces the given files when it finishes.
  base::Result<Engine::Added> AddInPlaceOf(AddRequest request,
                                           const std::vector<std::string>& paths);

 private:
  // The bodies (actions.cpp, fresh.cpp, checks.cpp) work on the engine's state as its friend,
  // under its lock.
  using Added = Engine::Added;
  using Entry = Engine::Entry;
  using Replay = Engine::Replay;
  using There = Engine::There;

  // A finished download added again in its own place, its request changed by change when given.
  base::Result<Download> again(std::string_view id, const std::function<void(AddRequest&)>& change);

  Engine& e_;
};

}  // namespace zorv::engine
