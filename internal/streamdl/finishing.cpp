// Around yt-dlp's own download: the watch of the work folder while a post-processor rewrites the
// file, the container fix of HLS downloads and the choice of the default sound.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>

#include "base/ascii.hpp"
#include "base/ffmpeg.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "base/process.hpp"
#include "base/trim.hpp"
#include "hls/playlist.hpp"
#include "platform/rename.hpp"
#include "streamdl/stream.hpp"
#include "ytdlp/language.hpp"

namespace zorv::streamdl::detail {

namespace fs = std::filesystem;

// Prepares a yt-dlp download and mends its result. Beforehand, preferDefaultSound() reads an HLS
// playlist and puts its default sound's language into the format selector. Afterwards,
// fixContainer() has ffmpeg repack MPEG-TS that was saved under an .mp4 name, while a background
// watch compares file sizes in the work folder and reports them as progress. startFinishing() and
// endFinishing() take turns under finishing_mu_, so that one watch at most is running.
bool isHLS(std::string_view address) {
  return base::AsciiLower(address.substr(0, address.find('?'))).ends_with(".m3u8");
}

bool isMPEGTS(const std::string& path) {
  // MPEG-TS comes in packets of 188 bytes that each begin with 0x47, so bytes 0 and 188 must both
  // match. That takes 189 bytes; a shorter file counts as something else.
  auto head = base::ReadPrefix(path, 189);
  return head && head->size() == 189 && static_cast<unsigned char>((*head)[0]) == 0x47 &&
         static_cast<unsigned char>((*head)[188]) == 0x47;
}

Rewrite rewriting(const std::string& folder) {
  Rewrite r;
  auto names = base::ListDir(folder);
  if (!names) return r;
  bool temporary = false;
  for (const std::string& name : *names) {
    auto st = base::Lstat((fs::path(folder) / name).string());
    if (!st || !S_ISREG(st->st_mode)) continue;
    int64_t size = static_cast<int64_t>(st->st_size);
    // Tested first, so that a temporary file never counts as a finished one. With "v.mp4" of 100
    // MB beside "v.temp.mp4" of 40 MB, the result is 40 of 100 and under way.
    if (name.find(".temp.") != std::string::npos) {
      temporary = true;
      r.temporary = std::max(r.temporary, size);
    } else if (name.ends_with(".part") || name.ends_with(".ytdl") ||
               name.find(".part-Frag") != std::string::npos) {
      continue;
    } else {
      r.finished = std::max(r.finished, size);
    }
  }
  // Without a finished file there is no size to measure the rewrite against.
  r.under_way = temporary && r.finished > 0;
  return r;
}

void stream::startFinishing() {
  std::lock_guard lock(finishing_mu_);
  // The old watch has to be gone before its stop source is replaced, because the new source
  // couldn't stop it. Waiting with the lock held is fine: watchFinishing() doesn't take
  // finishing_mu_.
  finishing_stop_.request_stop();
  finishing_.Wait();
  finishing_stop_ = std::stop_source();
  // A watch the group refuses only leaves the stage without its progress.
  (void)finishing_.Go([this, stop = finishing_stop_.get_token()] { watchFinishing(stop); });
}

void stream::endFinishing() {
  std::lock_guard lock(finishing_mu_);
  finishing_stop_.request_stop();
  finishing_.Wait();
}

void stream::watchFinishing(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constant, so wait_for returns false both on a timeout and on a stop, and the
  // check below is what ends the loop. The mutex guards nothing; the wait is a sleep that a stop
  // request cuts short.
  while (!cv.wait_for(lock, stop, waits_.Finishing, [] { return false; })) {
    if (stop.stop_requested()) return;
    Rewrite r = rewriting(job_.WorkDir);
    // The new file can outgrow the old one, so the done part is capped at the total.
    if (r.under_way) report_.StageProgress(std::min(r.temporary, r.finished), r.finished);
  }
}

base::Error stream::fixContainer(const base::Context& ctx) {
  const std::string& final = files_.final();
  if (base::AsciiLower(base::Extension(final)) != ".mp4" || !isMPEGTS(final)) return {};
  if (programs_.FFmpeg.empty()) {
    return base::New("the video needs ffmpeg to be put in an MP4, and ffmpeg is missing");
  }
  report_.Stage("Fixing the video's container");
  startFinishing();
  struct End {
    stream* s;
    // Runs on every return below, so the watch never outlasts this call.
    ~End() { s->endFinishing(); }
  } end{this};
  // The ".temp." in the name is what rewriting() looks for; "clip.mp4" becomes "clip.temp.mp4".
  std::string out = final.substr(0, base::ExtensionAt(final)) + ".temp.mp4";
  base::Command cmd{
      .program = programs_.FFmpeg,
      .args = base::FFmpegArgs({"-i", final, "-map", "0", "-dn", "-ignore_unknown", "-c", "copy",
                                "-f", "mp4", "-movflags", "+faststart", out}),
      .die_with_parent = true};
  auto ran = base::RunCommand(ctx, cmd, 1 << 20);
  base::Error failed;
  std::string said;
  if (!ran) {
    failed = ran.error();
  } else if (!ran->status.ok()) {
    failed = base::New(ran->status.String());
    said = ran->out + ran->err;
  } else if (!programs_.FFprobe.empty()) {
    // The result must read as a video before it replaces what yt-dlp saved.
    auto probe = base::RunCommand(
        ctx,
        {.program = programs_.FFprobe,
         .args = {"-v", "error", "-show_entries", "format=format_name", "-of", "csv=p=0", out}},
        1 << 16);
    // A zero exit status from ffmpeg isn't taken as proof; without ffprobe it has to do.
    if (!probe || !probe->status.ok() || probe->out.find("mp4") == std::string::npos) {
      failed = probe ? base::New("ffprobe couldn't read the result") : probe.error();
      if (probe) said = probe->err;
    }
  }
  if (failed) {
    (void)base::RemoveIfExists(out);  // a leftover; the failure above is what counts
    // A cancelled run is reported as cancelled, not as a failed conversion.
    if (ctx.Done()) return ctx.Err();
    return base::Errorf("couldn't put the video in an MP4: %w: %s", failed,
                        std::string(base::TrimSpace(said)));
  }
  report_.Said("Put the video in an MP4 (its pieces came as MPEG-TS)");
  // The result takes over the old name, so files_.final() stays right.
  return platform::Replace(out, final);
}

void stream::preferDefaultSound(const base::Context& ctx, ytdlp::DownloadOptions& o) {
  if (!isHLS(o.URL)) return;
  std::string selector = o.Format;
  // The language is worked into an explicit selector, so an empty one is spelled out first: sound
  // alone when audio is to be extracted, else picture with sound.
  if (selector.empty()) selector = o.ExtractAudio.empty() ? "bv*+ba/b" : "ba/b";
  hls::Client client{
      .HTTP = &httpClient(), .Headers = headersFor(job_, o.URL), .Cookies = job_.Cookies};
  auto fetched = client.Get(ctx, o.URL, 1 << 20);
  if (!fetched) {
    // The language is only a preference: on a failure o.Format stays as it was and the download
    // goes on.
    log_.Debug("couldn't read the stream's sounds", {{"err", fetched.error()}});
    return;
  }
  std::string language = hls::DefaultSound(fetched->text);
  if (!language.empty()) o.Format = ytdlp::PreferLanguage(selector, language);
}

}  // namespace zorv::streamdl::detail
