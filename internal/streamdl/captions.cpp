// Captions of a stream download: fetched by yt-dlp into the work folder after the download unless
// the job brings an address or a text, then put into the finished video or written beside it.
// Missing captions never fail the download: they leave a note.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/path.hpp"
#include "base/texts.hpp"
#include "base/utf8.hpp"
#include "engine/engine.hpp"
#include "streamdl/files.hpp"
#include "streamdl/finish.hpp"
#include "streamdl/stream.hpp"
#include "subs/subs.hpp"
#include "web/url.hpp"

namespace zorv::streamdl::detail {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kAttachLimit = 120s;
constexpr size_t kReasonMax = 160;
constexpr size_t kCaptionMax = 16 << 20;  // more of a caption file is left out
constexpr std::string_view kCaptionPrefix = "zorv-captions.";

const RE2& TooManyRequests() {
  static const RE2 re(R"(HTTP Error 429)");
  return re;
}

bool TooMany(const base::Error& err) { return RE2::PartialMatch(err.Message(), TooManyRequests()); }

// The names of the work folder's entries, sorted; none when it can't be read.
base::Result<std::vector<std::string>> Names(const std::string& folder) {
  auto names = base::ListDir(folder);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

// The first caption file yt-dlp fetched into the work folder ("" when none).
std::string FetchedCaptions(const std::string& folder) {
  auto names = Names(folder);
  if (!names) return "";
  for (const std::string& name : *names) {
    if (name.starts_with(kCaptionPrefix) && !name.ends_with(".part")) {
      return (fs::path(folder) / name).string();
    }
  }
  return "";
}

// The text of that file ("" when none).
std::string FetchedCaptionText(const std::string& folder) {
  std::string file = FetchedCaptions(folder);
  if (file.empty()) return "";
  auto text = base::ReadPrefix(file, kCaptionMax);
  return text ? *text : "";
}

}  // namespace

bool languageShape(std::string_view code) {
  if (code.empty() || code.size() > 35) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool askAgain(std::string_view address, const base::Error& err) {
  if (!TooMany(err)) return false;
  auto url = web::Parse(address);
  return !url || !ytdlp::IsYouTube(url->Hostname());
}

base::Error captionFailure(const base::Error& err, const std::vector<std::string>& lines) {
  std::string text = ytdlp::LastError(lines);
  if (text.empty()) text = err.Message();
  return base::New(base::WithoutQueries(text));
}

bool isSubtitleFile(std::string_view name) {
  std::string ext = base::AsciiLower(base::Extension(name));
  return ext == ".srt" || ext == ".vtt";
}

std::string sidecarDest(std::string_view video, std::string_view caption) {
  size_t slash = caption.rfind('/');
  if (slash != std::string_view::npos) caption.remove_prefix(slash + 1);
  size_t first = caption.find('.');
  std::string_view tail = first == std::string_view::npos ? "" : caption.substr(first);
  if (first != std::string_view::npos) {
    size_t last = caption.rfind('.');
    std::string_view language = caption.substr(first + 1, last - first - 1);
    if (!language.empty() && !languageShape(language)) return "";
  }
  std::string_view stem = video.substr(0, video.size() - base::Extension(video).size());
  return std::string(stem) + std::string(tail);
}

base::Error stream::fetchCaptions(const base::Context& ctx, const ytdlp::DownloadOptions& options) {
  if (!job_.Choice.Subs.empty() && !languageShape(job_.Choice.Subs)) {
    // The code would become part of file names. A caption the job brings is kept under "und";
    // yt-dlp is never asked for one by that code.
    if (!job_.Choice.SubURL.empty() || !job_.Choice.SubText.empty()) {
      job_.Choice.Subs = "und";
      return {};
    }
    if (job_.Choice.Audio.empty()) {
      finish_.withoutCaptions(base::Errorf("%q is not a language code", job_.Choice.Subs));
    }
    job_.Choice.Subs.clear();
    return {};
  }
  if (job_.Choice.Subs.empty() || !job_.Choice.SubURL.empty() || !job_.Choice.SubText.empty() ||
      !job_.Choice.Audio.empty()) {
    return {};
  }
  ytdlp::DownloadOptions o = options;
  o.InfoFile.clear();
  // A checked code holds no character a regular expression would read as anything but itself.
  std::string languages = job_.Choice.Subs;
  if (job_.Choice.SubsIfAny) languages += "," + job_.Choice.Subs + "-.*";
  const std::vector<std::string> args = ytdlp::CaptionArgs(languages, job_.Choice.SubAuto, o);

  for (size_t retries = 0;; retries++) {
    base::Error err = exec(ctx, args, nullptr, captionFailure);
    if (ctx.Done()) return ctx.Err();
    if (!err) {
      if (!FetchedCaptions(job_.WorkDir).empty() || job_.Choice.SubsIfAny) return {};
      err = base::New("the site has none in this language");
    }
    if (retries < waits_.CaptionRetries.size() && askAgain(job_.URL, err)) {
      if (!base::Sleep(ctx, waits_.CaptionRetries[retries])) return ctx.Err();
      continue;
    }
    finish_.withoutCaptions(err);
    return {};
  }
}

void runFinish::withoutCaptions(const base::Error& err) {
  std::string reason = base::WithoutQueries(err.Message());
  log_.Warn("saved without captions", {{"download", base::NoQuery(job_.URL)}, {"err", reason}});
  if (job_.Choice.SubsIfAny) return;
  if (TooMany(err)) {
    reason = "the site refused them (too many requests); turn captions on in the player first";
  } else if (reason.size() > kReasonMax) {
    reason = std::string(base::CutUTF8(reason, kReasonMax)) + "…";
  }
  report_.Note("Saved without subtitles: " + reason);
}

base::Error runFinish::keepCaptions(std::string* file) {
  if (files_.path().empty() || job_.Choice.Subs.empty()) return {};
  std::string text = job_.Choice.SubText;
  if (job_.Choice.SubText.empty() && job_.Choice.SubURL.empty() &&
      (job_.Choice.Clip.IsSet() || !job_.Choice.Sidecar)) {
    text = FetchedCaptionText(job_.WorkDir);
  }
  if (job_.Choice.SubURL.empty() && text.empty()) return keepSidecar();
  // The captions go into a copy, so that yt-dlp's file stays as it was for a run killed before
  // the move: embedding twice would give the video two caption tracks.
  const std::string into = files_.final() + ".zorv-subs" + std::string(base::Extension(*file));
  // Absent unless a killed run left it; the embed replaces it either way.
  (void)base::RemoveIfExists(into);
  auto [limited, cancel] = base::WithTimeout(base::Context(), kAttachLimit);
  base::Error err = subs::Attach(limited, {.URL = job_.Choice.SubURL,
                                           .Text = text,
                                           .Path = *file,
                                           .Into = into,
                                           .Beside = besideVideo(),
                                           .Lang = job_.Choice.Subs,
                                           .Sidecar = job_.Choice.Sidecar,
                                           .Clip = job_.Choice.Clip,
                                           .Headers = headersFor(job_, job_.Choice.SubURL),
                                           .Cookies = job_.Cookies,
                                           .FFmpeg = programs_.FFmpeg,
                                           .WorkDir = job_.WorkDir});
  cancel();
  if (base::Stat(into)) {
    // A caption file left beside is litter, never the download.
    if (*file != files_.final()) (void)base::RemoveIfExists(*file);
    *file = into;
  }
  return err;
}

base::Error runFinish::keepSidecar() {
  if (job_.Choice.Subs.empty() || !job_.Choice.Sidecar || files_.path().empty()) return {};
  auto names = Names(job_.WorkDir);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const fs::path from = fs::path(job_.WorkDir) / name;
    auto st = base::Stat(from.string());
    if ((st && S_ISDIR(st->st_mode)) || !isSubtitleFile(name)) continue;
    const std::string to = sidecarDest(besideVideo(), name);
    if (to.empty()) continue;
    base::Result<std::string> bytes = base::ReadFile(from.string());
    if (!bytes) return bytes.error();
    if (base::Error err = subs::WriteSidecar(to, *bytes)) return err;
  }
  return {};
}

}  // namespace zorv::streamdl::detail
