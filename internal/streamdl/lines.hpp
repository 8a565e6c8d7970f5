// What the lines of a stream run's yt-dlp make of it: its title, the files it writes and saves,
// its progress with the size estimate, and for clips the cutting progress and the chapters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chapters/chapters.hpp"
#include "engine/runner.hpp"
#include "speed/speed.hpp"
#include "streamdl/estimate.hpp"
#include "ytdlp/lines.hpp"

namespace zorv::streamdl::detail {

class growingFile;
class runFiles;

// Used by the thread that reads the run's yt-dlp (the run's own); only the size estimate's
// counts come from other threads.
class runLines {
 public:
  runLines(const engine::Job& job, engine::Reporter& report, runFiles& files, growingFile& growing,
           int64_t parallel);

  // A line of an ordinary run.
  void handle(const ytdlp::Line& line);
  // A line of a clip's run.
  void handleClip(const ytdlp::Line& line);

  // The size estimate of an ordinary run, which a size count fills in.
  sizeEstimate& estimate() { return estimate_; }
  // The chapters a clip's run printed.
  const std::vector<::zorv::chapters::Chapter>& chapters() const { return chapters_; }

 private:
  void progress(const ytdlp::Line& line);
  void cutProgress(const ytdlp::Line& line);

  const engine::Job& job_;
  engine::Reporter& report_;
  runFiles& files_;
  growingFile& growing_;
  sizeEstimate estimate_;
  int64_t last_done_ = 0;  // the bytes done last reported for the file being written
  speed::Meter cut_speed_;
  std::vector<::zorv::chapters::Chapter> chapters_;
};

}  // namespace zorv::streamdl::detail
