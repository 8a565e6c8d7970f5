#include "syncseams/syncseams.hpp"

#include <utility>

namespace zorv::devsync {

base::Chan<bool>& TestSeams::kick() { return s_.kick_; }

bool TestSeams::due(const std::string& id) {
  std::lock_guard lock(s_.mu_);
  auto it = s_.due_.find(id);
  return it != s_.due_.end() && it->second;
}

memory TestSeams::memoryCopy(const std::string& id) {
  s_.loadMemory(id);
  std::lock_guard lock(s_.mu_);
  return s_.memoryOf(id);
}

void TestSeams::setServing(const std::string& id, serving s) {
  std::lock_guard lock(s_.mu_);
  s_.serving_[id] = std::move(s);
}

void TestSeams::setRunning(const std::string& key, bool running) { s_.setRunning(key, running); }

void TestSeams::setBaseSaving(base::Duration interval, int count) {
  std::lock_guard lock(s_.mu_);
  s_.base_every_ = interval;
  s_.base_count_ = count;
}

}  // namespace zorv::devsync
