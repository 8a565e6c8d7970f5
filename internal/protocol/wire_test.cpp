/*
 * Checks the browser's records as JSON text and as values: key order, kind names, seconds left and
 * time rounding. The engine and config records are filled by hand, so no download runs.
 */
#include "protocol/wire.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace zorv::protocol {
namespace {

TEST(Wire, DownloadKeysInOrder) {
  engine::Download d;
  d.ID = "0123456789ab";
  d.URL = "https://example.com/a.zip";
  d.Kind = "stream";
  d.Status = "downloading";
  d.Filename = "a.zip";
  d.Size = 1000;
  d.Done = 400;
  d.Speed = 200;
  // The digits after the millisecond are there to be dropped: .123456789 must come out as .123 in
  // the text below.
  d.Created = base::Time::FromUnixNano(1700000000123456789);
  d.Check.Algo = "sha256";
  d.Check.Want = "ab";
  d.Check.From = "file";
  // Comparing the whole text fixes the order of the keys as well as their values. The eta is (1000
  // - 400) / 200 = 3.
  EXPECT_EQ(base::json::Marshal(toWire(d)),
            R"({"id":"0123456789ab","url":"https://example.com/a.zip","page":"","title":"",)"
            R"("kind":"ytdlp","label":"","status":"downloading","path":"","name":"a.zip",)"
            R"("size":1000,"estimated":false,"done":400,"speed":200,"eta":3,"error":"",)"
            R"("created":1700000000.123,"finished":0,"connections":0,"resumable":false,)"
            R"("check":{"algo":"sha256","from":"file","result":""}})");

  d.Kind = "http";
  d.Check = {};
  auto w = toWire(d);
  EXPECT_EQ(w.Kind, "http");
  EXPECT_FALSE(w.Check);
  std::string text = base::json::Marshal(w);
  // "check" is the last key, so this ending shows that a missing checksum is written as null and
  // not left out.
  EXPECT_TRUE(text.ends_with(",\"check\":null}")) << text;
  d.Kind = "other";
  EXPECT_EQ(toWire(d).Kind, "");
}

TEST(Wire, SecondsLeft) {
  // Covers a plain division, no speed, an unknown size of 0, a finished download, and 1000 / 300
  // rounded down to 3.
  struct Case {
    int64_t size, done, speed;
    std::optional<int64_t> want;
  } cases[] = {
      {1000, 400, 200, 3},       {1000, 400, 0, std::nullopt},
      {0, 0, 100, std::nullopt}, {1000, 1000, 100, std::nullopt},
      {1000, 0, 300, 3},
  };
  for (const auto& c : cases) {
    engine::Download d;
    d.Size = c.size;
    d.Done = c.done;
    d.Speed = c.speed;
    EXPECT_EQ(toWire(d).ETA, c.want) << c.size << " " << c.done << " " << c.speed;
  }
}

TEST(Wire, Epoch) {
  EXPECT_EQ(epoch(base::Time()), 0);
  EXPECT_EQ(epoch(base::Time::FromUnixNano(1500000000)), 1.5);
  // 1500999999 ns is 1500 whole milliseconds; the remaining 999999 ns must not round it up to
  // 1.501.
  EXPECT_EQ(epoch(base::Time::FromUnixNano(1500999999)), 1.5);
}

TEST(Wire, SettingsKeysInOrder) {
  config::Config c;
  c.DownloadDir = "/home/a/Downloads";
  c.Connections = 8;
  c.MaxActive = 3;
  c.Notify = true;
  c.SkipKey = "alt";
  c.Captions = {"", "en"};
  EXPECT_EQ(
      base::json::Marshal(settingsToWire(c)),
      R"({"download_dir":"/home/a/Downloads","connections":8,"max_active":3,"notify":true,)"
      R"("ask":false,"recent_dirs":[],"skip_key":"alt","captions":{"how":"","language":"en"}})");
  // The default above is written as an empty list; here a filled one must pass through.
  c.RecentDirs = {"/x"};
  EXPECT_NE(base::json::Marshal(settingsToWire(c)).find(R"("recent_dirs":["/x"])"),
            std::string::npos);
}

TEST(Wire, KindsBothWays) {
  EXPECT_EQ(kindFromWire("ytdlp"), std::make_pair(engine::Kind("stream"), true));
  EXPECT_EQ(kindFromWire("http"), std::make_pair(engine::Kind("http"), true));
  EXPECT_EQ(kindFromWire(""), std::make_pair(engine::Kind(""), true));
  // "stream" is the engine's own name, so it isn't accepted as a wire kind.
  EXPECT_FALSE(kindFromWire("stream").second);
}

}  // namespace
}  // namespace zorv::protocol
