// The queue scheduler. Instants are made from local calendar dates and clock times, so a window
// follows the wall clock across daylight-saving changes.
#include <time.h>

#include <algorithm>
#include <set>

#include "queues/queues.hpp"

namespace zorv::queues {

namespace {

struct tm Local(Clock::time_point t) {
  time_t secs = Clock::to_time_t(t);
  struct tm out {};
  localtime_r(&secs, &out);
  return out;
}

// The instant at the date of day (moved by days) and the clock time minutes after midnight.
Clock::time_point At(struct tm day, int days, int minutes) {
  // mktime brings a day outside the month back into range, so day 1 moved by -1 becomes the last
  // day of the month before.
  day.tm_mday += days;
  day.tm_hour = minutes / 60;
  day.tm_min = minutes % 60;
  day.tm_sec = 0;
  // Lets mktime decide whether summer time holds on the new date; the flag copied from day may
  // belong to the other side of a change.
  day.tm_isdst = -1;
  return Clock::from_time_t(mktime(&day));
}

}  // namespace

namespace detail {

std::optional<Clock::time_point> lastStart(const config::Schedule& schedule, Clock::time_point t) {
  auto [start, ok] = config::ClockTime(schedule.Start);
  if (!ok) return std::nullopt;
  struct tm today = Local(t);
  // Seven days back are needed for a window with a single weekday: on a Monday at 08:00, a Monday
  // 09:00 start is still ahead, so the latest one is a week old.
  for (int i = 0; i <= 7; i++) {
    Clock::time_point s = At(today, -i, start);
    if (s > t) continue;
    if (!schedule.Days.empty()) {
      // The day list names the day a window starts, not the day of t, so a Friday 22:00 window is
      // still open on Saturday at 01:00.
      int64_t weekday = Local(s).tm_wday;
      if (std::find(schedule.Days.begin(), schedule.Days.end(), weekday) == schedule.Days.end()) {
        continue;
      }
    }
    return s;
  }
  return std::nullopt;
}

}  // namespace detail

bool Open(const config::Schedule& schedule, Clock::time_point t) {
  std::optional<Clock::time_point> s = detail::lastStart(schedule, t);
  if (!s) return false;
  // Without a readable stop time the window lasts twelve elapsed hours, whatever the wall clock
  // does meanwhile.
  Clock::time_point e = *s + std::chrono::hours(12);
  if (auto [stop, ok] = config::ClockTime(schedule.Stop); ok) {
    struct tm day = Local(*s);
    e = At(day, 0, stop);
    // A stop at or before the start falls on the next day: 22:00 to 06:00 ends the next morning,
    // and 08:00 to 08:00 lasts until the next start.
    if (e <= *s) e = At(day, 1, stop);
  }
  return t < e;
}

Scheduler::Scheduler(QueueSwitch* run, std::function<std::vector<config::Queue>()> queues,
                     SchedulerOptions options)
    : run_(run), queues_(std::move(queues)), o_(std::move(options)) {}

void Scheduler::Check() {
  Clock::time_point t = o_.Now();
  std::lock_guard lock(mu_);
  std::set<std::string> seen;
  for (const config::Queue& q : queues_()) {
    seen.insert(q.ID);
    bool open = q.Schedule.On && Open(q.Schedule, t);
    // A queue not seen before counts as closed, so it starts when first met inside its window and
    // isn't stopped when first met outside.
    bool was = open_.contains(q.ID) && open_[q.ID];
    open_[q.ID] = open;
    if (open && !was) {
      run_->StartQueue(q.ID);
    } else if (!open && was && q.Schedule.On && !q.Schedule.Stop.empty()) {
      run_->StopQueue(q.ID);
    }
  }
  // Forgetting removed queues makes one that comes back count as new.
  std::erase_if(open_, [&](const auto& kv) { return !seen.contains(kv.first); });
}

void Scheduler::Run(const base::Context& ctx) {
  while (true) {
    Check();
    if (!o_.Wait(ctx, o_.Every)) return;
  }
}

void Scheduler::RunAfter(const base::Context& ctx, base::Duration delay) {
  if (!o_.Wait(ctx, delay)) return;
  Run(ctx);
}

}  // namespace zorv::queues
