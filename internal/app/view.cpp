#include "app/view.hpp"

#include <cerrno>
#include <charconv>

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

int64_t viewMillis(const base::Time& t) { return t.IsZero() ? 0 : t.UnixNano() / 1000000; }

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

// The fields the page record works out from the engine's record rather than copies.
bool whereOf(const engine::Download& d) {
  return d.Status == engine::kStatusError &&
         (d.Where || std::string_view(d.Error).ends_with("no match"));
}

bool expiredOf(const engine::Download& d) { return d.Status == engine::kStatusError && d.Expired; }

// The name of the file already in the folder, without its folder.
std::string_view thereOf(const engine::Download& d) {
  std::string_view there = d.There;
  size_t slash = there.find_last_of("/\\");
  return slash == std::string_view::npos ? there : there.substr(slash + 1);
}

// Whole seconds left at the current speed, rounded down; none when nothing flows or all is there.
std::optional<int64_t> etaOf(const engine::Download& d) {
  if (d.Speed > 0 && d.Done < d.Size) return (d.Size - d.Done) / d.Speed;
  return std::nullopt;
}

// The JSON text of a page record, written field by field in the record's declared order. Keys are
// plain words, so they are written without escaping. A short writer leaves out the values the page
// takes for an absent key: "", 0, false and null.
class recordWriter {
 public:
  recordWriter(std::string& out, bool short_form) : out_(out), short_(short_form) { out_ += '{'; }
  recordWriter(const recordWriter&) = delete;
  recordWriter& operator=(const recordWriter&) = delete;
  ~recordWriter() { out_ += '}'; }

  void text(std::string_view key, std::string_view v) {
    if (short_ && v.empty()) return;
    name(key);
    base::json::AppendQuoted(out_, v);
  }
  void number(std::string_view key, int64_t v) {
    if (short_ && v == 0) return;
    name(key);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  // An absent number is null, and a present 0 is written as 0 in either form.
  void number(std::string_view key, std::optional<int64_t> v) {
    if (v) {
      name(key);
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *v);
      out_.append(buf, r.ptr);
    } else {
      null(key);
    }
  }
  void flag(std::string_view key, bool v) {
    if (short_ && !v) return;
    raw(key, v ? "true" : "false");
  }
  void null(std::string_view key) {
    if (!short_) raw(key, "null");
  }
  void raw(std::string_view key, std::string_view json) {
    name(key);
    out_ += json;
  }
  // The key of a value the caller writes itself.
  void name(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

 private:
  std::string& out_;
  bool short_;
  bool first_ = true;
};

// What a page record's JSON takes beyond its texts: keys, punctuation, numbers.
constexpr size_t kRecordFrame = 640;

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
  return pathGone(d.Path);
}

bool pathGone(const std::string& path) {
  auto st = base::Stat(path);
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
  v.Created = viewMillis(d.Created);
  v.Finished = viewMillis(d.Finished);
  v.Where = whereOf(d);
  v.Expired = expiredOf(d);
  v.Refreshable = engine::Refreshable(d);
  v.RefreshPage = d.RefreshPage();
  v.There = std::string(thereOf(d));
  v.Eta = etaOf(d);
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
    v.Heard = viewMillis(d.Heard);
  }
  if (d.Status == engine::kStatusDone) {
    v.Check = checkOf(d.Check);
    v.Gone = fileGone(d);
  }
  return v;
}

size_t viewRoom(const engine::Download& d) {
  // The name is the path's last part or one of the texts counted here, seldom longer.
  return kRecordFrame + d.ID.size() + d.URL.size() + d.Page.size() + 2 * d.Title.size() +
         d.Kind.size() + d.Label.size() + d.Status.size() + 2 * d.Path.size() + d.Directory.size() +
         d.Error.size() + d.Note.size() + d.Queue.size() + d.Subscription.size() + d.There.size() +
         d.Relinking.size() + d.Stage.size();
}

void appendView(std::string& out, const engine::Download& d, std::string_view art) {
  appendView(out, d, art, fileGone(d));
}

size_t appendView(std::string& out, const engine::Download& d, std::string_view art, bool gone) {
  return appendView(out, d, art, gone, false);
}

size_t appendView(std::string& out, const engine::Download& d, std::string_view art, bool gone,
                  bool short_form) {
  const bool running = d.Status == engine::kStatusDownloading;
  const bool finished = d.Status == engine::kStatusDone;
  auto [watch, watch_in] = watchState(d);
  recordWriter w(out, short_form);
  w.text("id", d.ID);
  w.text("url", d.URL);
  w.text("page", d.Page);
  w.text("title", d.Title);
  w.text("kind", d.Kind);
  w.text("label", d.Label);
  w.text("status", d.Status);
  w.text("name", d.Name());
  w.text("path", d.Path);
  w.text("directory", d.Directory);
  w.text("error", d.Error);
  w.text("note", d.Note);
  w.text("queue", d.Queue);
  w.number("position", d.Position);
  w.text("subscription", d.Subscription);
  w.number("size", d.Size);
  w.flag("estimated", d.Estimated);
  w.number("done", d.Done);
  w.number("speed", d.Speed);
  w.number("eta", etaOf(d));
  w.number("connections", d.Connections);
  w.flag("resumable", d.Resumable);
  w.number("created", viewMillis(d.Created));
  w.number("finished", viewMillis(d.Finished));
  w.text("watch", watch);
  w.number("watchIn", watch_in);
  w.flag("where", whereOf(d));
  w.text("there", thereOf(d));
  w.flag("expired", expiredOf(d));
  w.flag("refreshable", engine::Refreshable(d));
  w.text("refreshPage", d.RefreshPage());
  w.text("relinking", running ? std::string_view(d.Relinking) : "");
  if (auto check = finished ? checkOf(d.Check) : std::nullopt) {
    w.raw("check", base::json::Marshal(*check));
  } else {
    w.null("check");
  }
  // A finished download's gone value is always written: the caller may set it afterwards.
  size_t gone_at = std::string::npos;
  if (!short_form || finished) {
    w.name("gone");
    gone_at = out.size();
    out += finished && gone ? "true" : "false";
  }
  w.text("art", art);
  w.text("stage", running ? std::string_view(d.Stage) : "");
  w.number("stageDone", running ? d.StageDone : 0);
  w.number("stageOf", running ? d.StageOf : 0);
  w.number("pieces", running ? d.Pieces : 0);
  w.number("piecesDone", running ? d.PiecesDone : 0);
  w.number("heard", running ? viewMillis(d.Heard) : 0);
  return gone_at;
}

std::string viewJSON(const engine::Download& d, std::string_view art) {
  std::string out;
  out.reserve(viewRoom(d) + art.size());
  appendView(out, d, art);
  return out;
}

}  // namespace zorv::app
