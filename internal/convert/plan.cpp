/*
 * Decides, without running FFmpeg, what a conversion of one media file would do and roughly how
 * large the result would be. PlanFile fills in the facts that hold for every preset, then passes
 * the same Plan to one preset function. That function either sets Why and returns before Do is
 * set, or fills in the output name, rates and estimated size and sets Do. Rates are in kb/s and
 * sizes in bytes. The disk is consulted only when an output name is chosen, to avoid names already
 * taken.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/number.hpp"
#include "base/path.hpp"
#include "convert/convert.hpp"

namespace zorv::convert {

namespace {

// Subtitle codecs that an MP4 result keeps as MP4 text.
constexpr std::array<std::string_view, 6> kTextSubCodecs = {"ass",    "ssa",    "text",
                                                            "subrip", "webvtt", "mov_text"};

// For "fit": the least video kb/s for a height, tallest first.
constexpr std::array<std::pair<int64_t, int64_t>, 5> kFitTable = {
    {{2500, 1080}, {1200, 720}, {600, 480}, {300, 360}, {0, 240}}};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The count is in nanoseconds, so 90 s arrives as 90,000,000,000 and leaves as 90.0.
double Seconds(base::Duration d) { return static_cast<double>(d.count()) / 1e9; }

// kb/s over s seconds, in bytes (1000 bits a kilobit, 8 bits a byte), cut to a whole number.
int64_t Bytes(int64_t kbps, double s) {
  // 125 is 1000 / 8: 192 kb/s over 60 s gives 1,440,000 bytes.
  return base::Saturate<int64_t>(static_cast<double>(kbps) * s * 125);
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void PlanAudio(Plan& plan, const Options& options, const media::Info& info, double s) {
  if (!info.Audio) {
    plan.Why = "It has no sound";
    return;
  }
  std::string format = options.Format == "m4a" ? "m4a" : "mp3";
  // Goes by the file name, ignoring case: Song.MP3 counts as an MP3 whatever codec is inside.
  if (base::AsciiEqualFold(base::Extension(plan.Path), "." + format)) {
    plan.Why = format == "m4a" ? "Already an M4A" : "Already an MP3";
    return;
  }
  plan.Out = detail::out(plan.Path, "", "." + format, options.Replace);
  plan.Do = true;
  if (format == "m4a" && info.Audio->Codec == "aac") {
    plan.Repack = true;
    // A bitrate that is unknown (0) or below 128 is estimated as 128; audioKbps stays unset
    // because the AAC is repacked.
    plan.After = Bytes(std::max<int64_t>(info.Audio->Bitrate, 128), s);
  } else {
    plan.audioKbps = 192;
    plan.After = Bytes(192, s);
  }
}

void PlanSmaller(Plan& plan, const Options& options, const media::Info& info,
                 const Encoders& encoders, double s) {
  if (!info.Video) {
    plan.Why = "It isn't a video";
    return;
  }
  if (!OneOf(kOldCodecs, info.Video->Codec)) {
    plan.Why = "Already made the newer, smaller way";
    return;
  }
  if (encoders.Smaller.empty()) {
    plan.Why = "This computer's FFmpeg can't make HEVC or AV1";
    return;
  }
  plan.Out = detail::out(plan.Path, " (smaller)", Contains(info.Format, "mp4") ? ".mp4" : ".mkv",
                         options.Replace);
  plan.Do = true;
  plan.AfterTall = plan.Height;
  int64_t r = detail::sourceKbps(plan.Size, info);
  int64_t v = r * 55 / 100;
  // Only these encoders get a target rate: at height 1080 with a 4000 kb/s source, v is 2200 and
  // half the tier 3000, so 2200 wins. With an unknown source rate, half the tier stands alone. For
  // the others videoKbps stays 0 and v serves just the estimate below.
  if (detail::byBitrate(encoders.Smaller)) {
    int64_t half_tier = detail::heightTier(plan.Height) / 2;
    plan.videoKbps = r > 0 ? std::min(v, half_tier) : half_tier;
  }
  int64_t t = plan.videoKbps != 0 ? plan.videoKbps : v;
  int64_t a = !info.Audio ? 0 : info.Audio->Bitrate != 0 ? info.Audio->Bitrate : 128;
  // Without a usable rate or length, the estimate falls back to 55% of the file; otherwise it is
  // capped at the present size.
  if (t < 1 || s <= 0) {
    plan.After = plan.Size * 55 / 100;
  } else {
    plan.After = std::min(Bytes(base::SaturatingAdd(t, a), s), plan.Size);
  }
}

void PlanFit(Plan& plan, const Options& options, const media::Info& info, const Encoders& encoders,
             double s) {
  if (!info.Video) {
    plan.Why = "It isn't a video";
    return;
  }
  if (options.Target < 1) {
    plan.Why = "Pick a size";
    return;
  }
  if (options.Target >= plan.Size) {
    plan.Why = "Already under " + detail::sizeText(options.Target);
    return;
  }
  if (encoders.H264.empty()) {
    plan.Why = "This computer's FFmpeg can't make H.264";
    return;
  }
  // Must come before the division by s below.
  if (s <= 0) {
    plan.Why = "Its length isn't known";
    return;
  }
  // Spreads 96% of the target over the length. 25 MB (26,214,400 bytes) over 600 s gives 335 kb/s:
  // 64 for sound and 271 for video.
  int64_t total =
      base::Saturate<int64_t>(8 * static_cast<double>(options.Target) * 0.96 / s / 1000);
  plan.audioKbps = total < 400 ? 64 : 128;
  plan.videoKbps = total - plan.audioKbps;
  // The rates are cleared again so that a refused plan carries none.
  if (plan.videoKbps < 40) {
    plan.audioKbps = 0;
    plan.videoKbps = 0;
    plan.Why = "It's too long to fit in " + detail::sizeText(options.Target);
    return;
  }
  // The first row the rate reaches sets the height; the last row's 0 always matches, so AfterTall
  // is always set. The min prevents upscaling: a 480 video at 3000 kb/s stays 480.
  for (auto [kbps, height] : kFitTable) {
    if (plan.videoKbps >= kbps) {
      plan.AfterTall = std::min(plan.Height, height);
      break;
    }
  }
  if (plan.videoKbps < 150) plan.Warn = "Looks poor at this size";
  plan.Out = detail::out(plan.Path, " (" + detail::sizeText(options.Target) + ")", ".mp4",
                         options.Replace);
  plan.Do = true;
  plan.After = Bytes(plan.videoKbps + plan.audioKbps, s);
}

void PlanAnywhere(Plan& plan, const Options& options, const media::Info& info,
                  const Encoders& encoders, double s) {
  if (!info.Video) {
    plan.Why = "It isn't a video";
    return;
  }
  // A file without sound has nothing to re-encode, so it counts as fine.
  bool sound_fine = !info.Audio || info.Audio->Codec == "aac" || info.Audio->Codec == "mp3";
  bool h264 = info.Video->Codec == "h264";
  bool mp4 =
      Contains(info.Format, "mp4") && base::AsciiEqualFold(base::Extension(plan.Path), ".mp4");
  if (h264 && sound_fine && mp4) {
    plan.Why = "Already plays anywhere";
    return;
  }
  if (h264 && sound_fine) {
    plan.Repack = true;
    plan.After = plan.Size;
  } else {
    // Checked only here, since repacking needs no H.264 encoder.
    if (encoders.H264.empty()) {
      plan.Why = "This computer's FFmpeg can't make H.264";
      return;
    }
    int64_t tier = detail::heightTier(plan.Height);
    if (detail::byBitrate(encoders.H264)) {
      int64_t r = detail::sourceKbps(plan.Size, info);
      // Never aims above the source: height 720 has tier 3500, but a 2000 kb/s source gets 2000.
      plan.videoKbps = r > 0 ? std::min(r, tier) : tier;
    }
    plan.audioKbps = sound_fine ? 0 : 160;
    // The sound is counted at 160 kb/s whether it is re-made or copied.
    int64_t j = plan.videoKbps != 0 ? plan.videoKbps : tier * 7 / 10;
    int64_t e = Bytes(j + 160, s);
    // An unknown length makes e 0; the present size is then the estimate.
    plan.After = e > 0 ? std::min(e, plan.Size) : plan.Size;
  }
  plan.Out = detail::out(plan.Path, " (anywhere)", ".mp4", options.Replace);
  plan.Do = true;
  plan.AfterTall = plan.Height;
}

// Whether anything exists under path, link or not; a name that can't be looked at counts as free.
bool Taken(const std::string& path) { return base::Lstat(path).has_value(); }

}  // namespace

namespace detail {

// The limits lie between the common heights, so a slightly cropped 1080 video still gets 6000.
int64_t heightTier(int64_t height) {
  if (height < 450) return 1000;
  if (height < 700) return 1800;
  if (height < 1000) return 3500;
  if (height < 1400) return 6000;
  if (height < 2000) return 10000;
  return 16000;
}

bool byBitrate(std::string_view encoder) {
  return !encoder.starts_with("lib") || encoder == "libopenh264";
}

// The video's share of the bitrate, where 0 means unknown to the callers. With no stated rates,
// 150,000,000 bytes over 600 s make 2000 kb/s, less 128 assumed for sound: 1872.
int64_t sourceKbps(int64_t size, const media::Info& info) {
  if (info.Video && info.Video->Bitrate > 0) return info.Video->Bitrate;
  int64_t total = info.Bitrate;
  double s = Seconds(info.Length);
  if (total == 0 && s > 0)
    total = base::Saturate<int64_t>(static_cast<double>(size) * 8 / s / 1000);
  int64_t sound = !info.Audio ? 0 : info.Audio->Bitrate != 0 ? info.Audio->Bitrate : 128;
  return std::max<int64_t>(base::SaturatingSub(total, sound), 0);
}

std::string out(const std::string& path, std::string_view mark, std::string_view ext,
                bool replace) {
  std::string base = path.substr(0, base::ExtensionAt(path));
  if (replace) {
    std::string same = base + std::string(ext);
    // The source's own name is acceptable when replacing; another existing file's is not, and the
    // marked names below are tried instead.
    if (same == path || !Taken(same)) return same;
  }
  std::string stem = base + std::string(mark);
  std::string candidate = stem + std::string(ext);
  // Counts up from 2: "Old (smaller).mkv", then "Old (smaller) 2.mkv".
  for (int n = 2; candidate == path || Taken(candidate); n++) {
    candidate = fmt::format("{} {}{}", stem, n, ext);
  }
  return candidate;
}

// Units are powers of 1024. MB and KB round to the nearest whole, so one byte short of a GB reads
// "1024 MB".
std::string sizeText(int64_t bytes) {
  constexpr int64_t kGiB = int64_t{1} << 30, kMiB = int64_t{1} << 20;
  if (bytes >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / kGiB);
  if (bytes >= kMiB) return fmt::format("{} MB", (bytes + (kMiB >> 1)) / kMiB);
  return fmt::format("{} KB", (bytes + 512) / 1024);
}

}  // namespace detail

Plan PlanFile(const std::string& path, int64_t size, const Options& options,
              const media::Info& info, const Encoders& encoders) {
  Plan plan;
  plan.Path = path;
  plan.Size = size;
  plan.length = info.Length;
  if (info.Video) plan.Height = info.Video->Height;
  plan.hasCover = info.Cover.has_value();
  for (const media::Subtitle& sub : info.Subtitles) {
    if (OneOf(kTextSubCodecs, sub.Codec)) plan.textSubs.push_back(sub.Index);
  }
  double s = Seconds(info.Length);
  if (options.Preset == kAudio) {
    PlanAudio(plan, options, info, s);
  } else if (options.Preset == kSmaller) {
    PlanSmaller(plan, options, info, encoders, s);
  } else if (options.Preset == kFit) {
    PlanFit(plan, options, info, encoders, s);
  } else {
    // Any preset other than the three above lands here, unknown ones included.
    PlanAnywhere(plan, options, info, encoders, s);
  }
  return plan;
}

}  // namespace zorv::convert
