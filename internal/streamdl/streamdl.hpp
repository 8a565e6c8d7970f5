// The engine's runner for downloads of the kind "stream": the video or sound of a web page or of
// a stream manifest, fetched by yt-dlp (with ffmpeg) inside the download's work folder. One Run is
// one attempt at one download: yt-dlp's output lines become progress, title, stage and activity
// reports; a failure becomes the engine's error kinds (Refused, WrongLink) or a plain error that
// the engine retries; a success claims the final name, moves the file there and deletes the work
// folder. While the run lasts, the growing file is offered to the engine for players.
//
//   auto runner = streamdl::New(tools::Find(paths.Tools));
//   engine_options.Runners["stream"] = runner;
#pragma once

#include <array>
#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "engine/runner.hpp"
#include "lyrics/lyrics.hpp"
#include "tools/tools.hpp"

namespace zorv::streamdl {

// The waits of a run; tests shorten them.
struct Waits {
  // After the first stop of a yt-dlp process group, how long to wait before stopping it again.
  base::Duration Stop = std::chrono::seconds(5);
  // After yt-dlp has ended, how long its output (which a grandchild such as ffmpeg may still hold
  // open) is read before the group is killed.
  base::Duration Drain = std::chrono::seconds(5);
  // How often the work folder is looked at while a post-processing stage lasts.
  base::Duration Finishing = std::chrono::milliseconds(500);
  // Before the first and the second new try of captions a site refused for too many requests.
  std::array<base::Duration, 2> CaptionRetries = {std::chrono::seconds(5),
                                                  std::chrono::seconds(15)};
  // The longest a cover picture may take to arrive.
  base::Duration Cover = std::chrono::seconds(60);
};

class Runner final : public engine::Runner {
 public:
  explicit Runner(tools::Paths tools);

  // Finds lyrics for songs; none: no lyrics.
  std::shared_ptr<lyrics::Finder> Lyrics;
  base::Logger Log = base::Logger::Default();
  streamdl::Waits Waits;

  base::Error Run(const base::Context& ctx, engine::Job job, engine::Reporter& reporter) override;

 private:
  tools::Paths tools_;
  // The runs' side tasks: each yt-dlp process's stopper and output drain, the picture and sound
  // fetched apart, the size counts and the finishing watch. Without a limit, because a stopper
  // or a drain that waited for a thread would leave a cancelled run's process running; the
  // engine's limit on runs at once bounds them (a handful per run).
  base::Tasks tasks_;
};

// The runner over the tool paths found at start.
std::shared_ptr<Runner> New(tools::Paths tools);

inline const base::Error ErrNoYtDLP = base::New("yt-dlp is missing");
// A yt-dlp run that ended without a failure of its own because the runner stopped it.
inline const base::Error ErrStopped = base::New("stopped");

}  // namespace zorv::streamdl
