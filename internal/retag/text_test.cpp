/*
 * Checks the title and name readers against fixed inputs and their exact results. The fold tests
 * cover transliteration, broken UTF-8 and the length limit; the read tests cover what is stripped,
 * which version is named and which parts are kept; the last test covers the splitters. Many rows
 * pin the order of steps inside read or of the versions table, so a changed pattern can break a
 * row that seems unrelated. Table rows print their input on failure.
 */
#include "retag/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace zorv::retag::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Fold, FoldsNames) {
  struct Case {
    std::string in, want;
  };
  // "Jalta" and "Yalta" must give the same word, which is why "Jo-Jo" comes out as "yo yo". In
  // "Money$" no letter follows the sign, so it is dropped, while in "Ca$h" it reads as "s".
  const Case cases[] = {
      {"Café Noir", "cafe noir"},
      {"Röck Crüe", "rock crue"},
      {"Rock N' Roll", "rock n roll"},
      {"Don’t Stop", "dont stop"},
      {"AB/CD", "ab cd"},
      {"Straße", "strasse"},
      {"Øvre", "ovre"},
      {"Jalta", "yalta"},
      {"Yalta", "yalta"},
      {"Мир", "mir"},
      {"Щука й Ёж", "shchuka i ezh"},
      {"Jo-Jo", "yo yo"},
      {"Money$", "money"},
      {"Sk!p Ca$h", "skip cash"},
      {"\u0663", "3"},
      {"\u06F1\u06F2", "12"},
      {"ﬁve ２", "five 2"},
      {"  --Hello,   World!!  ", "hello world"},
      {"", ""},
      {"?!...", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fold(c.in), c.want) << c.in;
}

TEST(Fold, ReadsBadBytesAsReplacementAndStaysValid) {
  // A bad byte is one U+FFFD: not a letter, so it parts words like any other sign.
  EXPECT_EQ(fold("ab\xff"
                 "cd"),
            "ab cd");
  // A lead byte without its continuation is a bad byte; alone it leaves no letter, so the result
  // is empty.
  EXPECT_EQ(fold("\xc3"), "");
  // The whole "ö" folds to "o". The cut-off sequence after it parts "ro" from "ck", the encoded
  // surrogate melts into the spaces around it, and the lone \xfc parts "cr" from "e".
  std::string folded = fold(
      "R\xc3\xb6\xe2\x82"
      "ck \xed\xa0\x80 Cr\xfc"
      "e");
  EXPECT_TRUE(base::ValidUTF8(folded));
  EXPECT_EQ(folded, "ro ck cr e");
}

TEST(Fold, ReadsOnlyTheFirstCharactersOfAHugeText) {
  std::string huge;
  for (int i = 0; i < 100000; i++) huge += "ab ";
  std::string folded = fold(huge);
  // 1,024 characters of "ab ab ab …" end inside a word after 341 whole ones.
  EXPECT_EQ(base::RuneCount(folded), 1024u);
  // 341 times "ab " makes 1,023 characters, so the last one read is the "a" of the next word.
  EXPECT_TRUE(folded.ends_with(" ab a"));
  EXPECT_EQ(folded, fold(huge.substr(0, 1024)));
}

TEST(Read, TakesOutNoiseAndNamesTheVersion) {
  struct Case {
    std::string title, plain, take;
  };
  // "Radio Edit" is the plain release but "Club Edit" a remix. With "(Live) (Remix)" the first
  // bracket decides. "Song Music Video" keeps its tail because neither word is a sure sign of a
  // video.
  const Case cases[] = {
      {"Song (Live at the Arena)", "Song", "live"},
      {"Song (Radio Edit)", "Song", ""},
      {"Song (Club Edit)", "Song", "remix"},
      {"Song (Acoustic Version)", "Song", "acoustic"},
      {"Song (Spanish Version)", "Song", "version spanish"},
      {"Song (Remastered 2011)", "Song", ""},
      {"Song - Remastered 2011", "Song", ""},
      {"Song slowed + reverb", "Song", "slowed"},
      {"Song (Sped Up)", "Song", "sped up"},
      {"Song (Live) (Remix)", "Song", "live"},
      {"Song | Some Channel", "Song", ""},
      {"A|B", "A", ""},
      {"Song Official Music Video", "Song", ""},
      {"Song Music Video", "Song Music Video", ""},
      {"Song Remix", "Song", "remix"},
      {"Song #fyp #music.mp3", "Song", ""},
      {"Song – Official Audio", "Song", ""},
      {"Song [Mix (Official Video)]", "Song", ""},
      {"Song - Live", "Song", "live"},
      {"Song - Nightcore", "Song", "sped up"},
      {"Song - Artist slowed + reverb", "Song - Artist", "slowed"},
  };
  for (const Case& c : cases) {
    reading r = read(c.title);
    EXPECT_EQ(r.plain, c.plain) << c.title;
    EXPECT_EQ(r.take, c.take) << c.title;
  }
}

TEST(Read, KeepsCreditsAndSideParts) {
  reading feat = read("Song Title (feat. Someone) [Official Video]");
  // Compares every field at once. The outer parentheses keep the macro from taking the commas
  // between the fields as its own.
  EXPECT_EQ(feat, (reading{.plain = "Song Title",
                           .name = "song title",
                           .whole = "song title",
                           .alt = "",
                           .featured = {"someone"},
                           .take = ""}));

  reading part = read("Song (Part 2)");
  EXPECT_EQ(part.plain, "Song");
  EXPECT_EQ(part.alt, "part 2");
  EXPECT_EQ(part.whole, "song part 2");

  // Nothing stands outside the brackets, so the side part supplies plain and name.
  reading intro = read("(Intro)");
  EXPECT_EQ(intro.plain, "Intro");
  EXPECT_EQ(intro.name, "intro");
  EXPECT_EQ(intro.whole, "intro");

  // A trailing credit is the title's only without a dash: with one it belongs to the artist.
  EXPECT_THAT(read("Song ft. A & B").featured, ElementsAre("a", "b"));
  EXPECT_EQ(read("Song ft. A & B").plain, "Song");
  EXPECT_EQ(read("Band feat. A - Song").plain, "Band feat. A - Song");
  EXPECT_THAT(read("Band feat. A - Song").featured, IsEmpty());
}

TEST(Splitters, PartedUploaderPartsOfNames) {
  struct Parted {
    std::string in, left, right;
    bool ok;
  };
  // A dash counts with a space on either side, so "A -B" splits and "A-B" doesn't. parted leaves
  // the em dash alone, and two dashes make it refuse the text.
  const Parted parted_cases[] = {
      {"A - B", "A", "B", true}, {"A -B", "A", "B", true},   {"A - B - C", "", "", false},
      {"A-B", "", "", false},    {"A — B", "", "", false},   {" - B", "", "", false},
      {"A ~ B", "A", "B", true}, {"A // B", "A", "B", true},
  };
  for (const Parted& c : parted_cases) {
    split s = parted(c.in);
    EXPECT_EQ(s.left, c.left) << c.in;
    EXPECT_EQ(s.right, c.right) << c.in;
    EXPECT_EQ(s.ok, c.ok) << c.in;
  }

  struct Uploader {
    std::string in, want;
  };
  // "VEVO" alone must survive, as stripping it would leave no name.
  const Uploader uploader_cases[] = {
      {"Artist - Topic", "Artist"},  {"ArtistVEVO", "Artist"}, {"VEVO", "VEVO"},
      {"Artist Official", "Artist"}, {"  Artist  ", "Artist"}, {"Artist TV", "Artist"},
  };
  for (const Uploader& c : uploader_cases) EXPECT_EQ(uploader(c.in), c.want) << c.in;

  // "live" stays a part here, whereas read would take it out as the version.
  EXPECT_THAT(partsOf("Artist - Title (Live)"), ElementsAre("artist", "title", "live"));
  EXPECT_THAT(partsOf("Артист – Song «Name» feat. Guest"),
              ElementsAre("artist", "song", "name", "guest"));
  // One piece between separators is cut again where the writing system changes.
  EXPECT_THAT(partsOf("Band 乐队 - Song"), ElementsAre("band", "乐队", "song"));

  EXPECT_THAT(names("A feat. B & C"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(names("Salt, Pepper & Oil"), ElementsAre("salt", "pepper", "oil"));
  // Separators alone give empty pieces, which are dropped.
  EXPECT_THAT(names(" , & "), IsEmpty());
}

}  // namespace
}  // namespace zorv::retag::detail
