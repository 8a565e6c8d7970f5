// The line-up of runs: which queues run, which waiting downloads start when, which runs go back in
// line when a queue's limit goes down, and when a queue has finished its work. It keeps the
// queues' running marks; the engine hands it a view of its list, taken under the engine's lock,
// and carries out what it answers. A view kept place by place (LineIndex) serves a long list: the
// owner puts only the places that changed, and a pass then costs what starts, not the whole list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/time.hpp"

namespace zorv::engine {

class LineIndex;

class Lineup {
 public:
  // One download of the list as the line-up sees it.
  struct Slot {
    std::string queue;        // the queue it belongs to
    std::string_view status;  // its status
    bool running = false;     // a run of it is going
    int64_t position = 0;     // its place in line
    base::Time created;       // breaks ties of position
    bool runnable = false;    // its kind has a runner
  };
  // How many downloads of a queue may run at once.
  using Limit = std::function<int64_t(std::string_view queue)>;

  // Only "main" runs from the start.
  Lineup();

  bool Runs(std::string_view queue) const;
  // Marks the queue running; false when it already ran.
  bool Start(std::string_view queue);
  // Marks the queue stopped, its work forgotten; false when it wasn't running.
  bool Stop(std::string_view queue);

  // The queued downloads without a run (indexes into list), in line order: by position, then
  // by creation.
  static std::vector<size_t> Waiting(const std::vector<Slot>& list);

  // Whose turn it is now (indexes into list, in order): the waiting downloads of running queues,
  // each queue up to its limit counting the downloads it has "downloading". Those that are
  // runnable start; the others fail without taking a place. A queue that starts one has work
  // to finish.
  std::vector<size_t> Turns(const std::vector<Slot>& list, const Limit& limit);
  // The same over a view kept place by place; the indexes are its places.
  std::vector<size_t> Turns(const LineIndex& index, const Limit& limit);

  // The runs (indexes into list) that go back in line after a queue's limit went down from
  // before to now: in each running queue, those beyond the new limit by position.
  std::vector<size_t> Surplus(const std::vector<Slot>& list, const Limit& before,
                              const Limit& now) const;

  // The queue events due now that the list is as given: every running queue that had work and
  // has nothing queued, pausing or downloading is done ("done"); one other than "main" then stops
  // too ("stopped" first).
  std::vector<std::pair<std::string_view, std::string>> Finished(const std::vector<Slot>& list);
  // The same over a view kept place by place.
  std::vector<std::pair<std::string_view, std::string>> Finished(const LineIndex& index);

 private:
  std::map<std::string, bool, std::less<>> running_;
  std::map<std::string, bool, std::less<>> worked_;  // started work since it last was done
};

// The list as the line-up sees it, kept place by place: each queue's waiting downloads in line
// order, and how many of its downloads are downloading and how many keep it busy.
class LineIndex {
 public:
  // Empties the view and gives it this many places, none holding a download the line-up weighs.
  void Reset(size_t places);
  size_t Places() const { return places_.size(); }
  // Puts what the download at this place now is.
  void Put(size_t place, const Lineup::Slot& slot);

 private:
  friend class Lineup;
  enum class Is { Other, Waiting, Downloading, Busy };  // Busy: queued with a run, or pausing
  struct Place {
    Is is = Is::Other;
    std::string queue;
    int64_t position = 0;
    base::Time created;
    bool runnable = false;
  };
  // Line order: by position, then by creation, then by place.
  using InLine = std::tuple<int64_t, base::Time, size_t>;
  struct Queue {
    int64_t active = 0;  // downloading
    int64_t busy = 0;    // queued, pausing or downloading
    std::set<InLine> waiting;
  };
  void add(size_t place, int sign);

  std::vector<Place> places_;
  std::map<std::string, Queue, std::less<>> queues_;
};

}  // namespace zorv::engine
