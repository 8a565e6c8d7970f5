// The growing file of a stream run as players read it: the file yt-dlp writes, or the picture and
// the sound when they are fetched apart, each side with its own progress.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "engine/runner.hpp"
#include "streamdl/estimate.hpp"
#include "ytdlp/info.hpp"
#include "ytdlp/lines.hpp"

namespace zorv::streamdl::detail {

inline constexpr int64_t kPictureToPlay = 1 << 20;  // picture bytes on disk before playing
inline constexpr int64_t kSoundToPlay = 256 << 10;  // sound bytes on disk before playing

// The growing file, offered to the engine (once) as soon as there is a file to show. The engine's
// players call it from their own threads; the run's lines and its sides' lines tell it what is
// being written.
class growingFile : public engine::Tracks, public std::enable_shared_from_this<growingFile> {
 public:
  // The files it shows lie in the work folder; the sides' progress goes to report.
  growingFile(engine::Reporter& report, std::string work_dir);

  int64_t Have(int64_t offset) override;
  std::string Path() override;
  void Want(int64_t offset) override;
  std::pair<std::string, bool> Sound() override;

  // The file yt-dlp writes (or found already written) in an ordinary run.
  void setPicture(const std::string& file);
  // Bytes still missing before playing can start.
  int64_t toPlay();
  // Sound bytes still missing before playing can start; 0 when the sound is not apart.
  int64_t soundLeft();
  // Whether picture and sound are fetched apart.
  bool apart();

  // Picture and sound are fetched apart from now on: the first format is the picture, the second
  // the sound. Their estimates extrapolate over parallel connections.
  void split(const std::vector<ytdlp::Format>& formats, int64_t parallel);
  // A line of side i's yt-dlp: its file, its progress and its end; progress is reported for
  // both sides together.
  void sideLine(size_t i, const ytdlp::Line& line);
  // Side i's size estimate, which its size count fills in.
  sizeEstimate& sideEstimate(size_t i);

 private:
  // One side (picture or sound) of a download fetched apart.
  struct side {
    ytdlp::Format format;
    sizeEstimate estimate;
    std::string file;
    int64_t done = 0;
    int64_t size = 0;
    bool estimated = true;
    int64_t speed = 0;
    bool finished = false;
  };

  void offer();
  void reportSides();

  engine::Reporter& report_;
  const std::string work_dir_;
  // One report of the sides at a time, so that they reach the engine in order; the report looks
  // at the files under it.
  std::mutex reporting_;
  // Guards what follows; the files are looked at outside it.
  base::Mutex mu_;
  std::string picture_;
  std::vector<std::unique_ptr<side>> sides_;
  bool readable_ = false;
};

}  // namespace zorv::streamdl::detail
