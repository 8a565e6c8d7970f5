/*
 * Turns raw titles, credits and uploader names into forms that can be compared. In fold, read and
 * the splitters the text first passes through bounded, which repairs and cuts it; fold then
 * decomposes, lower-cases and transliterates it into plain words. read strips a title in a fixed
 * order: extension, hashtags, bar, brackets, trailing segments, then loose tail words. judge rules
 * on the brackets and segments and writes version and credits into the same reading. The first
 * version found stays, so the order of the steps and of the versions table decides the result. The
 * patterns come from pats, built once and shared between threads.
 */
#include "retag/text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <unordered_map>

#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "retag/likeness.hpp"

namespace zorv::retag::detail {

namespace {

void appendRune(std::string& out, char32_t r) { out += base::EncodeRune(r); }

// The lower-case characters that fold to something else, and what they fold to.
const std::unordered_map<char32_t, std::string_view>& foldTable() {
  // Looked up after decomposition and lower-casing, so the keys are bare lower-case letters: й and
  // ё need no entry, since they arrive as и and е followed by a mark that fold drops. "j" becomes
  // "y" so that "Jalta" and "Yalta" meet. Never freed, so no destructor runs at exit.
  static const auto* table = new std::unordered_map<char32_t, std::string_view>{
      {U'\u00F8', "o"},      {U'\u00E6', "ae"},     {U'\u0153', "oe"},     {U'\u00DF', "ss"},
      {U'\u0111', "d"},      {U'\u0142', "l"},      {U'\u0131', "i"},      {U'\u00FE', "th"},
      {U'\u00F0', "d"},      {U'\u064A', "\u06CC"}, {U'\u0649', "\u06CC"}, {U'\u0643', "\u06A9"},
      {U'\u0629', "\u0647"}, {U'\u06C0', "\u0647"}, {U'\u0430', "a"},      {U'\u0431', "b"},
      {U'\u0432', "v"},      {U'\u0433', "g"},      {U'\u0434', "d"},      {U'\u0435', "e"},
      {U'\u0436', "zh"},     {U'\u0437', "z"},      {U'\u0438', "i"},      {U'\u043A', "k"},
      {U'\u043B', "l"},      {U'\u043C', "m"},      {U'\u043D', "n"},      {U'\u043E', "o"},
      {U'\u043F', "p"},      {U'\u0440', "r"},      {U'\u0441', "s"},      {U'\u0442', "t"},
      {U'\u0443', "u"},      {U'\u0444', "f"},      {U'\u0445', "kh"},     {U'\u0446', "ts"},
      {U'\u0447', "ch"},     {U'\u0448', "sh"},     {U'\u0449', "shch"},   {U'\u044A', ""},
      {U'\u044B', "y"},      {U'\u044C', ""},       {U'\u044D', "e"},      {U'\u044E', "yu"},
      {U'\u044F', "ya"},     {U'\u0456', "i"},      {U'\u0454', "ye"},     {U'\u0491', "g"},
      {U'j', "y"},
  };
  return *table;
}

bool isAlphabetic(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }

// Characters that fold drops without leaving a gap: apostrophes, the Arabic tatweel and the
// zero-width joiners.
bool droppedWhole(char32_t c) {
  // "Don’t" has to fold to "dont", the same as "Dont"; treated as an ordinary sign, the apostrophe
  // would leave "don t".
  switch (c) {
    case U'\'':
    case U'`':
    case U'\u02BC':
    case U'\u0640':
    case U'\u200C':
    case U'\u200D':
    case U'\u2018':
    case U'\u2019':
      return true;
    default:
      return false;
  }
}

std::u32string nfkd(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  // NFKD splits "é" into "e" and a mark, and turns the ligature "ﬁ" or the full-width "２" into
  // plain characters. The casts of the size to int32_t hold because fold passes a bounded text, at
  // most 1024 characters or 4096 bytes.
  const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // If ICU can't give the normalizer or fails on the text, the characters go on undecomposed
  // instead of being lost.
  if (n && U_SUCCESS(status)) {
    icu::UnicodeString d = n->normalize(u, status);
    if (U_SUCCESS(status)) u = std::move(d);
  }
  std::u32string out;
  out.reserve(static_cast<size_t>(u.length()));
  // Steps by code point, so a surrogate pair in ICU's UTF-16 comes out as one character.
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out += u.char32At(i);
  return out;
}

std::string_view trimmed(std::string_view s) { return base::TrimSpace(s); }

bool blank(std::string_view s) { return trimmed(s).empty(); }

// Every run of white space made one space, and the ends trimmed.
std::string squeezed(std::string_view s) {
  std::string out;
  for (std::string_view w : words(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

// The pieces of s between the matches of p.
std::vector<std::string_view> splitAt(const RE2& p, std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0, from = 0;
  re2::StringPiece m;
  while (from <= s.size() && p.Match(s, from, s.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - s.data());
    if (m.empty()) {  // none of our separators matches empty; step over it all the same
      from = at + 1;
      continue;
    }
    out.push_back(s.substr(start, at - start));
    start = from = at + m.size();
  }
  // The rest goes in even when empty, so a text without a match gives itself back as one piece.
  // Separators side by side also leave empty pieces; names and partsOf drop those after folding.
  out.push_back(s.substr(start));
  return out;
}

// Where the match m starts in s.
size_t offset(std::string_view s, const re2::StringPiece& m) {
  // Both must point into the same buffer. RE2 gives a null pointer for a group that took no part
  // in the match, so callers pass the whole match, m[0], or a single requested one.
  return static_cast<size_t>(m.data() - s.data());
}

void addNames(std::vector<std::string>& to, std::string_view credit) {
  for (std::string& n : names(credit)) to.push_back(std::move(n));
}

// Decides what a bracketed part or a trailing segment is: noise (credits, version words, upload
// and release noise, which may set take or featured) or a side part of the title.
class judge {
 public:
  explicit judge(reading& r) : r_(r) {}

  // True when x is a side part.
  bool sidePart(std::string_view x) {
    const patterns& p = pats();
    x = trimmed(x);
    std::string credit;
    // Credits are tested first, so that a version word inside a guest's name doesn't set take:
    // "feat. Live Band" is a credit, not a live version.
    if (RE2::FullMatch(x, p.featLead, &credit)) {
      addNames(r_.featured, credit);
      return false;
    }
    // Has to come before the versions table: the remix pattern there matches any word followed by
    // "edit" or "mix", so "Radio Edit" would otherwise be read as a remix.
    if (has(p.plainVersion, x)) return false;
    // The first matching row wins, so "Live Remix" is a "remix", because that row stands before
    // "live". Between two parts the earlier one wins: "(Live) (Remix)" leaves take at "live".
    for (const auto& v : p.versions) {
      if (has(v.second, x)) {
        if (r_.take.empty()) r_.take = v.first;
        return false;
      }
    }
    if (has(p.releaseWords, x) || has(p.videoWords, x)) return false;
    // What no noise pattern matched and holds no word for "version" belongs to the title, such as
    // "Part 2".
    if (!has(p.versionWord, x)) return true;
    if (r_.take.empty()) {
      // Names an unlisted version by what remains without the version word: "Spanish Version"
      // becomes "version spanish". "Remastered Version" doesn't get here, as the release words
      // have already made it noise.
      std::string q(x);
      RE2::GlobalReplace(&q, p.versionWord, "");
      r_.take = "version " + fold(q);
    }
    return false;
  }

 private:
  reading& r_;
};

}  // namespace

bounded::bounded(std::string_view s) {
  // The first pass only measures: it finds where the character limit falls and whether a byte is
  // bad. i ends on a character boundary, so the cut can't split one.
  size_t count = 0, i = 0;
  bool clean = true;
  while (i < s.size() && count < kMaxChars) {
    char32_t r;
    size_t n = base::DecodeRune(s, i, &r);
    // A width of 1 marks a bad byte; a U+FFFD truly written in the text takes three bytes and is
    // kept as it is.
    if (r == base::kRuneError && n == 1) clean = false;
    i += n;
    count++;
  }
  if (clean && i == s.size()) {
    // No copy is made here, so the caller's text must outlive this object.
    view_ = s;
    return;
  }
  // Each bad byte reads as U+FFFD, and the text ends after kMaxChars characters.
  own_.reserve(i + 16);
  for (size_t j = 0; j < i;) {
    char32_t r;
    size_t n = base::DecodeRune(s, j, &r);
    if (r == base::kRuneError && n == 1) {
      own_ += "\uFFFD";
    } else {
      own_.append(s.substr(j, n));
    }
    j += n;
  }
  // Set after the last append, since growing own_ may move its buffer.
  view_ = own_;
}

// RE2 objects can be neither copied nor moved, so the versions table builds its pairs in place.
// Patterns without (?i) see case: md5Hex, mbid and article match lower-case letters only. RE2's \b
// knows ASCII word characters only, so an accented letter counts as a word's edge.
patterns::patterns()
    : md5Hex(R"re(^[0-9a-f]{32}$)re"),
      channelWords(
          R"re((?i)\b(vevo|topic|lyrics?|channel|records|recordings|entertainment|productions|repost|reposts|network|uploads|officiel|oficial|official)\b|\b(music|tv|fm)$)re"),
      coverWord(R"re((?i)\bcover(s|ed)?\b)re"),
      soundtrackWords(
          R"re((?i)\bsoundtrack\b|\bost\b|\boriginal score\b|\bmusic from\b|\bmotion picture\b|\boriginal (series|game)\b|\bfrom the (film|series|movie|game)\b)re"),
      liveAlbum(
          R"re((?i)\blive (at|from|in|on|aus|en|au|à)\b|\blive album\b|[(\[]live[)\]]|\s-\s*live$|^live$|\blive\s+\d{4}|\bunplugged\b|\bin concert\b|\blive sessions?\b)re"),
      coverAlbum(
          R"re((?i)\bperforms?\b|\brenditions?\b|\bversions of\b|\blullaby\b|\b(8|16)-bit\b|\bkaraoke\b|\btribute\b|\bmade (famous|popular)\b|\boriginally\b|\bin the style of\b|\bmusic box\b|\bstring quartet\b|\bbabies go\b|\bcovers?\b|\bbacking tracks?\b|\binstrumentals?\b|\bacapellas?\b)re"),
      coverActs(
          R"re((?i)\bmade (famous|popular)\b|\boriginally\b|\bkaraoke\b|\btribute\b|\bin the style of\b|\b(8|16)-bit\b|\blullaby\b|\bstring quartet\b|\bmusic box\b|\bkidz bop\b|\bpiano dreamers\b|\bsing2piano\b|\bbacking (track|business)\b|\bparty tyme\b|\binstrumental king\b)re"),
      featTail(R"re((?i)\b(feat\.?|ft\.?|featuring|with)\s*$)re"),
      mbid(R"re(^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)re"),
      versions{{
          {std::piecewise_construct, std::forward_as_tuple("slowed"),
           std::forward_as_tuple(R"re((?i)\bslow(ed)?\b|\breverb\b)re")},
          {std::piecewise_construct, std::forward_as_tuple("sped up"),
           std::forward_as_tuple(R"re((?i)\bsped\b|\bspeed ?up\b|\bnightcore\b)re")},
          {std::piecewise_construct, std::forward_as_tuple("instrumental"),
           std::forward_as_tuple(
               R"re((?i)\binstrumental\b|\binst\.?$|\bkaraoke\b|\bbacking track\b|\boff ?vocal\b|\bbeat only\b)re")},
          {std::piecewise_construct, std::forward_as_tuple("a cappella"),
           std::forward_as_tuple(R"re((?i)\ba ?cap+el+a\b|\bvocals? only\b)re")},
          {std::piecewise_construct, std::forward_as_tuple("cover"),
           std::forward_as_tuple(
               R"re((?i)\bcover(ed|s)?\b|\btribute\b|\bin the style of\b|\boriginally\b|\bmade (famous|popular)\b|\bperformed by\b|\b(8|16)-bit\b|\bemulation\b)re")},
          {std::piecewise_construct, std::forward_as_tuple("remix"),
           std::forward_as_tuple(
               R"re((?i)\bre-?mix(ed)?\b|\bmixed\b|\brmx\b|\brework\b|\bbootleg\b|\bvip\b|\bflip\b|\bmash-?up\b|\S\s+(edit|mix)\b)re")},
          {std::piecewise_construct, std::forward_as_tuple("live"),
           std::forward_as_tuple(
               R"re((?i)\blive\b|\brecorded (at|in|live)\b|\bunplugged\b|\bin concert\b|\bsessions?\b|\bconcierto\b|\ben vivo\b|\bao vivo\b)re")},
          {std::piecewise_construct, std::forward_as_tuple("acoustic"),
           std::forward_as_tuple(
               R"re((?i)\bacoustic\b|\bac[uú]stic[oa]\b|\bpiano version\b|\bstripped\b)re")},
          {std::piecewise_construct, std::forward_as_tuple("demo"),
           std::forward_as_tuple(R"re((?i)\bdemo\b)re")},
          {std::piecewise_construct, std::forward_as_tuple("extended"),
           std::forward_as_tuple(R"re((?i)\bextended\b|\bclub mix\b)re")},
      }},
      audioExt(R"re((?i)\.(mp3|m4a|aac|flac|wav|ogg|opus|wma|alac|aiff?)\s*$)re"),
      remixTail(R"re((?i)\s+(re-?mix|rmx)\s*$)re"),
      slowedWords(
          R"re((?i)(\bslowed\b(?:\s*(?:down|\+|&|and)?\s*reverb)?|\breverb\b)|\bsped up\b|\bspeed up\b|\bnightcore\b)re"),
      plainVersion(
          R"re((?i)^\s*(original|radio|album|single|main|short|clean|explicit|dirty)\s+(mix|edit|version)\s*$)re"),
      releaseWords(
          R"re((?i)\bremaster(ed)?\b|\bmono\b|\bstereo\b|\bbonus\b|\bdeluxe\b|^from\b|\bsoundtrack\b|\bost\b|\bclean\b|\bexplicit\b|\bdirty\b|\buncensored\b|\bcensored\b)re"),
      versionWord(R"re((?i)\bversi[oóã]o?n?\b|\bversione\b)re"),
      videoWords(
          R"re((?i)\boffici\S*|\boficial\b|\bufficiale\b|\boffiziell(es)?\b|\bvideo\b|\bv[ií]deo\b|\bclipe?\b|\bvideoclip\b|\bmusikvideo\b|\bvisuel\b|\blyrical\b|\bparole\b|\baudio\b|\b[aá]udio\b|\blyrics?\b|\bletra\b|\bparoles\b|\bvisuali[sz]er\b|\bvisual\b|\bhd\b|\bhq\b|\b4k\b|\b1080p\b|\bmv\b|\bm/v\b|\bprod\b|\bprod\.|\bproduced\b|\bshot by\b|\bdirected\b|\bdir\.|\bexclusive\b|\bpremiere\b|\bout now\b|\bnew song\b|\bfree\b|\bno copyright\b|\bcopyright free\b|\bncs\b|\brelease\b|\bfull song\b|\bbass boosted\b|\b8d\b|\b16d\b|\b3d\b|^\s*(19|20)\d\d\s*$|^\s*\d{1,2}[./-]\d{1,2}[./-]\d{2,4}\s*$)re"),
      featLead(R"re((?i)^\s*(?:feat\.?|ft\.?|featuring|with|w/)\s+(.+)$)re"),
      featEnd(R"re((?i)\s+(?:feat\.?|ft\.?|featuring|w/)\s+([^()\[\]]+)$)re"),
      brackets(
          R"re(\(([^()]*)\)|\[([^\[\]]*)\]|\{([^{}]*)\}|【([^【】]*)】|「([^「」]*)」|『([^『』]*)』|（([^（）]*)）|﹝([^﹝﹞]*)﹞|〔([^〔〕]*)〕)re"),
      hashtag(R"re((?:^|\s)#[^\s()\[\]]+)re"),
      tailPart(R"re(\s+(?:-|\||//|~)\s+([^-|~/]+)$)re"),
      videoTail(
          R"re((?i)(?:\s+(?:offici\S*|oficial|offizielles?|music|musikvideo|lyrics?|lyrical|video|v[ií]deo|videoclip|clipe?|audio|visuali[sz]er|visuel|visual|hd|hq|4k|mv|m/v))+\s*$)re"),
      strongVideo(
          R"re((?i)offici|oficial|offiziell|lyric|visuali|visuel|videoclip|musikvideo|\bclipe?\b|\bhd\b|\bhq\b|\b4k\b|\bmv\b|m/v)re"),
      dash(R"re(\s+(?:-|~|//)\s*|\s*(?:-|~)\s+)re"),
      quoted(R"re(^([^"“”«»‘’]*?)\s*["“«‘]([^"“”«»‘’]+)["”»’])re"),
      nameSplit(
          R"re((?i)\s*(?:,|&|\+|;|/|×|、|\band\b|\bx\b|\bvs\.?|\bfeat\.?|\bft\.?|\bfeaturing\b|\bwith\b|\bet\b|\by\b|\bund\b|\be\b)\s*)re"),
      channelTail(
          R"re((?i)\s+(?:official|offici[ae]l+e?|oficial|ufficiale|offiziell|channel|tv|vevo)$)re"),
      article(R"re(^(the|a|an) )re"),
      partSplit(
          R"re((?i)\s+[-~|/]+\s*|\s*[-~|/]+\s+|["“”«»‘’()\[\]{}【】「」『』（）﹝﹞]|\s(?:feat\.?|ft\.?|featuring)\s)re"),
      placeholder(
          R"re((?i)^\s*(<?unknown( artist| title)?>?|various artists|artist|title|untitled|no title|audio ?track( ?\d+)?|track ?\d+|piste ?\d+|titel ?\d+|pista ?\d+|faixa ?\d+)\s*$)re") {
}

const patterns& pats() {
  // RE2 guards each pattern's match cache with a reader-writer lock, so threads sharing one set
  // queue on its lock word (a fifth of the time of reading titles on four threads). A few sets,
  // built together once, and each thread keeping to one of them, spread that out.
  constexpr size_t kSets = 4;
  // Never freed, so a reference from pats stays good until the process ends, also for threads
  // still running at exit.
  static const auto* sets = new std::array<patterns, kSets>();
  // Hands the sets out in turn: the fifth thread to ask gets the first set again. Relaxed order is
  // enough, as only the number itself matters; the static above already makes the built sets
  // visible.
  static std::atomic<size_t> turn{0};
  thread_local const patterns* mine =
      &(*sets)[turn.fetch_add(1, std::memory_order_relaxed) % kSets];
  return *mine;
}

bool has(const RE2& p, std::string_view s) { return RE2::PartialMatch(s, p); }

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  // start is npos while outside a word. The words returned are views into s and live no longer
  // than it does.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t r;
    size_t n = base::DecodeRune(s, i, &r);
    bool space = base::IsSpace(r);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string dashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = base::DecodeRune(s, i, &r);
    switch (r) {
      case U'\u2012':
      case U'\u2013':
      case U'\u2014':
      case U'\u2015':
      case U'\u2212':
        out += '-';
        break;
      case U'|':
        // The added spaces let a bare bar pass for a separator: "A|B" becomes "A | B", which read
        // then cuts at " | ".
        out += " | ";
        break;
      default:
        out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string fold(std::string_view text) {
  bounded in(text);
  std::u32string d = nfkd(in);
  const auto& table = foldTable();
  std::string out;
  out.reserve(d.size());
  // Starting inside a gap keeps leading signs from writing a space.
  bool gap = true;
  for (size_t i = 0; i < d.size(); i++) {
    char32_t c = d[i];
    // Skipped without touching gap, so a mark or an apostrophe inside a word doesn't split it.
    if (u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK || droppedWhole(c)) continue;
    // "Sk!p" and "Ca$h": a mark between two letters stands for the letter it looks like.
    if ((c == U'!' || c == U'$') && i > 0 && i + 1 < d.size() && isAlphabetic(d[i - 1]) &&
        isAlphabetic(d[i + 1])) {
      c = c == U'!' ? U'i' : U's';
    }
    // Comes before the lookup because the table holds lower-case keys only: "J" becomes "j", then
    // "y".
    c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    if (auto it = table.find(c); it != table.end()) {
      out += it->second;
      gap = false;
      continue;
    }
    // Persian and Arabic-Indic digits become ASCII ones, U+06F1 giving "1". Decimal digits of
    // other scripts that NFKD leaves alone pass the test below unchanged.
    if (c >= U'\u06F0' && c <= U'\u06F9') c = U'0' + (c - U'\u06F0');
    if (c >= U'\u0660' && c <= U'\u0669') c = U'0' + (c - U'\u0660');
    if (isAlphabetic(c) || u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
      appendRune(out, c);
      gap = false;
    } else if (!gap) {
      // Only the first sign of a run writes a space: ",   " gives one. A space left at the end is
      // trimmed on return.
      out += ' ';
      gap = true;
    }
  }
  return std::string(trimmed(out));
}

reading read(std::string_view title) {
  const patterns& p = pats();
  reading r;
  judge j(r);
  // The temporary lives until the end of this statement, long enough for the copy; a view kept
  // from it would dangle.
  std::string t(bounded(title).view());

  // The extension goes first, because the later tail patterns are anchored to the end: in "Song
  // Remix.mp3" the remix word is last only once ".mp3" is off.
  RE2::Replace(&t, p.audioExt, "");
  RE2::GlobalReplace(&t, p.hashtag, " ");
  t = dashes(t);
  // What follows the first bar is dropped without being judged, so it sets neither take nor
  // credits. A text with nothing before the bar is left whole, or no title would remain.
  if (size_t bar = t.find(" | "); bar != std::string::npos && !blank(t.substr(0, bar))) {
    t.resize(bar);
  }

  // Brackets, innermost first: each pass takes out every bracketed part that holds no other.
  std::vector<std::string> sides;
  // A part is innermost by its own kind of bracket: "[Mix (Official Video)]" goes in one match,
  // since square brackets may hold round ones, and "Official" makes it noise. The same kind
  // nested, as in "((a))", takes one pass a level, so three levels at most.
  for (int pass = 0; pass < 3; pass++) {
    constexpr int kGroups = 9;
    re2::StringPiece m[kGroups + 1];
    std::string next;
    size_t from = 0;
    std::string_view s = t;
    while (p.brackets.Match(s, from, s.size(), RE2::UNANCHORED, m, kGroups + 1)) {
      size_t at = offset(s, m[0]);
      next.append(s.substr(from, at - from));
      // The space keeps the words on both sides apart: "One(Live)Two" becomes "One Two".
      next += ' ';
      std::string inner;
      // Each kind of bracket has its own group and at most one takes part in a match, so joining
      // all nine yields the inner text.
      for (int g = 1; g <= kGroups; g++) inner.append(m[g].data(), m[g].size());
      if (j.sidePart(inner)) sides.push_back(inner);
      from = at + m[0].size();
    }
    next.append(s.substr(from));
    if (next == t) break;
    t = std::move(next);
  }

  // Trailing segments after " - ", " | ", " // " or " ~ " that are noise.
  for (;;) {
    re2::StringPiece m[2];
    std::string_view s = t;
    if (!p.tailPart.Match(s, 0, s.size(), RE2::UNANCHORED, m, 2)) break;
    std::string_view segment(m[1].data(), m[1].size());
    re2::StringPiece slow;
    // "Song - Artist slowed + reverb" has a name before the slowed words, so the segment is kept
    // here and the slowed step below takes out just those words. "Song - Nightcore" has nothing
    // before them and goes to the judge.
    if (p.slowedWords.Match(segment, 0, segment.size(), RE2::UNANCHORED, &slow, 1) &&
        !blank(segment.substr(0, offset(segment, slow)))) {
      break;
    }
    // The first segment from the end that isn't noise stops the loop, which keeps the title in
    // "Artist - Song". "Song - Live - Official Video" loses both segments, the last one first.
    if (j.sidePart(segment)) break;
    t.resize(offset(s, m[0]));
  }

  {
    re2::StringPiece m;
    std::string_view s = t;
    // The tail needs at least one strong word: "Song Official Music Video" is cut to "Song", while
    // "Song Music Video" stays, since those words may be the title.
    if (p.videoTail.Match(s, 0, s.size(), RE2::UNANCHORED, &m, 1) && has(p.strongVideo, m)) {
      t.resize(offset(s, m));
    }
  }
  // featEnd runs to the end of the text, so with a dash it would swallow the title: "Band feat. A
  // - Song" would become "Band" with the guest "a song".
  if (!has(p.dash, t)) {
    re2::StringPiece m[2];
    std::string_view s = t;
    if (p.featEnd.Match(s, 0, s.size(), RE2::UNANCHORED, m, 2)) {
      // The names are copied out before the resize, because m points into t.
      addNames(r.featured, std::string_view(m[1].data(), m[1].size()));
      t.resize(offset(s, m[0]));
    }
  }
  if (r.take.empty()) {
    re2::StringPiece m;
    std::string_view s = t;
    // At offset 0 nothing stands before the word, as in "(Official) Remix" once its bracket is
    // gone; there "Remix" is the title and stays.
    if (p.remixTail.Match(s, 0, s.size(), RE2::UNANCHORED, &m, 1) && offset(s, m) > 0) {
      r.take = "remix";
      t.resize(offset(s, m));
    }
  }
  if (r.take.empty()) {
    re2::StringPiece m[2];
    std::string_view s = t;
    if (p.slowedWords.Match(s, 0, s.size(), RE2::UNANCHORED, m, 2)) {
      // The first group belongs to the slowed and reverb words; it is null when one of the sped-up
      // alternatives matched.
      r.take = m[1].data() != nullptr ? "slowed" : "sped up";
      size_t at = offset(s, m[0]);
      std::string rest =
          std::string(s.substr(0, at)) + " " + std::string(s.substr(at + m[0].size()));
      // Drops everything from the first plus sign left: "Song sped up + bass" ends as "Song".
      if (size_t plus = rest.find('+'); plus != std::string::npos) rest.resize(plus);
      t = std::move(rest);
    }
  }

  r.plain = squeezed(base::Trim(trimmed(t), "-~|/ "));
  r.name = fold(r.plain);
  r.alt = fold(joined(sides));
  r.whole = std::string(trimmed(r.name + " " + r.alt));
  // Everything stood in brackets: "(Intro)" takes its name from the side part. If the brackets
  // held only noise, as in "(Official Video)", plain and name are both empty.
  if (r.name.empty()) {
    r.name = r.whole;
    r.plain = joined(sides);
  }
  return r;
}

split parted(std::string_view text) {
  bounded in(text);
  std::string_view s = in;
  re2::StringPiece m, only;
  int count = 0;
  // Stops at the second dash, which is enough to refuse the text. The separator needs white space
  // on at least one side, so "A-B" has none, and a long dash counts only if the caller ran dashes
  // first.
  for (size_t from = 0;
       count < 2 && from < s.size() && pats().dash.Match(s, from, s.size(), RE2::UNANCHORED, &m, 1);
       from = offset(s, m) + std::max<size_t>(m.size(), 1)) {
    only = m;
    count++;
  }
  if (count != 1) return {};
  split out;
  out.left = std::string(trimmed(s.substr(0, offset(s, only))));
  out.right = std::string(trimmed(s.substr(offset(s, only) + only.size())));
  // With one side empty, as in " - B", the caller gets an empty split instead of half a result.
  out.ok = !out.left.empty() && !out.right.empty();
  if (!out.ok) return {};
  return out;
}

std::vector<std::string> names(std::string_view text) {
  bounded in(text);
  std::vector<std::string> out;
  for (std::string_view piece : splitAt(pats().nameSplit, in)) {
    std::string f = fold(piece);
    if (!f.empty()) out.push_back(std::move(f));
  }
  return out;
}

std::string uploader(std::string_view text) {
  bounded in(text);
  std::string_view s = trimmed(in);
  constexpr std::string_view kTopic = " - Topic";
  if (s.ends_with(kTopic)) s = trimmed(s.substr(0, s.size() - kTopic.size()));
  // The length test keeps an uploader called just "VEVO" from becoming empty. This suffix is
  // matched in capitals and may be glued to the name.
  if (s.size() > 4 && s.ends_with("VEVO")) s = trimmed(s.substr(0, s.size() - 4));
  std::string out(s);
  // Takes off one suffix, the last: "Artist Official Channel" becomes "Artist Official". The
  // pattern wants white space before the word, so a name that is only "TV" stays.
  RE2::Replace(&out, pats().channelTail, "");
  return std::string(trimmed(out));
}

std::vector<std::string> partsOf(std::string_view text) {
  bounded in(text);
  std::string s = dashes(in);
  std::vector<std::string> out;
  // Cutting comes before folding, since fold turns the separators, quotes and brackets into plain
  // spaces. The pieces are views into s, which therefore has to outlive the loop.
  for (std::string_view piece : splitAt(pats().partSplit, s)) {
    for (std::string& run : scripts(fold(piece))) {
      if (!run.empty()) out.push_back(std::move(run));
    }
  }
  return out;
}

}  // namespace zorv::retag::detail
