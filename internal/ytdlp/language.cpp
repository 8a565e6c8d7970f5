/*
 * Rewrites a yt-dlp format selector so that sound in a wanted language is tried first.
 * PreferLanguage turns the language into its codes, cuts the selector at '/' into alternatives,
 * and has soundIn cut each of those at '+' to put a language filter on the sound parts. A changed
 * alternative goes before its original, so the original remains the fallback. When no codes are
 * found or the selector can't be cut, the selector is returned as it came.
 */
#include "ytdlp/language.hpp"

#include <algorithm>
#include <array>

#include "base/unicode.hpp"
#include "ytdlp/text.hpp"

namespace zorv::ytdlp {

namespace {

constexpr std::array<std::string_view, 8> kSoundSelectors = {
    "ba", "ba*", "bestaudio", "bestaudio*", "wa", "wa*", "worstaudio", "worstaudio*"};

struct CodePair {
  std::string_view terminology;
  std::string_view bibliographic;
};

// The languages for which ISO 639-2 has a bibliographic code beside the terminology code.
constexpr std::array<CodePair, 20> kBibliographic = {{
    {"fra", "fre"}, {"deu", "ger"}, {"zho", "chi"}, {"nld", "dut"}, {"ces", "cze"},
    {"ell", "gre"}, {"fas", "per"}, {"hye", "arm"}, {"kat", "geo"}, {"isl", "ice"},
    {"mkd", "mac"}, {"msa", "may"}, {"mya", "bur"}, {"ron", "rum"}, {"slk", "slo"},
    {"sqi", "alb"}, {"eus", "baq"}, {"cym", "wel"}, {"bod", "tib"}, {"mri", "mao"},
}};

bool IsSoundSelector(std::string_view head) {
  return std::find(kSoundSelectors.begin(), kSoundSelectors.end(), head) != kSoundSelectors.end();
}

}  // namespace

namespace detail {

std::vector<std::string> languageCodes(std::string_view language) {
  std::optional<base::Language> read = base::ReadLanguage(language);
  if (!read) return {};
  std::vector<std::string> codes = {read->Code, read->ISO3};
  for (const CodePair& pair : kBibliographic) {
    // codes[1] is the three-letter code only until the sorting below, so this lookup has to come
    // first. For "de" it holds "deu", which adds "ger".
    if (pair.terminology == codes[1]) codes.emplace_back(pair.bibliographic);
  }
  std::erase_if(codes, [](const std::string& code) { return code.empty(); });
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

// One pass with two states: depth counts open square brackets, and quote holds the quote character
// that is open, or 0. The separator cuts only at depth 0.
std::pair<std::vector<std::string>, bool> split(std::string_view selector, char separator) {
  std::vector<std::string> parts;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < selector.size(); i++) {
    char c = selector[i];
    if (quote != 0) {
      // Inside quotes only the same quote character matters, so a ']' or '+' in a quoted value
      // neither closes the bracket nor cuts.
      if (c == quote) quote = 0;
      continue;
    }
    if (depth > 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == '[') {
      depth++;
    } else if (c == ']') {
      if (--depth < 0) return {{}, false};
    } else if (depth == 0 && (c == '(' || c == ')')) {
      return {{}, false};
    } else if (depth == 0 && c == separator) {
      parts.emplace_back(selector.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0 || quote != 0) return {{}, false};
  // The rest is added even when empty, so "a//b/" gives "a", "", "b", "" and joining the parts
  // restores the selector.
  parts.emplace_back(selector.substr(start));
  return {std::move(parts), true};
}

std::pair<std::string, bool> soundIn(std::string_view alternative, std::string_view filter) {
  // An alternative that already mentions a language keeps its own choice. The search covers the
  // whole text, not just the filter names.
  if (alternative.find("language") != std::string_view::npos) {
    return {std::string(alternative), false};
  }
  auto [parts, ok] = split(alternative, '+');
  if (!ok) return {std::string(alternative), false};
  bool changed = false;
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    std::string_view part = parts[i];
    // The head is the part without its filters and its ".N" suffix: "ba.2[ext=m4a]" becomes "ba.2"
    // and then "ba".
    std::string_view head = part.substr(0, part.find('['));
    head = TrimSpace(head.substr(0, head.find('.')));
    if (i > 0) out += '+';
    if (IsSoundSelector(head)) {
      // Trimmed so that the filter directly follows the selector, with no blank between them.
      out += TrimSpace(part);
      out += filter;
      changed = true;
    } else {
      out += part;
    }
  }
  return {std::move(out), changed};
}

}  // namespace detail

std::string PreferLanguage(std::string_view selector, std::string_view language) {
  std::vector<std::string> codes = detail::languageCodes(language);
  if (selector.empty() || codes.empty()) return std::string(selector);
  auto [alternatives, ok] = detail::split(selector, '/');
  if (!ok) return std::string(selector);

  std::string joined;
  for (const std::string& code : codes) {
    if (!joined.empty()) joined += '|';
    joined += code;
  }
  // The end of the pattern demands '-', '_' or the end of the text after the code, so "de" and
  // "de-AT" match but "den" does not.
  std::string filter = "[language~='(?i)^(?:" + joined + ")(?:[-_]|$)']";

  std::vector<std::string> out;
  auto add = [&out](std::string alternative) {
    // Repeats are dropped and the first place is kept, so "ba/ba" ends as the filtered "ba"
    // followed by one plain "ba".
    if (std::find(out.begin(), out.end(), alternative) == out.end()) {
      out.push_back(std::move(alternative));
    }
  };
  for (const std::string& alternative : alternatives) {
    auto [with_language, changed] = detail::soundIn(alternative, filter);
    if (changed) add(std::move(with_language));
    add(alternative);
  }
  std::string result;
  for (size_t i = 0; i < out.size(); i++) {
    if (i > 0) result += '/';
    result += out[i];
  }
  return result;
}

}  // namespace zorv::ytdlp
