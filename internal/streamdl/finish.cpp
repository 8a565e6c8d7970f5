// The finish of a run and the discarding of files a failed run can't use.
#include "streamdl/finish.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/path.hpp"
#include "chapters/chapters.hpp"
#include "clip/clip.hpp"
#include "lyrics/lyrics.hpp"
#include "platform/rename.hpp"
#include "streamdl/files.hpp"
#include "streamdl/lines.hpp"
#include "streamdl/stream.hpp"
#include "watchlink/watchlink.hpp"

namespace zorv::streamdl::detail {

namespace fs = std::filesystem;

namespace {
using namespace std::chrono_literals;
constexpr base::Duration kChaptersLimit = 120s;
}  // namespace

runFinish::runFinish(const engine::Job& job, engine::Reporter& report, const tools::Paths& programs,
                     runFiles& files, const runLines& lines, knownFile& known, base::Logger log)
    : job_(job),
      report_(report),
      programs_(programs),
      files_(files),
      lines_(lines),
      known_(known),
      log_(std::move(log)) {}

base::Error runFinish::finish() {
  static const base::Error kNoFile = base::New("yt-dlp didn't say where it saved the video");
  const std::string& final = files_.final();
  if (final.empty() || !sameDir(fs::path(final).parent_path().string(), job_.WorkDir)) {
    return kNoFile;
  }
  auto st = base::Stat(final);
  if (!st) return st.error();
  if (!S_ISREG(st->st_mode)) return kNoFile;
  if (base::Error err = files_.claim(finalName())) return err;

  // What an earlier run left waiting beside belongs to that run's options.
  const std::string beside = fs::path(besideVideo()).parent_path().string();
  // Absent unless an earlier run left it; making it below reports a failure.
  (void)base::RemoveAll(beside);
  if (base::Error err = base::MakeDirs(beside, 0700)) return err;
  std::string ready = withChapters(final);
  if (base::Error err = keepCaptions(&ready)) withoutCaptions(err);
  keepLyrics();

  // Recorded before the move, so that a run killed after it knows the file there as its own.
  known_.KeepPlaced(ready);
  // The watch link made while yt-dlp wrote (in this run or an earlier one) may lead to a file
  // that post-processing replaced with a new one: it is still this download's own link, so it
  // goes before the move that never replaces a file.
  if (!watchlink::IsHard(files_.path(), ready)) {
    if (base::Error err = files_.dropOwnLink()) return err;
  }
  if (base::Error err = files_.putInPlace(ready)) return err;
  // A move to another drive made a new file.
  if (!known_.Placed(files_.path())) known_.KeepPlaced(files_.path());
  placeBeside();
  return done(static_cast<int64_t>(st->st_size));
}

bool runFinish::placedBefore() { return !job_.Path.empty() && known_.Placed(job_.Path); }

base::Error runFinish::finishPlaced() {
  report_.Stage("Moving it into place");
  placeBeside();
  return done(0);
}

base::Error runFinish::done(int64_t size) {
  if (base::Error err = base::RemoveAll(job_.WorkDir)) {
    log_.Warn("couldn't delete a finished download's work folder",
              {{"dir", job_.WorkDir}, {"err", err}});
  }
  // What went in may have made the file at the path larger than yt-dlp's.
  if (auto now = base::Stat(files_.path())) size = static_cast<int64_t>(now->st_size);
  report_.Progress({.Size = size, .Done = size, .Resumable = true});
  return {};
}

std::string runFinish::besideVideo() const {
  const std::string& file = files_.final().empty() ? files_.path() : files_.final();
  return (fs::path(job_.WorkDir) / "zorv-beside" / ("video" + std::string(base::Extension(file))))
      .string();
}

void runFinish::placeBeside() {
  const std::string video = besideVideo();
  const std::string folder = fs::path(video).parent_path().string();
  const std::string stem = fs::path(video).stem().string();
  const std::string& path = files_.path();
  auto names = base::ListDir(folder);
  if (!names || path.empty()) return;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    // (A temporary file of a write that was cut off is no file to place.)
    if (!name.starts_with(stem + ".") || name.ends_with(".tmp")) continue;
    const std::string suffix = name.substr(stem.size());
    const std::string to = path.substr(0, base::ExtensionAt(path)) + suffix;
    base::Result<std::string> bytes = base::ReadFile((fs::path(folder) / name).string());
    base::Error err = bytes ? base::AtomicWrite(to, *bytes,
                                                base::AtomicOptions{.mode = 0644,
                                                                    .exact_mode = true,
                                                                    .make_folders = false,
                                                                    .rename = platform::Rename})
                            : bytes.error();
    if (!err) continue;
    if (suffix == ".lrc") {
      log_.Info("couldn't write the lyrics beside a song", {{"path", path}, {"err", err}});
      report_.Note("Saved without its .lrc lyrics: " + err.Message());
    } else {
      withoutCaptions(err);
    }
  }
}

void runFinish::discardFinished() {
  files_.discardLink();
  auto names = base::ListDir(job_.WorkDir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name == "cookies.txt" || name == "zorv-choice.info.json" || name == "stream.json" ||
        name == kLockFile) {
      continue;
    }
    const std::string file = (fs::path(job_.WorkDir) / name).string();
    auto st = base::Lstat(file);
    if (!st || S_ISDIR(st->st_mode)) continue;
    if (base::Error err = base::RemoveIfExists(file)) {
      log_.Warn("couldn't remove a file a download can't use", {{"path", file}, {"err", err}});
    }
  }
}

base::Error runFinish::checkLength(const base::Context& ctx) {
  const std::string& final = files_.final();
  if (programs_.FFmpeg.empty() || final.empty()) return {};
  const clip::Range& clip = job_.Choice.Clip;
  double want = 0;
  double piece = 0;  // the longest piece of a counted playlist
  if (clip.IsSet()) {
    // A clip is as long as the span it asked for, up to the media's end. Without a known length
    // a span past the end can't be told from missing pieces.
    double length = job_.Length;
    if (!(length > 0)) length = std::chrono::duration<double>(ytdlp::LengthOf(tags_)).count();
    if (!(length > 0)) return {};
    want = std::min(clip.To, length) - clip.From;
  } else {
    want = job_.Length;
    for (const auto& [id, row] : known_.Rows()) {
      if (id == kLinkKey || id == kPlacedKey || row.Pieces <= 0) continue;
      want = std::max(want, row.Seconds);
      piece = std::max(piece, row.Seconds / row.Pieces);
    }
  }
  if (!(want > 0)) return {};
  const double got =
      std::chrono::duration<double>(fileLength(ctx, programs_.FFmpeg, final)).count();
  if (ctx.Done()) return ctx.Err();
  // Short by a whole piece (or by 2 s, when pieces are shorter or not known) is a failure; half a
  // second is left for how containers and sites round a length.
  constexpr double kFloor = 2;
  constexpr double kRounding = 0.5;
  if (got <= 0 || want - got <= std::max(kFloor, piece) - kRounding) return {};
  discardFinished();
  return base::Errorf(
      "the finished file plays %.1f s of the %.1f s the video is long: pieces are missing", got,
      want);
}

std::string runFinish::finalName() {
  std::string base_name = fs::path(files_.final()).filename().string();
  if (!job_.Naming.IsSet() || tags_.empty()) return base_name;
  auto read = ytdlp::TagsOf(tags_);
  if (!read) {
    log_.Warn("couldn't name a download from its tags",
              {{"download", base::NoQuery(job_.URL)}, {"err", read.error()}});
    return base_name;
  }
  std::string name = job_.Naming.Name(*read);
  if (name.empty()) return base_name;
  return name + std::string(base::Extension(base_name));
}

std::string runFinish::withChapters(const std::string& file) {
  const std::vector<::zorv::chapters::Chapter> cut =
      ::zorv::chapters::Cut(lines_.chapters(), job_.Choice.Clip);
  if (!job_.Choice.Clip.IsSet() || cut.empty() || files_.path().empty()) return file;
  const std::string into = file + ".zorv-chapters" + std::string(base::Extension(file));
  auto [limited, cancel] = base::WithTimeout(base::Context(), kChaptersLimit);
  base::Error err = ::zorv::chapters::EmbedInto(limited, programs_.FFmpeg, file, into, cut);
  cancel();
  if (err) {
    log_.Warn("couldn't add chapters to a clip",
              {{"download", base::NoQuery(job_.URL)}, {"err", err}});
    return file;
  }
  return into;
}

void runFinish::keepLyrics() {
  if (lrc_.empty() || files_.path().empty()) return;
  if (base::Error err = lyrics::WriteBeside(besideVideo(), lrc_)) {
    log_.Info("couldn't write the lyrics beside a song", {{"path", files_.path()}, {"err", err}});
    report_.Note("Saved without its .lrc lyrics: " + err.Message());
  }
}

}  // namespace zorv::streamdl::detail
