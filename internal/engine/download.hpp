// The download record: one per download in the engine's list, saved in list.json, handed out by
// List and Get and inside every event. Also the small records it carries (Check, Said, Captions)
// and the engine's view of list.json (Store).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "checksum/checksum.hpp"
#include "cookies/cookies.hpp"
#include "engine/choice.hpp"
#include "meta/meta.hpp"
#include "naming/naming.hpp"

namespace zorv::engine {

// A download's status: one of the nine values below.
using Status = std::string;
inline constexpr std::string_view kStatusPending = "pending";  // waits for its Save window
inline constexpr std::string_view kStatusQueued = "queued";    // waits for its turn in its queue
// Its runner runs it, or it waits for the timer of its next try.
inline constexpr std::string_view kStatusDownloading = "downloading";
inline constexpr std::string_view kStatusPausing = "pausing";  // its run was told to stop
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusRemoving = "removing";
// Its file name is taken by a file already in its folder; waits for the user's answer.
inline constexpr std::string_view kStatusThere = "there";

// A download's kind: which runner fetches it.
using Kind = std::string;
inline constexpr std::string_view kKindHTTP = "http";      // a plain file
inline constexpr std::string_view kKindStream = "stream";  // video or sound through yt-dlp

// The state of a checksum look-up or check.
using CheckResult = std::string;
inline constexpr std::string_view kCheckLooking = "looking";
inline constexpr std::string_view kCheckChecking = "checking";
inline constexpr std::string_view kCheckFailed = "failed";
inline constexpr std::string_view kCheckMatch = "match";
inline constexpr std::string_view kCheckMismatch = "mismatch";

// The checksum side of a download: the digest to compare against, where it came from, and the
// state or outcome of the last look-up or check.
struct Check {
  checksum::Algo Algo;
  std::string Want;  // lower-case hex; empty: no checksum known
  std::string From;  // "page", "server", "file", "github", "you"
  CheckResult Result;
  std::string Got;
  std::string Error;
  int64_t Read = 0;  // bytes hashed so far while checking

  // Whether a digest to compare against is known.
  bool Found() const { return !Want.empty(); }
  bool IsZero() const {
    return Algo.empty() && Want.empty() && From.empty() && Result.empty() && Got.empty() &&
           Error.empty() && Read == 0;
  }
  // Records sum as the wanted checksum from source, clearing the last outcome.
  void use(const checksum::Sum& sum, std::string source);

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("algo", &Check::Algo, kOmitEmpty), F("want", &Check::Want, kOmitEmpty),
                           F("from", &Check::From, kOmitEmpty),
                           F("result", &Check::Result, kOmitEmpty),
                           F("got", &Check::Got, kOmitEmpty), F("error", &Check::Error, kOmitEmpty),
                           F("read", &Check::Read, kOmitEmpty));
  }
};

// One activity line of a download. The engine keeps the last 60 per download, in memory only.
struct Said {
  base::Time At;
  std::string Text;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("at", &Said::At), F("text", &Said::Text));
  }
};

// The settings' automatic subtitles for streams: How is "off" (none), "srt" (a file beside the
// video) or anything else (into the file); an empty Language means none.
struct Captions {
  std::string How;
  std::string Language;
};

// One download. Field order is the key order of its JSON object.
struct Download {
  std::string ID;  // 12 lower-case hex digits
  std::string URL;
  std::string Page;
  std::string Title;
  engine::Kind Kind;
  std::string Label;
  std::string Thumb;
  engine::Choice Choice;
  bool Resolve = false;
  bool Caught = false;
  // Sent by another device of the account: its requests never reach this computer itself, for
  // its whole life.
  bool FromDevice = false;
  meta::Label Meta;
  naming::Naming Naming;
  std::map<std::string, std::string> Headers;
  std::vector<cookies::Cookie> Cookies;
  std::string Directory;
  std::string Filename;
  std::string Path;
  std::string MoveTo;
  bool MoveOver = false;
  std::vector<std::string> Replace;
  double Length = 0;
  std::string There;
  std::string Queue;
  int64_t Position = 0;
  std::string Subscription;
  engine::Status Status;
  int64_t Size = 0;
  bool Estimated = false;
  int64_t Done = 0;
  bool Resumable = false;
  std::string Error;
  std::string Note;
  bool Where = false;
  bool Expired = false;
  engine::Check Check;
  std::vector<std::string> ChecksumFiles;
  int64_t Speed = 0;
  int64_t Connections = 0;
  int64_t Playable = 0;
  int64_t ToPlay = 0;
  std::string Stage;
  int64_t StageDone = 0;
  int64_t StageOf = 0;
  int64_t Pieces = 0;
  int64_t PiecesDone = 0;
  base::Time Heard;
  std::string Relinking;  // "page" or "you" while the run gets a fresh link from the page
  base::Time Created;
  base::Time Finished;
  std::string Work;  // its work folder's name: 32 lower-case hex digits
  std::string WorkIn;

  // The name to show for the download.
  std::string Name() const;
  // Whether it failed for want of a match and waits for the user to say where else to look.
  bool WaitingForPlace() const;
  // The page from which a fresh link can be had: Page, else a Referer header that is a web
  // address other than URL; empty when there is none.
  std::string RefreshPage() const;

  static constexpr auto JsonFields() {
    using D = Download;
    using base::json::F;
    constexpr unsigned o = base::json::kOmitEmpty;
    return std::tuple_cat(
        std::make_tuple(F("id", &D::ID), F("url", &D::URL), F("page", &D::Page, o),
                        F("title", &D::Title, o), F("kind", &D::Kind), F("label", &D::Label, o),
                        F("thumb", &D::Thumb, o)),
        base::json::Embed(&D::Choice),
        std::make_tuple(
            F("resolve", &D::Resolve, o), F("caught", &D::Caught, o),
            F("fromDevice", &D::FromDevice, o), F("meta", &D::Meta, o), F("naming", &D::Naming, o),
            F("headers", &D::Headers, o), F("cookies", &D::Cookies, o),
            F("directory", &D::Directory), F("filename", &D::Filename, o), F("path", &D::Path, o),
            F("moveTo", &D::MoveTo, o), F("moveOver", &D::MoveOver, o),
            F("replace", &D::Replace, o), F("length", &D::Length, o), F("there", &D::There, o),
            F("queue", &D::Queue), F("position", &D::Position),
            F("subscription", &D::Subscription, o), F("status", &D::Status), F("size", &D::Size),
            F("estimated", &D::Estimated, o), F("done", &D::Done), F("resumable", &D::Resumable),
            F("error", &D::Error, o), F("note", &D::Note, o), F("where", &D::Where, o),
            F("expired", &D::Expired, o), F("check", &D::Check, o),
            F("checksumFiles", &D::ChecksumFiles, o), F("speed", &D::Speed, o),
            F("connections", &D::Connections, o), F("playable", &D::Playable, o),
            F("toPlay", &D::ToPlay, o), F("stage", &D::Stage, o), F("stageDone", &D::StageDone, o),
            F("stageOf", &D::StageOf, o), F("pieces", &D::Pieces, o),
            F("piecesDone", &D::PiecesDone, o), F("heard", &D::Heard, o),
            F("relinking", &D::Relinking, o), F("created", &D::Created),
            F("finished", &D::Finished, o), F("work", &D::Work), F("workIn", &D::WorkIn, o)));
  }
};

// The copy of a download that list.json keeps: the run-time fields cleared, and no cookies or
// page headers once it is done.
Download savedCopy(const Download& d);

// The engine's view of list.json.
class Store {
 public:
  virtual ~Store() = default;
  // Fills *list; a missing file leaves it empty without error. On an error *list holds whatever
  // could be read.
  virtual base::Error Load(std::vector<Download>* list) = 0;
  virtual base::Error Save(const std::vector<Download>& list) = 0;
  // Writes a list given as the text Save would write for it (the saved copies as an indented JSON
  // array). A store that keeps its file as that text writes it as it stands; the default reads it
  // back and hands the list to Save.
  virtual base::Error SaveText(const std::string& text);
};

namespace detail {
// The path a move target becomes: a stream takes the downloaded file's extension in place of a
// media extension; a plain file keeps a plausible extension the user typed, else takes the
// downloaded file's.
std::string finalPath(std::string_view target, std::string_view current, bool stream);
}  // namespace detail

}  // namespace zorv::engine
