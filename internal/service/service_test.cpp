/*
 * Tests the service as a whole, from Start to Close, with its own test web server where something
 * is downloaded. Requests come in as a browser's would, as JSON lines over the socket and matched
 * to their replies by rid, or straight through the engine and the features. What should outlast a
 * service is then looked for on disk: the saved list, the downloaded bytes and the extension's
 * folder. Downloads run on their own, so the tests poll for a status before they rely on it.
 */
#include "service/service.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/format.hpp"
#include "service/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::service {
namespace {

using testing::Browser;
using testing::CountingPower;
using testing::LogBook;
using testing::MustStart;
using testing::OptionsIn;
using testing::TempHome;
using testing::WaitUntil;

// The program's paths for ZORV_HOME set to the home, as the program computes them.
class ZorvHome {
 public:
  // Changes ZORV_HOME for the whole process until the destructor puts it back; paths is a copy and
  // stays valid whatever the variable says later.
  explicit ZorvHome(const TempHome& home) {
    const char* old = std::getenv("ZORV_HOME");
    had_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("ZORV_HOME", home.dir().c_str(), 1);
    // Has to come after setenv, as the paths are worked out from the variable's value at this
    // moment.
    auto p = platform::DefaultPaths();
    EXPECT_TRUE(p.has_value());
    if (p) paths = *p;
  }
  ~ZorvHome() {
    if (had_) {
      ::setenv("ZORV_HOME", old_.c_str(), 1);
    } else {
      ::unsetenv("ZORV_HOME");
    }
  }
  platform::Paths paths;

 private:
  // Tells a variable that was empty from one that wasn't set, which the destructor must remove and
  // not set to "".
  bool had_ = false;
  std::string old_;
};

// The download's status in list.json, "" when it isn't there.
std::string SavedStatus(const std::string& list_file, const std::string& id) {
  // A file that can't be parsed also gives "", so a caller that polls simply tries again.
  std::vector<engine::Download> list;
  std::string text = testutil::ReadFile(list_file);
  if (base::json::Unmarshal(text, &list)) return "";
  for (const auto& d : list) {
    if (d.ID == id) return d.Status;
  }
  return "";
}

// The permission bits alone, without the file's type; 0 when the file can't be looked at, which no
// check for 0600 takes for a match.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The url's quotes come from %q, so the format has none of its own around it.
std::string AddLine(int rid, const std::string& url) {
  return base::Sprintf(R"({"type":"add","rid":%d,"url":%q,"kind":"http","ask":false})", rid, url);
}

// The id of the download that an "add" reply carries.
std::string AddedID(const base::json::Value& reply) {
  // A reply without a download, such as a refusal, gives ""; the callers stop the test on that.
  const base::json::Value* d = reply.Find("download");
  if (!d) return "";
  const base::json::Value* id = d->Find("id");
  return id ? id->text : "";
}

TEST(ServiceLifeTest, AddOverTheSocketThenQuitAndResume) {
  TempHome home;
  LogBook log;
  testserver::Server server;
  constexpr uint64_t kFileSize = 3 << 20;
  server.Serve("/files/quick.bin", testserver::Route::Generated(kFileSize, 7));
  auto slow = testserver::Route::Generated(kFileSize, 9);
  // Slowed so that the download is still under way when the service closes.
  slow.throttle = 256 << 10;
  server.Serve("/files/slow.bin", slow);

  ZorvHome zorv_home(home);
  Options o = OptionsIn(home, log);
  o.Paths = zorv_home.paths;
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  std::string quick_id, slow_id;
  {
    Browser b(o.Paths.Socket);
    ASSERT_TRUE(b.ok());
    std::string with_headers = AddLine(1, server.URL("/files/quick.bin"));
    // Put in just before the closing brace, which makes the headers one more key of the same
    // object.
    with_headers.insert(with_headers.size() - 1,
                        R"(,"headers":{"Referer":"http://127.0.0.1/secret-page"})");
    b.Send(with_headers);
    auto reply = b.Next("reply", 1);
    ASSERT_NE(reply.Find("ok"), nullptr);
    EXPECT_TRUE(reply.Find("ok")->boolean);
    quick_id = AddedID(reply);
    ASSERT_FALSE(quick_id.empty());
    ASSERT_TRUE(WaitUntil([&] {
      auto d = s->Engine->Get(quick_id);
      return d && d->Status == engine::kStatusDone;
    }));
    auto d = s->Engine->Get(quick_id);
    EXPECT_EQ(std::filesystem::path(d->Path).parent_path(), o.Paths.Downloads);
    // A finished download's page headers stay out of the list file.
    ASSERT_TRUE(
        WaitUntil([&] { return SavedStatus(o.Paths.State, quick_id) == engine::kStatusDone; }));
    // Searched only after the saved status is done, because the engine's own status can be ahead
    // of the file.
    EXPECT_EQ(testutil::ReadFile(o.Paths.State).find("secret-page"), std::string::npos);
    // sha256sum prints the digest before the file's name, and a SHA-256 is 64 hex digits. The 7 is
    // the seed the route was made with.
    EXPECT_EQ(testutil::RunTool("sha256sum", {d->Path}).substr(0, 64),
              testserver::PatternSHA256Hex(7, kFileSize));

    b.Send(AddLine(2, server.URL("/files/slow.bin")));
    slow_id = AddedID(b.Next("reply", 2));
    ASSERT_FALSE(slow_id.empty());
  }
  // The browser's connection ended with the block above and the download goes on without it.
  // Waiting for the first bytes makes Close interrupt a transfer that has really begun.
  ASSERT_TRUE(WaitUntil([&] {
    auto d = s->Engine->Get(slow_id);
    return d && d->Done > 0;
  }));
  // Close waits for running downloads until this context ends, so the slow one holds it up for
  // five seconds at most.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  s->Close(ctx);
  cancel();
  // Saved as queued and not as failed, which is what lets the next start take it up again.
  EXPECT_EQ(SavedStatus(o.Paths.State, slow_id), engine::kStatusQueued);
  EXPECT_EQ(ModeOf(o.Paths.State), 0600u);
  s.reset();

  // The next start picks the download up again and finishes it.
  server.Serve("/files/slow.bin", testserver::Route::Generated(kFileSize, 9));
  auto again = MustStart(o);
  ASSERT_TRUE(again);
  ASSERT_TRUE(WaitUntil([&] {
    auto d = again->Engine->Get(slow_id);
    return d && d->Status == engine::kStatusDone;
  }));
  auto d = again->Engine->Get(slow_id);
  // The route now runs at full speed but keeps seed 9, so the bytes from before the quit and those
  // fetched after it must join into one correct file.
  EXPECT_EQ(testutil::RunTool("sha256sum", {d->Path}).substr(0, 64),
            testserver::PatternSHA256Hex(9, kFileSize));
}

TEST(ServiceTest, SecondStartOnTheSameHomeIsRefused) {
  TempHome home;
  LogBook log;
  auto first = MustStart(OptionsIn(home, log));
  ASSERT_TRUE(first);
  // Start is called directly because a failure is what's wanted here.
  auto second = Service::Start(OptionsIn(home, log));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "another Zorv is already running");

  // The refused start must leave the first service's socket working, so a browser connects and
  // asks for the list.
  Browser b(home.Paths().Socket);
  ASSERT_TRUE(b.ok());
  b.Send(R"({"type":"list","rid":5})");
  auto reply = b.Next("reply", 5);
  ASSERT_NE(reply.Find("ok"), nullptr);
  EXPECT_TRUE(reply.Find("ok")->boolean);
}

// The extension's folder is written at the start and rewritten only when its files changed; an
// empty folder path skips the step without a word.
TEST(ServiceTest, StartWritesTheExtensionFolderOnce) {
  TempHome home;
  const std::string updated =
      "the browser extension's folder was updated; a browser that loaded it is told to reload it";
  Options o;
  {
    LogBook log;
    o = OptionsIn(home, log);
    // The folder lies in the home, which outlives the three blocks, so the second start finds what
    // the first one wrote.
    o.Paths.Extension = home.dir() + "/data/extension";
    auto s = MustStart(o);
    ASSERT_TRUE(s);
    // Closed before the log is read, so that nothing Start set going can still add a line.
    s->Close(base::Context::Background());
    EXPECT_TRUE(log.Has(updated));
    std::string manifest = testutil::ReadFile(o.Paths.Extension + "/manifest.json");
    EXPECT_NE(manifest.find("\"key\""), std::string::npos);
    // The key has to be filled in when the folder is written: the entry is there and its
    // placeholder is not.
    EXPECT_EQ(manifest.find("__KEY__"), std::string::npos);
  }
  {
    LogBook log;
    Options again = OptionsIn(home, log);
    again.Paths.Extension = o.Paths.Extension;
    auto s = MustStart(again);
    ASSERT_TRUE(s);
    s->Close(base::Context::Background());
    EXPECT_FALSE(log.Has(updated));
  }
  {
    LogBook log;
    auto s = MustStart(OptionsIn(home, log));
    ASSERT_TRUE(s);
    s->Close(base::Context::Background());
    EXPECT_FALSE(log.Has(updated));
    EXPECT_FALSE(log.Has("couldn't update the browser extension's folder"));
  }
}

// Watching a download goes through the service's watch server to the player the launcher starts.
TEST(ServiceTest, WatchPlaysADownloadAtItsStreamAddress) {
  TempHome home;
  LogBook log;
  testserver::Server server;
  server.Serve("/files/film.mp4", testserver::Route::Generated(1 << 20, 3));
  std::mutex mu;
  std::vector<std::string> played;
  watch::Launcher launcher;
  // No players are offered and the call that names one fails, so only PlayStream can record an
  // address.
  launcher.StreamPlayers = [](const std::string&) { return std::vector<platform::Player>{}; };
  launcher.PlayStream = [&](const std::string& address, const std::string&) {
    std::lock_guard lock(mu);
    played.push_back(address);
    return base::Error();
  };
  launcher.PlayStreamWith = [](const std::string&, const std::string&) {
    return base::Error(platform::ErrNoStreamPlayer);
  };
  launcher.Open = [](const std::string&) { return base::Error(); };
  Options o = OptionsIn(home, log);
  o.Players = launcher;
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  engine::AddRequest a;
  a.URL = server.URL("/files/film.mp4");
  a.Confirmed = true;
  auto added = s->Engine->Add(a);
  ASSERT_TRUE(added.has_value());
  const std::string id = added->Download.ID;
  ASSERT_TRUE(WaitUntil([&] {
    auto d = s->Engine->Get(id);
    return d && d->Status == engine::kStatusDone;
  }));
  auto address = s->Watching().StreamAddress(id);
  ASSERT_TRUE(address.has_value()) << address.error().Message();
  EXPECT_TRUE(address->starts_with("http://127.0.0.1:")) << *address;
  // An empty player name leaves the choice to the launcher, which ends in PlayStream.
  EXPECT_FALSE(s->Watching().Watch(id, ""));
  {
    // Held in a block of its own, because PlayStream takes the same mutex and Watch is called
    // again below.
    std::lock_guard lock(mu);
    // One call only, and with the very address that StreamAddress gave for the download.
    EXPECT_EQ(played, std::vector<std::string>{*address});
  }
  EXPECT_EQ(s->Watching().Watch("nope", "").Message(), "no such download");
  s->Close(base::Context::Background());
}

}  // namespace
}  // namespace zorv::service
