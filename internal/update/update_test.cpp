/*
 * Runs the update code against a local TLS server and real temporary folders. The DownloadTest
 * fixture gives each test its own server, client and folder, and the tests check returned errors,
 * request counts and the exact folder contents, since a failed download must leave no partial
 * file. Plain tests cover the name taken from an address and the text of the PowerShell script.
 * The install test expects the Linux refusal, so it holds only for a build with that install step.
 */
#include "update/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "testserver/testserver.hpp"

namespace zorv::update {
namespace {

namespace fs = std::filesystem;
using testserver::Route;

class DownloadTest : public ::testing::Test {
 protected:
  // Neither level of data/update is made here, so a download has to create both. The client is
  // given the server's own certificate as its CA file, as no public authority vouches for it.
  void SetUp() override {
    tmp_ = *base::MakeTempDir((fs::temp_directory_path() / "zorv-update-").string());
    dir_ = tmp_ + "/data/update";
    net::Options o;
    o.ca_file = server_.CertificateFile();
    client_ = std::make_unique<net::Client>(o);
  }
  // A test's scratch folder: a leftover fails nothing.
  void TearDown() override { (void)base::RemoveAll(tmp_); }

  base::Result<std::string> download(const feed::File& f, int64_t cap = kMaxInstaller,
                                     const base::Context& ctx = {}) {
    return detail::download(ctx, f, dir_, *client_, cap);
  }
  // Sorted because a directory listing has no fixed order. A folder that can't be listed gives an
  // empty list too, so an empty result doesn't prove that the folder exists.
  std::vector<std::string> entries() {
    auto names = base::ListDir(dir_);
    if (!names) return {};
    std::sort(names->begin(), names->end());
    return *names;
  }

  // Declared before client_, so the client is destroyed first, while the server still exists.
  testserver::Server server_{testserver::Options{.tls = true}};
  std::unique_ptr<net::Client> client_;
  std::string tmp_, dir_;
};

TEST_F(DownloadTest, FetchesOnceAndKeepsOnlyTheInstaller) {
  server_.Serve("/releases/zorv-setup.exe", Route::Generated(300000, 7));
  feed::File f{server_.URL("/releases/zorv-setup.exe"), testserver::PatternSHA256Hex(7, 300000)};
  // Three kinds of leftovers: a folder with content, an older installer, and a partial file from a
  // broken download. A base::Error is true when it holds a failure, hence ASSERT_FALSE on calls
  // that must succeed.
  ASSERT_FALSE(base::MakeDirs(dir_ + "/old-folder/inner", 0755));
  ASSERT_FALSE(base::WriteFile(dir_ + "/zorv-0.12.0-setup.exe", "old"));
  ASSERT_FALSE(base::WriteFile(dir_ + "/zorv-setup.exe.0011223344556677.part", "partial"));

  // The first pass downloads; the second finds a file with the right digest and returns it, so the
  // request count below stays at 1.
  for (int i = 0; i < 2; i++) {
    auto got = download(f);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, dir_ + "/zorv-setup.exe");
    EXPECT_EQ(entries(), std::vector<std::string>{"zorv-setup.exe"});
  }
  EXPECT_EQ(server_.RequestCount("/releases/zorv-setup.exe"), 1u);
  EXPECT_EQ(*base::ReadFile(dir_ + "/zorv-setup.exe"), testserver::PatternBytes(7, 0, 300000));
  // The partial file is made with 0600, so 0755 shows that the mode was set afterwards.
  EXPECT_EQ(base::Stat(dir_ + "/zorv-setup.exe")->st_mode & 0777, 0755u);
  EXPECT_EQ(*detail::hashFile(dir_ + "/zorv-setup.exe"), f.SHA256);

  // A damaged installer in place is fetched again.
  ASSERT_FALSE(base::WriteFile(dir_ + "/zorv-setup.exe", "damaged"));
  // The name still matches but the digest doesn't, so the count rises to 2 and the rename replaces
  // the damaged file.
  ASSERT_TRUE(download(f));
  EXPECT_EQ(server_.RequestCount("/releases/zorv-setup.exe"), 2u);
  EXPECT_EQ(*detail::hashFile(dir_ + "/zorv-setup.exe"), f.SHA256);
}

TEST_F(DownloadTest, AWrongDigestLeavesNothingNew) {
  server_.Serve("/z.exe", Route::Body("new installer"));
  // The same digest in capitals must fail as well: the comparison is of text, and the computed
  // digest has small letters.
  std::string upper = base::SHA256Hex("new installer");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_FALSE(base::MakeDirs(dir_, 0755));
  // This file bears the installer's own name, so the cleanup spares it. Its digest matches neither
  // wanted value, so a download runs each time, and the file must survive because the rename is
  // never reached.
  ASSERT_FALSE(base::WriteFile(dir_ + "/z.exe", "kept"));

  for (const std::string& want : {std::string(64, '0'), upper}) {
    auto got = download({server_.URL("/z.exe"), want});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "the installer's SHA-256 is " +
                                         base::SHA256Hex("new installer") + ", not the feed's " +
                                         want);
    EXPECT_EQ(entries(), std::vector<std::string>{"z.exe"});
    EXPECT_EQ(*base::ReadFile(dir_ + "/z.exe"), "kept");
  }
}

TEST_F(DownloadTest, TheSizeLimitIsExact) {
  const int64_t cap = 100000;
  server_.Serve("/at.exe", Route::Generated(cap, 3));
  server_.Serve("/over.exe", Route::Generated(cap + 1, 3));
  auto at = download({server_.URL("/at.exe"), testserver::PatternSHA256Hex(3, cap)}, cap);
  EXPECT_TRUE(at) << at.error().Message();

  // The digest given is the right one for all 100001 bytes, so only the size can cause the
  // failure. The folder ends up empty because at.exe was swept as a foreign entry and the partial
  // file was removed.
  auto over = download({server_.URL("/over.exe"), testserver::PatternSHA256Hex(3, cap + 1)}, cap);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "the installer is too large");
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(DownloadTest, FailuresLeaveNoPartialFile) {
  // The body is 10 MiB but the server stalls after 64 KiB, which holds the download midway until
  // the cancel.
  Route slow = Route::Generated(10 << 20, 5);
  slow.stall_after = 64 << 10;
  server_.Serve("/slow.exe", slow);
  auto [ctx, cancel] = base::WithCancel({});
  // The cancel has to come from another thread, as download blocks this one. Waiting for the
  // request and then for the sent bytes makes it strike during the body, not before the
  // connection.
  std::jthread canceller([&] {
    server_.WaitForRequests("/slow.exe", 1, std::chrono::seconds(30));
    // Let the first bytes reach the partial file before the cancel.
    while (server_.BytesSent("/slow.exe") < (64u << 10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto got = download({server_.URL("/slow.exe"), testserver::PatternSHA256Hex(5, 10 << 20)},
                      kMaxInstaller, ctx);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled)) << got.error().Message();
  EXPECT_EQ(entries(), std::vector<std::string>{});
  server_.ReleaseStalls();

  // No route serves this path. The reply's status stops the download before a partial file is
  // made, and the message carries the address and the status.
  auto missing = download({server_.URL("/gone.exe"), std::string(64, '0')});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), server_.URL("/gone.exe") + ": 404 Not Found");
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST(InstallerName, ComesFromTheAddressPath) {
  const struct {
    const char* url;
    const char* name;  // "" when it names no file
  } cases[] = {
      {"https://example.com/zorv-setup.exe", "zorv-setup.exe"},
      {"https://example.com/files/zorv/", "zorv"},
      {"https://example.com/a/zorv%20setup.exe?token=x", "zorv setup.exe"},
      {"https://example.com/", ""},
      {"https://example.com", ""},
      {"https://example.com///", ""},
      {"https://example.com/a/..", ""},
      {"https://example.com/%2e%2e", ""},
      {"https://example.com/a/.", ""},
      {"https://example.com/..%5Cevil.exe", ""},
  };
  // An empty name in the table means that the address must be refused. The encoded rows matter
  // most: "%2e%2e" and "..%5Cevil.exe" look harmless until decoded, and a check on the raw text
  // would miss them.
  for (const auto& tc : cases) {
    auto got = detail::installerName(tc.url);
    if (*tc.name) {
      ASSERT_TRUE(got) << tc.url;
      EXPECT_EQ(*got, tc.name);
    } else {
      ASSERT_FALSE(got) << tc.url << " gave " << *got;
      // The message shows the address without its query; when there is no '?', find gives npos and
      // substr keeps the whole text.
      EXPECT_EQ(got.error().Message(),
                std::string(tc.url).substr(0, std::string(tc.url).find('?')) + " names no file");
    }
  }
}

TEST_F(DownloadTest, AnAddressNamingNoFileTouchesNothing) {
  auto got = download({"https://example.com/", std::string(64, '0')});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "https://example.com/ names no file");
  // Even the parent folder is missing, which shows that the name is checked before MakeDirs and
  // the cleanup.
  EXPECT_FALSE(fs::exists(tmp_ + "/data"));
}

TEST_F(DownloadTest, CleanLeavesRelativeFoldersAlone) {
  ASSERT_FALSE(base::MakeDirs(dir_, 0755));
  ASSERT_FALSE(base::WriteFile(dir_ + "/precious", "x"));
  fs::path before = fs::current_path();
  // From inside dir_, "." and "./" name the very folder that holds the file, so a cleanup that
  // took relative paths would delete it. The working directory belongs to the whole process, so it
  // is put back before the checks.
  fs::current_path(dir_);
  detail::clean("", "other");
  detail::clean(".", "other");
  detail::clean("./", "other");
  fs::current_path(before);
  EXPECT_EQ(entries(), std::vector<std::string>{"precious"});
  // The same folder by its absolute path is emptied, which shows that the path's form alone
  // protected it above.
  detail::clean(dir_, "other");
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST(InstallScript, QuotesPathsForPowerShell) {
  EXPECT_EQ(
      detail::installScript(4242, R"(C:\Users\O'Brien\AppData\Local\Zorv\update\z.exe)",
                            R"(C:\Users\O'Brien\Zorv\zorv.exe)", false),
      R"(Wait-Process -Id 4242 -Timeout 60 -ErrorAction SilentlyContinue; )"
      R"(try { Start-Process -Wait -FilePath 'C:\Users\O''Brien\AppData\Local\Zorv\update\z.exe' )"
      R"(-ArgumentList '/S', '/D=C:\Users\O''Brien\Zorv' } catch {}; )"
      R"(Start-Process -FilePath 'C:\Users\O''Brien\Zorv\zorv.exe')");
  // The typographic quotes end a PowerShell string too: each is doubled like '.
  EXPECT_EQ(detail::installScript(7, "C:\\O\u2019Brien\\z.exe",
                                  "C:\\Program Files\\\u2018Z\u201b\\zorv.exe", true),
            "Wait-Process -Id 7 -Timeout 60 -ErrorAction SilentlyContinue; "
            "try { Start-Process -Wait -Verb RunAs -FilePath 'C:\\O\u2019\u2019Brien\\z.exe' "
            "-ArgumentList '/S', '/D=C:\\Program Files\\\u2018\u2018Z\u201b\u201b' } catch {}; "
            "Start-Process -FilePath 'C:\\Program Files\\\u2018\u2018Z\u201b\u201b\\zorv.exe'");
}

TEST_F(DownloadTest, InstallChecksTheFileAndNeedsAnInstalledCopy) {
  ASSERT_FALSE(base::MakeDirs(dir_, 0755));
  std::string installer = dir_ + "/z.exe";
  ASSERT_FALSE(base::WriteFile(installer, "installer"));
  EXPECT_EQ(Kind(), "");
  // The digest is right, so the refusal comes from the install step and not from the check before
  // it.
  EXPECT_TRUE(base::Is(Install(installer, base::SHA256Hex("installer")), kCantUpdate));
  EXPECT_EQ(Install(installer, base::SHA256Hex("installer")).Message(),
            "this copy of Zorv can't update itself");
  ASSERT_FALSE(base::WriteFile(installer, "swapped"));
  EXPECT_EQ(Install(installer, base::SHA256Hex("installer")).Message(),
            "the downloaded update has changed since it was checked");
  // A missing file can't be hashed, and Install reports that with the same error as a swapped one.
  EXPECT_EQ(Install(dir_ + "/gone.exe", base::SHA256Hex("installer")).Message(),
            "the downloaded update has changed since it was checked");

  EXPECT_EQ(detail::kindIn(dir_), "");
  // An empty file is enough, as kindIn looks only for a regular file of that name.
  ASSERT_FALSE(base::WriteFile(dir_ + "/uninstall.exe", ""));
  EXPECT_EQ(detail::kindIn(dir_), "windows-amd64");

  EXPECT_TRUE(detail::writable(dir_));
  // The probe file is gone again: only the two files made by this test remain.
  EXPECT_EQ(entries(), (std::vector<std::string>{"uninstall.exe", "z.exe"}));
  EXPECT_FALSE(detail::writable(dir_ + "/missing"));
  // Root may write regardless of the mode bits, so this part would fail for it. The mode is
  // restored afterwards because removing the folder's entries in TearDown needs write permission
  // on it.
  if (geteuid() != 0) {
    ASSERT_FALSE(base::Chmod(dir_, 0555));
    EXPECT_FALSE(detail::writable(dir_));
    ASSERT_FALSE(base::Chmod(dir_, 0755));
  }
}

}  // namespace
}  // namespace zorv::update
