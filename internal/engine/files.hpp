// The answers of the engine's file questions: a name clash, what is already downloaded, and how
// much of a growing download a player can read.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "clip/clip.hpp"

namespace zorv::engine {

// Available of a download that failed or is being removed.
inline const base::Error ErrCantWatch = base::New("this download can't be watched");

// What is in the way of a folder and name.
struct Clash {
  std::string Existing;  // the last element of the first clashing path
  bool InUse = false;    // another unfinished download has claimed one of the clashing paths
  std::string KeepBoth;  // a free name in the same folder that keeps both

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("existing", &Clash::Existing), F("inUse", &Clash::InUse),
                           F("keepBoth", &Clash::KeepBoth));
  }
};

// The question "is this already downloaded?".
struct HaveQuery {
  std::string URL;
  std::string Page;
  std::string Title;
  std::string Label;     // the quality label of the choice, such as "1080p"
  std::string Filename;  // the file name it would get
  std::string Format;    // the format selector (stream downloads)
  std::string Audio;     // the sound-track choice
  clip::Range Clip;      // zero: all of it
};

// How much of one download can be read from an offset, and from which file.
struct Available {
  std::string Path;  // the finished file or the growing one; empty when there is none yet
  int64_t Size = 0;  // total size as the list knows it; 0 = unknown
  int64_t N = 0;     // bytes readable from the offset now
  bool Done = false;
  bool Live = false;      // a stream download
  bool Separate = false;  // picture and sound are written to separate files during the run
  std::string Sound;      // the separate sound file, when Separate
};

}  // namespace zorv::engine
