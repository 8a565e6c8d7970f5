// Preferring the sound tracks of one language. PreferLanguage rewrites a yt-dlp format selector so
// that yt-dlp first tries sound formats in the language and then the selector as it was. Only the
// sound parts are touched, and a selector that cannot be taken apart safely stays as it is. The
// filter it adds is a Python regular expression that yt-dlp evaluates; it is never compiled here.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::ytdlp {

// The selector with sound-only alternatives in `language` (a BCP 47 tag such as "de" or "pt-BR")
// put before each alternative that has a sound part.
std::string PreferLanguage(std::string_view selector, std::string_view language);

namespace detail {
// The codes a format's language may carry: the base language's own code, its ISO 639-2 code and,
// where ISO 639-2 has one, the bibliographic code; sorted, without repeats ("de", "deu", "ger").
std::vector<std::string> languageCodes(std::string_view language);
// The selector cut at every `separator` outside square brackets; false when it cannot be taken
// apart (unbalanced brackets or quotes, or a group in parentheses).
std::pair<std::vector<std::string>, bool> split(std::string_view selector, char separator);
// One alternative with `filter` added to each of its sound parts; false when nothing changed.
std::pair<std::string, bool> soundIn(std::string_view alternative, std::string_view filter);
}  // namespace detail

}  // namespace zorv::ytdlp
