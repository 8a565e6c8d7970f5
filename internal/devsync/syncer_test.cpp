/*
 * Checks how a Syncer starts from its saved files, builds the page's view, changes and forgets
 * links, and notices a mount that went away; a last test covers the base index kept in a link's
 * memory. Most tests seed files in a scratch folder, open a Syncer on it and drive its private
 * members through TestSeams. A test must write sync.json before opening, since New reads it, while
 * a link's memory file is read only when a step loads it. No test calls Run, so a link marked due
 * stays due.
 */
#include "devsync/syncer.hpp"

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "devsync/test_transport.hpp"
#include "syncseams/syncseams.hpp"
#include "testutil/testutil.hpp"

namespace zorv::devsync {
namespace {

class State : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir(::testing::TempDir() + "devsync-state-");
    ASSERT_TRUE(dir);
    root_ = *dir;
  }
  // A test's scratch folder: a leftover fails nothing.
  void TearDown() override { (void)base::RemoveAll(root_); }

  // Each call makes a new Syncer on the same folder, so a second one knows only what is on disk,
  // as after a restart. Callbacks left unset here get defaults in New.
  base::Result<std::unique_ptr<Syncer>> Open() {
    Config cfg;
    cfg.State = root_;
    cfg.Transport = std::make_shared<testing::MemoryTransport>(root_);
    cfg.Changed = [this] { changed_++; };
    return Syncer::New(std::move(cfg));
  }

  std::string root_;
  int changed_ = 0;
};

TEST_F(State, OpensWhatWasSaved) {
  auto none = Open();
  ASSERT_TRUE(none);
  // With no sync.json the lists are still there and empty, because View makes all three before
  // filling them: the page gets [] and not null.
  EXPECT_EQ(base::json::Marshal((*none)->View()), R"({"links":[],"outgoing":[],"incoming":[]})");

  testutil::WriteFile(root_ + "/sync.json", R"({"links":[
      {"id":"a1","device":"d","deviceName":"Laptop","dir":"/x","mode":"mirror","added":"2026-01-05T10:00:00Z"},
      {"id":"b2","device":"d","deviceName":"Laptop","dir":"/y","mode":"receive","added":"2026-01-05T10:00:00Z"}],
      "outgoing":null})");
  auto two = Open();
  ASSERT_TRUE(two);
  // The due mark is kept only in memory, so New has to set it again for each saved link.
  EXPECT_TRUE(TestSeams(**two).due("a1"));
  EXPECT_TRUE(TestSeams(**two).due("b2"));
  EXPECT_EQ(TestSeams(**two).link("b2").first.Mode, "receive");
  EXPECT_FALSE(TestSeams(**two).link("c3").second);

  // New fails before anything is saved, so a file it can't parse is not overwritten by an empty
  // list. The size check further down demands that a cause follows the prefix.
  const std::string broken = "{\"links\": [";
  testutil::WriteFile(root_ + "/sync.json", broken);
  auto bad = Open();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("couldn't read what's synced: "))
      << bad.error().Message();
  EXPECT_GT(bad.error().Message().size(), std::string("couldn't read what's synced: ").size());
  EXPECT_EQ(testutil::ReadFile(root_ + "/sync.json"), broken) << "the file stays as it was";
}

TEST_F(State, ViewPrecedence) {
  // The links cover the order of the rules in View: asked wins over paused, paused wins over a
  // kept status and a file being served, and a served file shows as sending unless the link is
  // syncing or held.
  testutil::WriteFile(root_ + "/sync.json", R"({"links":[
      {"id":"new","device":"d","deviceName":"Laptop","dir":"/a","mode":"mirror","added":"2026-01-05T10:00:00Z"},
      {"id":"paused","device":"d","deviceName":"Laptop","dir":"/b","mode":"mirror","paused":true,"added":"2026-01-05T10:00:00Z"},
      {"id":"both","device":"d","deviceName":"Laptop","dir":"/c","mode":"mirror","paused":true,"asked":true,"added":"2026-01-05T10:00:00Z"},
      {"id":"read","device":"d","deviceName":"Laptop","dir":"/d","mode":"mirror","added":"2026-01-05T10:00:00Z"},
      {"id":"busy","device":"d","deviceName":"Laptop","dir":"/e","mode":"mirror","added":"2026-01-05T10:00:00Z"}],
      "outgoing":[{"id":"o","device":"d","deviceName":"Laptop","path":"/home/me/film.mkv","size":9,"mod":1,"sent":"2026-01-05T10:00:00Z"}]})");
  auto s = Open();
  ASSERT_TRUE(s);
  Syncer& syncer = **s;
  TestSeams(syncer).setStatus("paused", Status{.State = "synced"});
  TestSeams(syncer).setStatus("read", Status{.State = "synced"});
  TestSeams(syncer).setStatus("busy", Status{.State = "syncing", .Files = 2});
  TestSeams(syncer).setServing("read", serving{1, "clip.mp4", 100, 40});
  TestSeams(syncer).setServing("busy", serving{1, "clip.mp4", 100, 40});
  TestSeams(syncer).setServing("paused", serving{1, "clip.mp4", 100, 40});
  const auto v = syncer.View();
  std::map<std::string, std::string> got;
  for (const LinkView& l : *v.links) got[l.Link.ID] = base::json::Marshal(l.Status);
  EXPECT_EQ(got["new"], R"({"state":"waiting"})");
  EXPECT_EQ(got["paused"], R"({"state":"paused"})");
  EXPECT_EQ(
      got["both"],
      R"({"state":"asked","detail":"Laptop asks to sync /c, which has files in it already"})");
  EXPECT_EQ(got["read"], R"({"state":"sending","bytes":100,"bytesDone":40,"current":"clip.mp4"})");
  EXPECT_EQ(got["busy"], R"({"state":"syncing","files":2})");
  // The saved record holds a whole path, of which the page gets the last element. No progress is
  // kept for this transfer, so it shows as waiting with 0 done.
  EXPECT_EQ(
      base::json::Marshal(*v.outgoing),
      R"([{"id":"o","device":"d","deviceName":"Laptop","name":"film.mkv","size":9,"done":0,"state":"waiting"}])");
  EXPECT_TRUE(base::json::Marshal(v.links->front()).starts_with(R"({"id":"new","device":"d")"));

  // A status replaces the last one whole.
  TestSeams(syncer).setStatus("new", Status{.State = "failed", .Detail = "no", .Files = 3});
  TestSeams(syncer).setStatus("new", Status{.State = "synced"});
  EXPECT_EQ(base::json::Marshal(syncer.View().links->front().Status), R"({"state":"synced"})");
}

// The left-out list reaches the page as each entry's own encoding would write it, and a picture
// taken keeps its list when the link's list changes afterwards.
TEST_F(State, LeftOutFilesInThePicture) {
  testutil::WriteFile(root_ + "/sync.json", R"({"links":[
      {"id":"a1","device":"d","deviceName":"Laptop","dir":"/x","mode":"mirror","added":"2026-01-05T10:00:00Z"}]})");
  auto s = Open();
  ASSERT_TRUE(s);
  Syncer& syncer = **s;
  const Link l = TestSeams(syncer).link("a1").first;
  // The three lists give three reasons: left-out names become "name", refused paths "case" and
  // clashes "case-here". No status was set for this link, so its state stays "waiting".
  TestSeams(syncer).noteSkipped(l, {R"(a<b>&"c".txt)", "d:e"}, {"F.txt"}, {"f.TXT"});
  const auto before = syncer.View();
  const std::string written = base::json::Marshal(before.links->front().Status);
  EXPECT_EQ(
      written,
      R"({"state":"waiting","skipped":[{"path":"a\u003cb\u003e\u0026\"c\".txt","why":"name"},)"
      R"({"path":"d:e","why":"name"},{"path":"F.txt","why":"case"},)"
      R"({"path":"f.TXT","why":"case-here"}]})");
  Status read;
  ASSERT_FALSE(base::json::Unmarshal(written, &read));
  EXPECT_EQ(read.Skipped, before.links->front().Status.Skipped);

  TestSeams(syncer).noteSkipped(l, {"g:h"}, {}, {});
  EXPECT_EQ(base::json::Marshal(syncer.View().links->front().Status),
            R"({"state":"waiting","skipped":[{"path":"g:h","why":"name"}]})");
  EXPECT_EQ(base::json::Marshal(before.links->front().Status), written);
  TestSeams(syncer).noteSkipped(l, {}, {}, {});
  EXPECT_EQ(base::json::Marshal(syncer.View().links->front().Status), R"({"state":"waiting"})");
}

TEST_F(State, PokeNeverWaits) {
  auto s = Open();
  ASSERT_TRUE(s);
  TestSeams(**s).poke();
  // The channel holds one signal, and TrySend drops this second one instead of blocking, so the
  // first TryRecv below finds a signal and the next finds none.
  TestSeams(**s).poke();
  EXPECT_TRUE(TestSeams(**s).kick().TryRecv().has_value());
  EXPECT_FALSE(TestSeams(**s).kick().TryRecv().has_value());
}

TEST_F(State, UpdateAndForget) {
  testutil::WriteFile(root_ + "/sync.json", R"({"links":[
      {"id":"a1","device":"d","deviceName":"Laptop","dir":"/x","mode":"mirror","added":"2026-01-05T10:00:00Z"}]})");
  testutil::WriteFile(root_ + "/link-a1.json", R"({"base":{}})");
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(TestSeams(**s).update("zz", [](Link&) {}).Message(), "that folder isn't synced");
  ASSERT_FALSE(TestSeams(**s).update("a1", [](Link& l) { l.Paused = true; }));
  // update saves before it returns, so a second Syncer on the folder sees the pause while the
  // first is still open.
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(TestSeams(**again).link("a1").first.Paused) << "the change is saved";
  TestSeams(**s).forgetLink("a1");
  // forgetLink removes the memory file even though this run never loaded it.
  EXPECT_FALSE(base::Lstat(root_ + "/link-a1.json"));
  EXPECT_EQ(base::json::Marshal((*s)->View()), R"({"links":[],"outgoing":[],"incoming":[]})");
}

TEST_F(State, AMountPointThatWentAwayIsAMissingFolder) {
  auto root = detail::mountPoint("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(*root);
  auto plain = detail::mountPoint(root_);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);

  auto s = Open();
  ASSERT_TRUE(s);
  // The disk was mounted at the last scan; now the folder is a plain one.
  testutil::WriteFile(root_ + "/link-m1.json", R"({"base":{},"scanned":{},"mount":true})");
  // checkMount works from the id alone, so none of these ids needs a link in sync.json. Here the
  // memory says scanned with mount true and the folder says false, and the error comes back before
  // the new value is recorded.
  EXPECT_TRUE(base::Is(TestSeams(**s).checkMount("m1", root_), ErrFolderMissing));
  // Before a first scan whatever the folder is now is recorded.
  ASSERT_FALSE(TestSeams(**s).checkMount("m2", "/"));
  // m2 has no memory file, so it counts as not yet scanned and the root's true is taken without
  // comparing.
  EXPECT_TRUE(TestSeams(**s).memoryCopy("m2").mount);
  testutil::WriteFile(root_ + "/link-m3.json", R"({"base":{},"scanned":{}})");
  // A mount field left out reads as false, which matches the plain folder, so this scanned memory
  // passes.
  EXPECT_FALSE(TestSeams(**s).checkMount("m3", root_));
}

// A base handed out stays as it was while the link's own is changed, and it is written and read
// as the plain index it holds.
TEST(AgreedBase, HandedOutIndexesNeverChange) {
  const Entry a{1, 10, "", false}, b{2, 20, "", false};
  agreedBase base(Index{{"a", a}});
  const std::shared_ptr<const Index> before = base.shared();
  EXPECT_TRUE(base.holds(before));
  // The base has been handed out by now, so this edit must not reach the index that before points
  // to: the base ends as {b} while before still holds {a}.
  base.edit()["b"] = b;
  base.edit().erase("a");
  EXPECT_EQ(*before, (Index{{"a", a}})) << "the one handed out";
  EXPECT_EQ(base.index(), (Index{{"b", b}}));
  EXPECT_FALSE(base.holds(before));

  const std::shared_ptr<const Index> after = base.shared();
  const agreedBase copy = base;
  base.edit().clear();
  EXPECT_EQ(*after, (Index{{"b", b}}));
  EXPECT_EQ(copy.index(), (Index{{"b", b}})) << "a copy is a copy";

  for (const Index& index : {Index{}, Index{{"a", a}, {"b", b}}}) {
    memory m{.base = index};
    const std::string text = base::json::Marshal(m);
    // A memory never scanned writes its base and nothing else, with no field for the scan or the
    // mount.
    EXPECT_EQ(text, "{\"base\":" + base::json::Marshal(index) + "}");
    memory back;
    ASSERT_FALSE(base::json::Unmarshal(text, &back)) << text;
    EXPECT_EQ(back.base.index(), index) << text;
  }
}

}  // namespace
}  // namespace zorv::devsync
