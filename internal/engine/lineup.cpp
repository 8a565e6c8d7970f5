/*
 * Decides which waiting downloads start, which runs give up their place and when a queue has
 * finished. Turns and Finished work on a LineIndex; when given a plain list they build one first,
 * so both forms answer by the same code. Turns marks a queue as having worked, and Finished
 * reports that once and clears the mark. A kept index stays right only if Put is called for each
 * place that changes.
 */
#include "engine/lineup.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "engine/download.hpp"
#include "engine/events.hpp"

namespace zorv::engine {

Lineup::Lineup() { running_["main"] = true; }

// A queue that was never started has no entry and counts as stopped.
bool Lineup::Runs(std::string_view queue) const {
  auto run = running_.find(queue);
  return run != running_.end() && run->second;
}

bool Lineup::Start(std::string_view queue) {
  if (Runs(queue)) return false;
  running_[std::string(queue)] = true;
  return true;
}

bool Lineup::Stop(std::string_view queue) {
  auto run = running_.find(queue);
  if (run == running_.end() || !run->second) return false;
  run->second = false;
  // Forgets the work, so that a queue started again doesn't report as done what it began before
  // the stop.
  worked_[std::string(queue)] = false;
  return true;
}

std::vector<size_t> Lineup::Waiting(const std::vector<Slot>& list) {
  std::vector<size_t> waiting;
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i].status == kStatusQueued && !list[i].running) waiting.push_back(i);
  }
  // The sort is stable, so downloads equal in position and creation keep their list order.
  std::stable_sort(waiting.begin(), waiting.end(), [&](size_t a, size_t b) {
    if (list[a].position != list[b].position) return list[a].position < list[b].position;
    return list[a].created < list[b].created;
  });
  return waiting;
}

namespace {

// A view of the list with every place put.
LineIndex indexOf(const std::vector<Lineup::Slot>& list) {
  LineIndex index;
  index.Reset(list.size());
  for (size_t i = 0; i < list.size(); i++) index.Put(i, list[i]);
  return index;
}

}  // namespace

std::vector<size_t> Lineup::Turns(const std::vector<Slot>& list, const Limit& limit) {
  return Turns(indexOf(list), limit);
}

std::vector<size_t> Lineup::Turns(const LineIndex& index, const Limit& limit) {
  // Each queue takes its first waiting downloads in line order while it has room.
  std::vector<size_t> turns;
  for (const auto& [queue, line] : index.queues_) {
    if (line.waiting.empty() || !Runs(queue)) continue;
    const int64_t room = limit(queue);
    int64_t active = line.active;
    // Room is checked before each turn, so a queue already at or over its limit, as after the
    // limit was lowered, gets none.
    for (auto it = line.waiting.begin(); it != line.waiting.end() && active < room; ++it) {
      const size_t i = std::get<2>(*it);
      turns.push_back(i);
      // A download without a runner gets its turn but uses no room. With a limit of 2 and four
      // waiting, the first of them not runnable, the first three get turns.
      if (!index.places_[i].runnable) continue;
      active++;
      worked_[queue] = true;
    }
  }
  // Turns were gathered queue by queue; this puts them in one line order across queues, with the
  // place as the last tie-break.
  auto before = [&](size_t a, size_t b) {
    const LineIndex::Place& pa = index.places_[a];
    const LineIndex::Place& pb = index.places_[b];
    return std::tie(pa.position, pa.created, a) < std::tie(pb.position, pb.created, b);
  };
  std::sort(turns.begin(), turns.end(), before);
  return turns;
}

std::vector<size_t> Lineup::Surplus(const std::vector<Slot>& list, const Limit& before,
                                    const Limit& now) const {
  // The keys borrow the queue names in list, which outlives this map.
  std::map<std::string_view, std::vector<size_t>> runs;
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i].status == kStatusDownloading && list[i].running) runs[list[i].queue].push_back(i);
  }
  std::vector<size_t> out;
  for (auto& [queue, in_queue] : runs) {
    int64_t n = now(queue);
    // Only a lowered limit sends runs back. From 3 to 1 with runs at positions 3, 1 and 2, the one
    // at position 1 stays and those at 2 and 3 are returned, in that order.
    if (!Runs(queue) || static_cast<int64_t>(in_queue.size()) <= n || n >= before(queue)) continue;
    std::stable_sort(in_queue.begin(), in_queue.end(),
                     [&](size_t a, size_t b) { return list[a].position < list[b].position; });
    out.insert(out.end(), in_queue.begin() + n, in_queue.end());
  }
  return out;
}

std::vector<std::pair<std::string_view, std::string>> Lineup::Finished(
    const std::vector<Slot>& list) {
  return Finished(indexOf(list));
}

std::vector<std::pair<std::string_view, std::string>> Lineup::Finished(const LineIndex& index) {
  std::vector<std::pair<std::string_view, std::string>> events;
  for (auto& [queue, worked] : worked_) {
    auto line = index.queues_.find(queue);
    // A queue missing from the index has nothing left to do, so it isn't busy.
    bool busy = line != index.queues_.end() && line->second.busy > 0;
    if (!worked || busy || !Runs(queue)) continue;
    worked = false;
    if (queue != "main") {
      running_[queue] = false;
      events.emplace_back(kQueueStopped, queue);
    }
    events.emplace_back(kQueueDone, queue);
  }
  return events;
}

// Places and queue totals are emptied together, because add keeps the totals in step with the
// places.
void LineIndex::Reset(size_t places) {
  places_.assign(places, Place());
  queues_.clear();
}

void LineIndex::Put(size_t place, const Lineup::Slot& slot) {
  // Takes the old download out first, while its old queue, position and creation are still stored;
  // they are the key needed to find it in the waiting set.
  add(place, -1);
  Place& p = places_[place];
  if (slot.status == kStatusDownloading) {
    p.is = Is::Downloading;
  } else if (slot.status == kStatusQueued && !slot.running) {
    p.is = Is::Waiting;
  } else if (slot.status == kStatusQueued || slot.status == kStatusPausing) {
    p.is = Is::Busy;
  } else {
    p.is = Is::Other;
  }
  // The other fields may keep old values here; add ignores a place marked Other.
  if (p.is == Is::Other) return;
  p.queue = slot.queue;
  p.position = slot.position;
  p.created = slot.created;
  p.runnable = slot.runnable;
  add(place, +1);
}

// Adds or removes one place's share of its queue's totals. A downloading place counts in both
// active and busy, a waiting one in busy and in the line.
void LineIndex::add(size_t place, int sign) {
  const Place& p = places_[place];
  if (p.is == Is::Other) return;
  Queue& q = queues_[p.queue];
  q.busy += sign;
  if (p.is == Is::Downloading) q.active += sign;
  if (p.is == Is::Waiting) {
    InLine in_line{p.position, p.created, place};
    if (sign > 0) {
      q.waiting.insert(in_line);
    } else {
      q.waiting.erase(in_line);
    }
  }
}

}  // namespace zorv::engine
