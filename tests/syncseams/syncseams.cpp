/*
 * Reads and changes a Syncer's members from outside, through the reference s_. Methods that touch
 * the link and transfer maps, a link's memory, its served state or the base saving fields do so
 * under s_.mu_ and hand back values, not references into guarded state. The others pass their
 * arguments to the syncer's method of the same name without taking mu_ here. kick() differs in
 * returning a reference to the channel itself.
 */
#include "syncseams/syncseams.hpp"

#include <utility>

namespace zorv::devsync {

base::Chan<bool>& TestSeams::kick() { return s_.kick_; }

bool TestSeams::due(const std::string& id) {
  std::lock_guard lock(s_.mu_);
  auto it = s_.links_.find(id);
  // An unknown id counts as not due. Looking it up with find keeps the question from adding an
  // entry to links_.
  return it != s_.links_.end() && it->second.due;
}

memory TestSeams::memoryCopy(const std::string& id) {
  // loadMemory runs before mu_ is taken here. The returned copy is made before the lock is
  // released.
  s_.loadMemory(id);
  std::lock_guard lock(s_.mu_);
  return s_.memoryOf(id);
}

void TestSeams::setServing(const std::string& id, serving s) {
  std::lock_guard lock(s_.mu_);
  s_.stateOf(id).served = std::move(s);
}

void TestSeams::setRunning(const std::string& key, bool running) { s_.setRunning(key, running); }

void TestSeams::setBaseSaving(base::Duration interval, int count) {
  std::lock_guard lock(s_.mu_);
  s_.base_every_ = interval;
  s_.base_count_ = count;
}

bool TestSeams::keeps(const std::string& id) {
  std::lock_guard lock(s_.mu_);
  return s_.links_.contains(id) || s_.transfers_.contains(id);
}

std::pair<Link, bool> TestSeams::link(const std::string& id) { return s_.link(id); }
void TestSeams::setStatus(const std::string& id, Status status) {
  s_.setStatus(id, std::move(status));
}
void TestSeams::poke() { s_.poke(); }
void TestSeams::forgetLink(const std::string& id) { s_.forgetLink(id); }
base::Error TestSeams::update(const std::string& id, const std::function<void(Link&)>& change) {
  return s_.update(id, change);
}
base::Error TestSeams::checkMount(const std::string& id, const std::string& dir) {
  return s_.checkMount(id, dir);
}
std::pair<bool, base::Error> TestSeams::apply(const base::Context& ctx, const Index& local,
                                              std::vector<Action> actions, const Link& link) {
  return s_.apply(ctx, local, std::move(actions), link);
}
void TestSeams::noteSkipped(const Link& link, const std::vector<std::string>& left_out,
                            const std::vector<std::string>& refused,
                            const std::vector<std::string>& clashes) {
  s_.noteSkipped(link, left_out, refused, clashes);
}
base::Error TestSeams::fetch(const base::Context& ctx, const std::string& device,
                             const std::string& part, int64_t size, int64_t mod, Request request,
                             const std::function<void(int64_t)>& progress) {
  return s_.fetch(ctx, device, part, size, mod, std::move(request), progress);
}

}  // namespace zorv::devsync
