// The end of a stream run: the finished file checked, named, put in place with its chapters,
// captions and lyrics, and the work folder removed; or, after a failure that left files no later
// try can use, those files discarded.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "engine/runner.hpp"
#include "tools/tools.hpp"

namespace zorv::streamdl::detail {

class knownFile;
class runFiles;
class runLines;

// Used by the run's thread only.
class runFinish {
 public:
  runFinish(const engine::Job& job, engine::Reporter& report, const tools::Paths& programs,
            runFiles& files, const runLines& lines, knownFile& known, base::Logger log);

  // Claims the final name, puts the finished file in place, adds what goes into it or beside it
  // and removes the work folder.
  base::Error finish();
  // After a failure that left files yt-dlp can't turn into the download (a conversion that
  // failed, a file that came out short): they go, and so does the watch link showing them, so
  // that the next try fetches again.
  void discardFinished();
  // A finished file that plays clearly shorter than the length known beforehand (the counted
  // playlist's seconds, the probe's) is a failure.
  base::Error checkLength(const base::Context& ctx);
  // The finished file's name: from its tags by the job's naming template when it has one, else
  // yt-dlp's.
  std::string finalName();

  // The tags yt-dlp printed as JSON ("" when none).
  const std::string& tags() const { return tags_; }
  void setTags(std::string text) { tags_ = std::move(text); }
  // Timed lyrics to write beside the finished song as an ".lrc" file.
  void setLyrics(std::string lrc) { lrc_ = std::move(lrc); }
  // Notes that the download is saved without the captions it asked for, and why.
  void withoutCaptions(const base::Error& err);

 private:
  void keepChapters();
  base::Error keepCaptions();
  base::Error keepSidecar();
  void keepLyrics();

  const engine::Job& job_;
  engine::Reporter& report_;
  const tools::Paths& programs_;
  runFiles& files_;
  const runLines& lines_;
  knownFile& known_;
  const base::Logger log_;
  std::string tags_;
  std::string lrc_;
};

}  // namespace zorv::streamdl::detail
