/*
 * Checks how requests reach another computer and which folders may be picked, with no network. The
 * transport that Over builds is driven through a fake asker and teller: failures must come out as
 * ErrPeerUnreachable, an ended context as itself, and a body that isn't handed on must be closed.
 * The picker runs on a real Syncer over a scratch directory, its refusals compared by exact text.
 * The last test gives the path comparisons made-up paths.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.hpp"
#include "devsync/folder_picker.hpp"
#include "devsync/link_control.hpp"
#include "devsync/syncer.hpp"
#include "devsync/test_transport.hpp"
#include "testutil/testutil.hpp"

namespace zorv::devsync {
namespace {

namespace fs = std::filesystem;

// Fails each read and counts each Close in the owner's integer, which must outlive the body; the
// count still shows after the transport has destroyed the body.
class FailingBody : public Body {
 public:
  explicit FailingBody(int& closes) : closes_(closes) {}
  base::Result<size_t> Read(char*, size_t) override { return base::Fail(base::New("reset")); }
  void Close() override { closes_++; }

 private:
  int& closes_;
};

// Answers every ask as told.
class FakeAsker : public Asker {
 public:
  // The settings are tried in order: wait_for_end, fail_with, fail, then json, so a test resets
  // one before relying on a later one. With wait_for_end the context has to end, or the loop never
  // does.
  base::Result<Reply> Ask(const base::Context& ctx, const std::string&, const Request&) override {
    if (wait_for_end) {
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Deliberately not the context's own error, so a deadline seen by the caller can't have come
      // from here.
      return base::Fail(base::New("gave up"));
    }
    if (fail_with) return base::Fail(fail_with);
    if (fail) return base::Fail(base::New("no route"));
    // Even a refusal or unreadable text comes with a body, which lets closes show whether the
    // transport closed what it didn't pass on.
    return Reply{json, std::make_unique<FailingBody>(closes)};
  }
  bool wait_for_end = false;
  bool fail = false;
  base::Error fail_with;
  std::string json;
  // Runs on over all asks of this asker and is never reset.
  int closes = 0;
};

class FakeTeller : public Teller {
 public:
  base::Error Send(const base::Context&, const std::string& device, std::string_view type,
                   std::string_view body) override {
    // Keeps the arguments before failing, so one call shows both what was passed on and that the
    // error comes back.
    got = device + " " + std::string(type) + " " + std::string(body);
    return base::New("relay down");
  }
  std::string got;
};

TEST(Over, MarksFailuresUnreachableButNotAnEndedContext) {
  auto asker = std::make_shared<FakeAsker>();
  auto teller = std::make_shared<FakeTeller>();
  auto t = Over(asker, teller);
  const Request r{.Op = "index", .Link = "l"};

  asker->wait_for_end = true;
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
  auto ended = t->Ask(ctx, "d", r);
  cancel();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::kDeadlineExceeded));
  EXPECT_FALSE(base::Is(ended.error(), ErrPeerUnreachable));
  asker->wait_for_end = false;

  asker->fail = true;
  auto failed = t->Ask(base::Context::Background(), "d", r);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), ErrPeerUnreachable));
  EXPECT_EQ(failed.error().Message(), "couldn't reach it directly: no route");
  asker->fail = false;

  // A direct link's failure already says it couldn't reach it: not said twice, and what it
  // wraps (a used-up relay allowance) still shows through.
  asker->fail_with = base::Errorf("couldn't reach it directly: %w", ErrRelayUsedUp);
  auto relayed = t->Ask(base::Context::Background(), "d", r);
  ASSERT_FALSE(relayed);
  EXPECT_EQ(relayed.error().Message(), asker->fail_with.Message());
  // fail_with holds ErrPeerUnreachable's words but wraps only ErrRelayUsedUp, so this match has to
  // be added by the transport without changing the message.
  EXPECT_TRUE(base::Is(relayed.error(), ErrPeerUnreachable));
  EXPECT_TRUE(base::Is(relayed.error(), ErrRelayUsedUp));
  asker->fail_with = {};

  asker->json = "garbage";
  auto garbled = t->Ask(base::Context::Background(), "d", r);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(base::Is(garbled.error(), ErrPeerUnreachable));
  // The body that came with the garbage was closed, though no answer was returned.
  EXPECT_EQ(asker->closes, 1);

  asker->json = R"({"ok":false,"error":"no"})";
  auto refused = t->Ask(base::Context::Background(), "d", r);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->response.Error, "no");
  EXPECT_EQ(refused->body, nullptr);
  // One close for the garbage and one for this refusal, whose answer carries no body.
  EXPECT_EQ(asker->closes, 2);

  asker->json = R"({"ok":true,"size":3})";
  auto ok = t->Ask(base::Context::Background(), "d", r);
  ASSERT_TRUE(ok);
  char buf[4];
  // The ask itself succeeded; the body's "reset" comes up only on reading and must be marked
  // unreachable too.
  auto read = ok->body->Read(buf, sizeof buf);
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), ErrPeerUnreachable));

  base::Error told = t->Tell(base::Context::Background(), "d", "sync-hello", "{}");
  EXPECT_EQ(told.Message(), "relay down");
  EXPECT_EQ(teller->got, "d sync-hello {}");
}

// Gives each test a fresh scratch root holding a home folder with only Documents in it, and a
// syncer whose state lies under the same root.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir(::testing::TempDir() + "devsync-folders-");
    ASSERT_TRUE(dir);
    root_ = *dir;
    home_ = root_ + "/home";
    fs::create_directories(home_ + "/Documents");
    Config cfg;
    cfg.State = root_ + "/state";
    cfg.Transport = std::make_shared<testing::MemoryTransport>(root_);
    // Names a folder that SetUp doesn't make.
    cfg.Inbox = [this] { return home_ + "/Downloads"; };
    cfg.Home = [this] { return home_; };
    auto s = Syncer::New(std::move(cfg));
    ASSERT_TRUE(s);
    s_ = std::move(*s);
  }
  void TearDown() override {
    // Closed before the root is removed, since the syncer's state folder lies inside it.
    s_->Close();
    // A test's scratch folder: a leftover fails nothing.
    (void)base::RemoveAll(root_);
  }
  std::string root_, home_;
  std::unique_ptr<Syncer> s_;
};

TEST_F(Folders, ListsSubFolders) {
  const std::string dir = root_ + "/pick";
  for (const char* name : {"beta", "Alpha", "gamma", ".hidden", "$RECYCLE.BIN"})
    fs::create_directories(dir + "/" + name);
  testutil::WriteFile(dir + "/file.txt", "x");
  fs::create_symlink(dir + "/beta", dir + "/to-beta");
  fs::create_symlink(dir + "/file.txt", dir + "/to-file");
  // The trailing "/./" must be gone from the Path that comes back.
  auto list = s_->Picker().listFolders(dir + "/./");
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  for (const Folder& f : list->Folders) names.push_back(f.Name);
  // The hidden folder, the recycle bin, the file and the link to the file are left out; the link
  // to a folder stays, under its own name.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma", "to-beta"}));
  EXPECT_EQ(list->Path, dir);
  EXPECT_EQ(list->Parent, root_);
  EXPECT_EQ(list->Sep, "/");
  EXPECT_FALSE(list->Empty);
  EXPECT_FALSE(list->Whole);

  auto empty = s_->Picker().listFolders(dir + "/gamma");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Empty);
  EXPECT_TRUE(empty->Folders.empty());
  auto rootList = s_->Picker().listFolders("/");
  ASSERT_TRUE(rootList);
  EXPECT_TRUE(rootList->Whole);
  EXPECT_EQ(rootList->Parent, "");
  auto homeList = s_->Picker().listFolders(home_);
  ASSERT_TRUE(homeList);
  EXPECT_TRUE(homeList->Whole);
  EXPECT_FALSE(s_->Picker().listFolders(home_ + "/Documents")->Whole);

  auto places = s_->Picker().listFolders("");
  ASSERT_TRUE(places);
  EXPECT_EQ(places->Path, "");
  // A lower bound, so further places on the machine running the test don't fail it.
  ASSERT_GE(places->Places.size(), 3u);
  EXPECT_EQ(places->Places[0].Name, "Home");  // no download folder made yet
  EXPECT_EQ(places->Places[1].Name, "Documents");
  EXPECT_EQ(places->Places[2].Path, "/");

  EXPECT_EQ(s_->Picker().listFolders("relative").error().Message(), "not a folder there");
  EXPECT_EQ(s_->Picker().listFolders(dir + "/file.txt").error().Message(),
            "that folder can't be read there");
}

TEST_F(Folders, ChosenRefusals) {
  const std::string synced = root_ + "/synced";
  fs::create_directories(synced);
  // The last two refusals need this link: one path lies inside the synced folder, the other holds
  // it.
  ASSERT_TRUE(s_->Links().Add(base::Context::Background(), "d", "Laptop", synced, "mirror"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rel/x", "not a full path"},
      {"/", "a whole home folder or drive"},
      {home_ + "/", "a whole home folder or drive"},
      {home_ + "/.config/x", "a hidden or system folder"},
      {synced + "/in", "already synced, or holds a synced folder"},
      {root_, "already synced, or holds a synced folder"},
  };
  for (const auto& [path, want] : cases) {
    auto got = s_->Picker().chosen(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Message(), want) << path;
  }
  // The doubled slash is cleaned to one, and a folder that doesn't exist yet is accepted.
  auto fine = s_->Picker().chosen(root_ + "/new//Photos");
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, root_ + "/new/Photos");
  EXPECT_FALSE(fs::exists(*fine)) << "made only when the user allows the link";
}

// A path counts as inside itself, and a match must end at a separator: "C:\Users2" starts with
// "C:\Users" but isn't in it.
TEST(Inside, WindowsRulesIgnoreCase) {
  EXPECT_TRUE(insideWindows("C:\\Users\\Me\\Docs", "c:\\users\\me"));
  EXPECT_TRUE(insideWindows("C:\\Users", "C:\\Users"));
  EXPECT_FALSE(insideWindows("C:\\Users2", "C:\\Users"));
  EXPECT_FALSE(insideWindows("D:\\Users", "C:\\Users"));
  EXPECT_TRUE(inside("/a/b/c", "/a/b"));
  EXPECT_FALSE(inside("/a/bc", "/a/b"));
}

}  // namespace
}  // namespace zorv::devsync
