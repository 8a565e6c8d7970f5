// What tests set and read of the syncer's tables: the loop's wake-up, whether a link is due, a
// link's memory, the files being served and the tasks marked running, and how often apply saves
// the base.
//
// A TestSeams is a narrow handle on its syncer (TestSeams(syncer)), taken for a call or a few; it
// must not outlive the syncer. It lives in a library that only tests and benchmarks link.
#pragma once

#include <string>

#include "base/chan.hpp"
#include "base/time.hpp"
#include "devsync/syncer.hpp"

namespace zorv::devsync {

class TestSeams {
 public:
  explicit TestSeams(Syncer& syncer) : s_(syncer) {}

  // The loop's wake-up signal.
  base::Chan<bool>& kick();
  bool due(const std::string& id);
  // A copy of the link's memory.
  memory memoryCopy(const std::string& id);
  void setServing(const std::string& id, serving s);
  void setRunning(const std::string& key, bool running);
  // How often the base is saved during apply: at most every interval or every count actions.
  void setBaseSaving(base::Duration interval, int count);

 private:
  Syncer& s_;
};

}  // namespace zorv::devsync
