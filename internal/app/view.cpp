#include "app/view.hpp"

#include <cerrno>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/oserror.hpp"
#include "engine/actions.hpp"

namespace zorv::app {

namespace {

// Videos a player can open while an HTTP download still writes them.
constexpr std::string_view kVideoExtensions[] = {".mp4", ".m4v", ".mkv", ".webm", ".mov",
                                                 ".avi", ".flv", ".wmv", ".mpg",  ".mpeg",
                                                 ".ogv", ".3gp", ".ts"};
constexpr int64_t kHTTPWatchBytes = 2 * 1024 * 1024;
constexpr int64_t kStreamWatchBytes = 1024 * 1024;

int64_t unixMilli(const base::Time& t) { return t.IsZero() ? 0 : t.UnixNano() / 1000000; }

// The lower-cased extension of a name, from its last "." but not past its last "/" or "\".
std::string extensionOf(std::string_view name) {
  size_t dot = name.find_last_of("./\\");
  if (dot == std::string_view::npos || name[dot] != '.') return "";
  return base::AsciiLower(name.substr(dot));
}

bool isVideo(std::string_view name) {
  std::string ext = extensionOf(name);
  for (auto v : kVideoExtensions) {
    if (ext == v) return true;
  }
  return false;
}

// ⌈n ÷ speed⌉ seconds, or none when nothing flows.
std::optional<int64_t> secondsFor(int64_t n, int64_t speed) {
  if (speed <= 0) return std::nullopt;
  return (n + speed - 1) / speed;
}

}  // namespace

std::pair<std::string, std::optional<int64_t>> watchState(const engine::Download& d) {
  bool known = d.Size > 0 && !d.Estimated;
  int64_t threshold = 0;
  if (d.Kind == engine::kKindHTTP) {
    if (!known || !isVideo(d.Name())) return {"", std::nullopt};
    threshold = kHTTPWatchBytes;
  } else if (d.Kind == engine::kKindStream) {
    bool sound_only = !d.Choice.Audio.empty() || std::string_view(d.Label).starts_with("Audio");
    bool clip = d.Choice.Clip.IsSet();
    if (sound_only || clip) return {"", std::nullopt};
    threshold = kStreamWatchBytes;
  } else {
    return {"", std::nullopt};
  }
  if (d.Status != engine::kStatusPaused && d.Status != engine::kStatusQueued &&
      d.Status != engine::kStatusPausing && d.Status != engine::kStatusDownloading) {
    return {"", std::nullopt};
  }
  int64_t needed = known && d.Size < threshold ? d.Size : threshold;
  if (d.Kind == engine::kKindStream && d.ToPlay > 0) return {"soon", secondsFor(d.ToPlay, d.Speed)};
  if (d.Playable >= needed) return {"ready", std::nullopt};
  return {"soon", secondsFor(needed - d.Playable, d.Speed)};
}

std::optional<Check> checkOf(const engine::Check& c) {
  if (c.Want.empty() && c.Result != engine::kCheckLooking) return std::nullopt;
  Check out;
  out.Algo = c.Algo.Name();
  out.Weak = c.Algo.Weak();
  out.From = c.From;
  out.Result = c.Result;
  out.Want = c.Want;
  out.Got = c.Got;
  out.Error = c.Error;
  out.Read = c.Read;
  return out;
}

bool fileGone(const engine::Download& d) {
  if (d.Status != engine::kStatusDone || d.Path.empty()) return false;
  auto st = base::Stat(d.Path);
  return !st && base::ErrnoOf(st.error()) == ENOENT;
}

Download viewOf(const engine::Download& d) {
  Download v;
  v.ID = d.ID;
  v.URL = d.URL;
  v.Page = d.Page;
  v.Title = d.Title;
  v.Kind = d.Kind;
  v.Label = d.Label;
  v.Status = d.Status;
  v.Name = d.Name();
  v.Path = d.Path;
  v.Directory = d.Directory;
  v.Error = d.Error;
  v.Note = d.Note;
  v.Queue = d.Queue;
  v.Position = d.Position;
  v.Subscription = d.Subscription;
  v.Size = d.Size;
  v.Estimated = d.Estimated;
  v.Done = d.Done;
  v.Speed = d.Speed;
  v.Connections = d.Connections;
  v.Resumable = d.Resumable;
  v.Created = unixMilli(d.Created);
  v.Finished = unixMilli(d.Finished);
  bool failed = d.Status == engine::kStatusError;
  v.Where = failed && (d.Where || std::string_view(d.Error).ends_with("no match"));
  v.Expired = failed && d.Expired;
  v.Refreshable = engine::Refreshable(d);
  v.RefreshPage = d.RefreshPage();
  if (!d.There.empty()) {
    std::string_view there = d.There;
    size_t slash = there.find_last_of("/\\");
    v.There = std::string(slash == std::string_view::npos ? there : there.substr(slash + 1));
  }
  if (d.Speed > 0 && d.Done < d.Size) v.Eta = (d.Size - d.Done) / d.Speed;
  auto [watch, in] = watchState(d);
  v.Watch = std::move(watch);
  v.WatchIn = in;
  if (d.Status == engine::kStatusDownloading) {
    v.Relinking = d.Relinking;
    v.Stage = d.Stage;
    v.StageDone = d.StageDone;
    v.StageOf = d.StageOf;
    v.Pieces = d.Pieces;
    v.PiecesDone = d.PiecesDone;
    v.Heard = unixMilli(d.Heard);
  }
  if (d.Status == engine::kStatusDone) {
    v.Check = checkOf(d.Check);
    v.Gone = fileGone(d);
  }
  return v;
}

}  // namespace zorv::app
