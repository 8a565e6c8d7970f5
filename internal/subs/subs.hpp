// Captions for finished videos: picking a page's caption track by language, fetching it,
// converting it to SRT, cutting it to a clip, and putting it into the video with ffmpeg or
// beside it as "<video stem>.<language>.srt".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "clip/clip.hpp"
#include "cookies/cookies.hpp"
#include "subs/language.hpp"

namespace zorv::subs {

// A caption track a page offers.
struct Track {
  std::string URL;
  std::string Lang;  // a language tag, "und" or empty
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("url", &Track::URL), base::json::F("lang", &Track::Lang));
  }
};

// The caption file holds nothing to show once cues that are only a web address are dropped.
inline const base::Error ErrEmptyCaptions = base::New("the caption file holds no captions");

// What Attach needs to give a video its captions.
struct Request {
  std::string URL;   // the caption file's address; used when Text is empty
  std::string Text;  // the caption file's content, when the caller has it
  std::string Path;  // the video
  // Where the video with its captions is written, leaving the file at Path as it is; empty: it
  // takes Path's place.
  std::string Into;
  // The video whose name a caption file written beside it takes, and beside which it goes; empty:
  // Path. (A video finished in a work folder gets captions beside its final path.)
  std::string Beside;
  std::string Lang;      // BCP 47 tag of the captions, or empty
  bool Sidecar = false;  // only ever write the captions beside the video
  clip::Range Clip;      // the part of the source the video holds; unset for all of it
  std::map<std::string, std::string> Headers;  // the download's request headers
  std::vector<cookies::Cookie> Cookies;        // the download's cookies
  std::string FFmpeg;                          // empty: the ffmpeg tools::Find finds
  std::string WorkDir;                         // the download's work folder
};

// The track Pick chose: its address, and its text when choosing it meant fetching it.
struct Picked {
  std::string URL;
  std::string Text;
};

// Fetches or takes the captions, converts them to SRT in WorkDir (captions.bin, captions.srt),
// drops address-only cues, cuts them to the clip, and embeds them into the video (or its copy at
// Into) or, when asked or when embedding is impossible, writes them beside it (or beside Beside).
// Captions with nothing left to show give ErrEmptyCaptions; a clip that holds none of them attaches
// nothing and is no error.
base::Error Attach(const base::Context& ctx, Request request);

// The caption file beside a video: Talk.mp4 with en-US gives Talk.en.srt, with no language
// Talk.srt. The language part is made a safe file name first.
std::string SidecarPath(std::string_view video, std::string_view lang);

// Writes captions as a file beside a video (readable by all) through a temporary file and a
// rename, so that a failed write leaves a caption file that was there before as it was.
base::Error WriteSidecar(const std::string& sidecar, std::string_view srt);

// One caption file (at most 5 MiB, within 120 s), sent like the download's own requests.
base::Result<std::string> Fetch(const base::Context& ctx, const std::string& address,
                                const std::map<std::string, std::string>& headers,
                                const std::vector<cookies::Cookie>& cookies);

// Chooses the track in the wanted language: labelled exactly so, else labelled with a regional
// form of it, else an unlabelled track (at most four fetched) whose words are in it.
std::optional<Picked> Pick(const base::Context& ctx, const std::vector<Track>& tracks,
                           std::string_view wanted,
                           const std::map<std::string, std::string>& headers,
                           const std::vector<cookies::Cookie>& cookies);

namespace detail {

// Converts source to SRT in target: SRT is copied, WebVTT converted here, anything else by
// ffmpeg, which may then read the file only as a text subtitle format.
base::Error toSRT(const base::Context& ctx, const std::string& ffmpeg, const std::string& source,
                  const std::string& target);

// Muxes the SRT file into the video as its last subtitle stream, with the language when known:
// the result is written at into, or replaces the video when into is empty.
base::Error embed(const base::Context& ctx, const std::string& ffmpeg, const std::string& video,
                  const std::string& srt, std::string_view lang, const std::string& into = "");

// The number of subtitle streams ffmpeg lists for the video.
int subtitleTracks(const base::Context& ctx, const std::string& ffmpeg, const std::string& video);

// The ISO 639-3 code of a tag's own base language ("eng" for en-GB), or empty.
std::string ffmpegLang(std::string_view lang);

}  // namespace detail
}  // namespace zorv::subs
