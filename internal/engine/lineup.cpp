#include "engine/lineup.hpp"

#include <algorithm>
#include <set>

#include "engine/download.hpp"
#include "engine/events.hpp"

namespace zorv::engine {

Lineup::Lineup() { running_["main"] = true; }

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
  worked_[std::string(queue)] = false;
  return true;
}

std::vector<size_t> Lineup::Waiting(const std::vector<Slot>& list) {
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

std::vector<size_t> Lineup::Turns(const std::vector<Slot>& list, const Limit& limit) {
  // Line order: by position, then by creation, then by place in the list.
  auto before = [&](size_t a, size_t b) {
    if (list[a].position != list[b].position) return list[a].position < list[b].position;
    if (list[a].created != list[b].created) return list[a].created < list[b].created;
    return a < b;
  };
  struct Line {
    int64_t active = 0;
    std::vector<size_t> waiting;
  };
  std::map<std::string_view, Line> lines;
  for (size_t i = 0; i < list.size(); i++) {
    const Slot& s = list[i];
    if (s.status == kStatusDownloading) {
      lines[s.queue].active++;
    } else if (s.status == kStatusQueued && !s.running) {
      lines[s.queue].waiting.push_back(i);
    }
  }
  // Each queue takes its first waiting downloads in line order while it has room: a heap finds
  // them without sorting a long line for the few that start.
  auto after = [&](size_t a, size_t b) { return before(b, a); };
  std::vector<size_t> turns;
  for (auto& [queue, line] : lines) {
    if (line.waiting.empty() || !Runs(queue)) continue;
    const int64_t room = limit(queue);
    if (line.active >= room) continue;
    auto first = line.waiting.begin();
    auto end = line.waiting.end();
    std::make_heap(first, end, after);
    while (end != first && line.active < room) {
      std::pop_heap(first, end, after);
      --end;
      const size_t i = *end;
      turns.push_back(i);
      if (!list[i].runnable) continue;
      line.active++;
      worked_[std::string(queue)] = true;
    }
  }
  std::sort(turns.begin(), turns.end(), before);
  return turns;
}

std::vector<size_t> Lineup::Surplus(const std::vector<Slot>& list, const Limit& before,
                                    const Limit& now) const {
  std::map<std::string_view, std::vector<size_t>> runs;
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i].status == kStatusDownloading && list[i].running) runs[list[i].queue].push_back(i);
  }
  std::vector<size_t> out;
  for (auto& [queue, in_queue] : runs) {
    int64_t n = now(queue);
    if (!Runs(queue) || static_cast<int64_t>(in_queue.size()) <= n || n >= before(queue)) continue;
    std::stable_sort(in_queue.begin(), in_queue.end(),
                     [&](size_t a, size_t b) { return list[a].position < list[b].position; });
    out.insert(out.end(), in_queue.begin() + n, in_queue.end());
  }
  return out;
}

std::vector<std::pair<std::string_view, std::string>> Lineup::Finished(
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
