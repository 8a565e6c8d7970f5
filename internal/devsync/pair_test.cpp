// Two syncers in one process, each asking the other's ServeJSON and telling its Told, with a
// clock of the test's own and a wire that can be cut.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "devsync/syncer.hpp"
#include "testutil/testutil.hpp"

namespace zorv::devsync {
namespace {

namespace fs = std::filesystem;

// Carries one side's asks and messages to the other side.
class Wire : public Transport {
 public:
  Wire(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
  void Connect(Syncer* peer) { peer_ = peer; }

  base::Result<Answer> Ask(const base::Context& ctx, const std::string&,
                           const Request& request) override {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(request);
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (cut) return base::Fail(base::Errorf("%w: %w", ErrPeerUnreachable, base::New("cut off")));
    auto [r, body] = peer_->ServeJSON(ctx, id_, base::json::Marshal(request));
    return Answer{r, std::move(body)};
  }
  base::Error Tell(const base::Context& ctx, const std::string&, std::string_view type,
                   std::string_view body) override {
    if (cut) return base::New("the relay is cut off");
    {
      std::lock_guard lock(mu_);
      told_.emplace_back(type, body);
    }
    peer_->Told(ctx, id_, name_, std::string(type), body);
    return {};
  }
  std::vector<Request> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::pair<std::string, std::string>> Told() {
    std::lock_guard lock(mu_);
    return told_;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    asked_.clear();
    told_.clear();
  }

  std::atomic<bool> cut = false;

 private:
  std::string id_, name_;
  Syncer* peer_ = nullptr;
  std::mutex mu_;
  std::vector<Request> asked_;
  std::vector<std::pair<std::string, std::string>> told_;
};

// A clock well ahead of the files' times, so that no file the test writes counts as busy.
struct Clock {
  std::atomic<int64_t> ns = base::Time::Now().Add(std::chrono::hours(1)).UnixNano();
  base::Time Now() const { return base::Time::FromUnixNano(ns); }
  void Advance(base::Duration d) {
    ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
};

struct Side {
  std::string id, name, root;
  std::shared_ptr<Wire> wire;
  std::unique_ptr<Syncer> s;
  std::vector<std::string> received;
  std::mutex mu;

  std::string inbox() const { return root + "/inbox"; }
};

void Put(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  testutil::WriteFile(path, data);
}

// The folder's files (no parts folder) and their contents.
std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).string();
    if (rel.starts_with(".zorv-sync")) continue;
    if (e.is_regular_file()) out[rel] = testutil::ReadFile(e.path().string());
  }
  return out;
}

class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir(::testing::TempDir() + "devsync-pair-");
    ASSERT_TRUE(dir);
    root_ = *dir;
    Make(a_, "aaaa", "Office PC", false);
    Make(b_, "bbbb", "Laptop", false);
  }
  void TearDown() override {
    a_.s->Close();
    b_.s->Close();
    (void)base::RemoveAll(root_);
  }

  void Make(Side& side, std::string id, std::string name, bool fold) {
    side.id = id;
    side.name = name;
    side.root = root_ + "/" + id;
    fs::create_directories(side.root + "/state");
    fs::create_directories(side.root + "/home");
    side.wire = std::make_shared<Wire>(id, name);
    Config cfg;
    cfg.State = side.root + "/state";
    cfg.Transport = side.wire;
    cfg.ID = id;
    cfg.Name = name;
    cfg.Inbox = [&side] { return side.inbox(); };
    cfg.Home = [&side] { return side.root + "/home"; };
    cfg.Places = [] { return std::vector<Folder>{}; };
    cfg.Bin = [](const std::string& path) { return base::Remove(path); };
    cfg.Received = [&side](const std::string&, const std::string& path) {
      std::lock_guard lock(side.mu);
      side.received.push_back(path);
    };
    cfg.Fold = fold;
    cfg.Now = [this] { return clock_.Now(); };
    auto s = Syncer::New(std::move(cfg));
    ASSERT_TRUE(s);
    side.s = std::move(*s);
    if (a_.s && b_.s) {
      a_.wire->Connect(b_.s.get());
      b_.wire->Connect(a_.s.get());
    }
  }

  // Runs a session on each side in turn until neither changes a file.
  void Settle(const std::string& a_link, const std::string& b_link) {
    for (int i = 0; i < 4; i++) {
      a_.s->session(base::Context::Background(), a_link);
      b_.s->session(base::Context::Background(), b_link);
    }
  }

  // The link B made for A's link, once A's "sync-link" arrived.
  std::string Twin(const std::string& id) {
    EXPECT_TRUE(b_.s->link(id).second);
    return id;
  }

  std::string State(Side& side, const std::string& id) { return StatusOf(side, id).State; }
  Status StatusOf(Side& side, const std::string& id) {
    const View view = side.s->View();
    for (const LinkView& v : *view.links)
      if (v.Link.ID == id) return v.Status;
    return {};
  }

  std::string root_;
  Clock clock_;
  Side a_, b_;
};

TEST_F(Pair, Script) {
  // B folds letter case, as a Windows computer would.
  b_.s->Close();
  Make(b_, "bbbb", "Laptop", true);
  const std::string dir = root_ + "/aaaa/Photos";
  Put(dir + "/keep.txt", "keep");
  Put(dir + "/edit.txt", "first");
  Put(dir + "/gone.txt", "gone");
  Put(dir + "/big/moved.bin", std::string(4096, 'm'));
  Put(dir + "/both.txt", "base");
  auto l = a_.s->Add(base::Context::Background(), "bbbb", "Laptop", dir, "mirror");
  ASSERT_TRUE(l) << l.error().Message();
  const std::string id = Twin(l->ID);
  const std::string there = b_.inbox() + "/Photos";
  EXPECT_EQ(b_.s->link(id).first.Dir, there);
  Settle(id, id);
  EXPECT_EQ(Tree(there), Tree(dir));

  Put(dir + "/new.txt", "new");
  Put(dir + "/edit.txt", "second");
  fs::remove(dir + "/gone.txt");
  fs::create_directories(dir + "/elsewhere");
  fs::rename(dir + "/big/moved.bin", dir + "/elsewhere/moved.bin");
  Put(dir + "/both.txt", "from A, longer");
  Put(there + "/both.txt", "from B");
  Put(dir + "/Case.txt", "upper");
  Put(dir + "/case.txt", "lower");
  clock_.Advance(std::chrono::minutes(1));
  b_.wire->Forget();
  Settle(id, id);

  for (const Request& r : b_.wire->Asked())
    EXPECT_NE(r.Path, "elsewhere/moved.bin") << "a moved file is moved, not read again";
  auto mine = Tree(dir);
  auto theirs = Tree(there);
  EXPECT_EQ(theirs["new.txt"], "new");
  EXPECT_EQ(theirs["edit.txt"], "second");
  EXPECT_FALSE(theirs.count("gone.txt"));
  EXPECT_EQ(theirs["elsewhere/moved.bin"], std::string(4096, 'm'));
  EXPECT_FALSE(theirs.count("big/moved.bin"));
  // One edit wins on both sides; the other is kept aside, named by its computer and the date.
  EXPECT_EQ(mine["both.txt"], theirs["both.txt"]);
  int asides = 0;
  for (auto& [path, data] : theirs)
    if (path.starts_with("both (")) {
      asides++;
      EXPECT_TRUE(path.find("'s, ") != std::string::npos) << path;
    }
  EXPECT_EQ(asides, 1);
  // Only one of the two case-twins can live on B.
  EXPECT_EQ(theirs.count("Case.txt") + theirs.count("case.txt"), 1u);
  auto why = [](const Status& st) {
    std::set<std::string> out;
    for (const Skip& s : st.Skipped) out.insert(s.Why);
    return out;
  };
  EXPECT_TRUE(why(StatusOf(b_, id)).count("case-here"));
  EXPECT_TRUE(why(StatusOf(a_, id)).count("case"));
  EXPECT_EQ(State(a_, id), "synced");
  EXPECT_EQ(State(b_, id), "synced");

  // A send link shows "ready" here and fills the other side, which never sends back.
  const std::string out = root_ + "/aaaa/Out";
  Put(out + "/o.txt", "out");
  auto send = a_.s->Add(base::Context::Background(), "bbbb", "Laptop", out, "send");
  ASSERT_TRUE(send);
  EXPECT_EQ(b_.s->link(send->ID).first.Mode, "receive");
  Settle(send->ID, send->ID);
  Put(b_.inbox() + "/Out/extra.txt", "B only");
  Settle(send->ID, send->ID);
  EXPECT_EQ(State(a_, send->ID), "ready");
  EXPECT_EQ(State(b_, send->ID), "synced");
  EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{{"o.txt", "out"}}));
  EXPECT_EQ(Tree(b_.inbox() + "/Out")["o.txt"], "out");
}

}  // namespace
}  // namespace zorv::devsync
