// The Deezer, Apple and MusicBrainz lookups and the cover lookups against the loopback
// catalogues, and the image header reader on images that ffmpeg makes.
#include "retag/lookup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.hpp"
#include "retag/catalogues_fixture.hpp"
#include "testutil/testutil.hpp"

namespace zorv::retag {
namespace {

using catalogues::Release;
using catalogues::Service;
using ::testing::ElementsAre;

// The ids from which the tests build a MusicBrainz reference, in the order
// "musicbrainz:recording:release:group".
const std::string kRecording = "11111111-2222-3333-4444-555555555555";
const std::string kRelease = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kGroup = "99999999-8888-7777-6666-555555555555";

// Wants every candidate, so no Deezer result is left without its details.
Filter all = [](const Found&) { return true; };

// Follows two search results through their track and album details. The first exercises the
// merging of contributors and the fallbacks, the second the cases where the search's own text is
// kept.
TEST_F(CataloguesTest, DeezerCandidatesGetTheirDetails) {
  // Alpha is both main and featured, Gamma is featured twice and Delta is only a composer, so one
  // guest, Gamma, may reach the title. The hash is one digit short, which forces the cover_xl
  // address.
  fake.Add({.title = "Night Drive",
            .artist = "Alpha",
            .album = "Roads",
            .album_artist = "ALPHA & BETA",
            .length_ms = 201000,
            .track = 3,
            .disc = 2,
            .date = "2019-01-01",
            .genre = "Kids",
            .deezer_id = 11,
            .deezer_album = 110,
            .md5_image = "0123456789abcdef0123456789abcde",  // 31 digits
            .cover_xl = "https://cdn-images.dzcdn.net/xl.jpg",
            .contributors = {{"Alpha", "Main"},
                             {"Beta", "Main"},
                             {"Alpha", "Featured"},
                             {"Gamma", "Featured"},
                             {"Gamma", "Featured"},
                             {"Delta", "Composer"}},
            .album_date = "2020-05-06T00:00:00"});
  // The one main contributor is "Alpha" while the search says "Alpha Band", so the two names can
  // be told apart in the result. The title has a guest of its own, Omega, besides the featured
  // Sigma.
  fake.Add({.title = "Morning (feat. Omega)",
            .artist = "Alpha Band",
            .album = "Days",
            .length_ms = 180000,
            .date = "2021",
            .deezer_id = 12,
            .deezer_album = 120,
            .md5_image = "0123456789abcdef0123456789abcdef",
            .contributors = {{"Alpha", "Main"}, {"Sigma", "Featured"}}});
  // No stop condition is given here, so both candidates are expected to come back complete.
  base::Result<std::vector<Found>> r = lookups.deezer(ctx, "alpha", constant, all, nullptr, 5);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  const Found& a = (*r)[0];
  EXPECT_EQ(a.Tags.Artist, "Alpha & Beta");
  EXPECT_EQ(a.Tags.Title, "Night Drive (feat. Gamma)");
  EXPECT_EQ(a.Tags.AlbumArtist, "");  // the same artist but for case
  // The album's date wins over the track's 2019-01-01 and is cut to its first ten characters.
  EXPECT_EQ(a.Tags.Date, "2020-05-06");
  EXPECT_EQ(a.Tags.Track, 3);
  EXPECT_EQ(a.Tags.Disc, 2);
  // The catalogue's "Kids" is stored under another genre name.
  EXPECT_EQ(a.Genre, "Children's Music");
  EXPECT_EQ(a.Cover, "https://cdn-images.dzcdn.net/xl.jpg");
  // The large cover counts as 1000 pixels, the one built from a well-formed hash as 1200.
  EXPECT_EQ(a.Size, 1000);
  EXPECT_EQ(a.Length, std::chrono::seconds(201));
  // The track id, then the album id: what Complete needs to look the entry up again.
  EXPECT_EQ(a.Ref, "deezer:11:110");
  EXPECT_FALSE(a.Partial);

  const Found& b = (*r)[1];
  EXPECT_EQ(b.Tags.Artist, "Alpha Band");            // one main artist keeps the search's name
  EXPECT_EQ(b.Tags.Title, "Morning (feat. Omega)");  // the title already names a guest
  EXPECT_EQ(b.Tags.AlbumArtist, "");
  EXPECT_EQ(b.Tags.Date, "2021");
  // No disc was given for this entry, and 0 stands for an unknown disc.
  EXPECT_EQ(b.Tags.Disc, 0);
  EXPECT_EQ(b.Genre, "");
  EXPECT_EQ(b.Cover,
            "https://e-cdns-images.dzcdn.net/images/cover/0123456789abcdef0123456789abcdef/"
            "1200x1200-000000-80-0-0.jpg");
  EXPECT_EQ(b.Size, 1200);
  EXPECT_EQ(asked(Service::kDeezer, "limit")[0], "10");

  // Albums are cached: a second search asks for tracks only.
  fake.ClearLog();
  // The log was cleared just before, so any album path found in it would come from this second
  // search.
  ASSERT_TRUE(lookups.deezer(ctx, "alpha", constant, all, nullptr, 5));
  for (const catalogues::Logged& l : fake.Log(Service::kDeezer)) {
    EXPECT_FALSE(l.path.starts_with("/album/")) << l.path;
  }
}

// Details cost requests, so they are asked only for wanted candidates and only until one satisfies
// the stop condition.
TEST_F(CataloguesTest, DeezerDetailsStopWhenEnough) {
  for (int i = 1; i <= 4; i++) {
    fake.Add({.title = "Song " + std::to_string(i), .artist = "Band", .deezer_id = i});
  }
  // Choosing the second of four shows that the filter decides who gets details, not the place in
  // the list.
  Filter second = [](const Found& f) { return f.Tags.Title == "Song 2"; };
  // Satisfied by the first candidate whose details have arrived.
  Filter enough = [](const Found& f) { return !f.Partial; };
  ASSERT_TRUE(lookups.deezer(ctx, "song", constant, second, enough, 5));
  // The search, then the one wanted track (whose album 0 is not asked).
  std::vector<std::string> paths;
  for (const catalogues::Logged& l : fake.Log(Service::kDeezer)) paths.push_back(l.path);
  // The order matters as well as the number: the search must come first, and songs 1, 3 and 4 must
  // not appear at all.
  EXPECT_THAT(paths, ElementsAre("/search", "/track/2"));
}

// A reference must hold two numbers, a positive track and an album that isn't negative. Anything
// else is refused before a request is made.
TEST_F(CataloguesTest, CompleteLooksUpOnlyWhatItCan) {
  fake.Add({.title = "Night Drive", .artist = "Alpha", .track = 4, .deezer_id = 11});
  struct Case {
    std::string ref;
    bool partial;
    std::string failure;
    int64_t track;
  };
  // Album 0 is accepted and means that there is no album to ask. Track 12 isn't in the catalogue,
  // so its reference is well formed but the service answers 404.
  for (const Case& c : std::vector<Case>{
           {"deezer:0:5", true, "it can't be looked up again", 0},
           {"deezer:11:-1", true, "it can't be looked up again", 0},
           {"deezer:x:1", true, "it can't be looked up again", 0},
           {"deezer:11", true, "it can't be looked up again", 0},
           {"deezer:11:0", false, "", 0},  // complete already: nothing asked
           {"deezer:11:0", true, "", 4},
           {"deezer:12:0", true, "couldn't ask Deezer: it answered 404 Not Found", 0},
       }) {
    // Only the fields Complete depends on are set, so a track number in the result can come from
    // the lookup alone.
    Found f{.Source = "Deezer", .Partial = c.partial, .Ref = c.ref};
    fake.ClearLog();
    base::Error err = finder.Complete(ctx, f);
    EXPECT_EQ(err.Message(), c.failure) << c.ref;
    EXPECT_EQ(f.Tags.Track, c.track) << c.ref;
    // Complete entries and refused references must cost no request. The 404 row is left out of
    // this check, because it does ask.
    if (!c.partial || c.failure.starts_with("it can't")) {
      EXPECT_TRUE(fake.Log().empty()) << c.ref;
    }
  }
}

// One Apple answer fills the whole candidate: it isn't partial and carries no reference for a
// later lookup.
TEST_F(CataloguesTest, AppleEntriesAreComplete) {
  // The artwork address holds "100x100bb" twice to show that only the first is replaced. The
  // single disc must be dropped, and the date has a time to cut off.
  fake.Add({.title = "Night Drive",
            .artist = "Alpha",
            .album = "Roads",
            .length_ms = 201500,
            .track = 3,
            .disc = 1,
            .date = "2019-03-04T08:00:00Z",
            .genre = "Pop",
            .apple = true,
            .disc_count = 1,
            .artwork = "https://is1-ssl.mzstatic.com/a/100x100bb/100x100bb.jpg"});
  // The opposite case: disc 2 of 2 is kept, the year alone is a valid date, and without artwork
  // both Cover and Size stay empty.
  fake.Add({.title = "Night Walk",
            .artist = "Alpha",
            .disc = 2,
            .date = "2019",
            .apple = true,
            .disc_count = 2});
  base::Result<std::vector<Found>> r = lookups.iTunes(ctx, "Alpha Night", constant);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  const Found& a = (*r)[0];
  EXPECT_EQ(a.Source, "Apple Music");
  EXPECT_FALSE(a.Partial);
  EXPECT_EQ(a.Ref, "");
  EXPECT_EQ(a.Tags.Disc, 0);
  EXPECT_EQ(a.Tags.Track, 3);
  EXPECT_EQ(a.Tags.Date, "2019-03-04");
  EXPECT_EQ(a.Genre, "Pop");
  // The half second must survive, so the length is compared in milliseconds.
  EXPECT_EQ(a.Length, std::chrono::milliseconds(201500));
  EXPECT_EQ(a.Cover, "https://is1-ssl.mzstatic.com/a/1200x1200bb/100x100bb.jpg");
  EXPECT_EQ(a.Size, 1200);
  const Found& b = (*r)[1];
  EXPECT_EQ(b.Tags.Disc, 2);
  EXPECT_EQ(b.Tags.Date, "2019");
  EXPECT_EQ(b.Cover, "");
  EXPECT_EQ(b.Size, 0);
  EXPECT_EQ(asked(Service::kApple, "term")[0], "Alpha Night");
  // The whole query is compared, so the encoding of the space as "+" and the order of the
  // parameters are fixed too.
  EXPECT_EQ(fake.Log(Service::kApple)[0].query, "entity=song&limit=10&term=Alpha+Night");
}

TEST(CatalogueText, DatesNamesAndEscapes) {
  EXPECT_EQ(detail::date("2020-05-06T10:00:00"), "2020-05-06");
  EXPECT_EQ(detail::date("2020-05-06"), "2020-05-06");
  // Long enough for a full date, but the fifth character isn't "-", so only the year is taken.
  EXPECT_EQ(detail::date("20200506T10"), "2020");
  EXPECT_EQ(detail::date("1999"), "1999");
  // Fewer than four characters hold no year.
  EXPECT_EQ(detail::date("99"), "");
  EXPECT_EQ(detail::joinNames({}), "");
  EXPECT_EQ(detail::joinNames({"A"}), "A");
  EXPECT_EQ(detail::joinNames({"A", "B", "C"}), "A, B & C");
  // The star and the parentheses stay as they are: inside a quoted phrase only the quote and the
  // backslash need escaping.
  EXPECT_EQ(detail::lucene(R"(a "b" \c* (d))"), R"(a \"b\" \\c* (d))");
  // The hash has 32 digits but in capitals, which doesn't count as well formed. With no large
  // cover either, the size is 0.
  EXPECT_EQ(detail::deezerCover("0123456789ABCDEF0123456789ABCDEF", "").second, 0);
}

// Sets only the fields that the choice between releases is tested on; title, credit and media stay
// empty.
detail::mbRelease release(std::string id, std::string status, std::string type,
                          std::vector<std::string> secondary, std::string date) {
  detail::mbRelease r;
  r.ID = std::move(id);
  r.Status = std::move(status);
  r.Group.Primary = std::move(type);
  r.Group.Secondary = std::move(secondary);
  r.Date = std::move(date);
  return r;
}

// Each row leaves one release that must win. The expected winner stands last in most rows, so
// taking the first release would fail.
TEST(MbRecording, ChoosesTheRelease) {
  struct Case {
    std::string name;
    std::vector<detail::mbRelease> releases;
    std::string want;
  };
  // The compilation is an official album and older than the EP, and still loses to it. Dates
  // decide only between equals, and may differ in precision: "1999-05-01" comes before "2001".
  for (const Case& c : std::vector<Case>{
           {"official album over single",
            {release("single", "Official", "Single", {}, "1990"),
             release("album", "Official", "Album", {}, "2001")},
            "album"},
           {"compilation loses its 4 points",
            {release("comp", "Official", "Album", {"Compilation"}, "1990"),
             release("ep", "Official", "EP", {}, "2001")},
            "ep"},
           {"earlier date wins a tie",
            {release("late", "Official", "Album", {}, "2001"),
             release("early", "Official", "Album", {}, "1999-05-01")},
            "early"},
           {"undated never replaces",
            {release("dated", "Official", "Album", {}, "2001"),
             release("undated", "Official", "Album", {}, "")},
            "dated"},
           {"dated replaces undated",
            {release("undated", "Official", "Album", {}, ""),
             release("dated", "Official", "Album", {}, "2001")},
            "dated"},
           {"bootleg single", {release("x", "Bootleg", "Single", {"Live"}, "")}, "x"},
       }) {
    detail::mbRecording rec;
    rec.Releases = c.releases;
    ASSERT_NE(rec.release(), nullptr) << c.name;
    EXPECT_EQ(rec.release()->ID, c.want) << c.name;
  }
  // A recording without releases gives a null pointer, which callers have to check.
  EXPECT_EQ(detail::mbRecording{}.release(), nullptr);
}

// Turns recordings into candidates: credits are split into artists and guests, and one release
// supplies album, date, track and disc.
TEST_F(CataloguesTest, MusicBrainzRecordingsBecomeCandidates) {
  // The join texts carry the meaning: " & " keeps Beta among the main artists, while " feat. "
  // makes Gamma a guest. The single shares the song's title, so the album's name shows which
  // release was chosen.
  fake.Add({.title = "Night Drive",
            .artist = "Alpha",
            .length_ms = 201000,
            .mbid = kRecording,
            .credit = {{"Alpha", " & "}, {"Beta", " feat. "}, {"Gamma", ""}},
            .first_release = "1998-02",
            .releases = {
                {.id = kRelease,
                 .title = "Roads",
                 .date = "",
                 .group = kGroup,
                 .credit = {{"alpha & beta", ""}},
                 .position = 2,
                 .number = "A1"},
                {.id = "single", .title = "Night Drive", .group = "g", .primary_type = "Single"}}});
  // The title already names a guest and the release has another artist than the song, so both
  // texts must come through unchanged.
  fake.Add({.title = "Night Drive (feat. Omega)",
            .artist = "Alpha",
            .length_ms = 100000,
            .mbid = "r2",
            .releases = {{.id = "r2rel",
                          .title = "Days",
                          .date = "2003-04-05",
                          .group = "r2grp",
                          .credit = {{"Various Artists", ""}},
                          .number = "7"}}});
  base::Result<std::vector<Found>> r =
      lookups.mbSearch(ctx, {{"query", "night drive"}, {"dismax", "true"}}, constant);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  const Found& a = (*r)[0];
  EXPECT_EQ(a.Source, "MusicBrainz");
  // Still partial, because the cover is looked up separately.
  EXPECT_TRUE(a.Partial);
  EXPECT_EQ(a.Tags.Artist, "Alpha & Beta");
  EXPECT_EQ(a.Tags.Title, "Night Drive (feat. Gamma)");
  // All three ids are kept, so the cover can be sought by release and then by group.
  EXPECT_EQ(a.Ref, "musicbrainz:" + kRecording + ":" + kRelease + ":" + kGroup);
  EXPECT_EQ(a.Tags.Album, "Roads");
  // "1998-02" is shorter than a full date, so only its year remains.
  EXPECT_EQ(a.Tags.Date, "1998");  // the release has no date: the first release's
  // The release's "alpha & beta" differs from the artist in case alone and would say nothing new.
  EXPECT_EQ(a.Tags.AlbumArtist, "");
  // A side and number such as "A1" isn't a plain number, so the track is unknown.
  EXPECT_EQ(a.Tags.Track, 0);  // "A1"
  EXPECT_EQ(a.Tags.Disc, 2);
  EXPECT_EQ(a.Length, std::chrono::seconds(201));
  const Found& b = (*r)[1];
  EXPECT_EQ(b.Tags.Title, "Night Drive (feat. Omega)");
  EXPECT_EQ(b.Tags.AlbumArtist, "Various Artists");
  EXPECT_EQ(b.Tags.Track, 7);
  EXPECT_EQ(b.Tags.Disc, 0);
  EXPECT_EQ(b.Tags.Date, "2003-04-05");
  // mbSearch adds fmt and limit to the two parameters it was given.
  EXPECT_EQ(fake.Log(Service::kMusicBrainz)[0].query,
            "dismax=true&fmt=json&limit=10&query=night+drive");
}

// With an artist the first query names it and the second falls back to the title and, if known,
// the length. Without either there is only one query to ask.
TEST_F(CataloguesTest, MusicBrainzQueriesByArtistThenByTitle) {
  struct Case {
    std::string artist;
    std::string title;
    int seconds;
    std::vector<std::string> queries;
  };
  // The length window is 8 seconds to each side in milliseconds: 20 s gives 12000 to 28000, and 5
  // s gives 0 to 13000 because it can't start below 0. "A feat. B" is searched as "A", while "&
  // Co" stays whole.
  for (const Case& c : std::vector<Case>{
           {"A feat. B",
            "Say \"Hi\"",
            5,
            {R"(recording:"Say \"Hi\"" AND artist:"A")",
             R"(recording:"Say \"Hi\"" AND dur:[0 TO 13000])"}},
           {"", "Back\\slash", 0, {R"(recording:"Back\\slash")"}},
           {"& Co",
            "Song",
            20,
            {R"(recording:"Song" AND artist:"& Co")",
             R"(recording:"Song" AND dur:[12000 TO 28000])"}},
       }) {
    fake.ClearLog();
    detail::guess g;
    g.artist = c.artist;
    g.r.plain = c.title;
    std::vector<Found> list;
    // The catalogue is still empty, so the first query finds nothing and the second has to follow.
    // An empty answer is no error.
    ASSERT_FALSE(lookups.musicBrainz(ctx, std::chrono::seconds(c.seconds), constant, g, &list));
    EXPECT_EQ(asked(Service::kMusicBrainz, "query"), c.queries) << c.title;
  }

  // A first answer at 0.45 or more is answered alone.
  fake.Add({.title = "Song", .artist = "Alpha", .mbid = "r1"});
  fake.ClearLog();
  std::vector<Found> list;
  detail::guess g = detail::guessesOf({.Title = "Song", .Artist = "Alpha"})[0];
  ASSERT_FALSE(lookups.musicBrainz(ctx, {}, constant, g, &list));
  EXPECT_EQ(fake.Log(Service::kMusicBrainz).size(), 1u);
  EXPECT_EQ(list.size(), 1u);
  // Below that, the second query's candidates follow, and its failure comes with the first's.
  fake.ClearLog();
  // Just below the 0.45 at which the first answer is enough.
  auto low = [](const Found&) { return 0.44; };
  // One scripted reply for each of the two expected queries, used in order; the 500 belongs to the
  // second.
  fake.Script(Service::kMusicBrainz, catalogues::Fault{});
  fake.Script(Service::kMusicBrainz, catalogues::Fault{.status = 500});
  base::Error err = lookups.musicBrainz(ctx, {}, low, g, &list);
  EXPECT_EQ(err.Message(), "couldn't ask MusicBrainz: it answered 500 Internal Server Error");
  EXPECT_EQ(fake.Log(Service::kMusicBrainz).size(), 2u);
}

// Images made by ffmpeg at test time, by format.
class Images : public CataloguesTest {
 protected:
  // Runs once for the whole suite, since starting ffmpeg for every test would be slow. The bytes
  // are held in memory, so the directory can go before the first test begins.
  static void SetUpTestSuite() {
    std::string dir = *base::MakeTempDir("retag-images");
    auto make = [&](const std::string& name, std::vector<std::string> args) {
      std::string out = dir + "/" + name;
      std::vector<std::string> argv = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi"};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back(out);
      testutil::RunTool("ffmpeg", argv);
      return testutil::ReadFile(out);
    };
    // The width 322 is 0x142 and needs more than one byte, so a wrong byte order shows. The height
    // differs, so reading it by mistake shows too.
    std::string color = "color=c=red:s=322x122:d=1";
    files_ = new std::map<std::string, std::string>{
        {"png", make("a.png", {"-i", color, "-frames:v", "1"})},
        {"gif", make("a.gif", {"-i", color, "-frames:v", "1"})},
        {"jpeg", make("a.jpg", {"-i", color, "-frames:v", "1", "-pix_fmt", "yuvj420p"})},
        {"lossy", make("a.webp", {"-i", color, "-frames:v", "1", "-c:v", "libwebp"})},
        {"lossless",
         make("b.webp", {"-i", color, "-frames:v", "1", "-c:v", "libwebp", "-lossless", "1"})},
        {"alpha", make("c.webp", {"-i", "color=c=red@0.5:s=322x122:d=1,format=rgba", "-frames:v",
                                  "1", "-c:v", "libwebp", "-pix_fmt", "yuva420p"})},
    };
    std::filesystem::remove_all(dir);
  }
  // Frees the map made in SetUpTestSuite; tests copy from it and must not keep pointers into it
  // past the suite.
  static void TearDownTestSuite() { delete files_; }
  static std::map<std::string, std::string>* files_;
};
std::map<std::string, std::string>* Images::files_ = nullptr;

// Checks each format both through a download and directly, with the same expected width for all.
TEST_F(Images, WidthsFromTheirHeaders) {
  std::map<std::string, std::string> cases = *files_;
  // A long comment segment before the frame header.
  std::string jpeg = cases["jpeg"];
  // A segment's length counts its own two bytes, hence 0xFFF0 - 2 bytes of text after it. Two such
  // segments put the frame header more than 131,000 bytes in, still inside the 262,144 bytes that
  // are requested.
  std::string comment = "\xFF\xFE\xFF\xF0" + std::string(0xFFF0 - 2, 'c');
  // The comments go right after the two-byte start marker, where the reader begins to walk the
  // segments.
  cases["jpeg-long-segment"] = jpeg.substr(0, 2) + comment + comment + jpeg.substr(2);
  // Makes sure the encoder really produced the three WebP layouts; otherwise a branch of the
  // reader could go untested while the widths still match.
  ASSERT_EQ(cases["alpha"].substr(12, 4), "VP8X");
  ASSERT_EQ(cases["lossless"].substr(12, 4), "VP8L");
  ASSERT_EQ(cases["lossy"].substr(12, 4), "VP8 ");
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(lookups.width(ctx, fake.Image(name, bytes)), 322) << name;
    // Nine bytes are too few for every format here: GIF needs 10, WebP 12 to be recognised and PNG
    // 24, and the JPEG ends before its frame header.
    EXPECT_EQ(detail::imageWidth(bytes.substr(0, 9)), 0) << name;  // a cut header
  }
  for (const catalogues::Logged& l : fake.Log(Service::kImage)) {
    // The range is inclusive, so this asks for the first 262,144 bytes.
    EXPECT_EQ(l.range, "bytes=0-262143");
    EXPECT_EQ(l.user_agent, "Zorv");
  }
  // A failed download and a text that is no image both give width 0 rather than an error.
  fake.Script(Service::kImage, catalogues::Fault{.status = 404});
  EXPECT_EQ(lookups.width(ctx, fake.Image("x", cases["png"])), 0);
  EXPECT_EQ(lookups.width(ctx, fake.Image("text", "hello")), 0);
}

TEST(ImageWidth, LengthsThatLie) {
  // The explicit lengths keep the zero bytes, at which a plain literal would end. The width bytes
  // 01 41 are 321 and the height is 123.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) +
                    std::string("\0\0\x01\x41\0\0\0\x7b", 8);
  // A length of 1 can't even cover its own two bytes, and a length of 0 would keep the reader from
  // moving on.
  std::string jpeg_short_segment = "\xFF\xD8\xFF\xE0" + std::string("\0\x01", 2) + "xxxxxxxx";
  std::string jpeg_no_frame = "\xFF\xD8\xFF\xDA" + std::string("\0\x08", 2) + "xxxxxxxx";
  // The length 0xFFFF carries the position past the end, which ends the loop without a read.
  std::string jpeg_segment_past_end = "\xFF\xD8\xFF\xE0\xFF\xFFxxxx";
  std::string riff = std::string("RIFF\0\0\0\0WEBP", 12);
  // All ten bytes are there, but the chunk claims only 4, so the fields would lie outside it.
  std::string vp8x_small_chunk = riff + std::string("VP8X\x04\0\0\0", 8) + std::string(10, '\0');
  // The reverse: the chunk claims 5 bytes and only 2 follow.
  std::string vp8l_cut = riff + std::string("VP8L\x05\0\0\0\x2f\x40", 10);
  for (const auto& [name, bytes, want] : std::vector<std::tuple<std::string, std::string, int>>{
           {"png", png, 321},
           {"png with a short IHDR",
            png.substr(0, 8) + std::string("\0\0\0\x01", 4) + png.substr(12), 0},
           {"jpeg segment length under 2", jpeg_short_segment, 0},
           {"jpeg without a frame", jpeg_no_frame, 0},
           {"jpeg segment past the end", jpeg_segment_past_end, 0},
           {"webp chunk smaller than its fields", vp8x_small_chunk, 0},
           {"webp chunk past the end", vp8l_cut, 0},
           {"nothing", "", 0},
       }) {
    EXPECT_EQ(detail::imageWidth(bytes), want) << name;
  }
}

// Covers are sought under the release first and its group second, and what was found is remembered
// for later candidates.
TEST_F(Images, CoversFallBackToTheGroupAndAreRemembered) {
  std::string image = fake.Image("front.png", (*files_)["png"]);
  fake.Add({.title = "Night Drive",
            .artist = "Alpha",
            .mbid = kRecording,
            .releases = {{.id = kRelease, .title = "Roads", .group = kGroup}}});
  // Only the group has a cover, so the lookup under the release has to fail first. The thumbnail
  // isn't chosen: the result is the full image.
  fake.SetCover("release-group/" + kGroup, {.image = image, .thumbnails = {{"250", "x"}}});
  std::string ref = "musicbrainz:" + kRecording + ":" + kRelease + ":" + kGroup;
  Found f{.Tags = {.Title = "Night Drive", .Artist = "Alpha"},
          .Source = "MusicBrainz",
          .Partial = true,
          .Ref = ref};
  ASSERT_FALSE(lookups.Complete(ctx, f));
  EXPECT_EQ(f.Cover, image);
  // The archive's answer gives no width; 322 is read from the image's own header.
  EXPECT_EQ(f.Size, 322);
  EXPECT_FALSE(f.Partial);
  std::vector<std::string> paths;
  for (const catalogues::Logged& l : fake.Log(Service::kCoverArt)) paths.push_back(l.path);
  EXPECT_THAT(paths, ElementsAre("/release/" + kRelease, "/release-group/" + kGroup));

  // Later lookups of either key ask nothing; a ref without a release only clears Partial.
  fake.ClearLog();
  // Has the same reference but neither title nor artist, so the cover can only come from what was
  // remembered.
  Found again{.Source = "MusicBrainz", .Partial = true, .Ref = ref};
  lookups.coverArt(ctx, again);
  EXPECT_EQ(again.Cover, image);
  Found bare{.Source = "MusicBrainz", .Partial = true, .Ref = "musicbrainz:" + kRecording};
  lookups.coverArt(ctx, bare);
  EXPECT_FALSE(bare.Partial);
  EXPECT_TRUE(fake.Log().empty());

  // Of two candidates of one song, the later stays partial once the first has a cover; a
  // different song is looked up.
  std::vector<Found> list = {
      Found{.Tags = {.Title = "Night Drive", .Artist = "Alpha"},
            .Source = "MusicBrainz",
            .Partial = true,
            .Ref = ref},
      Found{.Tags = {.Title = "Night Drive", .Artist = "Alpha"},
            .Source = "MusicBrainz",
            .Partial = true,
            .Ref = "musicbrainz:" + kRecording + ":" + kGroup + ":" + kRelease},
      Found{.Tags = {.Title = "Other", .Artist = "Alpha"},
            .Source = "MusicBrainz",
            .Partial = true,
            .Ref = "musicbrainz:" + kRecording},
      Found{.Tags = {.Title = "Fourth", .Artist = "Alpha"},
            .Source = "MusicBrainz",
            .Partial = true,
            .Ref = "musicbrainz:" + kRecording}};
  // The second entry swaps release and group, so its ids aren't those of the first and only the
  // equal title and artist link the two. The third is another song and is handled, though its
  // reference has no release to ask for.
  lookups.findCovers(ctx, list);
  EXPECT_EQ(list[0].Cover, image);
  EXPECT_TRUE(list[1].Partial);
  EXPECT_FALSE(list[2].Partial);
  EXPECT_TRUE(list[3].Partial);  // only the first three are considered
}

TEST_F(Images, BuiltInArchiveTakesOnlyTrustedImages) {
  // With the built-in address the candidates must come from a trusted server, which the
  // loopback images are not: no request is made for them.
  std::string image = fake.Image("front.png", (*files_)["png"]);
  // An empty address selects the built-in service, and with it the check of the image's host.
  finder.CoverArt = "";
  EXPECT_FALSE(CoverFrom(image));
}

}  // namespace
}  // namespace zorv::retag
