// The links of the syncer: adding a folder pair with another computer (into a folder picked here
// or there), removing, pausing and moving one, asking for a pass now, and the yes or no that a
// held plan or another computer's request waits for.
//
// A LinkControl is a narrow handle on its syncer (Syncer::Links), taken for a call or a few; it
// must not outlive the syncer.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "devsync/syncer.hpp"

namespace zorv::devsync {

class LinkControl {
 public:
  explicit LinkControl(Syncer& syncer) : s_(syncer) {}

  // Links folder with the other computer, which picks where the files land there.
  base::Result<devsync::Link> Add(const base::Context& ctx, const std::string& device,
                                  const std::string& device_name, const std::string& folder,
                                  const std::string& mode);
  // Links folder with their_folder on the other computer.
  base::Result<devsync::Link> AddTo(const base::Context& ctx, const std::string& device,
                                    const std::string& device_name, const std::string& folder,
                                    const std::string& their_folder, const std::string& mode);
  // Stops syncing the folder here and tells the other computer; its files stay.
  base::Error Remove(const base::Context& ctx, const std::string& id);
  base::Error SetPaused(const std::string& id, bool paused);
  // Moves the link to another folder here.
  base::Error SetDir(const base::Context& ctx, const std::string& id, const std::string& folder);
  // Marks the link due and wakes the loop.
  void SyncNow(const std::string& id);
  // The user's yes or no to what the link holds back.
  base::Error Decide(const base::Context& ctx, const std::string& id, bool yes);
  // Accepts a link the other computer asked for.
  base::Error Allow(const base::Context& ctx, const std::string& id);
  // The computers this one has links with.
  std::vector<std::string> Devices();

 private:
  Syncer& s_;
};

}  // namespace zorv::devsync
