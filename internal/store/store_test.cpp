/*
 * Exercises the store on real files in a temporary folder: the exact text a save writes, what a
 * load does with missing, unreadable and damaged files, and what saving leaves on disk. Most tests
 * go through store::File with a small record, and prepare damaged files by writing them directly.
 * A child process without root's rights stands in where permissions matter, and a replaced
 * platform seam where a rename must fail. Checks of the folder's listing show that no temporary or
 * extra file stays behind.
 */
#include "store/store.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/oserror.hpp"
#include "base/time.hpp"
#include "platform/rename.hpp"
#include "store/test_records.hpp"
#include "testutil/testutil.hpp"

namespace zorv::store {
namespace {

namespace fs = std::filesystem;

using testing::Names;
using testing::PayloadFor;
using testing::Saved;

// What the damaged-file tests load.
struct Probe {
  // A default that isn't empty lets a test tell a field the load left alone from one it cleared.
  std::string name = "default";
  int64_t count = 0;
  std::vector<std::string> tags;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("name", &Probe::name),
                           base::json::F("count", &Probe::count),
                           base::json::F("tags", &Probe::tags));
  }
};

// Writes in place, without the store, so a test can put down bytes that Save would not produce.
void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string RegexQuote(std::string_view s) { return RE2::QuoteMeta(s); }

// Gives 0 when the file can't be examined, so a missing file fails a comparison with a real mode.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Gives each test its own folder under /tmp and a known umask, and undoes both afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zorv-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The mode checks expect 0644 and 0600 exactly; a fixed umask of 022 takes no bits from
    // either, whatever the user running the tests has set.
    umask_ = ::umask(022);
  }
  // The folder's mode is put back before the removal, because one test leaves the folder at 0555
  // and its entries couldn't be deleted then by an ordinary user.
  void TearDown() override {
    ::umask(umask_);
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  std::string dir_;
  mode_t umask_ = 022;
};

// --- The golden text. ---

struct Header {
  std::string name;
  int64_t size = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("name", &Header::name),
                           base::json::F("size", &Header::size, base::json::kOmitEmpty));
  }
};

// Pairs fields that drop out when empty (note, never, tries, done) with one that stays: absent has
// no kOmitEmpty and so is written as null.
struct Golden {
  std::string id;
  std::string note;
  std::map<std::string, std::string> headers;
  std::vector<Header> parts;
  std::vector<std::string> absent;
  base::Time when;
  base::Time never;
  int64_t tries = 0;
  bool done = false;
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(
        F("id", &Golden::id), F("note", &Golden::note, kOmitEmpty), F("headers", &Golden::headers),
        F("parts", &Golden::parts), F("absent", &Golden::absent), F("when", &Golden::when),
        F("never", &Golden::never, kOmitEmpty), F("tries", &Golden::tries, kOmitEmpty),
        F("done", &Golden::done, kOmitEmpty));
  }
};

TEST_F(StoreTest, GoldenText) {
  Golden g;
  g.id = "<a> & <b>";
  // The map sorts by byte value, so capitals come before small letters: Accept, User-Agent,
  // accept-language in the saved text, not the order given here.
  g.headers = {{"User-Agent", "zorv"}, {"Accept", "*/*"}, {"accept-language", "en"}};
  // The first part's size of 0 is left out of the text, the second's 1048576 is written.
  g.parts = {{"first", 0}, {"second", 1048576}};
  g.when = base::Time::FromUnix(1767323045, 123456789);  // 2026-01-02T03:04:05.123456789Z
  File<Golden> file(Path("golden.json"));
  ASSERT_FALSE(file.Save(g));
  // The comparison is byte for byte, so it also fixes the two-space indent, the escaping of <, >
  // and &, and the lack of a newline at the end.
  EXPECT_EQ(testutil::ReadFile(Path("golden.json")),
            "{\n"
            "  \"id\": \"\\u003ca\\u003e \\u0026 \\u003cb\\u003e\",\n"
            "  \"headers\": {\n"
            "    \"Accept\": \"*/*\",\n"
            "    \"User-Agent\": \"zorv\",\n"
            "    \"accept-language\": \"en\"\n"
            "  },\n"
            "  \"parts\": [\n"
            "    {\n"
            "      \"name\": \"first\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"second\",\n"
            "      \"size\": 1048576\n"
            "    }\n"
            "  ],\n"
            "  \"absent\": null,\n"
            "  \"when\": \"2026-01-02T03:04:05.123456789Z\"\n"
            "}");
  Golden back;
  ASSERT_FALSE(file.Load(&back));
  EXPECT_EQ(back.id, g.id);
  EXPECT_EQ(back.headers, g.headers);
  EXPECT_EQ(back.when, g.when);
  EXPECT_EQ(back.parts.size(), 2u);
}

// --- Loading. ---

TEST_F(StoreTest, MissingFileKeepsThePreparedValue) {
  Probe p;
  p.name = "prepared";
  p.count = 7;
  EXPECT_FALSE(File<Probe>(Path("none.json")).Load(&p));
  EXPECT_EQ(p.name, "prepared");
  EXPECT_EQ(p.count, 7);
  // The load must not create the file it didn't find.
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(StoreTest, LoadFillsOverTheDefaults) {
  // One text covers four cases: a key in another letter case still fills count, an unknown key is
  // skipped whole, null empties tags, and name, which isn't mentioned, keeps its default.
  WriteAll(Path("s.json"), R"({"COUNT": 4, "unknown": {"x": [1]}, "tags": null})");
  Probe p;
  p.tags = {"a"};
  ASSERT_FALSE(File<Probe>(Path("s.json")).Load(&p));
  EXPECT_EQ(p.name, "default");
  EXPECT_EQ(p.count, 4);
  EXPECT_TRUE(p.tags.empty());
}

TEST_F(StoreTest, UnreadableFileIsReportedAndLeftAlone) {
  fs::create_directory(Path("s.json"));  // reading a folder fails, as a locked file would
  Probe p;
  base::Error err = File<Probe>(Path("s.json")).Load(&p);
  ASSERT_TRUE(err);
  // A read failure says nothing about the file's contents, so it must not count as damage;
  // otherwise a file that is merely locked would be moved away.
  EXPECT_FALSE(base::Is(err, ErrCorrupt));
  EXPECT_EQ(base::ErrnoOf(err), EISDIR);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"s.json"});
  EXPECT_EQ(p.name, "default");
}

// The stamp of a set-aside name written between two instants lies between their stamps.
void ExpectStampBetween(const std::string& stamp, base::Time before, base::Time after) {
  // The stamps have a fixed width with the largest unit first, so comparing them as text compares
  // the times: "20260102-030405" sorts before "20260102-030406".
  EXPECT_GE(stamp, before.FormatLocal("%Y%m%d-%H%M%S"));
  EXPECT_LE(stamp, after.FormatLocal("%Y%m%d-%H%M%S"));
}

TEST_F(StoreTest, EmptyFileIsMovedAside) {
  std::string path = Path("settings.json");
  WriteAll(path, "");
  Probe p;
  p.count = 9;
  // Taken on both sides of the load, since the clock may pass into the next second while the file
  // is being moved.
  base::Time before = base::Time::Now();
  base::Error err = File<Probe>(path).Load(&p);
  base::Time after = base::Time::Now();
  ASSERT_TRUE(err);
  std::string aside, stamp;
  // The outer group catches the whole new name and the inner one its stamp. The bracket right
  // after the six digits means that no number was added to the name.
  ASSERT_TRUE(RE2::FullMatch(err.Message(),
                             "corrupt file: " + RegexQuote(path) +
                                 R"(: unexpected end of JSON input \(moved to ()" +
                                 RegexQuote(path) + R"(\.broken-(\d{8}-\d{6}))\))",
                             &aside, &stamp))
      << err.Message();
  ExpectStampBetween(stamp, before, after);
  EXPECT_TRUE(base::Is(err, ErrCorrupt));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_EQ(testutil::ReadFile(aside), "");
  // The record keeps the 9 set before the load: an empty text fails before it fills a field.
  EXPECT_EQ(p.count, 9);
  EXPECT_EQ(p.name, "default");
}

TEST_F(StoreTest, WrongTypeStillFillsTheOtherFields) {
  std::string path = Path("list.json");
  // Only name has the wrong type. The decoder goes on past it, so count and tags are filled
  // although the load as a whole fails.
  std::string text = R"({"name": 5, "count": 3, "tags": ["x", "y"]})";
  WriteAll(path, text);
  Probe p;
  base::Error err = File<Probe>(path).Load(&p);
  ASSERT_TRUE(err);
  std::string aside;
  ASSERT_TRUE(RE2::FullMatch(err.Message(),
                             "corrupt file: " + RegexQuote(path) +
                                 ": json: cannot unmarshal number 5 into field name of type "
                                 R"(string \(moved to ()" +
                                 RegexQuote(path) + R"(\.broken-\d{8}-\d{6})\))",
                             &aside))
      << err.Message();
  EXPECT_TRUE(base::Is(err, ErrCorrupt));
  EXPECT_EQ(p.name, "default");
  EXPECT_EQ(p.count, 3);
  EXPECT_EQ(p.tags, (std::vector<std::string>{"x", "y"}));
  // The copy holds the original bytes, so what the record couldn't take is still there to be
  // recovered.
  EXPECT_EQ(testutil::ReadFile(aside), text);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreTest, DamagedFilesInOneSecondKeepEveryCopy) {
  std::string path = Path("feed.json");
  // Copies already set aside for the seconds around now must survive.
  base::Time now = base::Time::Now();
  std::set<std::string> earlier;
  // Takes the names of six seconds, from two before now to three after, so the loads below meet a
  // taken name even if the clock moves on a little.
  for (int s = -2; s <= 3; s++) {
    std::string name =
        path + ".broken-" + now.Add(std::chrono::seconds(s)).FormatLocal("%Y%m%d-%H%M%S");
    WriteAll(name, "earlier copy");
    earlier.insert(name);
  }
  WriteAll(path, "{broken one");
  Probe p;
  base::Error first = File<Probe>(path).Load(&p);
  WriteAll(path, "{broken two");
  base::Error second = File<Probe>(path).Load(&p);
  // The path is written again between the loads because the first load moved it away; without that
  // the second would find no file and succeed.
  ASSERT_TRUE(first && second);
  // Every name of those seconds is taken, so both copies get numbered names.
  const std::string moved =
      R"(.*\(moved to ()" + RegexQuote(path) + R"(\.broken-\d{8}-\d{6}-\d+)\))";
  std::string aside1, aside2;
  ASSERT_TRUE(RE2::FullMatch(first.Message(), moved, &aside1)) << first.Message();
  ASSERT_TRUE(RE2::FullMatch(second.Message(), moved, &aside2)) << second.Message();
  // If both loads fall in the same second, the first copy gets -2 and the second finds that taken
  // too and gets -3.
  EXPECT_NE(aside1, aside2);
  EXPECT_EQ(testutil::ReadFile(aside1), "{broken one");
  EXPECT_EQ(testutil::ReadFile(aside2), "{broken two");
  for (const std::string& name : earlier)
    EXPECT_EQ(testutil::ReadFile(name), "earlier copy") << name;
  EXPECT_FALSE(fs::exists(path));
}

// Loads path into a Probe in a child process running as the user nobody (when this one is root,
// who may write anywhere) and returns "err: <error>\nvalue: <record>\n", or why it couldn't.
std::string LoadAsNobody(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The order matters: groups and group id go first, because after setuid the process no longer
    // has the right to change them.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      out = "dropping privileges failed";
    } else {
      ::prctl(PR_SET_DUMPABLE, 1);
      Probe probe;
      base::Error err = File<Probe>(path).Load(&probe);
      out = "err: " + err.Message() + "\nvalue: " + base::json::Marshal(probe) + "\n";
    }
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    // The child process only reports; a short write shows as a failed check.
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The read gives 0 once the child's end of the pipe is closed, which works only because the
  // parent closed its own writing end above. Reading to the end before waiting also keeps a child
  // with much to say from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST_F(StoreTest, ReadOnlyFolderLeavesTheDamagedFileInPlace) {
  std::string path = Path("settings.json");
  std::string text = R"({"name": 5, "count": 3})";
  WriteAll(path, text);
  // The other user must be able to read the file, so that the decoding fails and not the opening.
  // Mode 0555 on the folder then lets that user enter it but not rename anything in it.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  std::string out = LoadAsNobody(path);
  // Expects both errors in one message, and after them the record as far as it was filled: count
  // is 3 although name was refused.
  std::string want = "err: corrupt file: " + RegexQuote(path) +
                     ": json: cannot unmarshal number 5 into field name of type string "
                     R"(\(and couldn't move it aside: rename )" +
                     RegexQuote(path) + " " + RegexQuote(path) +
                     R"(\.broken-\d{8}-\d{6}: permission denied\)\n)"
                     R"(value: \{"name":"default","count":3,"tags":null\}\n)";
  EXPECT_TRUE(RE2::FullMatch(out, want)) << out;
  EXPECT_EQ(testutil::ReadFile(path), text);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"settings.json"});
}

TEST_F(StoreTest, SetAsideNameTooLongLeavesTheDamagedFileInPlace) {
  // The name fits the file system's limit; with ".broken-" and the time it doesn't.
  std::string path = Path(std::string(240, 'n') + ".json");
  // The name is 240 + 5 = 245 bytes long, under the usual limit of 255. The suffix adds 8 for
  // ".broken-" and 15 for the stamp, which makes 268.
  WriteAll(path, "");
  Probe p;
  base::Error err = File<Probe>(path).Load(&p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(RE2::FullMatch(err.Message(),
                             "corrupt file: " + RegexQuote(path) +
                                 R"(: unexpected end of JSON input \(and couldn't move it aside: )"
                                 R"(rename .*: file name too long\))"))
      << err.Message();
  EXPECT_TRUE(base::Is(err, ErrCorrupt));
  // The errno comes from the failed rename, through the same error that wraps ErrCorrupt.
  EXPECT_EQ(base::ErrnoOf(err), ENAMETOOLONG);
  EXPECT_TRUE(fs::exists(path));
}

// --- Saving. ---

TEST_F(StoreTest, SaveCreatesMissingFoldersOwnerOnly) {
  std::string path = Path("a/b/c/settings.json");
  Probe p;
  p.name = "saved";
  ASSERT_FALSE(File<Probe>(path).Save(p));
  // Both the outermost and the innermost of the three new folders are checked, so a mode given to
  // just one end of the chain would show.
  EXPECT_EQ(Mode(Path("a")), 0700u);
  EXPECT_EQ(Mode(Path("a/b/c")), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  Probe back;
  ASSERT_FALSE(File<Probe>(path).Load(&back));
  EXPECT_EQ(back.name, "saved");
  EXPECT_EQ(Names(Path("a/b/c")), std::vector<std::string>{"settings.json"});
}

TEST_F(StoreTest, SharedFilesAreReadableByOthers) {
  ASSERT_FALSE(writeAtomic(Path("shared.json"), "{}", Access::kShared));
  EXPECT_EQ(Mode(Path("shared.json")), 0644u);
  // Replacing an existing file takes the new file's mode, not the old one's.
  ASSERT_FALSE(writeAtomic(Path("shared.json"), "[]", Access::kOwnerOnly));
  EXPECT_EQ(Mode(Path("shared.json")), 0600u);
  EXPECT_EQ(testutil::ReadFile(Path("shared.json")), "[]");
}

TEST_F(StoreTest, SaveReplacesTheWholeFile) {
  File<Probe> file(Path("s.json"));
  Probe p;
  // The first text is longer than the second, so a save that wrote over the old bytes without
  // shortening the file would leave a tail behind.
  p.tags = {"a", "b", "c", "d"};
  ASSERT_FALSE(file.Save(p));
  p.tags.clear();
  ASSERT_FALSE(file.Save(p));
  EXPECT_EQ(testutil::ReadFile(Path("s.json")),
            "{\n  \"name\": \"default\",\n  \"count\": 0,\n  \"tags\": null\n}");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"s.json"});
}

// Puts a seam in place for one scope and gives the previous one back at its end, also when a
// failed ASSERT leaves the test early.
class SeamGuard {
 public:
  explicit SeamGuard(platform::Seam seam)
      : previous_(platform::SetSeamForTesting(std::move(seam))) {}
  ~SeamGuard() { platform::SetSeamForTesting(std::move(previous_)); }

 private:
  platform::Seam previous_;
};

TEST_F(StoreTest, SaveOverAHeldFileWaitsThenNamesTheHolder) {
  std::string path = Path("list.json");
  WriteAll(path, "old bytes");
  // A clock that moves only when the code under test sleeps: the seam's sleep adds to it and its
  // now reads it, so seconds of retrying pass without real waiting.
  base::MonoClock::time_point fake{};
  base::Duration waited{};
  platform::Seam seam = platform::SystemSeam();
  seam.now = [&] { return fake; };
  seam.sleep = [&](base::Duration d) {
    fake += d;
    waited += d;
  };
  // Each rename fails as busy, so the save keeps trying until its time runs out.
  seam.rename = [](const std::string& from, const std::string& to) {
    return base::LinkError("rename", from, to, EBUSY);
  };
  seam.holders = [](const std::vector<std::string>&) {
    return std::vector<std::string>{"Text Editor"};
  };
  // Declared after fake and waited, so it is destroyed before them and the lambdas that refer to
  // them are out of use by then.
  SeamGuard guard(seam);
  Probe p;
  base::Error err = File<Probe>(path).Save(p);
  EXPECT_EQ(err.Message(), "Text Editor has it open: close it there, then try again");
  EXPECT_NE(base::As<platform::InUseError>(err), nullptr);
  // Shows that the save kept trying for more than four seconds of the fake clock before it gave
  // up.
  EXPECT_GT(waited, std::chrono::seconds(4));
  EXPECT_EQ(testutil::ReadFile(path), "old bytes");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"list.json"});
}

TEST_F(StoreTest, ConcurrentSavesAndLoadsSeeWholeFiles) {
  // The threads share one File, so its lock is what keeps their saves and loads apart.
  File<Saved> file(Path("shared.json"));
  ASSERT_FALSE(file.Save(Saved{0, PayloadFor(0)}));
  std::atomic<int> bad{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= 20; i++) {
        // Gives every save its own counter: thread 0 uses 1 to 20, thread 3 uses 301 to 320.
        int64_t counter = t * 100 + i;
        if (file.Save(Saved{counter, PayloadFor(counter)})) bad++;
        Saved got;
        // The record read may be another thread's, so it is checked against its own counter and
        // not against the one just saved.
        if (file.Load(&got) || got.payload != PayloadFor(got.counter)) bad++;
      }
    });
  }
  // Destroying a jthread joins it. This has to come before the checks, or a save still running
  // could change the count or show its temporary file in the listing.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"shared.json"});
}

// --- Identifiers. ---

TEST(RandomHex, Digits) {
  EXPECT_EQ(RandomHex(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string id = RandomHex(6);
    ASSERT_TRUE(RE2::FullMatch(id, "[0-9a-f]{12}")) << id;
    seen.insert(id);
  }
  // Six bytes are 48 bits, so a repeat among 100 honest draws has a chance below one in 50
  // billion; a failure here points at the generator.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(RandomHex(16).size(), 32u);
}

}  // namespace
}  // namespace zorv::store
