// The files of a stream run outside yt-dlp's own: the final path claimed in the download's
// folder, the watch link there to the file being written, and the finished file put in its place.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "engine/runner.hpp"

namespace zorv::streamdl::detail {

class knownFile;

// Used by the run's thread only.
class runFiles {
 public:
  // The job's path, when it has one, is the path claimed before.
  runFiles(const engine::Job& job, engine::Reporter& report, knownFile& known, base::Logger log);

  // The final path claimed ("" before a claim).
  const std::string& path() const { return path_; }
  // The finished file yt-dlp said it saved in the work folder ("" until it says so).
  const std::string& final() const { return final_; }
  void setFinal(std::string file) { final_ = std::move(file); }
  // The file yt-dlp writes now, without ".part" ("" before the first).
  const std::string& writing() const { return writing_; }
  // yt-dlp writes file from now on; true when it is another file than before.
  bool write(const std::string& file);
  // Whether the watch link to the part file stands at the path.
  bool linked() const { return linked_; }

  // Claims the final path for name. A path claimed before for another name is given up (the file
  // or link there goes) unless it has the same extension and nothing claimed it for a name yet.
  base::Error claim(const std::string& name);
  // Once the part file exists, claims a path by its name and makes the watch link there to it.
  void linkUp();
  // The file at the path is a watch link of this download (made in this run or an earlier one,
  // the part file it showed since replaced or not): it is removed. Any other file stays.
  base::Error dropOwnLink();
  // The watch link goes with the files it showed, after a failure; a failure to remove it is
  // logged.
  void discardLink();
  // Moves the finished file (yt-dlp's, or the copy made of it with what went in) to the path,
  // never over another file.
  base::Error putInPlace(const std::string& file);

 private:
  const engine::Job& job_;
  engine::Reporter& report_;
  knownFile& known_;
  const base::Logger log_;
  std::string path_;
  std::string claimed_for_;
  bool linked_ = false;
  bool unlinkable_ = false;
  std::string writing_;
  std::string final_;
};

}  // namespace zorv::streamdl::detail
