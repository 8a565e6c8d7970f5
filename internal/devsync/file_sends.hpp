// Single files sent to another computer: offering them, and taking an offer back.
//
// A FileSends is a narrow handle on its syncer (Syncer::Sends), taken for a call or a few; it must
// not outlive the syncer.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "devsync/syncer.hpp"

namespace zorv::devsync {

class FileSends {
 public:
  explicit FileSends(Syncer& syncer) : s_(syncer) {}

  // Offers the files at paths to the other computer.
  base::Error Send(const base::Context& ctx, const std::string& device,
                   const std::string& device_name, const std::vector<std::string>& paths);
  // Forgets the single file with that id, whether sent from here or offered to here.
  void Cancel(const std::string& id);

 private:
  Syncer& s_;
};

}  // namespace zorv::devsync
