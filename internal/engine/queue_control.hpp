// The queues of the engine: running and stopping them, moving downloads between them, and the
// order of their downloads. A download belongs to the queue its Queue field names when the
// settings list that queue, else to "main". Only "main" runs from the start; a queue other than
// "main" stops when its work is done.
//
// A QueueControl is a narrow handle on its engine (Engine::Queues), taken for a call or a few; it
// must not outlive the engine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "naming/template.hpp"

namespace zorv::engine {

class QueueControl {
 public:
  explicit QueueControl(Engine& engine) : e_(engine) {}

  bool QueueRunning(std::string_view id) const;
  // Marks the queue running ("started") and starts what fits.
  void StartQueue(std::string_view id);
  // Marks the queue stopped and sends its runs back in line ("stopped").
  void StopQueue(std::string_view id);
  // Moves the downloads into queue, each last in line; stops at the first unknown id.
  base::Error MoveToQueue(const std::vector<std::string>& ids, std::string_view queue);
  // Gives the listed downloads of queue the positions they hold between them, in listed order.
  base::Error Reorder(std::string_view queue, const std::vector<std::string>& ids);
  // Reverses the order of the queue's downloads that are neither done, pending, "there" nor
  // being removed.
  void Reverse(std::string_view queue);
  // Puts the download first in its queue.
  base::Error ToFront(std::string_view id);
  // Starts a queued, paused or failed download at once, whether its queue runs or is full.
  base::Error StartNow(std::string_view id);
  // Gives the queue's unfinished downloads that have a name template of their own the new
  // template, and the name it makes.
  void RenameQueue(std::string_view queue, const naming::Template& tmpl);

 private:
  // The bodies (queues.cpp) work on the engine's state as its friend, under its lock.
  using Entry = Engine::Entry;
  Engine& e_;
};

}  // namespace zorv::engine
