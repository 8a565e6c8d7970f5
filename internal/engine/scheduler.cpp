/*
 * Decides, per queue, which downloads may start, which must give way after a limit drops, and when
 * a queue has run out of work. It works on the slots passed in and returns indexes into that list
 * or events, so acting on them is left to the caller. Two flags per queue persist between calls:
 * whether it runs, and whether Turns has given it work since it last finished or was stopped.
 */
#include "engine/scheduler.hpp"

#include <algorithm>
#include <set>

#include "engine/download.hpp"
#include "engine/events.hpp"

namespace zorv::engine {

Scheduler::Scheduler() { running_["main"] = true; }

bool Scheduler::Runs(std::string_view queue) const {
  auto run = running_.find(queue);
  return run != running_.end() && run->second;
}

bool Scheduler::Start(std::string_view queue) {
  if (Runs(queue)) return false;
  running_[std::string(queue)] = true;
  return true;
}

bool Scheduler::Stop(std::string_view queue) {
  auto run = running_.find(queue);
  if (run == running_.end() || !run->second) return false;
  run->second = false;
  // Forgets the work given so far, so a queue stopped here and started again reports no end until
  // Turns gives it new work.
  worked_[std::string(queue)] = false;
  return true;
}

std::vector<size_t> Scheduler::Waiting(const std::vector<Slot>& list) {
  std::vector<size_t> waiting;
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i].status == kStatusQueued && !list[i].running) waiting.push_back(i);
  }
  std::stable_sort(waiting.begin(), waiting.end(), [&](size_t a, size_t b) {
    if (list[a].position != list[b].position) return list[a].position < list[b].position;
    return list[a].created < list[b].created;
  });
  return waiting;
}

// A slot that isn't runnable gets a turn but takes no place: with limit 1, nothing active and x
// (not runnable), y, z waiting, the turns are x and y.
std::vector<size_t> Scheduler::Turns(const std::vector<Slot>& list, const Limit& limit) {
  std::map<std::string_view, int64_t> active;
  for (const Slot& s : list) {
    if (s.status == kStatusDownloading) active[s.queue]++;
  }
  std::vector<size_t> turns;
  for (size_t i : Waiting(list)) {
    const Slot& s = list[i];
    if (!Runs(s.queue)) continue;
    int64_t& n = active[s.queue];
    if (n >= limit(s.queue)) continue;
    turns.push_back(i);
    if (!s.runnable) continue;
    n++;
    worked_[s.queue] = true;
  }
  return turns;
}

std::vector<size_t> Scheduler::Surplus(const std::vector<Slot>& list, const Limit& before,
                                       const Limit& now) const {
  std::map<std::string_view, std::vector<size_t>> runs;
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i].status == kStatusDownloading && list[i].running) runs[list[i].queue].push_back(i);
  }
  std::vector<size_t> out;
  for (auto& [queue, in_queue] : runs) {
    int64_t n = now(queue);
    // Only a lowered limit yields surplus: going from 3 to 1 with three running returns the two
    // with the highest positions.
    if (!Runs(queue) || static_cast<int64_t>(in_queue.size()) <= n || n >= before(queue)) continue;
    std::stable_sort(in_queue.begin(), in_queue.end(),
                     [&](size_t a, size_t b) { return list[a].position < list[b].position; });
    out.insert(out.end(), in_queue.begin() + n, in_queue.end());
  }
  return out;
}

std::vector<std::pair<std::string_view, std::string>> Scheduler::Finished(
    const std::vector<Slot>& list) {
  std::set<std::string_view> busy;
  for (const Slot& s : list) {
    if (s.status == kStatusQueued || s.status == kStatusPausing || s.status == kStatusDownloading) {
      busy.insert(s.queue);
    }
  }
  std::vector<std::pair<std::string_view, std::string>> events;
  for (auto& [queue, worked] : worked_) {
    if (!worked || busy.contains(queue) || !Runs(queue)) continue;
    // Cleared so that one stretch of work is reported once; "main" keeps running, other queues
    // stop first.
    worked = false;
    if (queue != "main") {
      running_[queue] = false;
      events.emplace_back(kQueueStopped, queue);
    }
    events.emplace_back(kQueueDone, queue);
  }
  return events;
}

}  // namespace zorv::engine
