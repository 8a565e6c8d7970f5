/*
 * Rates how alike two names are and sorts words by writing system. The main measure, similar,
 * tries exact equality first, then equality without a leading article, then spelling without
 * spaces, shared words and, for pairs still under 0.9, consonant skeletons. The public functions
 * bound their own input, so they can be called alone. Scratch buffers are thread_local and belong
 * to one function each, so the calls similar makes to the others don't overwrite its own.
 */
#include "retag/likeness.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.hpp"
#include "retag/text.hpp"

namespace zorv::retag::detail {

namespace {

// The characters of s, in a buffer of the calling thread that the next call reuses.
const std::u32string& runesOf(std::string_view s, std::u32string& buf) {
  // The result is the buffer itself, so two texts compared at once need two buffers. Clearing it
  // first lets the next call reuse its storage.
  buf.clear();
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += base::DecodeRune(s, i, &r);
    buf += r;
  }
  return buf;
}

// Finds the first difference i, then accepts one swap or one extra character there if the rest
// agrees. For "melody" and "meldoy" i is 3, "od" mirrors "do" and "y" is left on both sides.
bool typoRunes(const std::u32string& a, const std::u32string& b) {
  if (a.size() <= 4 || b.size() <= 4) return false;
  const std::u32string& l = a.size() >= b.size() ? a : b;
  const std::u32string& s = a.size() >= b.size() ? b : a;
  size_t i = 0;
  while (i < s.size() && l[i] == s[i]) i++;
  if (l.size() == s.size()) {
    // Equal texts run i to the end and are no typo. A difference in the last character alone has
    // no neighbour to swap with, and i + 1 would be out of range.
    if (i + 1 >= l.size()) return false;
    return l[i] == s[i + 1] && l[i + 1] == s[i] &&
           std::u32string_view(l).substr(i + 2) == std::u32string_view(s).substr(i + 2);
  }
  if (l.size() == s.size() + 1) {
    // The extra character l[i] is skipped: "parallel" and "paralel" part at 5 and both go on with
    // "el". When s is a prefix of l, both rests are empty and match.
    return std::u32string_view(l).substr(i + 1) == std::u32string_view(s).substr(i);
  }
  return false;
}

std::string_view withoutArticle(std::string_view s) {
  re2::StringPiece m;
  if (pats().article.Match(s, 0, s.size(), RE2::ANCHOR_START, &m, 1)) return s.substr(m.size());
  return s;
}

// s without its spaces, in out (a buffer the caller reuses).
const std::string& withoutSpaces(std::string_view s, std::string& out) {
  out.clear();
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

bool hasSpace(std::string_view s) { return s.find(' ') != std::string_view::npos; }

bool isLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }

}  // namespace

// Works down from the surest test to the loosest and returns early once a pair reaches 0.9. The
// order of the arguments doesn't matter.
double similar(std::string_view a_text, std::string_view b_text) {
  bounded a_in(a_text), b_in(b_text);
  std::string_view a = a_in, b = b_in;
  if (a.empty() || b.empty()) return 0;
  if (a == b) return 1;
  std::string_view sa = withoutArticle(a), sb = withoutArticle(b);
  if ((sa.size() != a.size() || sb.size() != b.size()) && sa == sb) return 1;

  thread_local std::string ca_buf, cb_buf;
  const std::string& ca = withoutSpaces(a, ca_buf);
  const std::string& cb = withoutSpaces(b, cb_buf);
  // Plain edit distance is capped at 0.75 so that it can't reach 0.9 by itself: "melody" and
  // "melodi" would score 5/6. Equality or a typo without the spaces lifts c above the cap.
  double c = std::min(spelled(ca, cb), 0.75);
  if (ca == cb) {
    c = 1;
  } else if (typo(ca, cb)) {
    c = 0.95;
  }
  double r = std::max(sharedWords(a, b), c);
  if (r >= 0.9) return r;

  std::string s = skeleton(a);
  // The minimum of 4 also rejects the empty skeleton, which would otherwise make two names in
  // other scripts equal. "salamat kuti" and "selemet kuti" both give "slmtkt" and rate 0.9.
  if (s.size() >= 4 && s == skeleton(b) &&
      ((hasSpace(a) && hasSpace(b) && s.size() >= 5) || (ca.size() >= 6 && cb.size() >= 6))) {
    return 0.9;
  }
  return r;
}

bool typo(std::string_view a, std::string_view b) {
  thread_local std::u32string ra, rb;
  bounded a_in(a), b_in(b);
  return typoRunes(runesOf(a_in, ra), runesOf(b_in, rb));
}

double spelled(std::string_view a_text, std::string_view b_text) {
  thread_local std::u32string ra, rb;
  thread_local std::array<std::vector<size_t>, 3> rows;
  bounded a_in(a_text), b_in(b_text);
  const std::u32string& a = runesOf(a_in, ra);
  const std::u32string& b = runesOf(b_in, rb);
  if (a.empty() || b.empty()) return 0;

  // Rows i-2, i-1 and i of the table of distances between a's first i and b's first j characters.
  for (auto& row : rows) row.assign(b.size() + 1, 0);
  // Three rows are enough, since a swap looks back two. The pointers rotate instead of the rows
  // being copied.
  std::vector<size_t>* two = &rows[0];
  std::vector<size_t>* one = &rows[1];
  std::vector<size_t>* cur = &rows[2];
  for (size_t j = 0; j <= b.size(); j++) (*one)[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    (*cur)[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t d = std::min({(*one)[j] + 1, (*cur)[j - 1] + 1, (*one)[j - 1] + cost});
      // A swap of neighbours costs 1 on top of the state before both characters, so the swapped
      // pair can't be edited again.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d = std::min(d, (*two)[j - 2] + 1);
      }
      (*cur)[j] = d;
    }
    // After both swaps two and one are the last two rows and cur is the oldest, free to be
    // overwritten. The finished row is therefore in one, also after the loop.
    std::swap(two, one);
    std::swap(one, cur);
  }
  double longest = static_cast<double>(std::max(a.size(), b.size()));
  return 1 - static_cast<double>((*one)[b.size()]) / longest;
}

double sharedWords(std::string_view a_text, std::string_view b_text) {
  thread_local std::u32string ra, rb;
  thread_local std::vector<bool> taken;
  bounded a_in(a_text), b_in(b_text);
  std::vector<std::string_view> wa = words(a_in), wb = words(b_in);
  // Without this, two texts without words would divide 0 by 0.
  if (wa.empty() && wb.empty()) return 0;
  taken.assign(wb.size(), false);
  size_t count = 0;
  for (std::string_view x : wa) {
    for (size_t k = 0; k < wb.size(); k++) {
      // A word of b counts for one word of a at most, so a repeated word can't be matched twice
      // and the result stays within 1.
      if (taken[k]) continue;
      if (x == wb[k] || typoRunes(runesOf(x, ra), runesOf(wb[k], rb))) {
        taken[k] = true;
        count++;
        break;
      }
    }
  }
  return 2.0 * static_cast<double>(count) / static_cast<double>(wa.size() + wb.size());
}

std::string skeleton(std::string_view text) {
  bounded in(text);
  std::string_view s = in;
  std::string out;
  char32_t last = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = base::DecodeRune(s, i, &c);
    i += n;
    // Skipped characters leave last as it was, so repeats are dropped across vowels and spaces
    // too: "lol" gives "l".
    if (c == U' ' || c == U'a' || c == U'e' || c == U'i' || c == U'o' || c == U'u') continue;
    bool digit = c >= U'0' && c <= U'9';
    if (c > 0xFF || !(digit || isLetter(c))) return "";
    if (c == last) continue;
    out.append(s.substr(i - n, n));
    last = c;
  }
  return out;
}

bool within(std::string_view a_text, std::string_view b_text) {
  bounded a_in(a_text), b_in(b_text);
  std::string_view a = a_in, b = b_in;
  size_t n =
      static_cast<size_t>(std::count_if(a.begin(), a.end(), [](char c) { return c != ' '; }));
  // Short names turn up by chance inside others. "moon" has 4 bytes and no space, so it is
  // refused; "ab cd" has 4 in two words and passes.
  if ((n <= 4 && !hasSpace(a)) || n <= 3) return false;
  // A hit inside a longer word doesn't end the search: for "river" in "riverside river" the one at
  // 0 fails and the one at 10 counts.
  for (size_t at = b.find(a); at != std::string_view::npos; at = b.find(a, at + 1)) {
    bool starts = at == 0 || b[at - 1] == ' ';
    bool ends = at + a.size() == b.size() || b[at + a.size()] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

std::string scriptOf(std::string_view word) {
  static constexpr std::pair<UScriptCode, std::string_view> kSystems[] = {
      {USCRIPT_LATIN, "Latin"},
      {USCRIPT_ARABIC, "Arabic"},
      {USCRIPT_CYRILLIC, "Cyrillic"},
      {USCRIPT_GREEK, "Greek"},
      {USCRIPT_HEBREW, "Hebrew"},
      {USCRIPT_HANGUL, "Hangul"},
      {USCRIPT_HIRAGANA, "Hiragana"},
      {USCRIPT_KATAKANA, "Katakana"},
      {USCRIPT_HAN, "Han"},
      {USCRIPT_THAI, "Thai"},
      {USCRIPT_DEVANAGARI, "Devanagari"},
  };
  bounded in(word);
  std::string_view s = in;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    i += base::DecodeRune(s, i, &c);
    if (!isLetter(c)) continue;
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode code = uscript_getScript(static_cast<UChar32>(c), &status);
    if (U_SUCCESS(status)) {
      for (const auto& [system, name] : kSystems) {
        if (system == code) return std::string(name);
      }
    }
    // The first letter decides, so a script outside the table ends the search here instead of
    // trying later letters.
    return "Other";
  }
  return "";
}

std::vector<std::string> scripts(std::string_view text) {
  bounded in(text);
  std::vector<std::string> out;
  std::string run, last;
  for (std::string_view word : words(in)) {
    std::string w = scriptOf(word);
    // A run closes only when both it and the new word have a known script and the two differ.
    // Leading words without letters thus join the first script: "123 мир abc" splits before "abc".
    if (!run.empty() && !w.empty() && !last.empty() && w != last) {
      out.push_back(std::move(run));
      run.clear();
    }
    if (!run.empty()) run += ' ';
    run += word;
    if (!w.empty()) last = std::move(w);
  }
  out.push_back(std::move(run));
  return out;
}

}  // namespace zorv::retag::detail
