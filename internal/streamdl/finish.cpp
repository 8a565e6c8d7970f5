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
#include "lyrics/lyrics.hpp"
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
  // The watch link made while yt-dlp wrote (in this run or an earlier one) may lead to a file
  // that post-processing replaced with a new one: it is still this download's own link, so it
  // goes before the move that never replaces a file.
  if (!watchlink::IsHard(files_.path(), final)) {
    if (base::Error err = files_.dropOwnLink()) return err;
  }
  if (base::Error err = files_.putInPlace()) return err;
  keepChapters();
  if (base::Error err = keepCaptions()) withoutCaptions(err);
  keepLyrics();
  if (base::Error err = base::RemoveAll(job_.WorkDir)) {
    log_.Warn("couldn't delete a finished download's work folder",
              {{"dir", job_.WorkDir}, {"err", err}});
  }
  // Chapters, captions and lyrics may have rewritten the file: its size is read after them.
  int64_t size = static_cast<int64_t>(st->st_size);
  if (auto now = base::Stat(files_.path())) size = static_cast<int64_t>(now->st_size);
  report_.Progress({.Size = size, .Done = size, .Resumable = true});
  return {};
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
  if (job_.Choice.Clip.IsSet() || programs_.FFmpeg.empty() || final.empty()) return {};
  double want = job_.Length;
  for (const auto& [id, row] : known_.Rows()) {
    if (id != kLinkKey) want = std::max(want, row.Seconds);
  }
  if (!(want > 0)) return {};
  const double got =
      std::chrono::duration<double>(fileLength(ctx, programs_.FFmpeg, final)).count();
  if (ctx.Done()) return ctx.Err();
  // Only a length that can be read and falls clearly short: containers round, and sites round
  // what they announce.
  if (got <= 0 || want - got <= std::max(2.0, want * 0.1)) return {};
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

void runFinish::keepChapters() {
  const std::vector<::zorv::chapters::Chapter> cut =
      ::zorv::chapters::Cut(lines_.chapters(), job_.Choice.Clip);
  if (!job_.Choice.Clip.IsSet() || cut.empty() || files_.path().empty()) return;
  auto [limited, cancel] = base::WithTimeout(base::Context(), kChaptersLimit);
  base::Error err = ::zorv::chapters::Embed(limited, programs_.FFmpeg, files_.path(), cut);
  cancel();
  if (err) {
    log_.Warn("couldn't add chapters to a clip",
              {{"download", base::NoQuery(job_.URL)}, {"err", err}});
  }
}

void runFinish::keepLyrics() {
  const std::string& path = files_.path();
  if (lrc_.empty() || path.empty()) return;
  if (base::Error err = lyrics::WriteBeside(path, lrc_)) {
    log_.Info("couldn't write the lyrics beside a song", {{"path", path}, {"err", err}});
    report_.Note("Saved without its .lrc lyrics: " + err.Message());
  }
}

}  // namespace zorv::streamdl::detail
