/*
 * Checks how addresses become a grouped link set and then download requests. InText draws them
 * from plain text, New resolves, filters and names them, Plan turns picked positions into
 * requests, and Store keeps sets under random ids while Learned refines them from what a server
 * reported. The store test moves its own clock, so its steps depend on their order.
 */
#include "links/links.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace zorv::links {
namespace {

std::vector<Found> Links(std::vector<std::pair<std::string, std::string>> pairs) {
  std::vector<Found> out;
  for (auto& [url, text] : pairs) out.push_back(Found{url, text, ""});
  return out;
}

TEST(Classify, GroupsByNameAndAddress) {
  struct {
    std::string address, name;
    Group group;
  } cases[] = {
      {"https://h.example/dl/archive.tar.gz", "", "archives"},
      {"https://h.example/report.PDF", "", "documents"},
      {"https://h.example/page.php", "", "pages"},
      {"https://h.example/file.unknownext", "", "pages"},
      {"https://h.example/file.xyz", "", "other"},
      {"https://h.example/photo.jpg", "", "images"},
      {"https://h.example/get.php", "tool.msi", "programs"},
      {"https://h.example/", "", "pages"},
      {"https://h.example/a.b/c", "", "pages"},
      {"https://www.youtube.com/watch?v=abc", "", "videoPages"},
      {"https://youtu.be/abcdef", "", "videoPages"},
      {"https://youtu.be/abc", "", "pages"},
      {"https://VIMEO.com/12345", "", "videoPages"},
      {"https://soundcloud.com/artist/track-name", "", "videoPages"},
      {"https://www.soundcloud.com/artist/track", "", "pages"},
      {"https://artist.bandcamp.com/album/x", "", "videoPages"},
      {"https://x.com/someone/status/123", "", "videoPages"},
      {"https://www.tiktok.com/@me/video/1", "", "videoPages"},
      {"https://example.com/youtube.com/watch?v=1", "", "pages"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::classify(c.address, c.name), c.group) << c.address << " " << c.name;
  }
  // The extension comes back in lower case without its dot. For x.tar.zst the answer is tar, not
  // the last part, and .bashrc counts as all extension.
  EXPECT_EQ(detail::extensionOf(".bashrc"), "bashrc");
  EXPECT_EQ(detail::extensionOf("a\\b\\setup.EXE"), "exe");
  EXPECT_EQ(detail::extensionOf("x.tar.zst"), "tar");
  EXPECT_EQ(detail::extensionOf("name."), "");
  EXPECT_TRUE(Files("documents"));
  EXPECT_FALSE(Files("images"));
  EXPECT_FALSE(Files("videoPages"));
  EXPECT_EQ(detail::clean("  a \n\t b  c ", 200), "a b c");
  // The limit counts bytes, not characters: with its spaces collapsed the text has five characters
  // but seven bytes, so only the first two-byte letter fits (3 + 2 = 5).
  EXPECT_EQ(detail::clean("ab  \xc3\xa9\xc3\xa9", 5), "ab \xc3\xa9");
}

TEST(NewSet, AddressesNamesAndFolders) {
  // Thirteen entries go in and seven links come out. The two repeats of a.zip fold into the first,
  // index.html and #section lead back to the page itself, and the mailto and javascript addresses
  // are dropped.
  auto set = New("https://files.example/files/index.html#top", "  Files  ", "page",
                 {{"a.zip", "", ""},
                  {"./a.zip#top", "The archive", ""},
                  {"a.zip", "Other text", ""},
                  {"index.html", "me", ""},
                  {"#section", "me too", ""},
                  {"mailto:x@example.com", "mail", ""},
                  {"javascript:void(0)", "js", ""},
                  {"/files/x/setup.exe", "", ""},
                  {"https://other.example/files/x/setup.exe", "", ""},
                  {"/other/setup.exe", "", ""},
                  {"/files/My%20Dir/sub/b.mp3", "", ""},
                  {"get.php?id=1", "Tool", "tool.msi"},
                  {"https://www.youtube.com/watch?v=xyz", "  My   talk ", ""}});
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(set->Title, "Files");
  ASSERT_EQ(set->Links.size(), 7u);
  const auto& l = set->Links;
  EXPECT_EQ(l[0].URL, "https://files.example/files/a.zip");
  // The first entry for a.zip had no text, so the first repeat supplies it; the later "Other text"
  // doesn't replace it.
  EXPECT_EQ(l[0].Text, "The archive");
  EXPECT_EQ(l[0].Group, "archives");
  EXPECT_EQ(l[0].Dir, "");
  EXPECT_EQ(l[1].URL, "https://files.example/files/x/setup.exe");
  EXPECT_EQ(l[1].Group, "programs");
  EXPECT_EQ(l[1].Dir, "x");
  EXPECT_EQ(l[2].Dir, "");  // another server
  EXPECT_EQ(l[3].Dir, "");  // not below the page
  // Dir is the path between the page's folder and the file, with percent codes decoded:
  // /files/My%20Dir/sub/b.mp3 under /files/ leaves "My Dir/sub".
  EXPECT_EQ(l[4].Dir, "My Dir/sub");
  EXPECT_EQ(l[4].Name, "b.mp3");
  EXPECT_EQ(l[5].Name, "tool.msi");
  EXPECT_EQ(l[5].Group, "programs");
  EXPECT_EQ(l[6].Name, "My talk");
  EXPECT_EQ(l[6].Group, "videoPages");
  EXPECT_EQ(
      base::json::Marshal(l[0]),
      R"({"url":"https://files.example/files/a.zip","text":"The archive","name":"a.zip","group":"archives"})");

  // Relative links without a base have no host; the page's own address is no link.
  EXPECT_TRUE(
      base::Is(New("", "Pasted links", "pasted", Links({{"a.zip", ""}})).error(), ErrNoLinks));
  // A page without a path stands for the root folder.
  EXPECT_EQ(detail::dirBelow("https://h.example", "https://h.example/a/b/c.zip"), "a/b");
  // An address that climbs out of the page's folder with ".." gets no folder, although its text
  // begins with the page's address.
  EXPECT_EQ(detail::dirBelow("https://h.example/p/", "https://h.example/p/../x/c.zip"), "");
}

TEST(NewSet, CapsAtFiveThousandLinks) {
  std::vector<Found> found;
  for (int i = 0; i < 5001; i++)
    found.push_back({"https://h.example/f" + std::to_string(i), "", ""});
  auto set = New("", "Pasted links", "pasted", found);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->Links.size(), 5000u);
  EXPECT_EQ(set->Note, "The page has more links than these 5000.");
}

TEST(InText, FindsAddressesInAHugeText) {
  EXPECT_EQ(InText("see (https://a.example/x_(1)), or HTTPS://b.example/ and 'http://c.example/y'")
                .size(),
            2u);
  auto small = InText("see [https://a.example/x], and");
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].URL, "https://a.example/x");

  std::string text;
  std::string filler(2000, 'z');
  for (int i = 0; i < 5000; i++) {
    text += filler + " <https://host.example/file" + std::to_string(i) + ".zip>, \n";
  }
  // The entries take 10,193,890 bytes, which leaves 291,870 spaces to reach exactly 10 MiB. The
  // subtraction is unsigned, so a longer filler or more entries could wrap it round and make the
  // string constructor throw.
  text += std::string((10 << 20) - text.size(), ' ');
  auto found = InText(text);
  ASSERT_EQ(found.size(), 5000u);
  EXPECT_EQ(found[4999].URL, "https://host.example/file4999.zip");
  auto set = New("", "Pasted links", "pasted", found);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->Links.size(), 5000u);
  EXPECT_EQ(set->Note, "");
}

TEST(PlanLinks, RequestsForThePick) {
  auto set =
      New("https://h.example/files/", "Files", "page",
          {{"x/a.zip", "", ""}, {"https://vimeo.com/123", "My talk", ""}, {"y/z/doc.pdf", "", ""}});
  ASSERT_TRUE(set.has_value());
  set->Headers = {{"Referer", "https://h.example/files/"}};
  set->Links[0].Size = 1234;
  set->Links[2].Server = "served.pdf";
  // Position 2 is picked twice but planned once, and the requests follow the order of the pick: 2,
  // 0, 1. The spaces round the folder are trimmed. The last value asks for a link's own Dir below
  // that folder, as y/z in r[0] shows.
  auto plan = Plan(*set, Choice{{2, 2, 0, 1}, " /home/u/Downloads ", "q1", true});
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  ASSERT_EQ(plan->size(), 3u);
  const auto& r = *plan;
  EXPECT_EQ(r[0].URL, "https://h.example/files/y/z/doc.pdf");
  EXPECT_EQ(r[0].Directory, "/home/u/Downloads/y/z");
  EXPECT_EQ(r[0].Filename, "served.pdf");
  EXPECT_EQ(r[0].Kind, "http");
  EXPECT_TRUE(r[0].Confirmed && r[0].AskIfThere);
  EXPECT_EQ(r[0].Queue, "q1");
  EXPECT_EQ(r[0].Page, "https://h.example/files/");
  EXPECT_EQ(r[0].Headers.at("Referer"), "https://h.example/files/");
  EXPECT_EQ(r[1].Directory, "/home/u/Downloads/x");
  EXPECT_EQ(r[1].Size, 1234);
  // A video page becomes a stream request: its own address is the Page, and it carries a format
  // choice while name and size stay unset.
  EXPECT_EQ(r[2].Kind, "stream");
  EXPECT_EQ(r[2].Page, "https://vimeo.com/123");
  EXPECT_EQ(r[2].Choice.Format, "bv*+ba/b");
  EXPECT_EQ(r[2].Choice.Sort, "vcodec:h264,acodec:aac,ext:mp4:m4a");
  EXPECT_EQ(r[2].Filename, "");
  EXPECT_EQ(r[2].Size, 0);
  EXPECT_EQ(r[2].Directory, "/home/u/Downloads");

  auto flat = Plan(*set, Choice{{0}, "/d", "", false});
  EXPECT_EQ((*flat)[0].Directory, "/d");
  EXPECT_EQ(Plan(*set, Choice{{}, "/d", "", false}).error().Message(), "nothing chosen");
  EXPECT_EQ(Plan(*set, Choice{{0}, "  ", "", false}).error().Message(), "choose a folder");
  // One bad position fails the whole plan, even though position 0 is valid.
  EXPECT_EQ(Plan(*set, Choice{{0, 7}, "/d", "", false}).error().Message(), "no link 7");
}

TEST(SetStore, LimitsAndLooks) {
  base::Time now = base::Time::FromUnix(1'800'000'000);
  // The lambda reads now by reference, so assigning to it later moves the store's time.
  Store store([&] { return now; });
  std::vector<std::string> ids;
  for (int i = 0; i < 21; i++) {
    Set s;
    s.Title = std::to_string(i);
    s.ID = "ignored";
    ids.push_back(store.Put(s).ID);
  }
  EXPECT_EQ(ids[0].size(), 12u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_FALSE(store.Get(ids[0]).second);
  EXPECT_EQ(store.Get(ids[1]).first.Title, "1");

  // A set aged exactly one hour is still kept; one nanosecond more and it is dropped.
  now = now + std::chrono::hours(1);
  EXPECT_TRUE(store.Get(ids[20]).second);
  now = now + std::chrono::nanoseconds(1);
  EXPECT_FALSE(store.Get(ids[20]).second);

  auto set = New("", "Pasted links", "pasted",
                 Links({{"https://h.example/download", ""},
                        {"https://h.example/thing", ""},
                        {"https://h.example/a.xyz", ""},
                        {"https://youtu.be/abcdefg", ""}}));
  ASSERT_TRUE(set.has_value());
  std::string id = store.Put(*set).ID;
  store.Learned(id, 0, 5000, "report.pdf", false);
  store.Learned(id, 1, 0, "", false);
  store.Learned(id, 2, 0, "", true);
  store.Learned(id, 3, 10, "clip.mp4", true);
  store.Learned(id, 9, 1, "x.zip", false);
  store.Learned("000000000000", 0, 1, "x.zip", false);
  // A later report with no size and no name sets nothing back: link 0 keeps 5000, report.pdf and
  // its group. The two calls before it use a position and an id that don't exist, and change
  // nothing.
  store.Learned(id, 0, 0, "", false);
  auto got = store.Get(id).first.Links;
  EXPECT_EQ(got[0].Group, "documents");
  EXPECT_EQ(got[0].Size, 5000);
  EXPECT_EQ(got[0].fileName(), "report.pdf");
  EXPECT_TRUE(got[0].Looked);
  EXPECT_EQ(got[1].Group, "other");
  EXPECT_EQ(got[2].Group, "pages");
  EXPECT_EQ(got[3].Group, "videoPages");
}

}  // namespace
}  // namespace zorv::links
