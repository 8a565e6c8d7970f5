// What the user chose to fetch of a media link: the format, the sound, the captions, the clip and
// the lyrics. One record travels unchanged from the add request to the download and into every
// run's job.
#pragma once

#include <string>
#include <tuple>

#include "base/json.hpp"
#include "clip/clip.hpp"

namespace zorv::engine {

struct Choice {
  std::string Format;  // yt-dlp's format selector
  std::string Sort;    // yt-dlp's format sort
  std::string Audio;   // sound only, in this format
  std::string Subs;    // caption languages
  bool Sidecar = false;
  bool SubAuto = false;
  std::string SubURL;
  std::string SubText;
  bool SubsIfAny = false;  // set only by the captions defaults
  std::string Captions;    // "off", "srt", "file"; empty: the settings decide
  clip::Range Clip;        // a set clip makes the download a stream
  std::string Lyrics;

  // Whether both fetch the same media: the same format, sound, caption languages and form, and
  // clip. The sort, automatic captions, the caption address or text, and what is done after the
  // fetch (captions mode, lyrics) are left out.
  bool SameMedia(const Choice& o) const {
    return Format == o.Format && Audio == o.Audio && Subs == o.Subs && Sidecar == o.Sidecar &&
           Clip.From == o.Clip.From && Clip.To == o.Clip.To;
  }

  // Its keys are written into the object of the record that holds it.
  static constexpr auto JsonFields() {
    using C = Choice;
    using base::json::F;
    constexpr unsigned o = base::json::kOmitEmpty;
    return std::make_tuple(F("format", &C::Format, o), F("sort", &C::Sort, o),
                           F("audio", &C::Audio, o), F("subs", &C::Subs, o),
                           F("sidecar", &C::Sidecar, o), F("sub_auto", &C::SubAuto, o),
                           F("sub_url", &C::SubURL, o), F("sub_text", &C::SubText, o),
                           F("subs_if_any", &C::SubsIfAny, o), F("captions", &C::Captions, o),
                           F("clip", &C::Clip, o), F("lyrics", &C::Lyrics, o));
  }
};

}  // namespace zorv::engine
