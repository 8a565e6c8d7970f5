// The page's record of a download: the engine's record flattened into what the download list
// shows (times as Unix milliseconds, time left, whether the growing file can be watched yet, the
// checksum check of a finished file, whether a finished file has vanished). The page never sees
// the engine's own record: every download in a method's answer or a page event is made here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "engine/download.hpp"

namespace zorv::app {

// The checksum check of a finished download, as the page shows it.
struct Check {
  std::string Algo;  // display name: "MD5", "SHA-1", "SHA-256", …
  bool Weak = false;
  std::string From;
  std::string Result;
  std::string Want;
  std::string Got;
  std::string Error;
  int64_t Read = 0;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("algo", &Check::Algo), F("weak", &Check::Weak),
                           F("from", &Check::From), F("result", &Check::Result),
                           F("want", &Check::Want), F("got", &Check::Got),
                           F("error", &Check::Error), F("read", &Check::Read));
  }
};

// One download as the page shows it; every key is always written, absent values as null.
struct Download {
  std::string ID;
  std::string URL;
  std::string Page;
  std::string Title;
  std::string Kind;
  std::string Label;
  std::string Status;
  std::string Name;
  std::string Path;
  std::string Directory;
  std::string Error;
  std::string Note;
  std::string Queue;
  int64_t Position = 0;
  std::string Subscription;
  int64_t Size = 0;
  bool Estimated = false;
  int64_t Done = 0;
  int64_t Speed = 0;
  std::optional<int64_t> Eta;
  int64_t Connections = 0;
  bool Resumable = false;
  int64_t Created = 0;
  int64_t Finished = 0;
  std::string Watch;
  std::optional<int64_t> WatchIn;
  bool Where = false;
  std::string There;
  bool Expired = false;
  bool Refreshable = false;
  std::string RefreshPage;
  std::string Relinking;
  std::optional<app::Check> Check;
  bool Gone = false;
  std::string Art;
  std::string Stage;
  int64_t StageDone = 0;
  int64_t StageOf = 0;
  int64_t Pieces = 0;
  int64_t PiecesDone = 0;
  int64_t Heard = 0;

  static constexpr auto JsonFields() {
    using D = Download;
    using base::json::F;
    return std::tuple_cat(
        std::make_tuple(F("id", &D::ID), F("url", &D::URL), F("page", &D::Page),
                        F("title", &D::Title), F("kind", &D::Kind), F("label", &D::Label),
                        F("status", &D::Status), F("name", &D::Name), F("path", &D::Path),
                        F("directory", &D::Directory), F("error", &D::Error), F("note", &D::Note),
                        F("queue", &D::Queue), F("position", &D::Position),
                        F("subscription", &D::Subscription), F("size", &D::Size),
                        F("estimated", &D::Estimated), F("done", &D::Done), F("speed", &D::Speed),
                        F("eta", &D::Eta)),
        std::make_tuple(F("connections", &D::Connections), F("resumable", &D::Resumable),
                        F("created", &D::Created), F("finished", &D::Finished),
                        F("watch", &D::Watch), F("watchIn", &D::WatchIn), F("where", &D::Where),
                        F("there", &D::There), F("expired", &D::Expired),
                        F("refreshable", &D::Refreshable), F("refreshPage", &D::RefreshPage),
                        F("relinking", &D::Relinking), F("check", &D::Check), F("gone", &D::Gone),
                        F("art", &D::Art), F("stage", &D::Stage), F("stageDone", &D::StageDone),
                        F("stageOf", &D::StageOf), F("pieces", &D::Pieces),
                        F("piecesDone", &D::PiecesDone), F("heard", &D::Heard)));
  }
};

// The whole list as `List` of `DownloadsService` answers it: the page records, newest first, in
// their short form (see appendView), or null for none. The window's first drawing waits for this
// answer, and a long list's text is half as long in the short form.
struct ShortViews {
  std::string json;
};

// The page record of a download, without its thumbnail address. Touches the disk only to ask
// whether a finished file is still there. Reads only the fields it shows, so the engine's record
// (its headers, cookies and tags) is never copied whole.
Download viewOf(const engine::Download& d);

// The page record of a download as JSON, with art as its picture's address ("" for none): the
// same text as the record viewOf makes, given that address, but written straight from the engine's
// record, without a page record in between. appendView adds it to out; viewRoom is about the
// room it takes (more when its texts need escapes).
void appendView(std::string& out, const engine::Download& d, std::string_view art);
std::string viewJSON(const engine::Download& d, std::string_view art);
size_t viewRoom(const engine::Download& d);

// appendView with gone given, for a caller that asks the file system later (gone: fileGone(d),
// or false when not yet known). Touches memory only, so it may run under a lock. Returns where in
// out the gone value ("true" or "false") begins, so that it can be set afterwards.
size_t appendView(std::string& out, const engine::Download& d, std::string_view art, bool gone);
// The same, in the short form when short_form: the keys whose values are "", 0, false or null are
// left out (a finished download's gone is always written), which the page fills back in. A
// finished download's record is about half as long. Returns npos when gone was left out.
size_t appendView(std::string& out, const engine::Download& d, std::string_view art, bool gone,
                  bool short_form);

// Whether a finished download's file has vanished: true only when the file system says its path
// does not exist (a refused or malformed path is not "gone").
bool fileGone(const engine::Download& d);
// The same test for a finished download's path: true only when the file system says it does not
// exist.
bool pathGone(const std::string& path);

// The page's check record, or none when no digest is wanted and none is being looked for.
std::optional<Check> checkOf(const engine::Check& c);

// Whether a running download's growing file can be handed to a player: "ready", "soon" with the
// seconds until then when they can be told, or "" when it can't be watched while it runs.
std::pair<std::string, std::optional<int64_t>> watchState(const engine::Download& d);

}  // namespace zorv::app

namespace zorv::base::json {

template <>
struct Codec<app::ShortViews> {
  static void Write(Writer& w, const app::ShortViews& v) { w.Raw(v.json); }
  static bool IsEmpty(const app::ShortViews& v) { return v.json == "null"; }
};

template <>
struct TsType<app::ShortViews> {
  static std::string Of(TypeScript& ts) {
    return "Partial<" + TsType<app::Download>::Of(ts) + ">[] | null";
  }
};

}  // namespace zorv::base::json
