/*
 * Checks the settings record from both sides: the file tests send it through Load and Save in a
 * temporary folder, the others work on a Config or Queue in memory. Most cases start from Default,
 * spoil a few fields and compare what Normalized, or normalQueue for a single queue, makes of
 * them. Values just outside a limit are paired with values on it, so moving a limit by one fails a
 * test. The JSON cases cover how a queue is read when keys are absent or null, and the last ones
 * cover the edits, which change the record without normalising it.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/store.hpp"
#include "testutil/testutil.hpp"

namespace zorv::config {
namespace {

namespace fs = std::filesystem;

using testutil::ReadFile;
using testutil::WriteFile;

// Gives each test a folder of its own, so a settings file can be missing, damaged or renamed
// without one test seeing another's files.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config-XXXXXX").string();
    // mkdtemp writes the generated name over the six X's in the string itself, so the folder's
    // path can be taken from tmpl only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "settings.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
  // "de" differs from the fallback language "en", so a result of "de" shows that the language
  // really came from this record.
  Config defaults_ = Default("/home/u/Downloads", "de");
};

TEST_F(ConfigFile, MissingFileGivesTheDefaults) {
  auto [c, err] = Load(path_, defaults_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.DownloadDir, "/home/u/Downloads");
  EXPECT_EQ(c.Connections, 8);
  EXPECT_EQ(c.MaxActive, 3);
  EXPECT_TRUE(c.Notify);
  EXPECT_TRUE(c.Ask);
  EXPECT_EQ(c.SkipKey, "Delete");
  EXPECT_EQ(c.Naming.Songs.text(), "{artist} - {title}");
  EXPECT_EQ(c.Naming.Videos.text(), "{n} - {title}");
  EXPECT_EQ(c.Naming.Episodes.text(), "{show} S{season}E{episode} - {title}");
  EXPECT_EQ(c.Captions.Language, "de");
  ASSERT_EQ(c.Queues.size(), 1u);
  const Queue& main = c.Queues[0];
  EXPECT_EQ(main.ID, "main");
  EXPECT_EQ(main.Name, "Main");
  EXPECT_EQ(main.AtOnce, 3);
  EXPECT_EQ(main.Retries, 3);
  EXPECT_EQ(main.RetryWait, 5);
  EXPECT_FALSE(main.Schedule.On);
  // Loading only reads: a missing file gives the defaults but isn't created.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ConfigFile, OutOfRangeValuesLoadAndSaveToTheGoldenFile) {
  fs::copy_file(fs::path(ZORV_SOURCE_DIR) / "internal/config/testdata/messy.json", path_);
  auto [c, err] = Load(path_, defaults_);
  ASSERT_FALSE(err) << err.Message();
  // The "saved" folder doesn't exist yet, so this also needs Save to create the parent folder.
  std::string saved_path = (dir_ / "saved" / "settings.json").string();
  ASSERT_FALSE(Save(saved_path, c));
  std::string want =
      ReadFile(fs::path(ZORV_SOURCE_DIR) / "internal/config/testdata/normalized.json");
  // Compared as text, so key order, spacing and omitted empty values count as well as the values
  // themselves. A change to any JsonFields order shows up here.
  EXPECT_EQ(ReadFile(saved_path), want);
  // The normalised file reads back as itself.
  auto [again, err2] = Load(saved_path, defaults_);
  ASSERT_FALSE(err2);
  EXPECT_EQ(again, c);
}

// The text breaks off after the first value, so it isn't JSON at all. Nothing from it is used:
// connections comes out as the default 8, not 4.
TEST_F(ConfigFile, DamagedFileIsSetAsideAndDefaultsUsed) {
  WriteFile(path_, "{\"connections\": 4,");
  auto [c, err] = Load(path_, defaults_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, store::ErrCorrupt));
  EXPECT_EQ(c, defaults_.Normalized());
  EXPECT_FALSE(fs::exists(path_));
  int set_aside = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // Only the start of the new name is checked, as what follows it isn't fixed. The count shows
    // that the damaged file was kept once, beside the original path.
    if (entry.path().filename().string().starts_with("settings.json.broken-")) set_aside++;
  }
  EXPECT_EQ(set_aside, 1);
}

// Well-formed JSON with one value of the wrong type is also reported as corrupt, but here the
// other values survive. "notify" comes after the bad value and is false where the default is true,
// so reading must have gone on past the error.
TEST_F(ConfigFile, WronglyTypedValueKeepsWhatCouldBeRead) {
  WriteFile(path_,
            R"({"connections": "many", "notify": false, "downloadDir": "", "theme": "light"})");
  auto [c, err] = Load(path_, defaults_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, store::ErrCorrupt));
  EXPECT_EQ(c.Connections, 8);
  EXPECT_FALSE(c.Notify);
  EXPECT_EQ(c.Theme, "light");
  EXPECT_EQ(c.DownloadDir, "/home/u/Downloads");  // an empty folder takes the default's
}

TEST_F(ConfigFile, SaveNormalisesAndFailsIntoAFile) {
  Config c = defaults_;
  c.Connections = 100;
  ASSERT_FALSE(Save(path_, c));
  // Read over different defaults, so the folder and the language checked below can only have come
  // from the file.
  auto [back, err] = Load(path_, Default("/elsewhere", "en"));
  ASSERT_FALSE(err);
  EXPECT_EQ(back.Connections, 32);
  EXPECT_EQ(back.DownloadDir, "/home/u/Downloads");
  EXPECT_EQ(back.Captions.Language, "de");
  // A folder in the way of the file: the store's error, and nothing replaced.
  fs::create_directory(dir_ / "blocked");
  EXPECT_TRUE(Save((dir_ / "blocked").string(), c));
  EXPECT_TRUE(fs::is_directory(dir_ / "blocked"));
}

// Numbers move to the nearest limit (0 connections to 1, 11 downloads to 10), while text that
// isn't allowed is replaced whole, never shortened or corrected: "Dark" becomes "", not "dark",
// and a 33-byte skip key is cleared, not cut to 32.
TEST(Normalized, ValuesComeIntoRange) {
  Config c = Default("/d", "en");
  c.Connections = 0;
  c.MaxActive = 11;
  c.Theme = "Dark";
  c.SkipKey = std::string(33, 'k');
  // "file" is the spelt-out form of the empty choice: it is stored as "", and Choice() turns it
  // back into "file".
  c.Captions = {.How = "file", .Language = " pt-BR "};
  // The three templates show the three outcomes: an unknown placeholder gives the built-in
  // template, surrounding blanks are trimmed from a valid one, and an empty one gives the built-in
  // again.
  c.Naming.Songs = "{nope}";
  c.Naming.Videos = "  {n} {title}\t";
  c.Naming.Episodes = "";
  Config n = c.Normalized();
  EXPECT_EQ(n.Connections, 1);
  EXPECT_EQ(n.MaxActive, 10);
  EXPECT_EQ(n.Queues[0].AtOnce, 10);
  EXPECT_EQ(n.Theme, "");
  EXPECT_EQ(n.SkipKey, "");
  EXPECT_EQ(n.Captions.How, "");
  EXPECT_EQ(n.Captions.Choice(), "file");
  EXPECT_EQ(n.Captions.Language, "pt-BR");
  EXPECT_EQ(n.Naming.Songs.text(), "{artist} - {title}");
  EXPECT_EQ(n.Naming.Videos.text(), "{n} {title}");
  EXPECT_EQ(n.Naming.Episodes.text(), "{show} S{season}E{episode} - {title}");
  // The record it was called on stays as it was.
  EXPECT_EQ(c.Connections, 0);
  EXPECT_EQ(c.Theme, "Dark");

  c.SkipKey = std::string(32, 'k');
  c.Theme = "dark";
  // The first part of a language tag must be lower-case, so "PT" is refused and "en" takes its
  // place.
  c.Captions = {.How = "srt", .Language = "PT"};
  n = c.Normalized();
  EXPECT_EQ(n.SkipKey, std::string(32, 'k'));
  EXPECT_EQ(n.Theme, "dark");
  EXPECT_EQ(n.Captions.Choice(), "srt");
  EXPECT_EQ(n.Captions.Language, "en");
  c.Captions.Language = "en-x";
  EXPECT_EQ(c.Normalized().Captions.Language, "en");  // parts are two to eight characters
  c.Captions.Language = "english";
  EXPECT_EQ(c.Normalized().Captions.Language, "en");
  c.Captions.Language = "zh-Hant-TW";
  EXPECT_EQ(c.Normalized().Captions.Language, "zh-Hant-TW");
}

TEST(Normalized, KeysKeepAcceptableEntriesUpTo32) {
  Config c = Default("/d", "en");
  // With the four entries below the map holds 44, of which 41 are acceptable. The empty id and the
  // one of 33 a's sort before "action100", so if refused entries counted towards the limit, only
  // 30 would be left instead of 32.
  for (int i = 0; i < 40; i++)
    c.Keys["action" + std::to_string(100 + i)] = "Ctrl+" + std::to_string(i);
  c.Keys[""] = "x";
  c.Keys[std::string(33, 'a')] = "x";
  c.Keys["long"] = std::string(49, 'c');
  c.Keys["fits"] = std::string(48, 'c');
  Config n = c.Normalized();
  EXPECT_EQ(n.Keys.size(), 32u);
  for (const auto& [id, combination] : n.Keys) {
    EXPECT_FALSE(id.empty());
    EXPECT_LE(id.size(), 32u);
    EXPECT_LE(combination.size(), 48u);
  }
  c.Keys = {{"", "x"}};
  EXPECT_TRUE(c.Normalized().Keys.empty());
  EXPECT_EQ(base::json::Marshal(c.Normalized()).find("\"keys\""), std::string::npos);
}

TEST(Normalized, ScheduleRules) {
  struct Case {
    Schedule in, want;
  };
  // In turn: a bad start clears the schedule and switches it off; a stop written exactly like the
  // start is dropped; "09:00" and "9:00" are the same minute but differ as text, so both stay; a
  // bad stop is dropped alone; days are sorted, with repeats and values outside 0..6 removed; all
  // seven days become the empty list, which already means every day.
  const Case cases[] = {
      {{.On = true, .Start = "25:00", .Stop = "", .Days = {}},
       {.On = false, .Start = "", .Stop = "", .Days = {}}},
      {{.On = true, .Start = "22:00", .Stop = "22:00", .Days = {}},
       {.On = true, .Start = "22:00", .Stop = "", .Days = {}}},
      {{.On = true, .Start = "09:00", .Stop = "9:00", .Days = {}},
       {.On = true, .Start = "09:00", .Stop = "9:00", .Days = {}}},
      {{.On = true, .Start = "9:00", .Stop = "24:00", .Days = {}},
       {.On = true, .Start = "9:00", .Stop = "", .Days = {}}},
      {{.On = false, .Start = "", .Stop = "5:00", .Days = {6, 1, 1, 9, -1}},
       {.On = false, .Start = "", .Stop = "5:00", .Days = {1, 6}}},
      {{.On = true, .Start = "0:00", .Stop = "", .Days = {6, 5, 4, 3, 2, 1, 0}},
       {.On = true, .Start = "0:00", .Stop = "", .Days = {}}},
  };
  for (const auto& c : cases) {
    Queue q{.ID = "q1", .Name = "Q", .AtOnce = 1, .Schedule = c.in};
    EXPECT_EQ(detail::normalQueue(q).Schedule, c.want) << c.in.Start << " " << c.in.Stop;
  }
}

TEST(Normalized, QueueRules) {
  // Every number here is just outside its limit. The bad template becomes empty, which makes the
  // queue use the settings' defaults, and the blank name becomes "Queue".
  Queue q{.ID = "q1",
          .Name = "  ",
          .AtOnce = 11,
          .SpeedLimit = -1,
          .WhenDone = "Quit",
          .Naming = " {bogus} ",
          .Retries = 21,
          .RetryWait = 301,
          .Fallback = "Youtube"};
  Queue n = detail::normalQueue(q);
  EXPECT_EQ(n.Name, "Queue");
  EXPECT_EQ(n.AtOnce, 10);
  EXPECT_EQ(n.SpeedLimit, 0);
  EXPECT_EQ(n.WhenDone, "");
  EXPECT_TRUE(n.Naming.empty());
  EXPECT_EQ(n.Retries, 20);
  EXPECT_EQ(n.RetryWait, 300);
  EXPECT_EQ(n.Fallback, "");
  // The lower limits differ: AtOnce stops at 1, but retries and the wait may be 0.
  q = {.ID = "q1",
       .Name = " Night ",
       .AtOnce = 0,
       .WhenDone = "shutdown",
       .Naming = " {title} ",
       .Retries = -1,
       .RetryWait = -1,
       .Fallback = "soundcloud"};
  n = detail::normalQueue(q);
  EXPECT_EQ(n.Name, "Night");
  EXPECT_EQ(n.AtOnce, 1);
  EXPECT_EQ(n.WhenDone, "shutdown");
  EXPECT_EQ(n.Naming.text(), "{title}");
  EXPECT_EQ(n.Retries, 0);
  EXPECT_EQ(n.RetryWait, 0);
  EXPECT_EQ(n.Fallback, "soundcloud");
}

TEST(Normalized, MainComesFirstAndFollowsMaxActive) {
  Config c = Default("/d", "en");
  c.MaxActive = 7;
  // Duplicates are settled in opposite ways: the last "main" wins, but for other ids the first
  // does. Neither AtOnce of "main" (2 or 4) counts, because MaxActive, 7, overrides it.
  c.Queues = {Queue{.ID = "q1", .Name = "One"}, Queue{.ID = "main", .Name = "Mine", .AtOnce = 2},
              Queue{.ID = "main", .Name = "Later main", .AtOnce = 4},
              Queue{.ID = "q1", .Name = "Dup"}};
  Config n = c.Normalized();
  ASSERT_EQ(n.Queues.size(), 2u);
  EXPECT_EQ(n.Queues[0].ID, "main");
  EXPECT_EQ(n.Queues[0].Name, "Later main");
  EXPECT_EQ(n.Queues[0].AtOnce, 7);
  EXPECT_EQ(n.Queues[1].Name, "One");
  c.Queues.clear();
  n = c.Normalized();
  ASSERT_EQ(n.Queues.size(), 1u);
  EXPECT_EQ(n.Queues[0].Name, "Main");
}

TEST(QueueJson, AbsentKeysAndNull) {
  Config c;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"queues": [{"id": "a"}, {"id": "b", "retries": 0, "retryWait": 0}, null,
                     {"id": "c", "Retries": 9, "RetryWait": 9}]})",
      &c));
  ASSERT_EQ(c.Queues.size(), 4u);
  EXPECT_EQ(c.Queues[0].Retries, 3);
  EXPECT_EQ(c.Queues[0].RetryWait, 5);
  EXPECT_EQ(c.Queues[1].Retries, 0);
  EXPECT_EQ(c.Queues[1].RetryWait, 0);
  // A null queue keeps its place in the list as an empty record, with 0 retries rather than the 3
  // that an object without the key gets.
  EXPECT_EQ(c.Queues[2], Queue{});
  // The presence test is exact: differently spelt keys are read, then replaced by the defaults.
  EXPECT_EQ(c.Queues[3].Retries, 3);
  EXPECT_EQ(c.Queues[3].RetryWait, 5);
  EXPECT_EQ(c.Normalized().Queues.size(), 4u);  // main, a, b, c: the empty one is dropped
}

TEST(QueueJson, ReadsIntoAFreshRecord) {
  Queue q{.ID = "old", .Name = "Old", .AtOnce = 9, .WhenDone = "quit", .Retries = 7};
  ASSERT_FALSE(base::json::Unmarshal(R"({"id": "new"})", &q));
  // The old name, AtOnce and WhenDone are gone, so nothing leaks from the record being read into.
  EXPECT_EQ(q, (Queue{.ID = "new", .Retries = 3, .RetryWait = 5}));
  Config c;
  EXPECT_TRUE(base::json::Unmarshal(R"({"queues": [5]})", &c));
  // Zero retries and a zero wait are written out although other empty values are omitted: if they
  // were left out, reading the queue back would give 3 and 5.
  EXPECT_EQ(
      base::json::Marshal(Queue{.ID = "q", .Name = "Q", .AtOnce = 1}),
      R"({"id":"q","name":"Q","atOnce":1,"schedule":{"on":false,"start":""},"retries":0,"retryWait":0})");
}

TEST(ClockTime, Table) {
  struct Case {
    std::string text;
    int minutes;
    bool ok;
  };
  // 9:05 is 9 * 60 + 5 = 545. A refused text also gives 0 minutes, the same as midnight, so
  // callers must look at the flag.
  const Case cases[] = {
      {"0:00", 0, true},   {"9:05", 545, true}, {"09:05", 545, true}, {"23:59", 1439, true},
      {"24:00", 0, false}, {"12:60", 0, false}, {"12:5", 0, false},   {"123:00", 0, false},
      {":30", 0, false},   {"", 0, false},      {" 9:00", 0, false},  {"9:00 ", 0, false},
      {"+9:00", 0, false}, {"9:0a", 0, false},  {"9.00", 0, false},
  };
  for (const auto& c : cases) {
    auto [minutes, ok] = ClockTime(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(minutes, c.minutes) << c.text;
  }
}

TEST(Edits, QueueOperations) {
  Config c = Default("/d", "en");
  c.SetQueue(Queue{.ID = "q1", .Name = "One"});
  c.SetQueue(Queue{.ID = "q2", .Name = "Two"});
  c.SetQueue(Queue{.ID = "q3", .Name = "Three"});
  c.SetQueue(Queue{.ID = "q1", .Name = "One again"});
  auto [q1, found] = c.Queue("q1");
  EXPECT_TRUE(found);
  EXPECT_EQ(q1.Name, "One again");
  EXPECT_FALSE(c.Queue("Q1").second);
  EXPECT_EQ(c.Queue("nope").first, Queue{});

  c.ArrangeQueues({"q2", "main", "q1"});
  std::vector<std::string> order;
  for (const Queue& q : c.Queues) order.push_back(q.ID);
  // "main" stays first although it was listed second, and "q3", which wasn't listed, goes last.
  EXPECT_EQ(order, (std::vector<std::string>{"main", "q2", "q1", "q3"}));

  c.RemoveQueue("main");
  c.RemoveQueue("q2");
  order.clear();
  for (const Queue& q : c.Queues) order.push_back(q.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"main", "q1", "q3"}));

  c.SetQueue(Queue{.ID = "main", .Name = "Main", .AtOnce = 6});
  // MaxActive has to follow, since normalising copies it over the AtOnce of "main": left at 3, it
  // would turn this 6 back into 3 on the next save.
  EXPECT_EQ(c.MaxActive, 6);
  EXPECT_EQ(c.Queues[0].AtOnce, 6);
}

TEST(Edits, RecentAndHiddenFolders) {
  Config c;
  c.RecentDirs = {"/1", "/2", "/3", "/4", "/5", "/6"};
  c.HiddenDirs = {"/3", "/x"};
  // A folder already in the list moves to the front instead of appearing twice, and using it again
  // also takes it out of the hidden ones.
  c.AddRecentDir("/3");
  EXPECT_EQ(c.RecentDirs, (std::vector<std::string>{"/3", "/1", "/2", "/4", "/5", "/6"}));
  EXPECT_EQ(c.HiddenDirs, (std::vector<std::string>{"/x"}));
  c.AddRecentDir("/new");
  EXPECT_EQ(c.RecentDirs, (std::vector<std::string>{"/new", "/3", "/1", "/2", "/4", "/5"}));
  c.AddRecentDir("/new/");  // folders are compared as they are written
  EXPECT_EQ(c.RecentDirs.size(), 6u);
  EXPECT_EQ(c.RecentDirs[1], "/new");

  c.HideDir("/3");
  EXPECT_EQ(c.RecentDirs, (std::vector<std::string>{"/new/", "/new", "/1", "/2", "/4"}));
  EXPECT_EQ(c.HiddenDirs, (std::vector<std::string>{"/x", "/3"}));
  // Hiding a folder again moves it to the newest end, so it is forgotten later.
  c.HideDir("/x");
  EXPECT_EQ(c.HiddenDirs, (std::vector<std::string>{"/3", "/x"}));
  c.HiddenDirs.clear();
  // These fill the list to its limit of 32; the next one pushes out the oldest, "/h1".
  for (int i = 1; i <= 32; i++) c.HideDir("/h" + std::to_string(i));
  c.HideDir("/h33");
  ASSERT_EQ(c.HiddenDirs.size(), 32u);
  EXPECT_EQ(c.HiddenDirs.front(), "/h2");
  EXPECT_EQ(c.HiddenDirs.back(), "/h33");
}

}  // namespace
}  // namespace zorv::config
