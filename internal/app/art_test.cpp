/*
 * Checks the choice of picture address with plain tables, and the store against a local test
 * server and a scratch folder. Some tests call fetch directly and see its error at once; the
 * others go through want, where a worker does the job, so they wait for the arrived callback or,
 * for a failure, until busy turns false. Request counts on the server show whether a fetch was
 * made or spared. Each store is local to its test and so ends, workers included, before the
 * fixture's server and folder do.
 */
#include "app/art.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::app {
namespace {

// Owns a temporary folder for the length of a test. If it can't be made, dir is empty, which the
// fixture's SetUp turns into a failure before a store is built.
struct Scratch {
  Scratch() : dir(base::MakeTempDir("/tmp/zorv-art-").value_or("")) {}
  // A test's scratch folder: a leftover fails nothing.
  ~Scratch() { (void)base::RemoveAll(dir); }
  std::string dir;
};

TEST(ArtTest, YouTubeVideoIDs) {
  struct Case {
    std::string address;
    std::string id;
  } cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=10&list=x", "dQw4w9WgXcQ"},
      {"https://WWW.YOUTUBE.COM:443/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.m.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://m.www.youtube.com/watch?v=dQw4w9WgXcQ", ""},
      {"https://youtube.com/watch?v=dQw4w9WgXc", ""},
      {"https://youtube.com/watch?v=dQw4w9WgXcQQ", ""},
      {"https://youtube.com/watch?list=abc", ""},
      {"https://youtube.com/watch/?v=dQw4w9WgXcQ", ""},
      {"https://youtu.be/dQw4w9WgXcQ?t=3", "dQw4w9WgXcQ"},
      {"https://youtu.be/dQw4w9WgXcQ/more", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/shorts/dQw4w9WgXcQ/", "dQw4w9WgXcQ"},
      {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtube.com/live/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtube.com/channel/dQw4w9WgXcQ", ""},
      {"https://vimeo.com/watch?v=dQw4w9WgXcQ", ""},
      {"https://youtube.com/watch?v=dQw4w9WgX.Q", ""},
      {"::not an address", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(youtubeVideo(c.address), c.id) << c.address;
}

// Each row leaves the earlier sources empty or unusable, so the next one in line has to supply the
// address: thumb, cover, page, then URL. The first row shows that a thumb isn't checked at all.
TEST(ArtTest, WhichPicture) {
  const std::string still = "https://i.ytimg.com/vi/dQw4w9WgXcQ/mqdefault.jpg";
  struct Case {
    std::string thumb, cover, page, url;
    std::string want;
  } cases[] = {
      {"not an address at all", "https://c/x.jpg", "", "", "not an address at all"},
      {"", "https://127.0.0.1/cover.jpg", "https://youtu.be/dQw4w9WgXcQ", "",
       "https://127.0.0.1/cover.jpg"},
      {"", "/home/me/cover.jpg", "https://youtu.be/dQw4w9WgXcQ", "", still},
      {"", "file:///cover.jpg", "", "https://youtu.be/dQw4w9WgXcQ", still},
      {"", "", "https://youtube.com/watch?v=short", "https://youtu.be/dQw4w9WgXcQ", still},
      {"", "", "https://127.0.0.1/page", "https://127.0.0.1/f.bin", ""},
  };
  for (const auto& c : cases) {
    engine::Download d;
    d.Thumb = c.thumb;
    d.Meta.Tags.Cover = c.cover;
    d.Page = c.page;
    d.URL = c.url;
    EXPECT_EQ(thumbOf(d), c.want) << c.thumb << c.cover << c.page;
  }
}

class ArtStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch_.dir.empty()); }
  art::Options Opts() {
    art::Options o;
    // This subfolder doesn't exist at first, so a new store starts with no pictures and the first
    // fetch has to make the folder.
    o.Dir = scratch_.dir + "/art";
    o.Limit = std::chrono::seconds(20);
    return o;
  }
  Scratch scratch_;
  testserver::Server server_;
};

// Nothing is queued here: fetch runs on the test's own thread, so path and file can be checked as
// soon as it returns.
TEST_F(ArtStoreTest, FetchKeepsOnlyPicturesOfUpToFourMiB) {
  art store(Opts());
  // Upper case and a parameter in the type must not hide that this is a PNG.
  server_.Serve("/caps.png", testserver::Route::Body("png", "IMAGE/PNG; charset=binary"));
  server_.Serve("/x.svg", testserver::Route::Body("<svg/>", "image/svg+xml"));
  auto missing = testserver::Route::Body("no", "image/jpeg");
  missing.status = 404;
  server_.Serve("/missing.jpg", missing);
  server_.Serve("/to-file", testserver::Route::Redirect("file:///etc/passwd"));
  // The two sizes sit on either side of the limit: 4194304 bytes are kept and 4194305 are refused.
  for (int64_t size : {kMaxPicture, kMaxPicture + 1}) {
    auto route = testserver::Route::Generated(size);
    route.content_type = "image/jpeg";
    server_.Serve(size == kMaxPicture ? "/exact.jpg" : "/over.jpg", route);
  }

  struct Case {
    std::string id, path;
    std::string err;   // "" for success
    std::string file;  // the picture's name after it
  } cases[] = {
      {"exact", "/exact.jpg", "", "exact.jpg"},
      {"over", "/over.jpg", "too big for a picture", ""},
      {"caps", "/caps.png", "", "caps.png"},
      {"svg", "/x.svg", "not a picture: \"image/svg+xml\"", ""},
      {"gone", "/missing.jpg", "HTTP 404", ""},
  };
  for (const auto& c : cases) {
    base::Error err = store.fetch(base::Context::Background(), c.id, server_.URL(c.path));
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.id;
    // After a refusal the path must still be empty, so a failed fetch has left no record.
    EXPECT_EQ(store.path(c.id), c.file.empty() ? "" : "/art/" + c.file) << c.id;
  }
  auto st = base::Stat(store.file("exact"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, kMaxPicture);
  EXPECT_EQ(st->st_mode & 0777, 0644u);
  EXPECT_EQ(testutil::ReadFile(store.file("exact")), testserver::PatternBytes(1, 0, kMaxPicture));
  EXPECT_EQ(server_.Requests("/exact.jpg").at(0).Header("Accept"), "image/*");

  // Addresses other than http and https are never fetched, nor followed to.
  for (const std::string& address :
       {std::string("file:///etc/hostname"), server_.URL("/to-file")}) {
    EXPECT_TRUE(store.fetch(base::Context::Background(), "local", address)) << address;
    EXPECT_EQ(store.file("local"), "") << address;
  }
}

TEST_F(ArtStoreTest, APictureIsFetchedOnceAndServed) {
  art store(Opts());
  server_.Serve("/p.jpg", testserver::Route::Body("jpeg bytes", "image/jpeg"));
  engine::Download d;
  d.ID = "abc-1";
  d.Thumb = server_.URL("/p.jpg");
  EXPECT_EQ(store.path("abc-1"), "");
  testutil::Changes arrived;
  auto tell = [&](const std::string& id) {
    EXPECT_EQ(id, "abc-1");
    // This runs on a worker, after the picture was recorded and without the store's lock;
    // otherwise path would give "" or block here.
    EXPECT_EQ(store.path(id), "/art/abc-1.jpg");
    arrived.Tell();
  };
  store.want(d, tell);
  ASSERT_TRUE(arrived.WaitCount(1));
  // The picture is held by now, so these five calls end at the first look in want and the server
  // still counts one request.
  for (int i = 0; i < 5; i++) store.want(d, tell);
  EXPECT_EQ(server_.RequestCount("/p.jpg"), 1u);
  EXPECT_EQ(store.path("abc-1"), "/art/abc-1.jpg");

  ui::Handler next = [](const ui::Request& r) {
    return ui::Response{200, "text/plain", {}, "next " + r.Path};
  };
  ui::Response r = store.serve({"/art/abc-1.jpg", ""}, next);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "jpeg bytes");
  EXPECT_EQ(r.ContentType, "image/jpeg");
  EXPECT_EQ(r.Headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(r.Headers["Cache-Control"], "private, max-age=86400");
  // The names differ from a good one by an empty name, upper case, an extra dot, no extension or a
  // subfolder; the last is well formed but has no file. None may reach next, whose status would be
  // 200.
  for (std::string path :
       {"/art/", "/art/a.JPG", "/art/a.b.jpg", "/art/abc-1", "/art/x/abc-1.jpg", "/art/none.jpg"}) {
    ui::Response miss = store.serve({path, ""}, next);
    EXPECT_EQ(miss.Status, 404) << path;
    EXPECT_EQ(miss.Body, "404 page not found\n") << path;
  }
  EXPECT_EQ(store.serve({"/index.html", ""}, next).Body, "next /index.html");

  // Ids with a dot or a space never get a picture.
  for (std::string id : {"a.b", "a b", ""}) {
    engine::Download odd = d;
    odd.ID = id;
    store.want(odd, tell);
    EXPECT_EQ(store.path(id), "");
  }

  // Forgetting removes it.
  store.forget("abc-1");
  EXPECT_EQ(store.file("abc-1"), "");
  EXPECT_FALSE(base::Stat(Opts().Dir + "/abc-1.jpg"));
}

// A failed id is kept in missed_, so want ignores it until forget clears it, even when the server
// could now deliver.
TEST_F(ArtStoreTest, AFailedPictureWaitsForForget) {
  art store(Opts());
  server_.Serve("/later.jpg", testserver::Route::Body("<html>", "text/html"));
  engine::Download d;
  d.ID = "later";
  d.Thumb = server_.URL("/later.jpg");
  store.want(d, nullptr);
  // A failure tells no one: the store is seen idle again.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return server_.RequestCount("/later.jpg") == 1 && !store.busy("later"); }));
  // From here a fetch would succeed, so a repeated one couldn't hide behind another failure.
  server_.Serve("/later.jpg", testserver::Route::Body("gif", "image/gif"));
  store.want(d, nullptr);
  // A request that must not come can't be waited for, so a wrongly queued fetch gets a moment to
  // show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server_.RequestCount("/later.jpg"), 1u);
  store.forget("later");
  testutil::Changes arrived;
  store.want(d, [&](const std::string&) { arrived.Tell(); });
  EXPECT_TRUE(arrived.WaitCount(1));
  EXPECT_EQ(store.path("later"), "/art/later.gif");
}

// The delay of 50 ms keeps requests open long enough to overlap. With 12 jobs and two workers, a
// peak above 2 would mean that pictures are fetched outside the worker tasks.
TEST_F(ArtStoreTest, ManyPicturesAreFetchedAFewAtATime) {
  art::Options o = Opts();
  o.Workers = 2;
  art store(o);
  auto slow = testserver::Route::Body("x", "image/png");
  slow.header_delay = std::chrono::milliseconds(50);
  server_.Serve("/slow.png", slow);
  testutil::Changes arrived;
  for (int i = 0; i < 12; i++) {
    engine::Download d;
    d.ID = "d" + std::to_string(i);
    d.Thumb = server_.URL("/slow.png");
    store.want(d, [&](const std::string&) { arrived.Tell(); });
    // busy has to be asked first: once it is false the fetch has ended, and its picture was
    // recorded before that.
    EXPECT_TRUE(store.busy(d.ID) || !store.path(d.ID).empty());
  }
  ASSERT_TRUE(arrived.WaitCount(12));
  EXPECT_LE(server_.PeakConcurrent("/slow.png"), 2);
}

// The folder is filled before the store is made, since it is listed only once, in the constructor.
TEST_F(ArtStoreTest, PicturesOnDiskAreKnownAndNeverFetchedAgain) {
  // Pictures of an earlier run: a link to a picture counts, a folder with a picture's name, a
  // ".part" file or a name that is no download's id doesn't.
  const std::string dir = Opts().Dir;
  testutil::WriteFile(dir + "/both.png", "png");
  testutil::WriteFile(dir + "/both.jpg", "jpg");
  testutil::WriteFile(dir + "/half.part", "part");
  testutil::WriteFile(dir + "/a.b.jpg", "odd");
  std::filesystem::create_directories(dir + "/dir.jpg");
  std::filesystem::create_symlink(dir + "/both.png", dir + "/linked.webp");
  art store(Opts());
  server_.Serve("/p.jpg", testserver::Route::Body("jpeg", "image/jpeg"));
  struct Case {
    std::string id, path;
  } cases[] = {{"both", "/art/both.jpg"},
               {"linked", "/art/linked.webp"},
               {"half", ""},
               {"dir", ""},
               {"a.b", ""},
               {"../art/both", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(store.path(c.id), c.path) << c.id;
    engine::Download d;
    d.ID = c.id;
    d.Thumb = server_.URL("/p.jpg");
    store.want(d, nullptr);
  }
  // Only "half" and "dir" have no picture and a fetchable id; "dir"'s can't replace the folder
  // (a failure that tells no one: the store is seen idle again).
  ASSERT_TRUE(testutil::Eventually([&] {
    // Exactly two requests also proves the other ids made none: "both" and "linked" are held, and
    // the last two are no valid ids.
    return server_.RequestCount("/p.jpg") == 2 && !store.busy("half") && !store.busy("dir");
  }));
  EXPECT_EQ(store.path("half"), "/art/half.jpg");
  EXPECT_EQ(store.path("dir"), "");
  EXPECT_EQ(store.path("both"), "/art/both.jpg");

  // Forgetting removes the first picture in name order; the other one is then the picture.
  store.forget("both");
  EXPECT_FALSE(base::Stat(dir + "/both.jpg"));
  // The record for "both" was 2 | 4 = 6; without the ".jpg" bit it is 4, which names the ".png".
  EXPECT_EQ(store.path("both"), "/art/both.png");

  // Without a folder there are no pictures at all.
  art none(art::Options{});
  EXPECT_EQ(none.path("both"), "");
  // The null handler is never called, because a path under "/art/" is answered by the store itself
  // even without a folder.
  EXPECT_EQ(none.serve({"/art/both.jpg", ""}, nullptr).Status, 404);
}

}  // namespace
}  // namespace zorv::app
