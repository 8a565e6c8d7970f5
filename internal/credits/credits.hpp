// The open-source notices and the other fixed texts about the program: its licence agreement,
// its author and the page of its Firefox add-on. The notices are one JSON document made at build
// time from the licence files of what the program ships and links; Load decodes it afresh on
// every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace zorv::credits {

// One program, font, library or data source.
struct Part {
  std::string Name;
  std::string Version;  // may be empty
  std::string License;  // the licence's short name
  std::string Note;     // what it is for, or which packages; may be empty
  int64_t Text = 0;     // the index of its licence text in Notices::Texts

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("name", &Part::Name), F("version", &Part::Version, kOmitEmpty),
                           F("license", &Part::License), F("note", &Part::Note, kOmitEmpty),
                           F("text", &Part::Text));
  }
};

struct Group {
  std::string Title;
  std::vector<Part> Parts;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("title", &Group::Title), F("parts", &Group::Parts));
  }
};

struct Notices {
  std::vector<Group> Groups;
  std::vector<std::string> Texts;  // the full licence texts, each once

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("groups", &Notices::Groups), F("texts", &Notices::Texts));
  }
};

// Decodes the notices document carried in the program.
base::Result<Notices> Load();

// The program's licence agreement, as it stands in the repository's "LICENSE-AGREEMENT.txt".
std::string_view License();

// Who made the program and their web page; the page where the Firefox add-on is installed.
// All three are settings of the build.
struct Author {
  std::string Name;
  std::string Page;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("name", &Author::Name), F("page", &Author::Page));
  }
};
Author TheAuthor();
std::string_view FirefoxAddonPage();

namespace detail {
// The embedded notices document and licence agreement (generated sources).
std::string_view document();
std::string_view agreement();
}  // namespace detail

}  // namespace zorv::credits
