/*
 * Checks the text helpers on literal strings and hand-made records, with no service and no song
 * files. Tables cover the keys and artist splitting, and single cases follow a record through
 * lyrics() as its lengths, tags and instrumental flag change. The last test covers the option
 * rules and the file names that can take lyrics.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lyrics/lyrics.hpp"

namespace zorv::lyrics {
namespace {

using namespace std::chrono_literals;

TEST(LyricsText, Keys) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The first row needs two steps: the bracketed part becomes a blank, then everything from " - "
  // on is cut. "Shaft" holds "ft" without blanks around it and must stay whole.
  const Case cases[] = {
      {"Song (Remastered 2011) - Live", "song"},
      {"Song feat. Somebody", "song"},
      {"Song", "song"},
      {"Song FT Somebody", "song"},
      {"[Intro] Song Featuring X", "song"},
      {" - Only After", "onlyafter"},
      {"Ça va, l'été 2", "çavalété2"},
      {"Песня (live)", "песня"},
      {"The A Band", "theaband"},
      {"Shaft", "shaft"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::key(c.in), c.want) << c.in;
}

// The value 9.3e9 lies just above the roughly 9.22e9 seconds that a signed 64-bit count of
// nanoseconds can hold.
TEST(LyricsText, OutsideDurationsNeverOverflow) {
  // A record's duration is the service's number: absurd ones are far from any song.
  for (double seconds :
       {1e300, -1e300, 9.3e9, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_FALSE(detail::withinTwoSeconds(seconds, 180s)) << seconds;
  }
  EXPECT_TRUE(detail::withinTwoSeconds(181.5, 180s));
}

TEST(LyricsText, FirstArtist) {
  for (const char* in : {"A, B", "A feat. B", "A / B", "A;B", " A ft B", "A Featuring B"}) {
    EXPECT_EQ(detail::firstArtist(in), "A") << in;
  }
  EXPECT_EQ(detail::firstArtist(" , B"), ", B");
  // A slash separates artists even without blanks around it.
  EXPECT_EQ(detail::firstArtist("AC/DC"), "AC");
  EXPECT_EQ(detail::firstArtist("Featherweights"), "Featherweights");
}

TEST(LyricsText, TidyTimedAndPlain) {
  // The four lone "\r" after "b" become four line feeds and shrink to two, which leaves one empty
  // line.
  EXPECT_EQ(detail::tidy("  a \t\r\nb\r\r\r\rc\n\n\n\nd  \n\n"), "a\nb\n\nc\n\nd");
  EXPECT_TRUE(detail::timed("[ar:X]\n[00:12.34]Hello"));
  EXPECT_TRUE(detail::timed("[1:02]x"));
  // A header is no time tag, since its bracket starts with letters and not digits.
  EXPECT_FALSE(detail::timed("Hello\n[ar:Someone]\nno tags"));
  const char synced[] =
      "[ar:Artist]\n[ti:Title]\n[offset:+100]\n[00:01.00]First line\n[00:02.00][00:09.50] Chorus\n"
      "[00:03.00]\n[00:04.00]\n[00:05.00]\n[00:06.00]Last";
  // The three lines with only a tag turn into three empty lines, which tidy reduces to one.
  EXPECT_EQ(detail::plainOf(synced), "First line\nChorus\n\nLast");
}

TEST(LyricsText, RecordToLyrics) {
  detail::record r;
  r.duration = 200;
  r.plainLyrics = "Plain words\r\n";
  r.syncedLyrics = "[00:01.00]Timed words";
  Lyrics l = detail::lyrics(r, 201s);
  EXPECT_EQ(l.Plain, "Plain words");
  EXPECT_EQ(l.Synced, "[00:01.00]Timed words");
  EXPECT_FALSE(l.Instrumental);

  // 203 against 200 seconds is past the limit, while the 201 above was within it.
  EXPECT_EQ(detail::lyrics(r, 203s).Synced, "") << "more than 2 s apart";
  EXPECT_EQ(detail::lyrics(r, 0s).Synced, "") << "unknown length";
  r.duration = 0;
  EXPECT_EQ(detail::lyrics(r, 200s).Synced, "") << "record without a length";

  detail::record untimed;
  untimed.duration = 200;
  untimed.syncedLyrics = "no tags here\nat all";
  Lyrics u = detail::lyrics(untimed, 200s);
  EXPECT_EQ(u.Synced, "");
  // Untimed text in the synced field is dropped before plain words are taken from it, so both
  // texts end up empty.
  EXPECT_EQ(u.Plain, "");

  detail::record only_synced;
  only_synced.syncedLyrics = "[ar:A]\n[00:01.00]Words";
  Lyrics s = detail::lyrics(only_synced, 0s);
  // The record has no length, so the timing goes, but the words were taken from it first.
  EXPECT_EQ(s.Plain, "Words");
  EXPECT_EQ(s.Synced, "");

  // The copy still carries both texts, which shows that the flag alone empties them.
  detail::record instrumental = r;
  instrumental.instrumental = true;
  Lyrics i = detail::lyrics(instrumental, 200s);
  EXPECT_TRUE(i.Instrumental);
  EXPECT_EQ(i.Plain, "");
  EXPECT_EQ(i.Synced, "");
}

TEST(LyricsText, OptionsAndFileKinds) {
  Lyrics l{"plain", "[00:01.00]synced", false};
  EXPECT_EQ(l.ForFile(""), "[00:01.00]synced");
  EXPECT_EQ(l.ForFile("lrc"), "plain");
  EXPECT_EQ((Lyrics{"plain", "", false}).ForFile(""), "plain");
  EXPECT_EQ(Choice("lrc"), "lrc");
  EXPECT_EQ(Choice("off"), "off");
  // The option is compared with its letter case, unlike the file endings below.
  EXPECT_EQ(Choice("LRC"), "");
  EXPECT_EQ(Choice("file"), "");
  EXPECT_TRUE(Embeds("/m/Song.M4A"));
  EXPECT_TRUE(Embeds("song.mp3"));
  EXPECT_FALSE(Embeds("song.flac"));
  EXPECT_FALSE(Embeds("mp3"));
  // Only the ending of the last path part counts, not that of a folder.
  EXPECT_FALSE(Embeds("dir.mp3/song"));
}

}  // namespace
}  // namespace zorv::lyrics
