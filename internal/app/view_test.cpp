/*
 * Checks that an engine download is turned into the page's record correctly, both as a struct and
 * as JSON text. The tests build engine records by hand, without running a download, and pass them
 * through viewOf, watchState and the appendView family. The first tests pin single values against
 * the status that lets them through, and one fixes the complete JSON text, keys and order
 * included. The last uses the marshalled viewOf record as the reference for the text written
 * directly from the engine's record, in full and short form. Two tests need a real scratch folder,
 * because whether a finished file is gone is asked of the disk.
 */
#include "app/view.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/file.hpp"
#include "testutil/testutil.hpp"

namespace zorv::app {
namespace {

// A folder of its own for one test, removed after it.
struct ViewScratch {
  // A folder that can't be made leaves dir empty instead of failing here, so a test must assert
  // that Path() isn't empty before it builds file names from it.
  ViewScratch() : dir(base::MakeTempDir("/tmp/zorv-view-").value_or("")) {}
  // A test's scratch folder: a leftover fails nothing.
  ~ViewScratch() { (void)base::RemoveAll(dir); }
  const std::string& Path() const { return dir; }
  std::string dir;
};

constexpr int64_t kMiB = 1024 * 1024;

// A running HTTP download with just the fields the watch decision is tested on. size is the full
// length (0 for unknown), playable the bytes a player could use now, and speed is in bytes per
// second, where 0 means no waiting time can be worked out.
engine::Download Video(std::string name, int64_t size, int64_t playable, int64_t speed) {
  engine::Download d;
  d.ID = "abc";
  d.Kind = std::string(engine::kKindHTTP);
  d.Status = std::string(engine::kStatusDownloading);
  d.Filename = std::move(name);
  d.Size = size;
  d.Playable = playable;
  d.Speed = speed;
  return d;
}

// A running stream that counts as ready as it stands: 2 MiB playable, no total size given. change
// runs last, so a case can override any default and differs from the ready stream only in what it
// sets.
engine::Download Stream(std::function<void(engine::Download&)> change) {
  engine::Download d;
  d.ID = "s";
  d.Kind = std::string(engine::kKindStream);
  d.Status = std::string(engine::kStatusDownloading);
  d.Filename = "clip.mp4";
  d.Playable = 2 * kMiB;
  d.Speed = 100000;
  change(d);
  return d;
}

// Each case goes through watchState directly and again through viewOf, so the record can't drift
// from the function. The expected seconds follow from the missing bytes over the speed: one byte
// missing at 1 byte per second gives 1, and 1,048,576 more bytes at 262,144 per second take 4.
// With speed 0 the answer is still "soon", but without a number.
TEST(ViewTest, WatchState) {
  struct Case {
    std::string what;
    engine::Download d;
    std::string watch;
    std::optional<int64_t> in;
  } cases[] = {
      {"upper-case .MP4, 3 MiB there", Video("film.MP4", 10 * kMiB, 3 * kMiB, 0), "ready", {}},
      {"1 MiB there at 256 KiB/s", Video("film.MP4", 10 * kMiB, kMiB, 262144), "soon", 4},
      {"nothing flows", Video("film.mp4", 10 * kMiB, kMiB, 0), "soon", {}},
      {"small file, all there", Video("a.webm", 1000000, 1000000, 0), "ready", {}},
      {"small file, part there", Video("a.webm", 1000000, 999999, 1), "soon", 1},
      {"not a video", Video("a.zip", 10 * kMiB, 3 * kMiB, 0), "", {}},
      {"size unknown", Video("a.mp4", 0, 3 * kMiB, 0), "", {}},
      {"a dot only in a folder", Video("a.b\\film", 10 * kMiB, 3 * kMiB, 0), "", {}},
      {"estimated size",
       [] {
         // The same numbers as the ready .MP4 case above, so the estimated size alone must turn
         // the answer into "".
         auto d = Video("a.mp4", 10 * kMiB, 3 * kMiB, 0);
         d.Estimated = true;
         return d;
       }(),
       "",
       {}},
      {"finished",
       [] {
         auto d = Video("a.mp4", 10 * kMiB, 10 * kMiB, 0);
         d.Status = std::string(engine::kStatusDone);
         return d;
       }(),
       "",
       {}},
      {"paused",
       [] {
         // Nothing playable and no speed: a paused video still answers "soon", with no seconds,
         // whereas a finished one answers "".
         auto d = Video("a.mp4", 10 * kMiB, 0, 0);
         d.Status = std::string(engine::kStatusPaused);
         return d;
       }(),
       "soon",
       {}},
      {"stream, 2 MiB there", Stream([](auto&) {}), "ready", {}},
      {"stream still needing 500,000 bytes", Stream([](auto& d) { d.ToPlay = 500000; }), "soon", 5},
      {"stream of sound", Stream([](auto& d) { d.Label = "Audio 128k"; }), "", {}},
      {"stream extracting sound", Stream([](auto& d) { d.Choice.Audio = "mp3"; }), "", {}},
      {"stream clip", Stream([](auto& d) { d.Choice.Clip.To = 30; }), "", {}},
      {"stream, little there", Stream([](auto& d) { d.Playable = kMiB - 200000; }), "soon", 2},
  };
  for (const auto& c : cases) {
    auto [watch, in] = watchState(c.d);
    EXPECT_EQ(watch, c.watch) << c.what;
    EXPECT_EQ(in, c.in) << c.what;
    Download v = viewOf(c.d);
    EXPECT_EQ(v.Watch, c.watch) << c.what;
    EXPECT_EQ(v.WatchIn, c.in) << c.what;
  }
}

// Many engine fields keep their values after the state they belong to has passed. These cases set
// such leftovers on purpose and check that the page's record shows them only under the right
// status.
TEST(ViewTest, FieldsFollowTheStatus) {
  ViewScratch dir;
  ASSERT_FALSE(dir.Path().empty());
  std::string kept = dir.Path() + "/kept.bin";
  testutil::WriteFile(kept, "x");

  auto base = [](std::string_view status) {
    engine::Download d;
    d.ID = "abc";
    d.URL = "http://127.0.0.1:9/f.bin";
    d.Kind = std::string(engine::kKindHTTP);
    d.Status = std::string(status);
    return d;
  };
  // The engine record is built at once by a lambda called in place, while check runs later, in the
  // loop, on what viewOf made of it. The check lambdas capture nothing, so they rely only on the
  // record they are given.
  struct Case {
    std::string what;
    engine::Download d;
    std::function<void(const Download&)> check;
  } cases[] = {
      {"no match",
       [&] {
         auto d = base(engine::kStatusError);
         // Where isn't set on the engine's record here, so the true that is expected has to come
         // from the error text.
         d.Error = "searched everywhere: no match";
         return d;
       }(),
       [](const Download& v) { EXPECT_TRUE(v.Where); }},
      {"expired flag while paused",
       [&] {
         auto d = base(engine::kStatusPaused);
         // Both flags are set on the engine's record, yet neither may show, since the download is
         // paused and not failed.
         d.Expired = true;
         d.Where = true;
         return d;
       }(),
       [](const Download& v) {
         EXPECT_FALSE(v.Expired);
         EXPECT_FALSE(v.Where);
       }},
      {"expired failure",
       [&] {
         auto d = base(engine::kStatusError);
         d.Expired = true;
         return d;
       }(),
       [](const Download& v) { EXPECT_TRUE(v.Expired); }},
      {"eta: all done",
       [&] {
         auto d = base(engine::kStatusDownloading);
         // With no bytes left the time left is null, not 0, even though there is a speed to divide
         // by.
         d.Size = d.Done = 100;
         d.Speed = 5;
         return d;
       }(),
       [](const Download& v) { EXPECT_EQ(v.Eta, std::nullopt); }},
      {"eta: size unknown",
       [&] {
         auto d = base(engine::kStatusDownloading);
         d.Speed = 5;
         return d;
       }(),
       [](const Download& v) { EXPECT_EQ(v.Eta, std::nullopt); }},
      {"eta: rounded down",
       [&] {
         auto d = base(engine::kStatusDownloading);
         // 1000 bytes at 300 per second are 3.33 seconds, shown as 3. Heard below adds 5,000,000
         // nanoseconds, which is 5 milliseconds, hence the trailing 5 in the expected value.
         d.Size = 1000;
         d.Speed = 300;
         d.Stage = "merging";
         d.Relinking = "you";
         d.Heard = base::Time::FromUnix(1700000000, 5000000);
         return d;
       }(),
       [](const Download& v) {
         EXPECT_EQ(v.Eta, 3);
         EXPECT_EQ(v.Stage, "merging");
         EXPECT_EQ(v.Relinking, "you");
         EXPECT_EQ(v.Heard, 1700000000005);
       }},
      {"run fields only while downloading",
       [&] {
         auto d = base(engine::kStatusPaused);
         d.Stage = "merging";
         d.Relinking = "you";
         d.Pieces = 4;
         d.Heard = base::Time::FromUnix(1700000000);
         // Unlike the run fields above, There survives the pause, but only its last path component
         // reaches the page.
         d.There = "/a/b/already.bin";
         return d;
       }(),
       [](const Download& v) {
         EXPECT_EQ(v.Stage, "");
         EXPECT_EQ(v.Relinking, "");
         EXPECT_EQ(v.Pieces, 0);
         EXPECT_EQ(v.Heard, 0);
         EXPECT_EQ(v.There, "already.bin");
       }},
      {"finished, file deleted",
       [&] {
         auto d = base(engine::kStatusDone);
         d.Path = dir.Path() + "/deleted.bin";
         d.Finished = base::Time::FromUnix(1700000001);
         return d;
       }(),
       [](const Download& v) {
         EXPECT_TRUE(v.Gone);
         EXPECT_EQ(v.Finished, 1700000001000);
         EXPECT_EQ(v.Check, std::nullopt);
       }},
      {"finished, file there, md5 wanted",
       [&] {
         auto d = base(engine::kStatusDone);
         d.Path = kept;
         d.Check.Algo = "md5";
         d.Check.Want = "00";
         d.Check.From = "you";
         return d;
       }(),
       [](const Download& v) {
         EXPECT_FALSE(v.Gone);
         // An ASSERT leaves only this lambda when it fails, which keeps the lines below from
         // reading an absent check while the remaining cases still run.
         ASSERT_TRUE(v.Check);
         EXPECT_EQ(v.Check->Algo, "MD5");
         EXPECT_TRUE(v.Check->Weak);
       }},
      {"finished, path inside a file (not 'does not exist')",
       [&] {
         auto d = base(engine::kStatusDone);
         // kept is a regular file, so a path below it fails because a parent is no folder, which
         // is a different error from "does not exist". Only the latter may count as gone.
         d.Path = kept + "/inside";
         return d;
       }(),
       [](const Download& v) { EXPECT_FALSE(v.Gone); }},
      {"finished without a path, result but no digest",
       [&] {
         auto d = base(engine::kStatusDone);
         // A result alone doesn't make a check record: there must be a wanted digest, or a search
         // for one as in the next case.
         d.Check.Result = "match";
         return d;
       }(),
       [](const Download& v) {
         EXPECT_FALSE(v.Gone);
         EXPECT_EQ(v.Check, std::nullopt);
         EXPECT_EQ(v.Finished, 0);
       }},
      {"still looking for a checksum",
       [&] {
         auto d = base(engine::kStatusDone);
         d.Check.Algo = "sha256";
         d.Check.Result = "looking";
         return d;
       }(),
       [](const Download& v) {
         ASSERT_TRUE(v.Check);
         EXPECT_EQ(v.Check->Algo, "SHA-256");
         EXPECT_FALSE(v.Check->Weak);
       }},
      {"not finished: no check, not gone",
       [&] {
         auto d = base(engine::kStatusError);
         // The same missing path as in the deleted case, but on a failed download, so neither gone
         // nor the wanted digest may show.
         d.Path = dir.Path() + "/deleted.bin";
         d.Check.Want = "00";
         return d;
       }(),
       [](const Download& v) {
         EXPECT_FALSE(v.Gone);
         EXPECT_EQ(v.Check, std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(viewOf(c.d));
  }
}

// Compares the whole text, so a key that is added, renamed or moved in the record's JsonFields has
// to be changed here too. The name x.bin is taken from the URL because no Filename is set, and 1
// second plus 2,000,000 nanoseconds gives a created of 1002.
TEST(ViewTest, EveryKeyIsWrittenAndAbsentValuesAreNull) {
  engine::Download d;
  d.ID = "abc";
  d.Kind = std::string(engine::kKindHTTP);
  d.Status = std::string(engine::kStatusQueued);
  d.URL = "http://127.0.0.1:9/x.bin";
  d.Created = base::Time::FromUnix(1, 2000000);
  std::string json = base::json::Marshal(viewOf(d));
  EXPECT_EQ(json,
            R"({"id":"abc","url":"http://127.0.0.1:9/x.bin","page":"","title":"","kind":"http",)"
            R"("label":"","status":"queued","name":"x.bin","path":"","directory":"","error":"",)"
            R"("note":"","queue":"","position":0,"subscription":"","size":0,"estimated":false,)"
            R"("done":0,"speed":0,"eta":null,"connections":0,"resumable":false,"created":1002,)"
            R"("finished":0,"watch":"","watchIn":null,"where":false,"there":"","expired":false,)"
            R"("refreshable":true,"refreshPage":"","relinking":"","check":null,"gone":false,)"
            R"("art":"","stage":"","stageDone":0,"stageOf":0,"pieces":0,"piecesDone":0,)"
            R"("heard":0})");
}

// Every path through the record: each status, texts that need escapes, the values that are
// worked out (name, eta, watch, where, there, refresh page, check, gone) and a picture or none.
TEST(ViewTest, TheTextWrittenStraightFromTheEngineIsTheRecordsText) {
  ViewScratch dir;
  ASSERT_FALSE(dir.Path().empty());
  std::string kept = dir.Path() + "/kept.mp4";
  testutil::WriteFile(kept, "x");

  auto base = [](std::string_view status) {
    engine::Download d;
    d.ID = "0123456789ab";
    // Cases without a Filename get their name from this URL, which has an escaped space and a
    // query to get past. The & and the angle brackets test that both writers escape text alike.
    d.URL = "http://127.0.0.1:9/films/f%20ilm.mp4?a=1&b=<2>";
    d.Kind = std::string(engine::kKindHTTP);
    d.Status = std::string(status);
    d.Created = base::Time::FromUnix(1700000000, 123456789);
    d.Queue = "main";
    d.Position = -3;
    return d;
  };
  struct Case {
    std::string what;
    engine::Download d;
    std::string art;
  } cases[] = {
      {"queued, nothing known", base(engine::kStatusQueued), ""},
      {"downloading a video, run fields and a picture",
       [&] {
         auto d = base(engine::kStatusDownloading);
         d.Filename = "Ünïcode \"film\"\t<1>.mp4";
         // A control character, the line separator U+2028 and a byte that is never valid UTF-8:
         // each needs special care in JSON, and both writers must treat it the same way.
         d.Title = "A & B \x01 \xe2\x80\xa8 \xff";
         d.Size = 10 << 20;
         d.Done = 3 << 20;
         d.Playable = 1 << 20;
         d.Speed = 262144;
         d.Connections = 4;
         d.Resumable = true;
         d.Stage = "merging";
         d.StageDone = 5;
         d.StageOf = 9;
         d.Pieces = 7;
         d.PiecesDone = 2;
         d.Relinking = "you";
         // One nanosecond short of a millisecond, so two writers that round differently would
         // disagree.
         d.Heard = base::Time::FromUnix(1700000001, 999999);
         d.Note = "Trying again in 30 seconds (1 of 3)";
         // Headers have no key in the page's record, so they must not appear in the direct text
         // either.
         d.Headers = {{"Referer", "https://127.0.0.1/page"}};
         return d;
       }(),
       "/art/0123456789ab.jpg"},
      {"downloading, a moment left",
       [&] {
         auto d = base(engine::kStatusDownloading);
         // 100 bytes left at 5000 per second is 0.02 seconds, which rounds down to 0. That 0 is a
         // known time, so the short form has to keep it apart from null.
         d.Size = 1000;
         d.Done = 900;
         d.Speed = 5000;
         return d;
       }(),
       ""},
      {"paused with run fields left over and a file in the way",
       [&] {
         auto d = base(engine::kStatusPaused);
         d.Stage = "merging";
         d.Pieces = 4;
         d.There = "C:\\Users\\me\\already.bin";
         d.Estimated = true;
         d.Size = 100;
         d.Done = 100;
         return d;
       }(),
       ""},
      {"failed: expired link, no match",
       [&] {
         auto d = base(engine::kStatusError);
         d.Expired = true;
         d.Error = "searched everywhere: no match";
         d.Page = "https://127.0.0.1/watch?v=x";
         d.Subscription = "sub1";
         return d;
       }(),
       ""},
      {"done, file there, checksum wanted",
       [&] {
         auto d = base(engine::kStatusDone);
         d.Path = kept;
         d.Directory = dir.Path();
         d.Finished = base::Time::FromUnix(1700000002);
         d.Check.Algo = "sha256";
         d.Check.Want = "ab";
         d.Check.Got = "ab";
         d.Check.From = "file";
         d.Check.Result = "match";
         d.Check.Read = 1;
         return d;
       }(),
       "/art/0123456789ab.gif"},
      {"done, file gone, moved meanwhile",
       [&] {
         auto d = base(engine::kStatusDone);
         d.Path = dir.Path() + "/deleted.bin";
         d.MoveTo = dir.Path() + "/elsewhere/renamed.bin";
         d.Check.Result = "looking";
         return d;
       }(),
       ""},
      {"pending stream, sound only",
       [&] {
         auto d = base(engine::kStatusPending);
         d.Kind = std::string(engine::kKindStream);
         d.Label = "Audio 128k";
         d.URL = "https://127.0.0.1/v";
         return d;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Download made = viewOf(c.d);
    made.Art = c.art;
    const std::string want = base::json::Marshal(made);
    EXPECT_EQ(viewJSON(c.d, c.art), want);
    // Appended after other text, as a list's items are.
    std::string list = "[1,";
    appendView(list, c.d, c.art);
    EXPECT_EQ(list, "[1," + want);

    // The short form is the same record once the keys it leaves out take their empty values, and
    // keeps no key with one (but a finished download's gone, which the list sets afterwards).
    std::string short_text;
    // This overload writes the gone value it is handed without looking at the disk, so the test
    // asks fileGone itself to agree with viewOf.
    appendView(short_text, c.d, c.art, fileGone(c.d), true);
    // Both read back, so that a text's escapes are compared as the characters they stand for.
    Download back, whole;
    // Keys missing from the short text leave back's members at their defaults, which is how the
    // empty values return before the two records are compared.
    ASSERT_FALSE(base::json::Unmarshal(short_text, &back)) << short_text;
    ASSERT_FALSE(base::json::Unmarshal(want, &whole));
    EXPECT_EQ(base::json::Marshal(back), base::json::Marshal(whole));
    EXPECT_LT(short_text.size(), want.size());
    // Read once more as plain JSON members, because a filled record can't tell a key that was left
    // out from one written with an empty value.
    auto parsed = base::json::Parse(short_text);
    ASSERT_TRUE(parsed);
    using T = base::json::Value::Type;
    for (const auto& [key, value] : parsed->members) {
      if (key == "gone" && c.d.Status == engine::kStatusDone) continue;
      bool empty =
          value.type == T::kNull || (value.type == T::kBool && !value.boolean) ||
          (value.type == T::kString && value.text.empty()) ||
          // Time left is null when unknown: its 0 is a value.
          (value.type == T::kNumber && value.text == "0" && key != "eta" && key != "watchIn");
      EXPECT_FALSE(empty) << key;
    }
  }
}

}  // namespace
}  // namespace zorv::app
