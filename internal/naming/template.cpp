/*
 * Turns a template's text into a file name in two steps: parse() splits the text into literals and
 * field names, then Template::Name looks each field up in Values, removes the literals that
 * belonged to empty fields and joins the rest. Nothing is cached, so Check and each Name call
 * parse the text afresh. The field table decides which names parse, while Values::field holds the
 * lookup itself, so a new field needs an entry in both.
 */
#include "naming/template.hpp"

#include <algorithm>
#include <array>

#include "base/format.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "naming/patterns.hpp"
#include "naming/safe.hpp"

namespace zorv::naming {

namespace {

struct FieldInfo {
  std::string_view name;
  std::string_view about;
};

// Every field, in the order that messages list them.
constexpr std::array<FieldInfo, 12> kFields = {{
    {"title", "The song's or video's title"},
    {"artist", "Its artist, or else who put it up. Featured artists are named in the title"},
    {"album", "Its album"},
    {"album_artist", "Its album's artist"},
    {"track", "Its number on the album: 07"},
    {"disc", "Its disc of the album"},
    {"year", "Its year"},
    {"show", "The show an episode is of"},
    {"season", "An episode's season: 02"},
    {"episode", "An episode's number: 05"},
    {"n", "Its place in the list: 07"},
    {"playlist", "The list's name"},
}};

bool IsField(std::string_view name) {
  return std::any_of(kFields.begin(), kFields.end(),
                     [&](const FieldInfo& f) { return f.name == name; });
}

// The result follows the order of names, not that of the table; a name the table lacks adds
// nothing.
std::vector<Field> FieldsNamed(std::initializer_list<std::string_view> names) {
  std::vector<Field> out;
  for (std::string_view name : names) {
    for (const FieldInfo& f : kFields) {
      if (f.name == name) out.push_back({std::string(f.name), std::string(f.about)});
    }
  }
  return out;
}

// 7 gives "07" and 123 stays "123". Zero and below mean unknown and give "", which Name treats as
// an empty field.
std::string TwoDigits(int64_t n) { return n > 0 ? base::Sprintf("%02d", n) : ""; }

// Takes an empty bracket pair around an empty field out of the literals beside it.
void DropBracketPair(std::string& before, std::string& after) {
  // Spaces between the brackets and the field are ignored, so "( " and " )" still make a pair.
  // With " (" and ")" the strings become " " and "".
  std::string_view b = base::TrimRight(before, " ");
  std::string_view a = base::TrimLeft(after, " ");
  if (b.empty() || a.empty()) return;
  char close = 0;
  switch (b.back()) {
    case '(':
      close = ')';
      break;
    case '[':
      close = ']';
      break;
    case '{':
      close = '}';
      break;
    default:
      return;
  }
  if (a.front() != close) return;
  // b and a are views into before and after, so both results are copied out before either string
  // is overwritten.
  std::string new_before(b.substr(0, b.size() - 1));
  std::string new_after(a.substr(1));
  before = std::move(new_before);
  after = std::move(new_after);
}

}  // namespace

namespace detail {

std::string fieldList() {
  std::string out;
  for (const FieldInfo& f : kFields) {
    if (!out.empty()) out += ' ';
    out += "{" + std::string(f.name) + "}";
  }
  return out;
}

std::vector<std::string> namesOf(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  // After a trailing comma start equals the size; that last round finds an empty piece, drops it
  // and ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view name = base::TrimSpace(text.substr(start, comma - start));
    if (!name.empty()) names.emplace_back(name);
    start = comma + 1;
  }
  return names;
}

std::string joinNames(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return names[0];
  std::string out;
  // Stops one short of the end, since the last name goes after " and ".
  for (size_t i = 0; i + 1 < names.size(); i++) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out + " and " + names.back();
}

std::pair<std::string, std::string> fileCredits(const meta::Tags& tags) {
  std::vector<std::string> album_artists = namesOf(tags.AlbumArtist);
  std::vector<std::string> artists = namesOf(tags.Artist);
  // "Various Artists" as the only album artist doesn't tell who the main artist is, so the tags
  // then stay as they are.
  bool various = album_artists.size() == 1 &&
                 base::FoldCase(album_artists[0]) == base::FoldCase("Various Artists");
  if (album_artists.empty() || artists.empty() || various) return {tags.Artist, tags.Title};

  std::vector<std::string> main_names;
  // Lower-cased for comparing only; featured keeps the spelling of the artist tag.
  for (const std::string& name : album_artists) main_names.push_back(base::ToLower(name));
  std::vector<std::string> featured;
  bool any_main = false;
  for (const std::string& name : artists) {
    if (std::find(main_names.begin(), main_names.end(), base::ToLower(name)) != main_names.end()) {
      any_main = true;
    } else {
      featured.push_back(name);
    }
  }
  // Both sorts are needed: "A, B" on an album of "C" has no main artist to keep, and "A" on an
  // album of "A" has nobody to move.
  if (!any_main || featured.empty()) return {tags.Artist, tags.Title};

  std::string title(base::TrimSpace(tags.Title));
  // A title that already credits someone gets no second credit. An empty title stays empty, so
  // that its field still counts as empty.
  if (!title.empty() && !RE2::PartialMatch(title, patterns().featuring)) {
    title += " (feat. " + joinNames(featured) + ")";
  }
  return {std::string(base::TrimSpace(tags.AlbumArtist)), title};
}

}  // namespace detail

// Names must come in lower case, as parse() leaves them; an unknown one gives "".
std::string Values::field(std::string_view name) const {
  if (name == "title") return detail::fileCredits(Tags).second;
  if (name == "artist") return detail::fileCredits(Tags).first;
  if (name == "album") return Tags.Album;
  if (name == "album_artist") return Tags.AlbumArtist;
  if (name == "show") return Tags.Show;
  if (name == "track") return TwoDigits(Tags.Track);
  if (name == "season") return TwoDigits(Tags.Season);
  if (name == "episode") return TwoDigits(Tags.Episode);
  if (name == "disc") return Tags.Disc > 0 ? base::Sprintf("%d", Tags.Disc) : "";
  // Dates are year first; the cut never splits a character of an odd one.
  if (name == "year")
    return Tags.Date.size() >= 4 ? std::string(detail::truncateUTF8(Tags.Date, 4)) : "";
  if (name == "n") return Number;
  if (name == "playlist") return List;
  return "";
}

base::Result<Template::Parsed> Template::parse() const {
  Parsed p;
  std::string literal;
  const std::string& t = text_;
  for (size_t i = 0; i < t.size();) {
    char c = t[i];
    // Tested before a single brace, from left to right: "{{{title}}}" reads as a literal "{", the
    // field title and a literal "}".
    bool doubled = i + 1 < t.size() && t[i + 1] == c;
    if ((c == '{' || c == '}') && doubled) {
      literal += c;
      i += 2;
    } else if (c == '{') {
      size_t close = t.find('}', i + 1);
      if (close == std::string::npos) return base::Fail(base::New("a { has no } to close it"));
      std::string name =
          base::ToLower(base::TrimSpace(std::string_view(t).substr(i + 1, close - i - 1)));
      if (!IsField(name)) {
        return base::Fail(
            base::Errorf("there's no field {%s}; there are %s", name, detail::fieldList()));
      }
      p.literals.push_back(std::move(literal));
      // A moved-from string has no guaranteed content, so it is emptied before the next literal is
      // gathered.
      literal.clear();
      p.fields.push_back(std::move(name));
      i = close + 1;
    } else if (c == '}') {
      return base::Fail(base::New("a } has no { before it"));
    } else {
      literal += c;
      i++;
    }
  }
  if (p.fields.empty()) return base::Fail(ErrNoFields);
  // Added even when empty: Name relies on a literal standing on both sides of each field.
  p.literals.push_back(std::move(literal));
  return p;
}

base::Error Template::Check() const {
  auto parsed = parse();
  return parsed ? base::Error() : parsed.error();
}

std::string Template::Name(const Values& values) const {
  auto parsed = parse();
  if (!parsed) return "";
  std::vector<std::string>& literals = parsed->literals;
  const std::vector<std::string>& fields = parsed->fields;
  std::vector<std::string> texts;
  // Made safe before the test for emptiness, so a value of which Safe leaves nothing counts as an
  // empty field.
  for (const std::string& name : fields) texts.push_back(Safe(values.field(name), ""));

  bool any_text = false;
  for (size_t i = 0; i < fields.size(); i++) {
    if (!texts[i].empty()) {
      any_text = true;
      continue;
    }
    // Brackets go first, because clearing only one literal would leave the other half behind. In
    // "{title} ({year})" without a year, " (" and ")" become " " and "", and the " " is then
    // cleared.
    DropBracketPair(literals[i], literals[i + 1]);
    // The separator that joins the empty field to the text before it goes; before any text,
    // the one that joins it to the field after it.
    if (any_text) {
      literals[i].clear();
    } else if (i + 1 < fields.size()) {
      literals[i + 1].clear();
    }
  }
  // Literals alone make no name: "{{{title}}}" without a title gives "", not "{}".
  if (!any_text) return "";
  std::string joined;
  for (size_t i = 0; i < fields.size(); i++) joined += literals[i] + texts[i];
  joined += literals.back();
  // The second pass covers the literals and whatever the joining produced, such as the colon in
  // "{artist}: {title}".
  return Safe(joined, "");
}

// The album_artist and disc fields parse but are not offered in these lists. The order here is the
// order in the JSON.
FieldSet Offered() {
  return FieldSet{
      .Songs = FieldsNamed({"artist", "title", "album", "track", "year", "n", "playlist"}),
      .Videos = FieldsNamed({"n", "title", "artist", "playlist"}),
      .Episodes = FieldsNamed({"show", "season", "episode", "title"}),
      .Any = FieldsNamed({"artist", "title", "album", "track", "year", "show", "season", "episode",
                          "n", "playlist"}),
  };
}

// Template here is the member, which hides the class of the same name.
std::string Naming::Name(const meta::Tags& tags) const {
  return Template.Name(Values{.Tags = tags, .Number = Number, .List = List});
}

}  // namespace zorv::naming
