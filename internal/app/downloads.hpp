// The page services of single downloads: "DownloadsService" (the download list, the save and
// move dialogs' answers, adding and previewing links, link import, and comparing a waiting
// download with the file already in its folder) and "LinksService" (the links sheet). Both hold
// only the App and reach the back end through App::service() on every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/view.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "bind/bind.hpp"
#include "engine/download.hpp"
#include "links/links.hpp"
#include "probe/prober.hpp"
#include "service/links.hpp"
#include "service/settings.hpp"

namespace zorv::app {

class App;

inline const base::Error ErrNotLink =
    base::New("that doesn't look like a link (it should start with http:// or https://)");
inline const base::Error ErrHasPlace = base::New("it already has a place to go");
inline const base::Error ErrNotFinished = base::New("it isn't finished yet");
inline const base::Error ErrCopyAddress = base::New("couldn't copy the address");
inline const base::Error ErrCopyLink = base::New("couldn't copy the link");
inline const base::Error ErrCopyChecksum = base::New("couldn't copy the checksum");
inline const base::Error ErrQualityGone =
    base::New("that quality isn't on offer any more: look at the link again");
inline const base::Error ErrFileNoLinks = base::New("that file has no links in it");
inline const base::Error ErrNotWaiting =
    base::New("it isn't waiting on a file already in its folder");

// Time limits of the slow calls, counted from the call's own context.
inline constexpr std::chrono::seconds kAddLimit{120};       // adding, looking at a link
inline constexpr std::chrono::seconds kSearchLimit{60};     // SearchElsewhere, LinksService.Look
inline constexpr std::chrono::seconds kRelinkLimit{30};     // Relink
inline constexpr std::chrono::seconds kReadLimit{20};       // reading the file already there
inline constexpr std::chrono::seconds kChecksumLimit{600};  // hashing a file for the clipboard

// A stream added straight from a link prefers H.264 video, AAC sound and mp4 or m4a.
inline constexpr std::string_view kDefaultSort = "vcodec:h264,acodec:aac,ext:mp4:m4a";

// The most bytes of an imported file that are read.
inline constexpr int64_t kImportCap = 4194304;

// The save dialog's answer.
struct SaveAnswer {
  std::string Directory;
  std::string Filename;
  bool Start = false;     // start now rather than paused
  bool Remember = false;  // make the folder the download folder and stop asking
  bool Replace = false;   // replace a file already there
  std::string Queue;      // empty: no change

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("directory", &SaveAnswer::Directory),
                           F("filename", &SaveAnswer::Filename), F("start", &SaveAnswer::Start),
                           F("remember", &SaveAnswer::Remember), F("replace", &SaveAnswer::Replace),
                           F("queue", &SaveAnswer::Queue));
  }
};

// The rename-or-move dialog's answer.
struct MoveAnswer {
  std::string Directory;
  std::string Filename;
  bool Replace = false;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("directory", &MoveAnswer::Directory),
                           F("filename", &MoveAnswer::Filename),
                           F("replace", &MoveAnswer::Replace));
  }
};

// One activity line of a download.
struct Said {
  int64_t At = 0;  // Unix milliseconds
  std::string Text;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("at", &Said::At), F("text", &Said::Text));
  }
};

// What adding a link gave: a download, or the playlist opened in the sheet instead.
struct Added {
  app::Download Download;  // empty values when a list was opened
  bool Duplicate = false;  // the engine already had it and gave it back
  std::string Playlist;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("download", &Added::Download), F("duplicate", &Added::Duplicate),
                           F("playlist", &Added::Playlist, base::json::kOmitEmpty));
  }
};

// One quality choice of a previewed link, as the prober offered it.
struct LookQuality {
  std::string Label;
  std::string Detail;
  int64_t Size = 0;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("label", &LookQuality::Label), F("detail", &LookQuality::Detail),
                           F("size", &LookQuality::Size));
  }
};

// The preview of a pasted link.
struct Look {
  std::string Kind;  // "list", "stream", "page" or "file"
  std::string Title;
  std::string Site;
  std::string Thumbnail;
  double Duration = 0;
  int64_t Size = 0;
  std::optional<std::vector<LookQuality>> Qualities;  // null for a list or a page
  std::string List;
  int64_t ListCount = 0;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("kind", &Look::Kind), F("title", &Look::Title), F("site", &Look::Site),
                           F("thumbnail", &Look::Thumbnail), F("duration", &Look::Duration),
                           F("size", &Look::Size), F("qualities", &Look::Qualities),
                           F("list", &Look::List), F("listCount", &Look::ListCount));
  }
};

// The user's pick for a previewed link.
struct LookChoice {
  int64_t Quality = 0;    // index into the preview's qualities
  std::string Directory;  // empty: the default
  std::string Queue;      // empty: the default
  bool Paused = false;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("quality", &LookChoice::Quality),
                           F("directory", &LookChoice::Directory), F("queue", &LookChoice::Queue),
                           F("paused", &LookChoice::Paused));
  }
};

// One side of a comparison: the file already in the folder, or the download that would take its
// name. Every key is always written.
struct FileSide {
  std::string Name;
  int64_t Size = 0;
  bool Estimated = false;
  int64_t Modified = 0;  // Unix milliseconds
  double Length = 0;     // seconds
  int64_t Bitrate = 0;   // kb/s
  std::string Format;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string Quality;
  std::string Source;

  bool operator==(const FileSide&) const = default;

  static constexpr auto JsonFields() {
    using base::json::F;
    using S = FileSide;
    return std::make_tuple(F("name", &S::Name), F("size", &S::Size), F("estimated", &S::Estimated),
                           F("modified", &S::Modified), F("length", &S::Length),
                           F("bitrate", &S::Bitrate), F("format", &S::Format),
                           F("width", &S::Width), F("height", &S::Height), F("title", &S::Title),
                           F("artist", &S::Artist), F("album", &S::Album),
                           F("quality", &S::Quality), F("source", &S::Source));
  }
};

struct Comparison {
  FileSide There;
  FileSide Coming;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("there", &Comparison::There), F("coming", &Comparison::Coming));
  }
};

// What the links sheet shows: the set as its own record writes it (never its request headers or
// cookies) and the download folder of the current settings.
struct LinksView {
  links::Set Set;
  std::string Folder;

  static constexpr auto JsonFields() {
    return std::tuple_cat(base::json::Embed(&LinksView::Set),
                          std::make_tuple(base::json::F("folder", &LinksView::Folder)));
  }
};

// The page service of single downloads.
class DownloadsService {
 public:
  explicit DownloadsService(App& app) : app_(app) {}

  // The bound methods, for App::Bind under "DownloadsService".
  std::map<std::string, ui::Method> Methods();

  base::Error Confirm(engine::Engine& engine, ::zorv::service::Settings& settings,
                      const std::string& id, const SaveAnswer& answer);
  base::Error Move(engine::Engine& engine, ::zorv::service::Settings& settings,
                   const std::string& id, const MoveAnswer& answer);
  base::Result<std::string> CopyChecksum(const base::Context& ctx, engine::Engine& engine,
                                         const std::string& id);
  base::Result<app::Look> Look(const base::Context& ctx, probe::Prober& prober,
                               ::zorv::service::Links& links, const std::string& link);
  base::Result<Added> AddLooked(const base::Context& ctx, probe::Prober& prober,
                                ::zorv::service::Links& links, engine::Engine& engine,
                                const std::string& link, const LookChoice& choice);
  base::Result<std::string> AddLinks(::zorv::service::Links& links, const std::string& text);
  base::Result<std::string> ImportLinks();
  base::Result<Comparison> Compare(const base::Context& ctx, engine::Engine& engine,
                                   const std::string& ffmpeg, const std::string& id);

 private:
  // Puts text on the shell's clipboard; failed when the clipboard refused it.
  base::Error copy(const std::string& text, const base::Error& failed);

  App& app_;
};

// The page service of the links sheet.
class LinksService {
 public:
  explicit LinksService(App& app) : app_(app) {}

  // The bound methods, for App::Bind under "LinksService".
  std::map<std::string, ui::Method> Methods();

 private:
  App& app_;
};

// Adds a link at once with the program's choices: a music service's list, a feed or a list of
// videos opens the playlist sheet, anything else becomes one download. confirmed: the caller has
// settled where it goes, so it is never held for the save dialog. from_device: another device of
// the account sent it, so the download never reaches this computer itself.
base::Result<Added> addLinkAs(App& app, const base::Context& ctx, const std::string& link,
                              bool confirmed, bool from_device = false);

// The host of the address without its port; empty when it does not parse.
std::string hostOf(std::string_view link);

namespace detail {
// The call's context with a time limit of its own, which ends with this holder.
struct limited {
  limited(const base::Context& parent, base::Duration limit) {
    std::tie(ctx, cancel) = base::WithTimeout(parent, limit);
  }
  ~limited() { cancel(); }
  limited(const limited&) = delete;
  limited& operator=(const limited&) = delete;
  base::Context ctx;
  base::CancelFunc cancel;
};
// Whether the link is an http or https address with a host, taken as it stands.
bool isLink(std::string_view link);
// The coming side of a comparison: what the engine's record tells of the download.
FileSide comingSide(const engine::Download& d);
// The side of the file already there: its name, size and time from the file system, the rest
// from ffmpeg's reading of it (zeros and empties when that fails).
FileSide thereSide(const base::Context& ctx, const std::string& ffmpeg, const std::string& path);
// The first kImportCap bytes of a regular file; anything else fails naming the file.
base::Result<std::string> importText(const std::string& path);
}  // namespace detail

}  // namespace zorv::app
