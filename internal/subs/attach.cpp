#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unicode/uloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/ffmpeg.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/path.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"
#include "naming/safe.hpp"
#include "platform/process.hpp"
#include "platform/rename.hpp"
#include "subs/convert.hpp"
#include "subs/subs.hpp"
#include "subs/text.hpp"
#include "tools/tools.hpp"

namespace zorv::subs {

namespace {

using namespace std::chrono_literals;

// Every ffmpeg run ends with its context and within its limit. Muxing copies the whole video, so
// its limit leaves room for large files on slow disks.
constexpr base::Duration kConvertLimit = 60s;
constexpr base::Duration kListLimit = 30s;
constexpr base::Duration kEmbedLimit = 30min;
// ffmpeg says little with "-loglevel error"; a listing of the input is a few lines per stream.
constexpr size_t kMaxOutput = 1 << 20;

// The text subtitle formats ffmpeg may read captions from the outside as. Formats that name other
// files (playlists, VobSub) or hold pictures are left out.
constexpr const char* kCaptionFormats =
    "aqtitle,ass,jacosub,lrc,mcc,microdvd,mpl2,mpsub,pjs,realtext,sami,scc,srt,stl,subviewer,"
    "subviewer1,vplayer,webvtt";

const RE2& SubtitleStreamPattern() {
  static const RE2 re(R"(^\s*Stream #0:\d+.*: Subtitle:)");
  return re;
}

base::ToolRun RunFFmpeg(const base::Context& ctx, base::Duration limit, const std::string& ffmpeg,
                        std::vector<std::string> args) {
  // Its output lands in the download's work folder or beside the video: it ends with the program.
  return base::RunToolSaying(
      ctx, base::Command{.program = ffmpeg, .args = std::move(args), .die_with_parent = true},
      limit, kMaxOutput);
}

}  // namespace

namespace detail {

std::string ffmpegLang(std::string_view lang) {
  std::optional<base::Language> read = base::ReadLanguage(lang);
  return read ? read->ISO3 : "";
}

base::Error toSRT(const base::Context& ctx, const std::string& ffmpeg, const std::string& source,
                  const std::string& target) {
  base::Result<std::string> data = base::ReadFile(source);
  if (!data) return data.error();
  if (looksSRT(*data)) return base::WriteFile(target, *data, 0644);
  if (base::Result<std::string> srt = vttToSRT(*data)) return base::WriteFile(target, *srt, 0644);
  if (ffmpeg.empty()) return base::New("need ffmpeg to convert these captions");
  base::ToolRun run =
      RunFFmpeg(ctx, kConvertLimit, ffmpeg,
                base::FFmpegArgs({"-protocol_whitelist", "file", "-format_whitelist",
                                  kCaptionFormats, "-i", source, target}));
  if (run.err) return base::Errorf("couldn't convert the captions: %w (%s)", run.err, run.said);
  return {};
}

int subtitleTracks(const base::Context& ctx, const std::string& ffmpeg, const std::string& video) {
  base::ToolRun run = RunFFmpeg(ctx, kListLimit, ffmpeg,
                                {"-hide_banner", "-protocol_whitelist", "file", "-i", video});
  int count = 0;
  for (std::string_view line : Split(run.said, "\n")) {
    if (RE2::PartialMatch(line, SubtitleStreamPattern())) count++;
  }
  return count;
}

base::Error embed(const base::Context& ctx, const std::string& ffmpeg, const std::string& video,
                  const std::string& srt, std::string_view lang, const std::string& into) {
  std::string ext = base::ToLower(std::string_view(video).substr(base::ExtensionAt(video)));
  std::string out = into.empty() ? video + ".zorv-subs" + ext : into;
  const char* codec = ext == ".mkv" ? "srt" : ext == ".webm" ? "webvtt" : "mov_text";
  int existing = subtitleTracks(ctx, ffmpeg, video);
  // Both inputs are local files: a downloaded file that is really a playlist must not make
  // ffmpeg reach anything else.
  std::vector<std::string> args =
      base::FFmpegArgs({"-protocol_whitelist", "file", "-i", video, "-protocol_whitelist", "file",
                        "-f", "srt", "-i", srt, "-map", "0", "-map", "1", "-c", "copy"});
  // Only the new stream is encoded; the video's own subtitle streams are copied as they are.
  args.push_back(base::Sprintf("-c:s:%d", existing));
  args.push_back(codec);
  if (std::string code = ffmpegLang(lang); !code.empty()) {
    args.push_back(base::Sprintf("-metadata:s:s:%d", existing));
    args.push_back("language=" + code);
  }
  args.push_back(out);
  base::ToolRun run = RunFFmpeg(ctx, kEmbedLimit, ffmpeg, std::move(args));
  if (run.err) {
    (void)base::RemoveIfExists(out);  // a leftover; the failure above is what counts
    return base::Errorf("couldn't put the captions in the video: %w (%s)", run.err, run.said);
  }
  if (!into.empty()) return {};
  return platform::Replace(out, video);
}

}  // namespace detail

base::Error WriteSidecar(const std::string& sidecar, std::string_view srt) {
  return base::AtomicWrite(
      sidecar, srt,
      base::AtomicOptions{
          .mode = 0644, .exact_mode = true, .make_folders = false, .rename = platform::Rename});
}

std::string SidecarPath(std::string_view video, std::string_view lang) {
  std::string stem(video.substr(0, base::ExtensionAt(video)));
  std::string part = base::ToLower(detail::TrimSpace(lang));
  part = part.substr(0, part.find('-'));
  if (part.empty() || part == "und") return stem + ".srt";
  // The language comes from outside: it must not add folders or odd characters to the name.
  std::string safe = naming::Safe(part, "");
  if (safe.empty()) return stem + ".srt";
  return stem + "." + safe + ".srt";
}

base::Error Attach(const base::Context& ctx, Request request) {
  if (request.Path.empty() || (request.URL.empty() && request.Text.empty())) return {};
  if (request.WorkDir.empty()) return base::New("mkdir: empty folder name");
  if (base::Error err = base::MakeDirs(request.WorkDir, 0700)) return err;
  const std::string bin = request.WorkDir + "/captions.bin";
  const std::string srt_path = request.WorkDir + "/captions.srt";
  if (!request.Text.empty()) {
    if (base::Error err = base::WriteFile(bin, request.Text, 0644)) return err;
  } else {
    base::Result<std::string> fetched = Fetch(ctx, request.URL, request.Headers, request.Cookies);
    if (!fetched) return fetched.error();
    if (base::Error err = base::WriteFile(bin, *fetched, 0644)) return err;
  }
  std::string ffmpeg = request.FFmpeg.empty() ? tools::Find("").FFmpeg : request.FFmpeg;
  if (base::Error err = detail::toSRT(ctx, ffmpeg, bin, srt_path)) return err;

  base::Result<std::string> converted = base::ReadFile(srt_path);
  if (!converted) return converted.error();
  std::string srt = detail::withoutAddresses(*converted);
  // Nothing left to show is a failure, not a success that attached nothing: whoever asked for the
  // captions must hear that there are none.
  if (detail::TrimSpace(srt).empty()) return ErrEmptyCaptions;
  if (request.Clip.IsSet()) {
    srt = detail::cutSRT(srt, request.Clip.From, request.Clip.To);
    // The clip holds no speech: there is rightly nothing to attach.
    if (detail::TrimSpace(srt).empty()) return {};
  }
  if (base::Error err = base::WriteFile(srt_path, srt, 0644)) return err;

  const std::string sidecar =
      SidecarPath(request.Beside.empty() ? request.Path : request.Beside, request.Lang);
  if (!request.Sidecar && !ffmpeg.empty()) {
    base::Error embed_err =
        detail::embed(ctx, ffmpeg, request.Path, srt_path, request.Lang, request.Into);
    if (!embed_err) return {};
    if (base::Error copy_err = WriteSidecar(sidecar, srt)) {
      return base::Errorf("couldn't put the captions in the video: %w (nor beside it: %w)",
                          embed_err, copy_err);
    }
    return {};
  }
  return WriteSidecar(sidecar, srt);
}

}  // namespace zorv::subs
