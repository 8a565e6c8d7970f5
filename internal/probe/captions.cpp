// The caption languages a link offers, from yt-dlp's description of it: one entry per language,
// tracks made by people before machine-made ones, English first.
#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/trim.hpp"
#include "probe/prober.hpp"

namespace zorv::probe::detail {
namespace {

using base::AsciiLower;

// Such a code marks the track in the video's original language, as in "fr-orig".
bool EndsOrig(std::string_view code) { return AsciiLower(code).ends_with("-orig"); }

bool IsCaptionExt(std::string_view ext) {
  const std::string lower = AsciiLower(ext);
  return lower == "srt" || lower == "vtt" || lower == "ass" || lower == "ssa" || lower == "ttml";
}

// Adds tracks to the list, one per language: the first track of a language wins.
class Collector {
 public:
  // Languages are compared by primaryLang, so "en-US" is refused once "en" is in. A track without
  // files is turned away before its language is marked as taken, which leaves the language free
  // for a later source.
  void Add(const std::string& code, const std::vector<ytdlp::Caption>& files, bool automatic) {
    if (skipLang(code) || files.empty()) return;
    const std::string primary = primaryLang(code);
    if (primary.empty() || !taken_.insert(primary).second) return;
    list_.push_back(Subtitle{.Code = code, .Name = captionName(code, files), .Auto = automatic});
  }
  const std::set<std::string>& taken() const { return taken_; }
  // Moves the list out, so it belongs after the last Add.
  std::vector<Subtitle> Take() { return std::move(list_); }

 private:
  std::vector<Subtitle> list_;
  std::set<std::string> taken_;
};

}  // namespace

// Brings the spellings of a language to one key: " EN-orig " gives "en", and "ger-AT" is cut to
// "ger", which the table turns into "de". A code the table doesn't know comes back in lower case
// without its region.
std::string primaryLang(std::string_view code) {
  std::string lower = AsciiLower(base::TrimSpace(code));
  if (lower.ends_with("-orig")) lower.resize(lower.size() - 5);
  if (size_t dash = lower.find('-'); dash != std::string::npos) lower.resize(dash);
  const auto& three = LanguageCodes();
  if (auto it = three.find(lower); it != three.end()) return it->second;
  return lower;
}

// Chat replays are listed among the subtitles under "live_chat" codes but are not captions.
bool skipLang(std::string_view code) {
  const std::string lower = AsciiLower(base::TrimSpace(code));
  return lower.empty() || lower.starts_with("live_chat");
}

// Orders the codes so that the best track of each language comes first, since Collector keeps the
// first it sees. For "en-orig", "en-US" and "en" the order is "en", "en-US", "en-orig".
std::vector<std::string> langCodes(
    const std::map<std::string, std::vector<ytdlp::Caption>>& tracks) {
  struct Keyed {
    std::string primary;
    bool orig;
    std::string code;
  };
  std::vector<Keyed> keyed;
  for (const auto& [code, files] : tracks)
    keyed.push_back({primaryLang(code), EndsOrig(code), code});
  // Codes that tie keep the map's alphabetical order, so the result is the same on each run.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.primary != b.primary) return a.primary < b.primary;
    if (a.orig != b.orig) return !a.orig;
    return a.code.size() < b.code.size();
  });
  std::vector<std::string> codes;
  for (auto& k : keyed) codes.push_back(std::move(k.code));
  return codes;
}

// yt-dlp can offer machine translations into a great many languages. This lets through the
// original track, the video's own language and English, and none of them when the language is
// already taken.
bool wantAuto(std::string_view code, std::string_view language,
              const std::set<std::string>& taken) {
  if (skipLang(code)) return false;
  const std::string primary = primaryLang(code);
  if (taken.contains(primary)) return false;
  if (EndsOrig(code)) return true;
  if (!language.empty() && primaryLang(language) == primary) return true;
  return primary == "en";
}

// Finds the first dash-separated part that is a known two- or three-letter code: "hls-Subs-ENG-1"
// gives "eng". The part is returned as found, in lower case, and not turned into its two-letter
// form.
std::string langFromFormatID(std::string_view format_id) {
  const std::string lower = AsciiLower(format_id);
  size_t start = 0;
  // A trailing dash leaves start equal to the size, which gives one empty last part; the step past
  // the end then stops the loop.
  while (start <= lower.size()) {
    size_t dash = lower.find('-', start);
    if (dash == std::string::npos) dash = lower.size();
    const std::string part = lower.substr(start, dash - start);
    if (LanguageNames().contains(part) || LanguageCodes().contains(part)) return part;
    start = dash + 1;
  }
  return "";
}

// Prefers a name given by one of the files, then the language's own name for itself, then the bare
// code. The notes on machine-made tracks are cut off because Subtitle.Auto already says so.
std::string captionName(std::string_view code, const std::vector<ytdlp::Caption>& files) {
  for (const ytdlp::Caption& file : files) {
    std::string_view name = base::TrimSpace(file.Name);
    for (std::string_view tail : {" (auto-generated)", " (automatic captions)"}) {
      if (name.ends_with(tail)) name.remove_suffix(tail.size());
    }
    name = base::TrimSpace(name);
    if (!name.empty()) return std::string(name);
  }
  const auto& names = LanguageNames();
  if (auto it = names.find(primaryLang(code)); it != names.end()) return it->second;
  return std::string(code);
}

// The order of the three sources decides who wins a language: subtitles first, then caption
// formats of a manifest, then machine-made tracks.
std::vector<Subtitle> subtitlesOf(const ytdlp::Info& info) {
  Collector list;
  for (const std::string& code : langCodes(info.Subtitles)) {
    list.Add(code, info.Subtitles.at(code), false);
  }
  for (const ytdlp::Format& format : formatsOf(info)) {
    if (!IsCaptionExt(format.Ext)) continue;
    std::string code(base::TrimSpace(format.Language));
    if (code.empty()) code = langFromFormatID(format.FormatID);
    if (code.empty()) continue;
    list.Add(code, {ytdlp::Caption{.Ext = format.Ext, .URL = format.URL}}, false);
  }
  for (const std::string& code : langCodes(info.AutomaticCaptions)) {
    // taken() is read anew for each code, so tracks added in this loop count too. For a French
    // video "fr" is added first and "fr-orig" is then refused; with no known language "fr" is
    // refused and "fr-orig" gets in.
    if (wantAuto(code, info.Language, list.taken())) {
      list.Add(code, info.AutomaticCaptions.at(code), true);
    }
  }
  std::vector<Subtitle> subtitles = list.Take();
  // English leads even when it is machine-made and the others are not. Names are compared byte by
  // byte, so Latin names come before Arabic or Japanese ones.
  std::stable_sort(subtitles.begin(), subtitles.end(), [](const Subtitle& a, const Subtitle& b) {
    const bool a_en = primaryLang(a.Code) == "en", b_en = primaryLang(b.Code) == "en";
    if (a_en != b_en) return a_en;
    if (a.Auto != b.Auto) return !a.Auto;
    return a.Name < b.Name;
  });
  return subtitles;
}

}  // namespace zorv::probe::detail
