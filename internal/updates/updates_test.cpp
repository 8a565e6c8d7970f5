/*
 * Drives an Updater against a TLS test server that serves a signed feed, with the download, the
 * yt-dlp step, the installer kind and the clock replaced. The fixture publishes a feed, builds
 * updaters that share one feed file under tmp_, and records downloads, yt-dlp calls and reports in
 * lists. Time moves only when a test or a replaced step changes clock_, so the gaps between checks
 * are exact. A second updater in the same test stands for a restart of the program.
 */
#include "updates/updates.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/file.hpp"
#include "testserver/testserver.hpp"

namespace zorv::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testserver::Route;

// As long as a SHA-256 in hex, 64 digits; the replaced download doesn't compare it with anything.
const std::string kSHA(64, 'c');

// A feed with one installer, for windows-amd64, and a fixed yt-dlp version; only the release
// version varies.
std::string feedDoc(const std::string& version) {
  return R"({"issued":"2026-03-01T10:00:00Z","zorv":{"version":")" + version +
         R"(","page":"https://zorv.example/r","files":{"windows-amd64":{)"
         R"("url":"https://zorv.example/zorv-setup.exe","sha256":")" +
         kSHA + R"("}}},"ytdlp":"2025.01.15"})";
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test signs with its own key, and updater() hands the matching public key to the
    // checker.
    seed_ = *base::Ed25519NewSeed();
    tmp_ = *base::MakeTempDir((fs::temp_directory_path() / "zorv-updates-").string());
    publish(feedDoc("0.13.0"));
    clock_ = *base::ParseRFC3339("2026-03-02T08:00:00Z");
  }
  // A test's scratch folder: a leftover fails nothing.
  void TearDown() override { (void)base::RemoveAll(tmp_); }

  // Signs the plain document, not its base64 form, and serves both encoded. A second call replaces
  // the feed for later requests.
  void publish(const std::string& doc) {
    auto sig = *base::Ed25519Sign(seed_, doc);
    server_.Serve("/feed.json",
                  Route::Body(R"({"feed":")" + base::EncodeBase64(doc) + R"(","signature":")" +
                              base::EncodeBase64(sig) + R"("})"));
  }

  // An updater with every step and the clock replaced; the download fails while fail_download.
  // adjust changes its options further.
  std::unique_ptr<Updater> updater(const std::string& version, bool packaged,
                                   const std::string& kind,
                                   const std::function<void(Options&)>& adjust = {}) {
    net::Options o;
    o.ca_file = server_.CertificateFile();
    // Updaters of one test read and write the same feed.json, which is how a later one knows what
    // an earlier one fetched and told.
    auto checker =
        feed::NewChecker(server_.URL("/feed.json"), base::EncodeBase64(*base::Ed25519Public(seed_)),
                         tmp_ + "/feed.json", o);
    EXPECT_TRUE(checker);
    Options opts;
    opts.Checker = *checker;
    opts.Version = version;
    opts.Packaged = packaged;
    opts.YtDLP = tmp_ + "/tools/yt-dlp";
    opts.Dir = tmp_ + "/update";
    opts.Download = [this](const base::Context&, const feed::File& f, const std::string& dir) {
      // Recorded before the failure is decided, so downloads_ counts attempts, not successes.
      downloads_.push_back(f.URL);
      if (fail_download_) return base::Result<std::string>(base::Fail(base::New("boom")));
      return base::Result<std::string>(dir + "/zorv-setup.exe");
    };
    opts.UpdateYtDLP = [this](const base::Context&, const std::string& path, const std::string& v,
                              const base::Logger&) {
      yt_.push_back(path + " " + v);
      // Lets a check take time: the clock moves on between the start of the check and the reading
      // of CheckedAt.
      clock_ = clock_ + check_takes_;
    };
    opts.Kind = [kind] { return kind; };
    opts.Now = [this] { return clock_; };
    // Runs after the defaults above, so a test can override any of them.
    if (adjust) adjust(opts);
    auto u = std::make_unique<Updater>(std::move(opts));
    // Version and installer are joined by a space; a report without an installer therefore ends in
    // that space.
    u->Tell = [this](const feed::Release& r, const std::string& installer) {
      told_.push_back(r.Version + " " + installer);
    };
    return u;
  }

  testserver::Server server_{testserver::Options{.tls = true}};
  std::string seed_, tmp_;
  base::Time clock_;
  base::Duration check_takes_{0};
  bool fail_download_ = false;
  std::vector<std::string> downloads_, yt_, told_;
};

// Run asks Wait three times and the third answer is false, which ends it after two checks. With a
// 30 second first wait and checks of 7 minutes, the second check starts at t0 + 30s + 7min + 1h,
// so the hour counts from the end of a check and not from its start.
TEST_F(UpdaterTest, ChecksAfterTheFirstWaitThenAnHourAfterEachCheckEnds) {
  // Zero: the first wait left at its default.
  for (base::Duration first : {base::Duration(0), base::Duration(2s)}) {
    check_takes_ = 7min;
    std::vector<base::Duration> waits;
    std::vector<base::Time> starts;
    auto u = updater("0.12.4", false, "", [&](Options& o) {
      if (first.count() != 0) o.FirstWait = first;
      o.Wait = [&](const base::Context&, base::Duration d) {
        waits.push_back(d);
        // Waiting only moves the clock, so the test takes no real time.
        clock_ = clock_ + d;
        return waits.size() < 3;
      };
    });
    u->Changed = [&](const State& s) {
      // The state with Checking set is published before the yt-dlp step moves the clock, so this
      // is the start time.
      if (s.Checking) starts.push_back(clock_);
    };
    base::Time t0 = clock_;
    u->Run({});
    base::Duration want_first = first.count() ? first : base::Duration(30s);
    EXPECT_EQ(waits, (std::vector<base::Duration>{want_first, 1h, 1h}));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], t0 + want_first);
    EXPECT_EQ(starts[1], t0 + want_first + 7min + 1h);
  }
}

// Asks again at chosen ages of the last check and expects a refusal below five minutes and a check
// at exactly five.
TEST_F(UpdaterTest, RefusesACheckWithinFiveMinutes) {
  auto u = updater("0.12.4", false, "");
  std::vector<State> changes;
  u->Changed = [&](const State& s) { changes.push_back(s); };

  auto [first, err] = u->CheckNow({});
  EXPECT_FALSE(err) << err.Message();
  // One change when the check starts and one when it ends.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].Checking);
  EXPECT_FALSE(changes[1].Checking);
  EXPECT_EQ(first.CheckedAt, clock_);
  EXPECT_EQ(first.Version, "0.12.4");

  // In the second case 5m0s less 1m23.456789012s leaves 3m36.543210988s: the text rounds it up to
  // 3m37s, Wait keeps the nanoseconds.
  const struct {
    base::Duration after;
    std::string text;
    base::Duration wait;
  } cases[] = {
      {4min + 59s, "checked 4m59s ago; try again in 1s", 1s},
      {1min + 23456789012ns, "checked 1m23.456789012s ago; try again in 3m37s",
       3min + 36543210988ns},
      {0s, "checked 0s ago; try again in 5m0s", 5min},
  };
  base::Time checked = clock_;
  for (const auto& tc : cases) {
    // Set from the time of the check, not from the case before, so the order of the cases doesn't
    // matter.
    clock_ = checked + tc.after;
    auto [s, too_soon] = u->CheckNow({});
    EXPECT_EQ(too_soon.Message(), tc.text);
    ASSERT_TRUE(base::As<ErrTooSoon>(too_soon));
    EXPECT_EQ(base::As<ErrTooSoon>(too_soon)->Wait, tc.wait);
    EXPECT_EQ(s.CheckedAt, checked);
  }
  // The refusals published no state and sent no request to the server.
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_EQ(server_.RequestCount("/feed.json"), 1u);

  // The gap must be smaller than five minutes to be refused, so this one passes.
  clock_ = checked + 5min;
  auto [again, err2] = u->CheckNow({});
  EXPECT_FALSE(err2);
  EXPECT_EQ(server_.RequestCount("/feed.json"), 2u);
  EXPECT_EQ(again.CheckedAt, clock_);
}

// The kind is one the feed has a file for, so only the missing Packaged flag can hold back the
// download and the report.
TEST_F(UpdaterTest, AnUnpackagedBuildOnlyBringsYtDLPUp) {
  auto u = updater("0.12.4", false, "windows-amd64");
  ASSERT_FALSE(base::MakeDirs(tmp_ + "/update", 0755));
  auto [s, err] = u->CheckNow({});
  EXPECT_FALSE(err);
  EXPECT_FALSE(s.Latest);
  EXPECT_EQ(s.Installer, "");
  EXPECT_EQ(yt_, std::vector<std::string>{tmp_ + "/tools/yt-dlp 2025.01.15"});
  EXPECT_TRUE(downloads_.empty());
  EXPECT_TRUE(told_.empty());
  // The folder is swept only in a packaged build.
  EXPECT_TRUE(fs::exists(tmp_ + "/update"));
}

// The feed offers the version already running, so nothing is newer and the whole update folder
// goes.
TEST_F(UpdaterTest, AnUpToDateCopyRemovesTheUpdateFolder) {
  auto u = updater("0.13.0", true, "windows-amd64");
  // A neighbour whose name starts like the folder's, to show that only the folder itself is
  // removed.
  ASSERT_FALSE(base::WriteFile(tmp_ + "/update.keep", ""));
  ASSERT_FALSE(base::MakeDirs(tmp_ + "/update/old", 0755));
  auto [s, err] = u->CheckNow({});
  EXPECT_FALSE(err);
  EXPECT_FALSE(s.Latest);
  EXPECT_FALSE(fs::exists(tmp_ + "/update"));
  EXPECT_TRUE(fs::exists(tmp_ + "/update.keep"));
  EXPECT_TRUE(downloads_.empty());
  EXPECT_TRUE(told_.empty());
}

TEST_F(UpdaterTest, ACopyThatCantUpdateItselfIsToldWithoutAnInstaller) {
  auto u = updater("0.12.4", true, "");
  auto [s, err] = u->CheckNow({});
  EXPECT_FALSE(err);
  ASSERT_TRUE(s.Latest);
  EXPECT_EQ(s.Latest->Version, "0.13.0");
  EXPECT_EQ(s.Installer, "");
  EXPECT_TRUE(downloads_.empty());
  // The release is still reported, with nothing after the space because no installer was fetched.
  EXPECT_EQ(told_, std::vector<std::string>{"0.13.0 "});
}

// A failed download must leave the version unreported, so that the check which gets the installer
// can report it.
TEST_F(UpdaterTest, AFailedDownloadIsToldOnlyOnceItSucceeds) {
  auto u = updater("0.12.4", true, "windows-amd64");
  fail_download_ = true;
  auto [failed, err] = u->CheckNow({});
  EXPECT_EQ(err.Message(), "Zorv 0.13.0 couldn't be downloaded: boom");
  EXPECT_EQ(failed.Error, err.Message());
  // The release stays visible in the state although its installer is missing.
  ASSERT_TRUE(failed.Latest);
  EXPECT_EQ(failed.Installer, "");
  EXPECT_EQ(downloads_, std::vector<std::string>{"https://zorv.example/zorv-setup.exe"});
  EXPECT_TRUE(told_.empty());

  fail_download_ = false;
  // Without this step CheckNow would refuse and return the old state.
  clock_ = clock_ + 5min;
  auto [ready, err2] = u->CheckNow({});
  EXPECT_FALSE(err2);
  EXPECT_EQ(ready.Error, "");
  EXPECT_EQ(ready.Installer, tmp_ + "/update/zorv-setup.exe");
  EXPECT_EQ(told_, std::vector<std::string>{"0.13.0 " + tmp_ + "/update/zorv-setup.exe"});

  // Told once: not by the next check, nor after a restart; a later release is told again.
  clock_ = clock_ + 1h;
  // What the checks tell is what is checked here, not what they return.
  (void)u->CheckNow({});
  (void)updater("0.12.4", true, "windows-amd64")->CheckNow({});
  // Neither the same updater an hour later nor a new one sharing its feed file reported the
  // version again.
  EXPECT_EQ(told_.size(), 1u);
  publish(
      R"({"issued":"2026-03-05T10:00:00Z","zorv":{"version":"0.13.1","page":"https://z.example/"}})");
  // The same.
  (void)updater("0.12.4", true, "windows-amd64")->CheckNow({});
  // This feed lists no files, so nothing is downloaded and the report has no installer.
  EXPECT_EQ(told_.back(), "0.13.1 ");
}

// With the route gone the refresh fails with a 404, yet the check goes on with the feed kept from
// the first one: the release, its installer and the yt-dlp version all come from there.
TEST_F(UpdaterTest, AnUnreachableFeedStillUsesTheKeptOne) {
  // Only keeps the feed for the check below.
  (void)updater("0.12.4", true, "windows-amd64")->CheckNow({});
  server_.Remove("/feed.json");
  // Drops the first updater's call, so the list below shows only what the failed refresh led to.
  yt_.clear();
  auto u = updater("0.12.4", true, "windows-amd64");
  auto [s, err] = u->CheckNow({});
  EXPECT_EQ(err.Message(), server_.URL("/feed.json") + ": 404 Not Found");
  EXPECT_EQ(s.Error, err.Message());
  ASSERT_TRUE(s.Latest);
  EXPECT_EQ(s.Latest->Version, "0.13.0");
  EXPECT_EQ(s.Installer, tmp_ + "/update/zorv-setup.exe");
  EXPECT_EQ(yt_, std::vector<std::string>{tmp_ + "/tools/yt-dlp 2025.01.15"});

  // The error of one check doesn't linger into the next.
  publish(feedDoc("0.13.0"));
  clock_ = clock_ + 5min;
  EXPECT_EQ(u->CheckNow({}).first.Error, "");
}

}  // namespace
}  // namespace zorv::updates
