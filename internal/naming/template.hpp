// File-name templates such as "{artist} - {title}" or "{show} S{season}E{episode} - {title}":
// text with field names in braces ("{{" and "}}" are literal braces), checked when the user saves
// one and filled from a download's tags. Filling drops the literal text that goes with an empty
// field, so missing information leaves no stray separators or empty brackets behind.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "meta/meta.hpp"

namespace zorv::naming {

// A template without any field.
inline const base::Error ErrNoFields =
    base::New("write how to name the files, such as {artist} - {title}");

// What a template is filled from: a download's tags, its place in its list and the list's name.
struct Values {
  meta::Tags Tags;
  std::string Number;
  std::string List;

  // One field's text: "title" and "artist" with featured artists moved into the title, numbers
  // with at least two digits ("disc" plain), "year" the date's first four bytes; "" when unknown.
  std::string field(std::string_view name) const;
};

class Template {
 public:
  struct Parsed {
    std::vector<std::string> literals;  // always one more than fields
    std::vector<std::string> fields;    // trimmed, lower-case field names
  };

  Template() = default;
  Template(std::string text) : text_(std::move(text)) {}  // NOLINT: a template is its text
  Template(const char* text) : text_(text) {}             // NOLINT

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

  // The literal parts and the fields in between, or what is wrong with the template.
  base::Result<Parsed> parse() const;

  // What is wrong with the template, or success.
  base::Error Check() const;

  // The file name (without extension) the template gives for values, made safe; "" when the
  // template does not parse or every field is empty.
  std::string Name(const Values& values) const;

  friend bool operator==(const Template&, const Template&) = default;

 private:
  std::string text_;
};

// One field offered to the user, with its help text.
struct Field {
  std::string Name;
  std::string About;

  friend bool operator==(const Field&, const Field&) = default;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("name", &Field::Name), F("about", &Field::About));
  }
};

// The fields offered for each kind of download.
struct FieldSet {
  std::vector<Field> Songs;
  std::vector<Field> Videos;
  std::vector<Field> Episodes;
  std::vector<Field> Any;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("songs", &FieldSet::Songs), F("videos", &FieldSet::Videos),
                           F("episodes", &FieldSet::Episodes), F("any", &FieldSet::Any));
  }
};

// The fields offered to the user, by kind.
FieldSet Offered();

// A list entry's naming: its template, its place in the list and the list's name.
struct Naming {
  naming::Template Template;
  std::string Number;
  std::string List;

  // The template is not empty.
  bool IsSet() const { return !Template.empty(); }
  // Every field is empty: left out of JSON where a record marks it omit-empty.
  bool IsZero() const { return Template.empty() && Number.empty() && List.empty(); }

  // The template filled from tags, Number and List.
  std::string Name(const meta::Tags& tags) const;

  friend bool operator==(const Naming&, const Naming&) = default;
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("template", &Naming::Template),
                           F("number", &Naming::Number, kOmitEmpty),
                           F("list", &Naming::List, kOmitEmpty));
  }
};

namespace detail {

// The artist and title with featured artists moved from the artist into the title, when the
// album artist shows who the main artist is: "A, B" on an album of "A" gives "A" and
// "Song (feat. B)".
std::pair<std::string, std::string> fileCredits(const meta::Tags& tags);

// The names of a comma-separated list, trimmed, empty ones dropped.
std::vector<std::string> namesOf(std::string_view text);

// "A", "A and B", "A, B and C".
std::string joinNames(const std::vector<std::string>& names);

// Every field name in braces, in order, separated by spaces.
std::string fieldList();

}  // namespace detail

}  // namespace zorv::naming

// A template is written and read as its text.
template <>
struct zorv::base::json::Codec<zorv::naming::Template> {
  static void Write(Writer& w, const naming::Template& v) { w.String(v.text()); }
  static void Read(Source& s, naming::Template* out, Reader& r) {
    std::string text = out->text();
    Codec<std::string>::Read(s, &text, r);
    *out = naming::Template(std::move(text));
  }
  static bool IsEmpty(const naming::Template& v) { return v.empty(); }
};
template <>
struct zorv::base::json::TsType<zorv::naming::Template> {
  static std::string Of(TypeScript&) { return "string"; }
};
