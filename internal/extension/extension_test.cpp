/*
 * Runs Install against a temporary folder and checks what is left there by names, bytes,
 * permissions and modification times, then checks that the key, the id and the build stamp agree
 * wherever they are written. The expected bytes come from Chromium(), so the folder is compared
 * with the file set the program builds and not with copies kept here. The last two tests read the
 * key from the source tree through ZORV_SOURCE_DIR, so the sources must be at that path when they
 * run.
 */
#include "extension/extension.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/crypto.hpp"
#include "base/trim.hpp"
#include "nativehost/nativehost.hpp"
#include "testutil/testutil.hpp"

namespace zorv::extension {
namespace {

namespace fs = std::filesystem;

// Names() is compared with this set for equality, so a script or icon added to or dropped from the
// extension has to be changed here too.
const std::set<std::string> kFiles = {"background.js", "content.js",   "shown.js",
                                      "icon-16.png",   "icon-32.png",  "icon-48.png",
                                      "icon-128.png",  "manifest.json"};

// The target lies two levels below a fresh root and doesn't exist yet, so the first Install of a
// test has to make both data and extension.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zorv-ext-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; the result
    // is copied into root_ before pattern goes away.
    root_ = ::mkdtemp(pattern.data());
    dir_ = root_ + "/data/extension";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::set<std::string> Names() {
    std::set<std::string> names;
    // The iterator doesn't descend but does report folders and dot names, so _metadata and .keep
    // appear here while _metadata/x doesn't.
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    return names;
  }
  // Modification times, to see that nothing was rewritten.
  std::map<std::string, fs::file_time_type> Times() {
    std::map<std::string, fs::file_time_type> t;
    for (const auto& e : fs::directory_iterator(dir_)) t[e.path().filename()] = e.last_write_time();
    return t;
  }

  std::string root_, dir_;
};

TEST_F(InstallTest, WritesExactlyTheFilesOnceAndThenNothing) {
  Installed first = Install(dir_);
  ASSERT_FALSE(first.Err) << first.Err.Message();
  EXPECT_TRUE(first.Changed);
  EXPECT_EQ(Names(), kFiles);
  auto files = Chromium();
  ASSERT_TRUE(files);
  for (const auto& [name, bytes] : *files) {
    EXPECT_EQ(testutil::ReadFile(dir_ + "/" + name), bytes) << name;
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/" + name).c_str(), &st), 0);
    // st_mode also holds the file type; the mask leaves just the permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  // Older times make a rewrite visible even within the file system's time resolution.
  for (const auto& name : kFiles) {
    fs::last_write_time(dir_ + "/" + name,
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // The times are read back, not computed, because the file system may round the value that was
  // set.
  auto before = Times();
  Installed second = Install(dir_);
  EXPECT_FALSE(second.Err);
  EXPECT_FALSE(second.Changed);
  EXPECT_EQ(Times(), before);
}

TEST_F(InstallTest, RemovesStrayFilesKeepsFoldersAndDotNamesRewritesEdits) {
  ASSERT_FALSE(Install(dir_).Err);
  testutil::WriteFile(dir_ + "/old.js", "stale");
  testutil::WriteFile(dir_ + "/.keep", "mine");
  fs::create_directories(dir_ + "/_metadata");
  testutil::WriteFile(dir_ + "/_metadata/x", "browser's");
  testutil::WriteFile(dir_ + "/manifest.json", "{\"edited\": true}");
  // content.js keeps its right bytes and gets an old time, to show that repairing manifest.json
  // doesn't rewrite its neighbours.
  fs::last_write_time(dir_ + "/content.js",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto content_time = fs::last_write_time(dir_ + "/content.js");

  Installed again = Install(dir_);
  EXPECT_FALSE(again.Err);
  EXPECT_TRUE(again.Changed);
  // old.js is missing from the wanted set and the two kept names are added, so one equality proves
  // both the deletion and the keeping.
  std::set<std::string> want = kFiles;
  want.insert({".keep", "_metadata"});
  EXPECT_EQ(Names(), want);
  EXPECT_EQ(testutil::ReadFile(dir_ + "/.keep"), "mine");
  EXPECT_EQ(testutil::ReadFile(dir_ + "/_metadata/x"), "browser's");
  EXPECT_EQ(testutil::ReadFile(dir_ + "/manifest.json"), Chromium()->at("manifest.json"));
  EXPECT_EQ(fs::last_write_time(dir_ + "/content.js"), content_time);
}

TEST_F(InstallTest, AFolderThatCantBeMadeStopsBeforeAnything) {
  // A plain file named data makes data/extension impossible to create.
  testutil::WriteFile(root_ + "/data", "a file where the folder should be");
  Installed r = Install(dir_);
  EXPECT_TRUE(r.Err);
  EXPECT_FALSE(r.Changed);
}

TEST_F(InstallTest, FailedWritesAreReportedTogetherAndTheOthersGoOn) {
  ASSERT_FALSE(Install(dir_).Err);
  // A folder in the place of two files: neither can be written, the rest still is.
  fs::remove(dir_ + "/content.js");
  // With x inside, the folder isn't empty, so a plain remove of it fails just as putting a file
  // over it does.
  fs::create_directories(dir_ + "/content.js/x");
  fs::remove(dir_ + "/shown.js");
  fs::create_directories(dir_ + "/shown.js/x");
  testutil::WriteFile(dir_ + "/background.js", "old");
  Installed r = Install(dir_);
  EXPECT_TRUE(r.Changed);
  ASSERT_TRUE(r.Err);
  // Both names in one message show that the run went on after its first failure and joined the
  // errors.
  EXPECT_NE(r.Err.Message().find("content.js"), std::string::npos) << r.Err.Message();
  EXPECT_NE(r.Err.Message().find("shown.js"), std::string::npos) << r.Err.Message();
  EXPECT_EQ(testutil::ReadFile(dir_ + "/background.js"), Chromium()->at("background.js"));
}

TEST(Extension, ManifestCarriesTheKeyAndTheBuildMatchesTheScript) {
  auto files = Chromium();
  ASSERT_TRUE(files);
  const std::string& manifest = files->at("manifest.json");
  std::string key(
      base::TrimSpace(testutil::ReadFile(ZORV_SOURCE_DIR "/extension/manifests/chromium.key.txt")));
  EXPECT_NE(manifest.find("\"key\": \"" + key + "\""), std::string::npos);
  EXPECT_EQ(manifest.find("__KEY__"), std::string::npos);

  std::string build = Build();
  ASSERT_EQ(build.size(), 12u);
  EXPECT_EQ(build.find_first_not_of("0123456789abcdef"), std::string::npos) << build;
  // The background script carries the same stamp, which it sends with "subscribe".
  EXPECT_NE(files->at("background.js").find("\"" + build + "\""), std::string::npos);
  // build.txt is left out by its name, .gitkeep by its leading dot.
  EXPECT_FALSE(files->contains("build.txt"));
  EXPECT_FALSE(files->contains(".gitkeep"));
}

// The Chromium id is the first 32 hex digits of the SHA-256 of the DER key, each digit 0-f as a
// letter a-p; the id file and the host manifest's allowed origin must both be that id.
TEST(Extension, IdFileAndHostManifestAgreeWithTheKey) {
  std::string key(
      base::TrimSpace(testutil::ReadFile(ZORV_SOURCE_DIR "/extension/manifests/chromium.key.txt")));
  std::string der(key.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(key.data()),
                          static_cast<int>(key.size()));
  ASSERT_GT(n, 0);
  // EVP_DecodeBlock counts three bytes for every four characters, padding included, so one byte is
  // cut for each "=" at the end: eight characters ending in "==" give 6, cut to 4. Without the cut
  // the hash below would cover extra zero bytes.
  der.resize(static_cast<size_t>(n) - std::count(key.end() - 2, key.end(), '='));
  std::string id = base::SHA256Hex(der).substr(0, 32);
  // '0' becomes 'a', '9' becomes 'j', 'a' becomes 'k' and 'f' becomes 'p'.
  for (char& c : id) c = static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));

  auto embedded_id = detail::read("manifests/chromium.id.txt");
  ASSERT_TRUE(embedded_id);
  EXPECT_EQ(std::string(base::TrimSpace(*embedded_id)), id);
  // A new key gives a new id, so the constant, the id file and the host manifest must change
  // together: the browser lets an extension reach a native host just when the manifest lists its
  // origin.
  EXPECT_EQ(nativehost::kChromiumExtensionID, id);
  auto host = nativehost::manifest(nativehost::kChromium, "/opt/zorv/zorv-host");
  ASSERT_TRUE(host);
  EXPECT_NE(host->find("\"chrome-extension://" + id + "/\""), std::string::npos) << *host;
}

}  // namespace
}  // namespace zorv::extension
