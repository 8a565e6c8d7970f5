// What tests set and read of the syncer's state: the loop's wake-up, whether a link is due, a
// link's memory, the files being served and the tasks marked running, how often apply saves the
// base, and whether anything of a link is kept; and the syncer's own steps, which are private to
// it and its features.
//
// A TestSeams is a narrow handle on its syncer (TestSeams(syncer)), taken for a call or a few; it
// must not outlive the syncer. It lives in a library that only tests and benchmarks link.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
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
  // Whether the syncer keeps any state of the link or transfer with that id.
  bool keeps(const std::string& id);

  // The syncer's own steps, called as its features call them.
  std::pair<Link, bool> link(const std::string& id);
  void setStatus(const std::string& id, Status status);
  void poke();
  void forgetLink(const std::string& id);
  base::Error update(const std::string& id, const std::function<void(Link&)>& change);
  base::Error checkMount(const std::string& id, const std::string& dir);
  [[nodiscard]] std::pair<bool, base::Error> apply(const base::Context& ctx, const Index& local,
                                                   std::vector<Action> actions, const Link& link);
  void noteSkipped(const Link& link, const std::vector<std::string>& left_out,
                   const std::vector<std::string>& refused,
                   const std::vector<std::string>& clashes);
  base::Error fetch(const base::Context& ctx, const std::string& device, const std::string& part,
                    int64_t size, int64_t mod, Request request,
                    const std::function<void(int64_t)>& progress);

 private:
  Syncer& s_;
};

}  // namespace zorv::devsync
