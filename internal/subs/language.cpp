/*
 * Guesses the language of a caption text in two stages. The text is cut into lower-case words,
 * leaving out timing lines and markup. If one writing system holds more than half of the
 * characters, it decides. Otherwise the words are counted against a table of common words, and the
 * best row wins only with enough hits and a clear lead. The word sets and the picture pattern are
 * built once, on first use, and then only read. A separate check tells captions from lists of
 * pictures.
 */
#include "subs/language.hpp"

#include <re2/re2.h>

#include <array>
#include <set>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "subs/text.hpp"

namespace zorv::subs {

namespace {

constexpr size_t kMaxWords = 3000;

struct WordRow {
  std::string_view lang;
  std::string_view words;
};

// The eighteen commonest words of each language, lower case.
constexpr std::array<WordRow, 13> kWordTable{{
    {"en", "the and you that is to of it what this i'm are was have with your don't be"},
    {"nl", "de het een en je ik dat niet is van wat ze zijn maar hij er we dit"},
    {"de", "der die das und ich nicht ist du es sie ein zu wir was mit den mir ja"},
    {"fr", "le la les et je vous que est pas un une de tu il ce c'est des qui"},
    {"es", "el la que de y no es en lo un por qué los se con una para está"},
    {"pt", "o a que de não é um e você do da eu os uma isso com para está"},
    {"it", "il di che e non è la un per sono mi ho lo ma cosa questo ti una"},
    {"sv", "och det att jag är en inte du på som har vi med för den vad kan så"},
    {"da", "og det jeg er at du ikke en til har vi på med der hvad den for kan"},
    {"no", "og det jeg er å du ikke en til har vi på med som hva den for kan"},
    {"pl", "nie się to jest że w i na co ja z tak jak mi ale o do czy"},
    {"tr", "bir ve bu ne da de ben sen mi için çok var o değil ama evet şey daha"},
    {"id", "yang dan itu aku kau tidak ini di apa kita ada akan dia saya untuk dengan kamu ya"},
}};

// lang is a view into the table's string literals, which live as long as the program.
struct WordSet {
  std::string_view lang;
  std::set<std::string, std::less<>> words;
};

// Initialising a local static is thread-safe in C++, so concurrent first calls still build the
// sets once.
const std::vector<WordSet>& WordSets() {
  static const std::vector<WordSet> sets = [] {
    std::vector<WordSet> out;
    for (const WordRow& row : kWordTable) {
      WordSet set{row.lang, {}};
      for (std::string_view w : detail::Split(row.words, " ")) set.words.emplace(w);
      out.push_back(std::move(set));
    }
    return out;
  }();
  return sets;
}

const RE2& PicturePattern() {
  // The extension must be followed by "#xywh=" or the end of the line:
  // "sprite.JPEG#xywh=0,0,160,90" matches, "a.png.txt" doesn't.
  static const RE2 re(R"((?i)\.(jpe?g|png|webp)(#xywh=|$))");
  return re;
}

// Whether a trimmed line carries no caption text: blank, the header, a timing line or a number.
bool IsFrameLine(std::string_view line) {
  return line.empty() || line == "WEBVTT" || line.find("-->") != std::string_view::npos ||
         detail::AllDigits(line);
}

// Lists the small letters only, which is enough because spoken lower-cases the text first. Russian
// doesn't use these four.
bool IsUkrainianLetter(char32_t r) { return r == U'і' || r == U'ї' || r == U'є' || r == U'ґ'; }

}  // namespace

namespace detail {

// A word is a run of letters and apostrophes within one line; anything else ends it.
std::vector<std::string> spoken(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view raw : Split(text, "\n")) {
    std::string_view trimmed = TrimSpace(raw);
    if (IsFrameLine(trimmed)) continue;
    std::string line(trimmed);
    // Markup becomes a space rather than nothing, so that the words on both sides of a tag stay
    // apart.
    RE2::GlobalReplace(&line, MarkupPattern(), " ");
    line = base::ToLower(line);
    std::string word;
    bool in_word = false;
    // Strips outer apostrophes, so 'quoted' gives quoted while don't stays whole. A run of nothing
    // but apostrophes adds an empty word, which still counts towards the number of words.
    auto finish = [&] {
      if (!in_word) return;
      size_t first = word.find_first_not_of('\'');
      words.push_back(first == std::string::npos
                          ? std::string()
                          : word.substr(first, word.find_last_not_of('\'') - first + 1));
      word.clear();
      in_word = false;
    };
    for (size_t i = 0; i < line.size() && words.size() < kMaxWords;) {
      char32_t r;
      size_t n = base::DecodeRune(line, i, &r);
      // A malformed byte comes back as kRuneError with length 1 and ends the word as punctuation
      // does.
      bool valid = !(r == base::kRuneError && n == 1);
      if (r == '\'' || (valid && base::IsLetter(r))) {
        word.append(line, i, n);
        in_word = true;
      } else {
        finish();
      }
      i += n;
    }
    // The last word of a line has no separator after it, so it is stored here.
    if (words.size() < kMaxWords) finish();
    if (words.size() >= kMaxWords) break;
  }
  return words;
}

std::string byScript(const std::vector<std::string>& words) {
  int total = 0, ja = 0, ko = 0, zh = 0, uk = 0, cyrillic = 0, ar = 0, he = 0, el = 0, th = 0,
      hi = 0;
  for (const std::string& word : words) {
    for (size_t i = 0; i < word.size();) {
      char32_t r;
      i += base::DecodeRune(word, i, &r);
      // Every character counts, apostrophes and Latin letters too, so a script must outweigh all
      // the rest together: 4 of 8 isn't enough.
      total++;
      std::string script = base::ScriptName(r);
      if (script == "Hiragana" || script == "Katakana") {
        ja++;
      } else if (script == "Hangul") {
        ko++;
      } else if (script == "Han") {
        zh++;
      } else if (IsUkrainianLetter(r)) {
        // Counted in both, because this branch keeps the letter from reaching the Cyrillic one
        // below.
        uk++;
        cyrillic++;
      } else if (script == "Cyrillic") {
        cyrillic++;
      } else if (script == "Arabic") {
        ar++;
      } else if (script == "Hebrew") {
        he++;
      } else if (script == "Greek") {
        el++;
      } else if (script == "Thai") {
        th++;
      } else if (script == "Devanagari") {
        hi++;
      }
    }
  }
  // Japanese mixes kana with Han characters, so one kana is enough to count both together. This
  // must come before the Chinese test: eight Han and one kana give 9 < 18 here, but would also
  // pass there with 9 < 16.
  if (ja > 0 && total < 2 * (zh + ja)) return "ja";
  if (total < 2 * zh) return "zh";
  // More than one Ukrainian letter in 200 Cyrillic ones means Ukrainian: one in 150 gives "uk",
  // one in 252 gives "ru".
  if (total < 2 * cyrillic) return cyrillic < 200 * uk ? "uk" : "ru";
  const std::pair<const char*, int> rest[] = {{"ko", ko}, {"ar", ar}, {"he", he},
                                              {"el", el}, {"th", th}, {"hi", hi}};
  // At most one script can hold more than half, so the order of this list doesn't matter.
  for (const auto& [code, count] : rest) {
    if (total < 2 * count) return code;
  }
  return "";
}

bool hasWords(std::string_view data) {
  int pictures = 0, text = 0;
  for (std::string_view raw : Split(data, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (IsFrameLine(line)) continue;
    if (RE2::PartialMatch(line, PicturePattern())) {
      pictures++;
    } else {
      text++;
    }
  }
  // A tie, or a file with neither kind of line, counts as having no words.
  return text > pictures;
}

}  // namespace detail

std::string Language(std::string_view data) {
  std::vector<std::string> words = detail::spoken(data);
  if (words.empty()) return "";
  if (std::string script = detail::byScript(words); !script.empty()) return script;
  size_t best = 0, second = 0;
  std::string_view best_lang;
  for (const WordSet& set : WordSets()) {
    size_t count = 0;
    // Repeats count each time, so three times "ich" gives three hits.
    for (const std::string& w : words) count += set.words.count(w);
    if (count > best) {
      // The old leader becomes the runner-up, so second stays the next highest count whatever the
      // order of the rows. A tie leaves second equal to best.
      second = best;
      best = count;
      best_lang = set.lang;
    } else if (count > second) {
      second = count;
    }
  }
  // Needs 8 hits, a tenth of all words, and one and a half times the runner-up. Danish 15 against
  // Norwegian 10 passes with 30 >= 30; 12 against 10 fails with 24 < 30, which keeps closely
  // related languages from being mixed up.
  if (best >= 8 && best * 10 >= words.size() && best * 2 >= second * 3) {
    return std::string(best_lang);
  }
  return "";
}

}  // namespace zorv::subs
