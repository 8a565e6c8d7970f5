// What the engine announces: changes of single downloads to every subscriber, and the starts,
// stops and ends of queues to the service.
#pragma once

#include <string>
#include <string_view>

#include "engine/download.hpp"

namespace zorv::engine {

using EventKind = std::string;
inline constexpr std::string_view kEventAdded = "added";
inline constexpr std::string_view kEventUpdated = "updated";
// Only the download's ID is set.
inline constexpr std::string_view kEventRemoved = "removed";
// Many things changed: read the whole list again. The download is empty.
inline constexpr std::string_view kEventReset = "reset";

// One announced change of one download, with a full copy of it at that moment.
struct Event {
  EventKind Kind;
  engine::Download Download;
};

using QueueEventKind = std::string;
inline constexpr std::string_view kQueueStarted = "started";
inline constexpr std::string_view kQueueStopped = "stopped";
inline constexpr std::string_view kQueueDone = "done";

struct QueueEvent {
  QueueEventKind Kind;
  std::string Queue;  // the queue's id
};

}  // namespace zorv::engine
