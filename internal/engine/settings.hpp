// What the engine runs by. The service builds these from the user's settings at start and on
// every change (SetSettings).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "engine/download.hpp"

namespace zorv::engine {

// One queue of the user's settings.
struct QueueSettings {
  std::string ID;          // "main" is the first queue
  int64_t AtOnce = 0;      // downloads of this queue running at once; below 1 counts as 1
  int64_t SpeedLimit = 0;  // bytes per second for the whole queue; 0: no limit
  int64_t Retries = 0;     // new tries after a failure; 0: never
  base::Duration RetryWait{0};
  std::string Fallback;  // where else to look for a song with no match
};

struct Settings {
  std::string DownloadDir;  // for downloads that name no folder
  int64_t Connections = 0;  // per HTTP download
  int64_t MaxActive = 0;    // downloads at once in a queue the settings don't list (at least 1)
  bool Ask = false;         // new downloads wait in "pending" for the Save window
  std::vector<QueueSettings> Queues;
  engine::Captions Captions;  // automatic subtitles for streams

  // The settings of queue id: the listed queue with AtOnce at least 1, or for an unlisted id one
  // that runs max(1, MaxActive) at once with no limit, no retries and no fallback.
  QueueSettings queue(std::string_view id) const;
  // Whether a queue with exactly this id is listed.
  bool lists(std::string_view id) const;
};

}  // namespace zorv::engine
