/*
 * Checks templates from parsing to the finished name, mostly through tables of cases that compare
 * exact strings. The parsing tests fix the error messages and the split into literals and fields;
 * the naming tests fill templates from small hand-made tags and so also cover Values::field,
 * fileCredits and Safe. The last tests compare whole JSON texts, so a change to a help text, a key
 * or the order of fields shows up here.
 */
#include "naming/template.hpp"

#include <gtest/gtest.h>

namespace zorv::naming {
namespace {

// Written out by hand in the order of the field table, so adding or moving a field there means
// changing this too.
const std::string kAllFields =
    "{title} {artist} {album} {album_artist} {track} {disc} {year} {show} {season} {episode} "
    "{n} {playlist}";

// In "{title}}x}" the field ends at the first }, which leaves the second one single before the x.
// "{{title}}" is only literal text in braces, so it fails for having no field.
TEST(TemplateParse, Errors) {
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"{artists}", "there's no field {artists}; there are " + kAllFields},
      {"{ Bogus Name }", "there's no field {bogus name}; there are " + kAllFields},
      {"a {title", "a { has no } to close it"},
      {"title}", "a } has no { before it"},
      {"{title}}x}", "a } has no { before it"},
      {"just text", "write how to name the files, such as {artist} - {title}"},
      {"{{title}}", "write how to name the files, such as {artist} - {title}"},
      {"", "write how to name the files, such as {artist} - {title}"},
  };
  for (const auto& c : cases) {
    base::Error err = Template(c.text).Check();
    // An Error is true when it holds a failure; the message is read only after that is sure.
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.message) << c.text;
  }
  // Callers can recognize this failure by the error itself, not just by its text.
  EXPECT_TRUE(base::Is(Template("nothing").Check(), ErrNoFields));
}

// The first two braces make a literal "{", the third opens the field, and after its } the next two
// make a literal "}" that joins " - " in one piece.
TEST(TemplateParse, LiteralsAndFields) {
  auto p = Template("{{{ Artist }}} - {title}!").parse();
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->fields, (std::vector<std::string>{"artist", "title"}));
  EXPECT_EQ(p->literals, (std::vector<std::string>{"{", "} - ", "!"}));
  // The same field may appear twice; a false Error means success.
  EXPECT_FALSE(Template("{Artist} and { artist }").Check());
}

// Leaves the album artist unset, so fileCredits hands artist and title back unchanged.
meta::Tags Song(std::string artist, std::string title) {
  meta::Tags t;
  t.Artist = std::move(artist);
  t.Title = std::move(title);
  return t;
}

TEST(TemplateName, EmptyFieldsTakeTheirSeparators) {
  struct Case {
    std::string tmpl;
    meta::Tags tags;
    std::string want;
  };
  meta::Tags with_year = Song("A", "T");
  with_year.Date = "2019-05-01";
  meta::Tags episode;
  episode.Show = "Show";
  episode.Season = 1;
  episode.Episode = 5;
  episode.Title = "Pilot";
  meta::Tags no_episode = episode;
  // Episode 0 counts as unknown, so the "E" before it goes too while " - " stays to join the
  // title: "Show S01 - Pilot".
  no_episode.Episode = 0;
  // While no text has come yet, an empty field takes the literal after it: with artist and album
  // empty, "{artist} - {album} - {title}" loses both separators and gives "T". The last cases show
  // Safe at work on reserved names, on separators in values and literals, and on dots and spaces
  // at the ends.
  const Case cases[] = {
      {"{artist} - {title}", Song("A", "T"), "A - T"},
      {"{artist} - {title}", Song("", "T"), "T"},
      {"{artist} - {title}", Song("A", ""), "A"},
      {"{artist} - {title}", Song("", ""), ""},
      {"{artist} - {title} ({year})", Song("A", "T"), "A - T"},
      {"{artist} - {title} ({year})", with_year, "A - T (2019)"},
      {"({year}) {title}", Song("A", "T"), "T"},
      {"{title} [{album}]", Song("A", "T"), "T"},
      {"{show} S{season}E{episode} - {title}", episode, "Show S01E05 - Pilot"},
      {"{show} S{season}E{episode} - {title}", no_episode, "Show S01 - Pilot"},
      {"{{{title}}}", Song("A", "T"), "{T}"},
      {"{{{title}}}", Song("A", ""), ""},
      {"{artist} - {album} - {title}", Song("", "T"), "T"},
      {"{title}", Song("", "CON"), "CON_"},
      {"{artist}: {title}", Song("A/B", "x:y"), "A B x y"},
      {"  .{title}.  ", Song("", "T"), "T"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Template(c.tmpl).Name(Values{.Tags = c.tags}), c.want) << c.tmpl;
  }
  // A template that doesn't parse gives no name rather than a partly filled one.
  EXPECT_EQ(Template("{nope}").Name(Values{.Tags = Song("A", "T")}), "");
}

TEST(TemplateName, NumbersYearsAndListFields) {
  meta::Tags t = Song("A", "T");
  t.Track = 7;
  t.Disc = 1;
  t.Date = "2019-05-01";
  Values v{.Tags = t, .Number = "03", .List = "Mix"};
  EXPECT_EQ(Template("{disc}-{track} {title} {year} {n} {playlist}").Name(v), "1-07 T 2019 03 Mix");
  // Two digits are a minimum, so 123 stays whole. Disc 0 and a date shorter than four bytes are
  // empty fields, and the "-" and the space beside them go as well.
  t.Track = 123;
  t.Disc = 0;
  t.Date = "201";
  EXPECT_EQ(Template("{disc}-{track} {title} {year}").Name(Values{.Tags = t}), "123 T");
}

TEST(TemplateName, FeaturedArtistsMoveIntoTheTitle) {
  struct Case {
    std::string artist, album_artist, title, want;
  };
  // Names match whatever their case and outer spaces, and the album artist's spelling wins: "a" on
  // an album of " A " gives "A". A title that already credits B is kept, yet the "ft" inside
  // "Left" must not pass for a credit.
  const Case cases[] = {
      {"A, B", "A", "Song", "A - Song (feat. B)"},
      {"a, B, C, D", " A ", "Song", "A - Song (feat. B, C and D)"},
      {"A, B", "Various Artists", "Song", "A, B - Song"},
      {"A, B", "various artists", "Song", "A, B - Song"},
      {"A, B", "A", "Song (feat. B)", "A - Song (feat. B)"},
      {"A, B", "A", "Song [ft. B]", "A - Song [ft. B]"},
      {"A, B", "A", "Song featuring B", "A - Song featuring B"},
      {"A, B", "", "Song", "A, B - Song"},
      {"A, B", "C", "Song", "A, B - Song"},
      {"A", "A", "Song", "A - Song"},
      {"A, B", "A", "Left", "A - Left (feat. B)"},
      {"A, B", "A, B", "Song", "A, B - Song"},
  };
  for (const auto& c : cases) {
    meta::Tags t = Song(c.artist, c.title);
    t.AlbumArtist = c.album_artist;
    EXPECT_EQ(Template("{artist} - {title}").Name(Values{.Tags = t}), c.want)
        << c.artist << " / " << c.album_artist << " / " << c.title;
  }
}

TEST(Names, JoinAndSplit) {
  EXPECT_EQ(detail::joinNames({}), "");
  EXPECT_EQ(detail::joinNames({"A"}), "A");
  EXPECT_EQ(detail::joinNames({"A", "B"}), "A and B");
  EXPECT_EQ(detail::joinNames({"A", "B", "C"}), "A, B and C");
  // Empty pieces between and after commas are dropped, and the names lose their outer spaces.
  EXPECT_EQ(detail::namesOf(" A ,, B,"), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(detail::namesOf("   ").empty());
}

// Compares the whole text, so the order of the kinds, of the fields in each and of the keys all
// matter.
TEST(Offered, FieldsAsJson) {
  std::string json = base::json::Marshal(Offered());
  EXPECT_EQ(
      json,
      R"({"songs":[{"name":"artist","about":"Its artist, or else who put it up. Featured artists are named in the title"},)"
      R"({"name":"title","about":"The song's or video's title"},{"name":"album","about":"Its album"},)"
      R"({"name":"track","about":"Its number on the album: 07"},{"name":"year","about":"Its year"},)"
      R"({"name":"n","about":"Its place in the list: 07"},{"name":"playlist","about":"The list's name"}],)"
      R"("videos":[{"name":"n","about":"Its place in the list: 07"},{"name":"title","about":"The song's or video's title"},)"
      R"({"name":"artist","about":"Its artist, or else who put it up. Featured artists are named in the title"},)"
      R"({"name":"playlist","about":"The list's name"}],)"
      R"("episodes":[{"name":"show","about":"The show an episode is of"},{"name":"season","about":"An episode's season: 02"},)"
      R"({"name":"episode","about":"An episode's number: 05"},{"name":"title","about":"The song's or video's title"}],)"
      R"("any":[{"name":"artist","about":"Its artist, or else who put it up. Featured artists are named in the title"},)"
      R"({"name":"title","about":"The song's or video's title"},{"name":"album","about":"Its album"},)"
      R"({"name":"track","about":"Its number on the album: 07"},{"name":"year","about":"Its year"},)"
      R"({"name":"show","about":"The show an episode is of"},{"name":"season","about":"An episode's season: 02"},)"
      R"({"name":"episode","about":"An episode's number: 05"},{"name":"n","about":"Its place in the list: 07"},)"
      R"({"name":"playlist","about":"The list's name"}]})");
}

TEST(Naming, JsonAndName) {
  Naming n{.Template = "{n} - {title}", .Number = "07", .List = ""};
  // The template is written as a plain string, and the empty list is left out.
  EXPECT_EQ(base::json::Marshal(n), R"({"template":"{n} - {title}","number":"07"})");
  Naming back;
  // The key "Template" fills the field written as "template", so reading accepts a different case.
  ASSERT_FALSE(base::json::Unmarshal(R"({"Template":"{title}","list":"L"})", &back));
  EXPECT_EQ(back.Template.text(), "{title}");
  EXPECT_EQ(back.List, "L");
  EXPECT_TRUE(back.IsSet());
  EXPECT_FALSE(Naming{}.IsSet());
  EXPECT_EQ(n.Name(Song("A", "T")), "07 - T");
  // Only number and list are left out when empty; the template is written even then.
  EXPECT_EQ(base::json::Marshal(Naming{}), R"({"template":""})");
}

}  // namespace
}  // namespace zorv::naming
