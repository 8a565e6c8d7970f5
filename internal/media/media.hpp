// Facts about media files on disk, read with ffprobe: container, length, bit rate, picture and
// sound streams, subtitles, cover, tags and lyrics; where a file cut short really stops; and MP4
// sound hidden in an ".mp3". A Prober keeps the answers per file while the file is unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "meta/meta.hpp"

namespace zorv::media {

// What a file is: kVideo or kSong.
using Kind = std::string;
inline constexpr std::string_view kVideo = "video";
inline constexpr std::string_view kSong = "song";

// "it can't be opened as a video or song"; ffprobe's refusals wrap it.
inline const base::Error ErrUnreadable = base::New("it can't be opened as a video or song");

struct VideoStream {
  std::string Codec;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Bitrate = 0;  // kbit/s
  double FPS = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(
        json::F("codec", &VideoStream::Codec), json::F("width", &VideoStream::Width),
        json::F("height", &VideoStream::Height), json::F("bitrate", &VideoStream::Bitrate),
        json::F("fps", &VideoStream::FPS));
  }
};

struct AudioStream {
  std::string Codec;
  int64_t Channels = 0;
  int64_t Rate = 0;     // samples per second
  int64_t Bitrate = 0;  // kbit/s
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(
        json::F("codec", &AudioStream::Codec), json::F("channels", &AudioStream::Channels),
        json::F("rate", &AudioStream::Rate), json::F("bitrate", &AudioStream::Bitrate));
  }
};

struct Subtitle {
  int64_t Index = 0;  // ffprobe's stream index
  std::string Lang;
  std::string Codec;
  std::string Title;
  bool Forced = false;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("index", &Subtitle::Index), json::F("lang", &Subtitle::Lang),
                           json::F("codec", &Subtitle::Codec),
                           json::F("title", &Subtitle::Title, json::kOmitEmpty),
                           json::F("forced", &Subtitle::Forced, json::kOmitEmpty));
  }
};

struct Picture {
  int64_t Width = 0;
  int64_t Height = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("width", &Picture::Width), json::F("height", &Picture::Height));
  }
};

// The facts of one file, as the front end receives them.
struct Info {
  std::string Format;                // ffprobe's format_name
  base::Duration Length{};           // 0 when unknown
  int64_t Bitrate = 0;               // kbit/s, 0 when unknown
  std::optional<VideoStream> Video;  // the first picture stream that is not a cover
  std::optional<AudioStream> Audio;  // the first sound stream
  std::vector<Subtitle> Subtitles;
  std::optional<Picture> Cover;  // the first attached picture
  meta::Tags Tags;
  std::string Genre;
  bool Lyrics = false;

  bool IsVideo() const { return Video.has_value(); }

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(
        json::F("format", &Info::Format), json::F("length", &Info::Length),
        json::F("bitrate", &Info::Bitrate), json::F("video", &Info::Video, json::kOmitEmpty),
        json::F("audio", &Info::Audio, json::kOmitEmpty),
        json::F("subtitles", &Info::Subtitles, json::kOmitEmpty),
        json::F("cover", &Info::Cover, json::kOmitEmpty), json::F("tags", &Info::Tags),
        json::F("genre", &Info::Genre, json::kOmitEmpty),
        json::F("lyrics", &Info::Lyrics, json::kOmitEmpty));
  }
};

// Where playback of a file really ends, and whether that is short of its declared length.
struct Stop {
  base::Duration at{};
  bool is_short = false;
};

// The kind of a file by its extension (any letter case); nullopt for other files.
std::optional<Kind> KindOf(std::string_view path);

// The facts of a file, read by ffprobe (empty ffprobe: "ffprobe" on the search path) within 30 s.
base::Result<Info> Probe(const base::Context& ctx, const std::string& ffprobe,
                         const std::string& file);

// As Probe, with ffprobe skipping the first skip bytes of the file.
base::Result<Info> ProbeFrom(const base::Context& ctx, const std::string& ffprobe,
                             const std::string& file, int64_t skip);

// The facts in ffprobe's JSON answer.
base::Result<Info> Parse(std::string_view output);

// Where playback of the file ends: looks for the last packets near the declared end and, when
// there are none, searches back for the real end. Never fails: a failure gives "not short".
Stop StopsAt(const base::Context& ctx, const std::string& ffprobe, const std::string& file,
             const Info& info);

// Where MP4 sound starts inside an ".mp3" that begins with an ID3 tag; nullopt otherwise.
std::optional<int64_t> M4AInMP3(const std::string& path);

// The facts of the MP4 that starts offset bytes into path, read from its boxes without starting
// ffprobe, for callers that need only these: the length (from "mvhd"), the sound (a sound track,
// its codec and rates left empty), a cover picture (its size left 0), and the title, artist,
// album, album artist, genre, date, track and disc from its iTunes tags. nullopt whenever the
// boxes don't answer plainly (not an MP4, no sound track, a picture track, fragments, no length,
// tags of other kinds, a short or broken box): ffprobe is the one to ask then.
std::optional<Info> FromBoxes(const std::string& path, int64_t offset);

// A cache of facts and stop points per file, valid while a file keeps its size and modification
// time. Safe for concurrent use; the lock is never held while ffprobe runs.
class Prober {
 public:
  using Callback =
      std::function<void(size_t position, const media::Info& info, const base::Error& err)>;

  // at_once: the most probes All runs at once over every call; 0 means one per core, and no
  // fewer than four.
  explicit Prober(std::string ffprobe = "", size_t at_once = 0);
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // Probe with the cache. Failures are kept too, until the file changes.
  base::Result<media::Info> Info(const base::Context& ctx, const std::string& path);

  // StopsAt with the cache.
  Stop StopsAt(const base::Context& ctx, const std::string& path, const media::Info& info);

  // The facts of many files, each with the cache. Every call's files share the prober's
  // probes, at most at_once at a time; the newest call's files go first, so what the user asked
  // for last doesn't wait behind an earlier call's long list. callback runs on a task, never two
  // at once for one call, and not after ctx has ended. Answers ctx's error when it ended.
  base::Error All(const base::Context& ctx, const std::vector<std::string>& paths,
                  const Callback& callback);

  // Files asked for through All and not begun yet.
  size_t Waiting() const;

  const std::string FFprobe;  // empty: "ffprobe" on the search path

 private:
  struct FileStamp {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct KeptInfo {
    FileStamp stamp;
    media::Info info;
    base::Error err;
  };
  struct KeptStop {
    FileStamp stamp;
    Stop stop;
  };
  struct Batch;  // one All call's files

  static base::Result<FileStamp> StampOf(const std::string& path);
  // A worker: probes the newest call's next file until no call has one left.
  void work();

  base::Mutex mu_;
  std::map<std::string, KeptInfo> infos_;
  std::map<std::string, KeptStop> stops_;

  const size_t at_once_;
  mutable base::Mutex queue_mu_;
  base::CondVar queue_cv_;                       // a file of a call ended, or its ctx did
  std::vector<std::shared_ptr<Batch>> batches_;  // the calls of All that run, oldest first
  size_t workers_ = 0;
  base::Tasks tasks_;  // last: its end joins the workers before the rest goes
};

namespace detail {

// Runs ffprobe for the latest packet time within [from, from + span); nullopt when none.
base::Result<std::optional<base::Duration>> lastPacket(const base::Context& ctx,
                                                       const std::string& ffprobe,
                                                       const std::string& file, base::Duration from,
                                                       base::Duration span);

// The tags with their keys in lower case and their values trimmed.
std::map<std::string, std::string> Lower(const std::map<std::string, std::string>& tags);
// Fills info's tags, genre and lyrics from tags as Lower gives them (ffprobe's keys).
void tagsOf(const std::map<std::string, std::string>& tags, Info* info);

int64_t number(std::string_view text);
std::string year(std::string_view text);
int64_t kbps(std::string_view text);
double rate(std::string_view text);
std::string firstLine(std::string_view text);

// Entries kept per map before it is started afresh.
inline constexpr size_t kMaxKept = 50000;

}  // namespace detail
}  // namespace zorv::media
