#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/path.hpp"
#include "base/process.hpp"
#include "base/scratch.hpp"
#include "base/trim.hpp"
#include "convert/convert.hpp"
#include "platform/process.hpp"
#include "platform/rename.hpp"
#include "platform/trash.hpp"

namespace zorv::convert {

namespace {

// ffmpeg's progress report comes in short "key=value" lines.
constexpr size_t kMaxLine = 64 << 10;
// How much of ffmpeg's error output is kept for the failure message: its end, where the reason
// stands.
constexpr size_t kErrorTail = 64 << 10;

const base::Error ErrWroteNothing = base::New("ffmpeg couldn't convert it: it wrote nothing");

bool IsMP4(std::string_view path) { return base::AsciiEqualFold(base::Extension(path), ".mp4"); }

std::string Kbps(int64_t kbps) { return fmt::format("{}k", kbps); }

std::string LastElement(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

base::Error TurnedUp(const std::string& out) {
  return base::Errorf("a file named %s turned up meanwhile", LastElement(out));
}

void AudioArgs(std::vector<std::string>& a, const Plan& plan, const std::string& output) {
  a.insert(a.end(), {"-map", "0:a:0", "-map_metadata", "0"});
  // A song's cover travels with it; a video's picture is dropped.
  if (plan.hasCover && plan.Height == 0) {
    a.insert(a.end(), {"-map", "0:v:0", "-c:v", "copy", "-disposition:v:0", "attached_pic"});
  } else {
    a.push_back("-vn");
  }
  if (plan.Repack) {
    a.insert(a.end(), {"-c:a", "copy"});
  } else if (base::AsciiEqualFold(base::Extension(output), ".m4a")) {
    a.insert(a.end(), {"-c:a", "aac", "-b:a", Kbps(plan.audioKbps)});
  } else {
    a.insert(a.end(), {"-c:a", "libmp3lame", "-b:a", Kbps(plan.audioKbps), "-id3v2_version", "3"});
  }
  a.push_back(output);
}

void VideoArgs(std::vector<std::string>& a, const Plan& plan, const Options& options, int64_t rate,
               const std::string& output, const Encoders& encoders) {
  if (IsMP4(output)) {
    a.insert(a.end(), {"-map", "0:v:0", "-map", "0:a?"});
    for (int64_t i : plan.textSubs) a.insert(a.end(), {"-map", fmt::format("0:{}", i)});
    a.insert(a.end(), {"-c:s", "mov_text", "-movflags", "+faststart"});
  } else {
    a.insert(a.end(), {"-map", "0", "-c:s", "copy", "-c:t", "copy"});
  }
  a.insert(a.end(), {"-map_metadata", "0", "-map_chapters", "0"});
  if (plan.Repack) {
    a.insert(a.end(), {"-c:v", "copy", "-c:a", "copy", output});
    return;
  }
  const std::string& encoder = options.Preset == kSmaller ? encoders.Smaller : encoders.H264;
  a.insert(a.end(), {"-c:v", encoder, "-pix_fmt", "yuv420p"});
  if (rate > 0) {
    a.insert(a.end(),
             {"-b:v", Kbps(rate), "-maxrate", Kbps(rate * 3 / 2), "-bufsize", Kbps(rate * 2)});
  } else if (encoder == "libx264") {
    a.insert(a.end(), {"-crf", "21", "-preset", "medium"});
  } else if (encoder == "libx265") {
    a.insert(a.end(), {"-crf", "26", "-preset", "medium"});
  } else if (encoder == "libsvtav1") {
    a.insert(a.end(), {"-crf", "35", "-preset", "8"});
  }
  if ((encoder == "libx265" || encoder.starts_with("hevc_")) && IsMP4(output)) {
    a.insert(a.end(), {"-tag:v", "hvc1"});
  }
  if (plan.AfterTall > 0 && plan.AfterTall < plan.Height) {
    a.insert(a.end(), {"-vf", fmt::format("scale=-2:{}", plan.AfterTall)});
  }
  if (plan.audioKbps > 0) {
    a.insert(a.end(), {"-c:a", "aac", "-b:a", Kbps(plan.audioKbps)});
  } else {
    a.insert(a.end(), {"-c:a", "copy"});
  }
  a.push_back(output);
}

// The done fraction an "out_time_us" value gives against length; nullopt for a value that
// doesn't parse or is below 1.
std::optional<double> Fraction(std::string_view value, base::Duration length) {
  int64_t us = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
  if (ec != std::errc() || end != value.data() + value.size() || us < 1) return std::nullopt;
  double done = static_cast<double>(us) * 1000 / static_cast<double>(length.count());
  return std::min(done, 1.0);
}

// The temporary file of a run, made afresh and held while the run lasts (see
// base::ScratchFile), and removed when the run ends unless kept.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    // Nothing is left to tell about a leftover that can't be removed: the run's own outcome is
    // what the caller hears. It is removed while still held, so no sweep takes it for another's.
    if (file_.made() && !keep_) (void)base::RemoveIfExists(file_.path());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Makes the temporary file for the result out, after removing those of runs for out that died
  // midway (a crash, a kill).
  base::Error Make(const std::string& out) {
    const std::string dir = std::filesystem::path(out).parent_path().string();
    const base::ScratchName pattern = detail::converting(out);
    // A leftover that stays is swept again by the next conversion.
    (void)base::SweepScratch(dir, pattern);
    auto made = base::ScratchFile::Make(dir, pattern, 0666);
    if (!made) return made.error();
    file_ = std::move(*made);
    return {};
  }
  const std::string& path() const { return file_.path(); }
  void keep() { keep_ = true; }

 private:
  base::ScratchFile file_;
  bool keep_ = false;
};

}  // namespace

namespace detail {

base::ScratchName converting(const std::string& out) {
  const std::string name = LastElement(out);
  size_t at = base::ExtensionAt(name);
  return {.prefix = name.substr(0, at) + ".zorv-converting.", .suffix = name.substr(at)};
}

std::vector<std::string> args(const Plan& plan, const Options& options, int64_t rate,
                              const std::string& output, const Encoders& encoders) {
  std::vector<std::string> a = {"-v",     "error",    "-nostdin", "-y",     "-progress",
                                "pipe:1", "-nostats", "-i",       plan.Path};
  if (options.Preset == kAudio) {
    AudioArgs(a, plan, output);
  } else {
    VideoArgs(a, plan, options, rate, output, encoders);
  }
  return a;
}

base::Error ffmpegRun(const base::Context& ctx, const std::string& ffmpeg_path,
                      const std::vector<std::string>& arguments, base::Duration length,
                      const Progress& progress) {
  base::Command cmd{.program = program(ffmpeg_path), .args = arguments};
  cmd.die_with_parent = true;
  auto started = platform::StartGroup(cmd);
  if (!started) return started.error();
  base::Process& process = **started;
  std::string errors;
  auto on_progress = [&](std::string_view line) {
    if (length.count() <= 0 || !progress) return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != "out_time_us") return;
    if (auto done = Fraction(line.substr(eq + 1), length)) progress(*done);
  };
  auto on_error = [&](std::string_view line) {
    errors.append(line).push_back('\n');
    if (errors.size() > 2 * kErrorTail) errors.erase(0, errors.size() - kErrorTail);
  };
  base::Error read = process.ReadLines(ctx, on_progress, on_error, kMaxLine);
  // Whatever ffmpeg started goes with it, also a child that left its group.
  if (read) (void)platform::StopGroup(process);
  base::ExitStatus status = process.Wait();
  if (ctx.Err()) return ctx.Err();
  if (read) return read;
  if (status.ok()) return {};
  return base::Errorf("ffmpeg couldn't convert it: %s", lastLine(errors, status.String()));
}

std::string lastLine(std::string_view errors, const std::string& failure) {
  std::string_view text = base::TrimSpace(errors);
  size_t cut = text.find_last_of('\n');
  std::string_view last = cut == std::string_view::npos ? text : text.substr(cut + 1);
  return last.empty() ? failure : std::string(last);
}

}  // namespace detail

base::Result<int64_t> Run(const base::Context& ctx, const std::string& ffmpeg_path,
                          const Progress& progress, const Plan& plan, const Options& options,
                          const Encoders& encoders) {
  if (!plan.Do) return std::unexpected(base::New(plan.Why.empty() ? "nothing to do" : plan.Why));
  TempFile temp;
  if (base::Error err = temp.Make(plan.Out)) return std::unexpected(err);
  int64_t rate = plan.videoKbps;
  int retries = 0;
  int64_t size = 0;
  for (;;) {
    base::Error ran = detail::ffmpegRun(ctx, ffmpeg_path,
                                        detail::args(plan, options, rate, temp.path(), encoders),
                                        plan.length, progress);
    if (ran) return std::unexpected(ran);
    auto made = base::Stat(temp.path());
    if (!made) return std::unexpected(made.error());
    size = made->st_size;
    // The file was made empty before the run: still empty, ffmpeg wrote nothing into it.
    if (size == 0) return std::unexpected(ErrWroteNothing);
    // A "fit" result that came out too big is made again at 85 % of the rate, twice at most.
    bool too_big = options.Preset == kFit && size > options.Target;
    if (!too_big || retries > 1 || rate <= 40) break;
    retries++;
    rate = rate * 85 / 100;
  }
  bool in_place = plan.Out == plan.Path;
  if (!in_place && base::Lstat(plan.Out)) return std::unexpected(TurnedUp(plan.Out));
  if (options.Replace) {
    if (base::Error binned = platform::Trash(plan.Path)) {
      return std::unexpected(base::Errorf("couldn't move the original to the bin: %w", binned));
    }
  }
  // A result beside the source never replaces a file that turned up since the check above.
  base::Error moved = in_place ? platform::Rename(temp.path(), plan.Out)
                               : base::RenameNoReplace(temp.path(), plan.Out);
  if (moved && !in_place && base::ErrnoOf(moved) == EEXIST) moved = TurnedUp(plan.Out);
  if (moved && options.Replace) {
    // The original is in the bin already: the converted file is all that is left of it here, so
    // it stays under its temporary name.
    temp.keep();
    return std::unexpected(
        base::Errorf("the original is in the bin and the converted file is kept as %s: %w",
                     LastElement(temp.path()), moved));
  }
  if (moved) return std::unexpected(moved);
  return size;
}

}  // namespace zorv::convert
