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

  // Claims the final name, adds what goes into the finished file and beside it, puts it in place
  // and removes the work folder. Everything is made in the work folder first: the file at the
  // final path is complete from the moment it is there, and a run killed before the move finds
  // yt-dlp's file as yt-dlp left it.
  base::Error finish();
  // Whether an earlier run of the download put its finished file at the job's path and was
  // stopped (killed) before it could end: the file there is the one it recorded.
  bool placedBefore();
  // Ends such a run's work: the files beside the finished one and the work folder.
  base::Error finishPlaced();
  // After a failure that left files yt-dlp can't turn into the download (a conversion that
  // failed, a file that came out short): they go, and so does the watch link showing them, so
  // that the next try fetches again.
  void discardFinished();
  // A finished file that plays shorter than the length known beforehand (the counted playlist's
  // seconds, the probe's; a clip's asked span) by a piece of the playlist or 2 s is a failure.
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
  // The finished file with the clip's chapters in it: a copy beside it, or the file itself.
  std::string withChapters(const std::string& file);
  // Puts the captions into a copy of *file (which then names the copy), or writes them beside.
  base::Error keepCaptions(std::string* file);
  base::Error keepSidecar();
  void keepLyrics();
  // Where the files that go beside the finished one wait in the work folder until it is in
  // place, named as they would be beside a video of this name (its extension is the final
  // file's): "video.en.srt", "video.lrc".
  std::string besideVideo() const;
  // Writes the files waiting beside besideVideo() beside the file at the final path.
  void placeBeside();
  // The work folder goes, and the last progress gives the finished file's size (size when it
  // can't be read).
  base::Error done(int64_t size);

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
