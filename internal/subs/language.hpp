// Telling the language of a caption file from its words: the writing system for languages with a
// script of their own, else counts of very common words of thirteen Latin-script languages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv::subs {

// A language code ("ja", "ru", "en", "da", ...) or empty when the text gives too little evidence.
std::string Language(std::string_view data);

namespace detail {

// The spoken words of a caption file, lower-cased, at most 3000.
std::vector<std::string> spoken(std::string_view text);

// The language whose script holds more than half of the words' characters, or empty.
std::string byScript(const std::vector<std::string>& words);

// Whether the file has more text lines than lines naming pictures (thumbnail tracks have none).
bool hasWords(std::string_view data);

}  // namespace detail
}  // namespace zorv::subs
