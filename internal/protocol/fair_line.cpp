/*
 * Runs queued functions under a total limit and a limit for each key. Go queues work and calls
 * pump, which claims slots under mu_ and starts the tasks after releasing it. Each task ends in
 * finished, which frees its slot and pumps again, so ending work starts waiting work.
 */
#include "protocol/fair_line.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace zorv::protocol {

fairLine::fairLine(size_t limit, size_t each) : limit_(limit), each_(each), tasks_(limit) {}

bool fairLine::Go(const void* key, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue& q = queues_[key];
    // A key stands in turns_ once, and only while it has waiting work, so it joins just as its
    // queue stops being empty.
    if (q.waiting.empty()) turns_.push_back(key);
    q.waiting.push_back(std::move(fn));
  }
  pump();
  return true;
}

void fairLine::Drop(const void* key) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(key);
  if (it == queues_.end()) return;
  it->second.waiting.clear();
  turns_.erase(std::remove(turns_.begin(), turns_.end(), key), turns_.end());
  // With tasks still running the entry stays, so they keep counting against the key's share until
  // finished removes it.
  if (it->second.running == 0) queues_.erase(it);
}

void fairLine::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    turns_.clear();
    for (auto it = queues_.begin(); it != queues_.end();) {
      it->second.waiting.clear();
      it = it->second.running == 0 ? queues_.erase(it) : std::next(it);
    }
  }
  tasks_.Close();
}

bool fairLine::Wait(const base::Context& ctx) { return tasks_.Wait(ctx); }

void fairLine::pump() {
  std::vector<std::pair<const void*, std::function<void()>>> start;
  {
    std::lock_guard lock(mu_);
    // With limit 3 and each 2, a key running two tasks is skipped though it stands first, and the
    // next key gets the third slot.
    while (running_ < limit_) {
      // The first connection in turn that is below its share.
      auto turn = std::find_if(turns_.begin(), turns_.end(),
                               [&](const void* key) { return queues_[key].running < each_; });
      if (turn == turns_.end()) break;
      const void* key = *turn;
      turns_.erase(turn);
      queue& q = queues_[key];
      start.emplace_back(key, std::move(q.waiting.front()));
      q.waiting.pop_front();
      q.running++;
      running_++;
      if (!q.waiting.empty()) turns_.push_back(key);  // its next one waits for the others' turns
    }
  }
  // Started outside the lock: a task that ends at once comes back to it.
  for (auto& [key, fn] : start) {
    bool started = tasks_.Go([this, key = key, fn = std::move(fn)] {
      fn();
      finished(key);
    });
    if (!started) finished(key);  // closed meanwhile: nothing runs it
  }
}

void fairLine::finished(const void* key) {
  {
    std::lock_guard lock(mu_);
    running_--;
    auto it = queues_.find(key);
    if (it != queues_.end() && --it->second.running == 0 && it->second.waiting.empty()) {
      queues_.erase(it);
    }
  }
  // Called after the block ends because pump locks mu_ itself.
  pump();
}

}  // namespace zorv::protocol
