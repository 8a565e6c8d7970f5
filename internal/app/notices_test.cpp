#include "app/notices.hpp"

#include <gtest/gtest.h>

namespace zorv::app {
namespace {

engine::Download Finished(int64_t size, std::string algo, std::string want, std::string from) {
  engine::Download d;
  d.ID = "0123456789ab";
  d.URL = "http://127.0.0.1:9/file.iso";
  d.Status = std::string(engine::kStatusDone);
  d.Size = size;
  d.Check.Algo = std::move(algo);
  d.Check.Want = std::move(want);
  d.Check.From = std::move(from);
  return d;
}

TEST(NoticesTest, FinishedNotices) {
  struct Case {
    engine::Download d;
    std::string body;
    std::string category;
  } cases[] = {
      {Finished(0, "", "", ""), "Download complete", "zorv-download-done"},
      {Finished(10 * 1024 * 1024, "", "", ""), "Download complete · 10 MB", "zorv-download-done"},
      {Finished(0, "sha256", "ab", "github"), "Download complete\nSHA-256 found on GitHub",
       "zorv-download-done-check"},
      {Finished(0, "sha256", "ab", "file"), "Download complete\nSHA-256 found in a checksum file",
       "zorv-download-done-check"},
      {Finished(0, "md5", "ab", "page"), "Download complete\nMD5 found on the page",
       "zorv-download-done-check"},
      {Finished(0, "sha1", "ab", "server"), "Download complete\nSHA-1 found from its server",
       "zorv-download-done-check"},
      {Finished(0, "sha256", "ab", "you"), "Download complete\nSHA-256 found",
       "zorv-download-done-check"},
      {Finished(0, "blake3", "ab", ""), "Download complete\nBLAKE3 found",
       "zorv-download-done-check"},
  };
  for (const auto& c : cases) {
    ui::Notice n = finishedNotice(c.d);
    EXPECT_EQ(n.ID, "zorv-0123456789ab");
    EXPECT_EQ(n.Title, "file.iso");
    EXPECT_EQ(n.Body, c.body);
    EXPECT_EQ(n.CategoryID, c.category) << c.body;
    EXPECT_EQ(n.Data, (std::map<std::string, std::string>{{"id", "0123456789ab"}}));
  }
}

TEST(NoticesTest, ExpiredNoticesOfferARefreshOnlyWithAPage) {
  engine::Download d = Finished(0, "", "", "");
  d.Status = std::string(engine::kStatusError);
  d.Expired = true;
  ui::Notice none = expiredNotice(d);
  EXPECT_EQ(none.Body,
            "Its link expired. Give it a new one, and the download carries on from where it "
            "stopped.");
  EXPECT_EQ(none.CategoryID, "");

  d.Headers["referer"] = "https://127.0.0.1/page";
  ui::Notice page = expiredNotice(d);
  EXPECT_EQ(page.Body,
            "Its link expired. Refresh it, and the download carries on from where it stopped.");
  EXPECT_EQ(page.CategoryID, "zorv-link-expired");
  EXPECT_EQ(page.Data.at("id"), d.ID);

  // The categories carry the buttons these notices name.
  auto categories = noticeCategories();
  ASSERT_EQ(categories.size(), 3u);
  EXPECT_EQ(categories[1].ID, "zorv-download-done-check");
  EXPECT_EQ(categories[1].Buttons.back().Action, "check");
  EXPECT_EQ(categories[2].Buttons[0].Label, "Refresh link");
}

}  // namespace
}  // namespace zorv::app
