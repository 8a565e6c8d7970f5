/*
 * Turns yt-dlp's description of a page or manifest into the list of quality choices. Both builders
 * start from formatsOf and bestAudio, then filter and sort the formats, and write a label,
 * selector and expected size for the ones that remain. Pages merge formats that share a quality
 * height and smoothness into one choice, while streams keep a choice per variant. The lists hold
 * pointers into a local copy of the formats, so that copy must stay unchanged until the choices
 * are built.
 */
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.hpp"
#include "base/number.hpp"
#include "probe/choice.hpp"
#include "web/url.hpp"

namespace zorv::probe {
namespace {

constexpr std::string_view kDot = " · ";

// Changes ASCII letters alone, whatever the locale, so the bytes of other UTF-8 characters pass
// through intact.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A count of whole units (bytes, frames per second) from one of yt-dlp's numbers, the fraction
// dropped; nonsense (negative, not a number, beyond any file) gives 0 or the largest value.
int64_t Whole(double v) {
  // Negated so that NaN, for which v > 0 is false, also ends as 0.
  if (!(v > 0)) return 0;
  return base::Saturate<int64_t>(v);
}

// Prefers m4a sound, then other separate sound, then a combined file from which the sound is
// extracted.
Choice PageM4A(int64_t size) {
  return {.Label = "Audio",
          .Detail = "M4A",
          .Format = "ba[ext=m4a]/ba/b",
          .Size = size,
          .AudioOnly = true,
          .Audio = "m4a"};
}
Choice PageMP3(int64_t size) {
  return {.Label = "Audio",
          .Detail = "MP3",
          .Format = "ba/b",
          .Size = size,
          .AudioOnly = true,
          .Audio = "mp3"};
}
// Has no fallback to a combined file, because streamChoices adds it only after finding a
// sound-only format.
Choice StreamM4A(int64_t size) {
  return {.Label = "Audio",
          .Detail = "M4A",
          .Format = "ba",
          .Size = size,
          .AudioOnly = true,
          .Audio = "m4a"};
}

// The description's own top-level format fields (those of the format yt-dlp chose).
const ytdlp::Format& TopFormat(const ytdlp::Info& info) { return info; }

// The path of an address; false when it does not parse.
bool AddressPath(std::string_view address, std::string* path) {
  auto url = web::Parse(address);
  if (!url) return false;
  *path = url->Path;
  return true;
}

// The picture part's size plus the best sound's when the picture carries no sound of its own.
int64_t WithSound(const ytdlp::Format& f, const ytdlp::Format* best, double duration) {
  // An unnamed sound codec counts as no sound, so the best sound's size is added then too.
  int64_t size = detail::sizeOf(f, duration);
  if (!detail::hasAudio(f) && best)
    size = base::SaturatingAdd(size, detail::sizeOf(*best, duration));
  return size;
}

}  // namespace

namespace detail {

// An empty codec means unknown: such a format is neither a picture for hasVideo nor sound for
// audioOnly, which needs an explicit "none".
bool hasVideo(const ytdlp::Format& f) { return !f.VCodec.empty() && f.VCodec != "none"; }
bool hasAudio(const ytdlp::Format& f) { return !f.ACodec.empty() && f.ACodec != "none"; }
bool audioOnly(const ytdlp::Format& f) { return f.VCodec == "none" && hasAudio(f); }

int64_t sizeOf(const ytdlp::Format& f, double duration) {
  double size = f.Filesize;
  if (size == 0) size = f.FilesizeApprox;
  // TBR is in kilobits per second: 800 over 10.5 seconds gives 800 * 1000 / 8 * 10.5 = 1050000
  // bytes.
  if (size == 0) size = f.TBR > 0 && duration > 0 ? f.TBR * 1000 * 0.125 * duration : 0;
  return Whole(size);
}

std::optional<ytdlp::Format> bestAudio(const std::vector<ytdlp::Format>& formats) {
  const ytdlp::Format* best = nullptr;
  double best_rate = 0;
  for (const auto& f : formats) {
    if (!audioOnly(f)) continue;
    // Either rate may be missing and then reads 0, so the larger one stands for the format.
    double rate = std::max(f.ABR, f.TBR);
    // The test on best lets a format with no known rate win when nothing better follows.
    if (!best || rate > best_rate) {
      best = &f;
      best_rate = rate;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// The result holds at least one entry, though its fields may all be blank; the callers filter such
// an entry out.
std::vector<ytdlp::Format> formatsOf(const ytdlp::Info& info) {
  if (!info.Formats.empty()) return info.Formats;
  return {TopFormat(info)};
}

std::vector<Choice> pageChoices(const ytdlp::Info& info) {
  const auto formats = formatsOf(info);
  const auto best_audio = bestAudio(formats);
  const ytdlp::Format* best = best_audio ? &*best_audio : nullptr;

  struct Variant {
    int quality;
    bool smooth;
    const ytdlp::Format* pick;
  };
  std::vector<Variant> variants;
  // Compares in order: mp4 before other containers, then frame rate, then bit rate. A full tie is
  // not better, so the earlier format keeps its place.
  const auto better = [](const ytdlp::Format& a, const ytdlp::Format& b) {
    return std::make_tuple(a.Ext == "mp4", a.FPS, a.TBR) >
           std::make_tuple(b.Ext == "mp4", b.FPS, b.TBR);
  };
  for (const auto& f : formats) {
    if (!hasVideo(f) || !(f.Height > 0)) continue;
    // Grouping by the snapped height puts pictures 1076 and 1080 pixels high under the same 1080p
    // choice.
    int quality = qualityHeight(f.Height, f.Width);
    bool smooth = f.FPS > 30;
    auto it = std::find_if(variants.begin(), variants.end(), [&](const Variant& v) {
      return v.quality == quality && v.smooth == smooth;
    });
    if (it == variants.end()) {
      variants.push_back({quality, smooth, &f});
    } else if (better(f, *it->pick)) {
      it->pick = &f;
    }
  }
  // True sorts above false, so 1080p60 comes before 1080p.
  std::stable_sort(variants.begin(), variants.end(), [](const Variant& a, const Variant& b) {
    return std::tie(a.quality, a.smooth) > std::tie(b.quality, b.smooth);
  });

  std::vector<Choice> choices;
  for (const auto& v : variants) {
    const ytdlp::Format& f = *v.pick;
    // The selector needs the format's real height, such as 1076, where the label shows the snapped
    // 1080.
    int64_t h = Whole(f.Height);
    std::string fps_filter = v.smooth ? "[fps>30]" : "[fps<=30]";
    Choice c;
    c.Label = v.smooth ? base::Sprintf("%dp%d", v.quality, Whole(f.FPS))
                       : base::Sprintf("%dp", v.quality);
    c.Detail = Upper(f.Ext);
    if (!f.DynamicRange.empty() && f.DynamicRange != "SDR") {
      c.Detail += kDot;
      c.Detail += f.DynamicRange;
    }
    // Falls back step by step: this height and frame rate with separate sound, the same in one
    // file, this height at another frame rate, then the best there is.
    c.Format = base::Sprintf("bv*[height=%d]%s+ba/b[height=%d]%s/bv*[height=%d]+ba/bv*+ba/b", h,
                             fps_filter, h, fps_filter, h);
    c.Sort = base::Sprintf("res:%d,fps,vcodec:h264,acodec:aac,ext:mp4:m4a", h);
    c.Size = WithSound(f, best, info.Duration);
    c.Height = v.quality;
    choices.push_back(std::move(c));
  }
  if (variants.empty()) {
    choices.push_back({.Label = "Best",
                       .Detail = Upper(info.Ext),
                       .Format = "bv*+ba/b",
                       .Size = sizeOf(TopFormat(info), info.Duration)});
  }
  // A page with pictures but no separate sound still offers sound, taken from the combined file,
  // with its size left unknown.
  if (best || !variants.empty()) {
    int64_t size = best ? sizeOf(*best, info.Duration) : 0;
    choices.push_back(PageM4A(size));
    choices.push_back(PageMP3(size));
  }
  return choices;
}

std::vector<Choice> streamChoices(std::string_view address, const ytdlp::Info& info) {
  const auto formats = formatsOf(info);
  const auto best_audio = bestAudio(formats);
  const ytdlp::Format* best = best_audio ? &*best_audio : nullptr;

  std::vector<const ytdlp::Format*> candidates;
  for (const auto& f : formats) {
    // An empty codec is kept, since a manifest may name none; the height or bit rate is what marks
    // a real variant.
    if (f.VCodec == "none" || !(f.Height > 0 || f.TBR > 0)) continue;
    candidates.push_back(&f);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ytdlp::Format* a, const ytdlp::Format* b) {
                     if (a->Height != b->Height) return a->Height > b->Height;
                     return a->TBR > b->TBR;
                   });

  std::vector<Choice> choices;
  for (const ytdlp::Format* f : candidates) {
    int quality = qualityHeight(f->Height, f->Width);
    Choice c;
    c.Label = quality > 0 ? base::Sprintf("%dp", quality) : "Video";
    c.Detail = Upper(f->Ext);
    if (f->TBR > 0) c.Detail += base::Sprintf(" · %.1f Mbps", f->TBR / 1000);
    if (f->FPS > 30) c.Detail += base::Sprintf(" · %d fps", Whole(f->FPS));
    // The second alternative takes the variant alone when there is no separate sound to add.
    c.Format = f->FormatID + "+ba/" + f->FormatID;
    c.Size = WithSound(*f, best, info.Duration);
    c.Height = quality;
    c.Variant = f->URL;
    choices.push_back(std::move(c));
  }
  if (candidates.empty()) {
    Choice c{.Label = "Stream",
             .Detail = "MP4",
             .Format = "bv*+ba/b",
             .Size = sizeOf(TopFormat(info), info.Duration),
             .Variant = std::string(address)};
    std::string path, height;
    // Without a match Height stays 0, which lets Measurer try to find it from the frames.
    if (AddressPath(address, &path) && RE2::PartialMatch(path, HeightInPathPattern(), &height)) {
      c.Label = height + "p";
      c.Height = std::stoi(height);
    }
    // The unit is chosen before rounding: 59.6 shows as "60 s", and 150 seconds, or 2.5 minutes,
    // as "2 min".
    if (info.Duration >= 60) {
      c.Detail += base::Sprintf(" · %.0f min", info.Duration / 60);
    } else if (info.Duration > 0) {
      c.Detail += base::Sprintf(" · %.0f s", info.Duration);
    }
    choices.push_back(std::move(c));
  }
  if (best) choices.push_back(StreamM4A(sizeOf(*best, info.Duration)));
  return choices;
}

}  // namespace detail
}  // namespace zorv::probe
