// Converting library files with ffmpeg, planning half: which encoders the user's ffmpeg really
// has (Find, asked once per ffmpeg path and then answered from memory), and what converting one
// file by one preset would do (PlanFile): whether there is anything to do and why not, the output
// name, the result's height and size, and the bit rates the run will ask for. Nothing here writes
// a file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/scratch.hpp"
#include "base/time.hpp"
#include "media/media.hpp"

namespace zorv::convert {

// The encoders that work in one ffmpeg; a name is empty when no candidate works.
struct Encoders {
  std::string H264;          // ffmpeg's name of the H.264 encoder to use
  std::string Smaller;       // ffmpeg's name of the HEVC or AV1 encoder to use
  std::string SmallerCodec;  // "av1" or "hevc" after Smaller; empty with it

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("h264", &Encoders::H264), json::F("smaller", &Encoders::Smaller),
                           json::F("smallerCodec", &Encoders::SmallerCodec));
  }
};

// The encoders tried for each role, in order: the first that is listed and passes a test encode
// wins.
inline constexpr std::string_view kH264Candidates[] = {
    "libx264", "h264_videotoolbox", "h264_nvenc", "h264_qsv", "h264_amf", "h264_mf", "libopenh264"};
inline constexpr std::string_view kSmallerCandidates[] = {
    "libx265", "hevc_videotoolbox", "hevc_nvenc", "hevc_qsv", "hevc_amf",
    "hevc_mf", "libsvtav1",         "av1_nvenc",  "av1_qsv",  "av1_amf"};

// The old video codecs: the only ones "smaller" re-makes.
inline constexpr std::array<std::string_view, 12> kOldCodecs = {
    "vc1",   "vp8",   "wmv2",   "wmv3",      "h263",       "h264",
    "mjpeg", "mpeg4", "theora", "msmpeg4v3", "mpeg1video", "mpeg2video"};

// What to make of a file. Any other value is planned as kAnywhere.
using Preset = std::string;
inline constexpr std::string_view kAnywhere = "anywhere";  // an MP4 with H.264 that plays anywhere
inline constexpr std::string_view kSmaller = "smaller";    // old video codecs re-made as HEVC/AV1
inline constexpr std::string_view kFit = "fit";            // a video squeezed under a size
inline constexpr std::string_view kAudio = "audio";        // the sound alone as MP3 or M4A

struct Options {
  convert::Preset Preset;
  int64_t Target = 0;    // "fit": the size in bytes to stay under
  std::string Format;    // "audio": "m4a" for M4A, anything else MP3
  bool Replace = false;  // the result takes the source's place; the source goes to the bin

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("preset", &Options::Preset), json::F("target", &Options::Target),
                           json::F("format", &Options::Format),
                           json::F("replace", &Options::Replace));
  }
};

// One file's conversion. The page sees the fields with JSON keys; the run also uses the
// lower-case ones.
struct Plan {
  std::string Path;       // the source file
  bool Do = false;        // there is something to do
  std::string Why;        // why nothing is done
  std::string Warn;       // a caution for a planned conversion
  int64_t Size = 0;       // the source's size in bytes
  int64_t Height = 0;     // the source picture's height; 0 without video
  int64_t After = 0;      // the result's estimated size in bytes
  int64_t AfterTall = 0;  // the result picture's height; 0 without one
  std::string Out;        // the path the result will get
  bool Repack = false;    // the streams are copied, not re-encoded

  int64_t videoKbps = 0;  // the video bit rate to ask for; 0: quality-based encoding
  int64_t audioKbps = 0;  // the sound bit rate to make; 0: the sound is copied
  base::Duration length{};
  std::vector<int64_t> textSubs;  // stream indexes of the text subtitle tracks, in track order
  bool hasCover = false;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("path", &Plan::Path), json::F("do", &Plan::Do),
                           json::F("why", &Plan::Why, json::kOmitEmpty),
                           json::F("warn", &Plan::Warn, json::kOmitEmpty),
                           json::F("size", &Plan::Size), json::F("height", &Plan::Height),
                           json::F("after", &Plan::After), json::F("afterTall", &Plan::AfterTall),
                           json::F("out", &Plan::Out), json::F("repack", &Plan::Repack));
  }
};

// The encoders that work in the ffmpeg at ffmpeg_path (empty: "ffmpeg" on the search path). One
// discovery runs at a time; its answer is kept per path for the program's life unless ctx ended
// while it ran. Never fails: an ffmpeg that can't run gives empty names. A test encode that runs
// out of time (a busy machine) doesn't make an encoder missing: it stays offered, and the answer
// is asked for again next time.
Encoders Find(const base::Context& ctx, const std::string& ffmpeg_path);

// What converting the file at path (size bytes, with the facts info) by options would do, given
// the encoders at hand. Looks only at which output names are free on disk.
Plan PlanFile(const std::string& path, int64_t size, const Options& options,
              const media::Info& info, const Encoders& encoders);

// Told the done fraction (0 to 1) as a conversion goes on.
using Progress = std::function<void(double done)>;

// Converts the plan's file with the ffmpeg at ffmpeg_path (empty: "ffmpeg" on the search path)
// into the plan's output, written first under a temporary name beside it and moved into place at
// the end (a fresh name of its own, held while the run lasts; what runs for the same result that
// were killed midway left there is removed first); with options.Replace the source goes to the
// Trash first. A "fit" result that comes out too big is made again at a lower rate, twice at
// most. Returns the result's size. Cancelling ctx kills ffmpeg and returns ctx's error; on every
// failure the source is left as it was (or, when only the last move failed, the converted file is
// kept under its temporary name).
base::Result<int64_t> Run(const base::Context& ctx, const std::string& ffmpeg_path,
                          const Progress& progress, const Plan& plan, const Options& options,
                          const Encoders& encoders);

namespace detail {

// The names a result is written under while ffmpeg makes it, in the result's folder: "Film
// (anywhere).mp4" is made as "Film (anywhere).zorv-converting.<random>.mp4".
base::ScratchName converting(const std::string& out);

// ffmpeg's arguments (without the program) for making plan's result at output, the video at
// rate kb/s (0: by quality).
std::vector<std::string> args(const Plan& plan, const Options& options, int64_t rate,
                              const std::string& output, const Encoders& encoders);

// Runs ffmpeg with arguments, telling progress how far it got against the source's length (no
// progress when the length is unknown). A start failure is returned as it is; a cancelled run
// gives ctx's error; a failed one "ffmpeg couldn't convert it: " and its last error line.
base::Error ffmpegRun(const base::Context& ctx, const std::string& ffmpeg_path,
                      const std::vector<std::string>& arguments, base::Duration length,
                      const Progress& progress);

// The last line of ffmpeg's error output, trimmed; the failure's text when there is none.
std::string lastLine(std::string_view errors, const std::string& failure);

// The program a run starts: ffmpeg_path, or "ffmpeg" on the search path when it is empty.
std::string program(const std::string& ffmpeg_path);

// The video encoders ffmpeg lists (within 15 s); empty when it can't say.
std::set<std::string> listed(const base::Context& ctx, const std::string& ffmpeg_path);

// The video encoders ffmpeg lists within limit, and whether that is its answer: false when the
// listing was cut off before ffmpeg ended by itself.
struct Listing {
  std::set<std::string> names;
  bool known = true;
};
Listing listing(const base::Context& ctx, const std::string& ffmpeg_path, base::Duration limit);

// What a test encode says of an encoder: it works, ffmpeg refused it, or nothing is known yet (the
// test ran out of time or was cut off, as on a busy machine).
enum class Tested { kWorks, kRefused, kUnknown };

// Whether ffmpeg makes half a second of 720p picture with encoder within limit.
Tested works(const base::Context& ctx, const std::string& ffmpeg_path, const std::string& encoder,
             base::Duration limit);

// Find with the listing and each test encode held to these limits. Only ffmpeg's own refusal
// rules a candidate out; a candidate whose test was cut off is taken for now, and an answer with
// any such guess (or a listing cut off) is not kept, so the next call asks again.
Encoders find(const base::Context& ctx, const std::string& ffmpeg_path, base::Duration list_limit,
              base::Duration test_limit);

// The source's video bit rate in kb/s, from the stream's own figure or the file's; never below 0.
int64_t sourceKbps(int64_t size, const media::Info& info);

// The output path for path with mark and a new extension: the first free name of base + mark +
// ext, base + mark + " 2" + ext, ...; with replace, base + ext when that is free or path itself.
std::string out(const std::string& path, std::string_view mark, std::string_view ext, bool replace);

// A size as the page shows it: "1.5 GB", "12 MB", "300 KB".
std::string sizeText(int64_t bytes);

// The video bit rate in kb/s that suits a picture of this height.
int64_t heightTier(int64_t height);

// Whether the encoder is driven by a bit rate rather than a quality setting.
bool byBitrate(std::string_view encoder);

}  // namespace detail
}  // namespace zorv::convert
