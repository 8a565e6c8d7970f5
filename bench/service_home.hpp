// The service's options for a throwaway home, as the benchmarks that start a real service use.
#pragma once

#include <string>

#include "base/log.hpp"
#include "service/service.hpp"
#include "support.hpp"

namespace zorv::bench {

// Every path of the service under home, the given ffprobe, no log.
inline ::zorv::service::Options HomeOptions(const TempDir& home,
                                            const std::string& ffprobe = "ffprobe") {
  ::zorv::service::Options so;
  so.Paths.Config = home / "config/settings.json";
  so.Paths.State = home / "data/list.json";
  so.Paths.Work = home / "data/work";
  so.Paths.Downloads = home / "Downloads";
  so.Paths.Tools = home / "data/tools";
  so.Paths.Art = home / "data/art";
  so.Paths.Socket = home / "run/zorv.sock";
  so.Tools = tools::Paths{.YtDLP = "yt-dlp", .FFmpeg = "ffmpeg", .FFprobe = ffprobe};
  so.Log = base::Logger();
  return so;
}

}  // namespace zorv::bench
