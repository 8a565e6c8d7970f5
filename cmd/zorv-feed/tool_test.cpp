#include "tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/base64.hpp"
#include "base/file.hpp"

namespace zorv::feedtool {
namespace {

namespace fs = std::filesystem;

class FeedToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir((fs::temp_directory_path() / "zorv-feedtool-").string());
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Runs the program; returns its exit code with what it wrote.
  int run(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    return Main(args, &out_, &err_);
  }
  std::string file(const std::string& name, std::string_view content) {
    std::string path = dir_ + "/" + name;
    EXPECT_FALSE(base::WriteFile(path, content));
    return path;
  }

  std::string dir_, out_, err_;
};

TEST_F(FeedToolTest, KeygenSignAndVerifyAgreeWithZorv) {
  std::string key = dir_ + "/feed.key";
  ASSERT_EQ(run({"keygen", key}), 0) << err_;
  ASSERT_EQ(out_.size(), 45u) << out_;
  std::string pub = out_.substr(0, 44);
  EXPECT_EQ(base::Stat(key)->st_mode & 0777, 0600u);
  EXPECT_TRUE(base::ReadFile(key)->starts_with("-----BEGIN PRIVATE KEY-----\n"));

  // A second keygen never replaces a key.
  std::string before = *base::ReadFile(key);
  EXPECT_EQ(run({"keygen", key}), 1);
  EXPECT_EQ(*base::ReadFile(key), before);

  std::string doc = file("feed.json", R"({"issued":"2026-03-01T10:00:00Z","ytdlp":"2025.01.15"})");
  ASSERT_EQ(run({"sign", key, doc}), 0) << err_;
  std::string envelope = out_;
  auto opened = feed::Open(envelope, *base::DecodeBase64(pub));
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->YtDLP, "2025.01.15");

  ASSERT_EQ(run({"verify", pub, file("envelope.json", envelope)}), 0) << err_;
  EXPECT_EQ(out_, "issued 2026-03-01T10:00:00Z\nytdlp 2025.01.15\n");

  // Another key pair's public key doesn't prove it.
  ASSERT_EQ(run({"keygen", dir_ + "/other.key"}), 0);
  std::string other = out_.substr(0, 44);
  EXPECT_EQ(run({"verify", other, dir_ + "/envelope.json"}), 1);
  EXPECT_EQ(err_, "zorv-feed: the feed's signature doesn't match\n");
}

TEST_F(FeedToolTest, SignRefusesWhatZorvWouldRefuse) {
  std::string key = dir_ + "/feed.key";
  ASSERT_EQ(run({"keygen", key}), 0);
  const struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {R"({"ytdlp":"2025.01.15"})", "the feed says nothing of when it was made"},
      {R"({"issued":"2026-03-01T10:00:00Z","zorv":{"version":"0.13","page":"https://x.example/"}})",
       R"(the feed's Zorv version "0.13" isn't one)"},
      {R"({"issued":"2026-03-01T10:00:00Z","note":")" + std::string(50000, 'x') + R"("})",
       "the feed is too large"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(run({"sign", key, file("doc.json", tc.doc)}), 1);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "zorv-feed: " + tc.want + "\n");
  }
  EXPECT_EQ(run({"sign", file("not.key", "hello"), file("doc.json", "{}")}), 1);
  EXPECT_EQ(run({"sign", key}), 2);
  EXPECT_NE(err_.find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace zorv::feedtool
