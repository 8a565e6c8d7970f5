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
#include "base/tasks.hpp"
#include "devsync/file_sends.hpp"
#include "devsync/link_control.hpp"
#include "devsync/loop_steps.hpp"
#include "devsync/peer_door.hpp"
#include "devsync/script_test.hpp"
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
    auto [r, body] = peer_->Peers().ServeJSON(ctx, id_, base::json::Marshal(request));
    return Answer{r, std::move(body)};
  }
  base::Error Tell(const base::Context& ctx, const std::string&, std::string_view type,
                   std::string_view body) override {
    if (cut) return base::New("the relay is cut off");
    {
      std::lock_guard lock(mu_);
      told_.emplace_back(type, body);
    }
    peer_->Peers().Told(ctx, id_, name_, std::string(type), body);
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
struct AheadClock {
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

using testing::Put;
using testing::Tree;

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
      a_.s->Loop().session(base::Context::Background(), a_link);
      b_.s->Loop().session(base::Context::Background(), b_link);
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

  // Links a folder of n files on A with B's inbox and syncs it; the link's id.
  std::string Shared(int n) {
    dir_ = root_ + "/aaaa/Docs";
    there_ = b_.inbox() + "/Docs";
    fs::create_directories(dir_);
    for (int i = 0; i < n; i++) Put(dir_ + "/f" + std::to_string(i) + ".txt", std::to_string(i));
    auto l = a_.s->Links().Add(base::Context::Background(), "bbbb", "Laptop", dir_, "mirror");
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return "";
    Settle(l->ID, l->ID);
    EXPECT_EQ(Tree(there_).size(), static_cast<size_t>(n));
    return l->ID;
  }
  void Delete(int n) {
    for (int i = 0; i < n; i++) fs::remove(dir_ + "/f" + std::to_string(i) + ".txt");
  }

  std::string root_, dir_, there_;
  AheadClock clock_;
  Side a_, b_;
};

TEST_F(Pair, Script) {
  // B folds letter case, as a Windows computer would.
  b_.s->Close();
  Make(b_, "bbbb", "Laptop", true);
  const std::string dir = root_ + "/aaaa/Photos";
  testing::ScriptStart(dir);
  auto l = a_.s->Links().Add(base::Context::Background(), "bbbb", "Laptop", dir, "mirror");
  ASSERT_TRUE(l) << l.error().Message();
  const std::string id = Twin(l->ID);
  const std::string there = b_.inbox() + "/Photos";
  EXPECT_EQ(b_.s->link(id).first.Dir, there);
  Settle(id, id);
  EXPECT_EQ(Tree(there), Tree(dir));

  testing::ScriptChanges(dir, there);
  Put(dir + "/Case.txt", "upper");
  Put(dir + "/case.txt", "lower");
  clock_.Advance(std::chrono::minutes(1));
  b_.wire->Forget();
  Settle(id, id);

  for (const Request& r : b_.wire->Asked())
    EXPECT_NE(r.Path, "elsewhere/moved.bin") << "a moved file is moved, not read again";
  auto mine = Tree(dir);
  auto theirs = Tree(there);
  testing::ScriptCheck(mine, theirs);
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
  auto send = a_.s->Links().Add(base::Context::Background(), "bbbb", "Laptop", out, "send");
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

TEST_F(Pair, BrakeHoldsMassDeletions) {
  const std::string id = Shared(50);
  Delete(20);
  Settle(id, id);
  Status st = StatusOf(b_, id);
  EXPECT_EQ(st.State, "held");
  EXPECT_EQ(st.Held, 20);
  EXPECT_EQ(st.Detail, "Office PC deleted 20 of the folder's 50 files");
  EXPECT_EQ(Tree(there_).size(), 50u);

  // A yes bins them at the next session.
  ASSERT_FALSE(b_.s->Links().Decide(base::Context::Background(), id, true));
  Settle(id, id);
  EXPECT_EQ(Tree(there_).size(), 30u);
  EXPECT_EQ(State(b_, id), "synced");
}

TEST_F(Pair, BrakeLetsFewerThroughAndNoBringsFilesBack) {
  const std::string id = Shared(51);
  Delete(20);
  Settle(id, id);
  EXPECT_EQ(Tree(there_).size(), 31u) << "20 of 51 is under four tenths";

  Delete(40);  // 20 more of the 31 left
  Settle(id, id);
  EXPECT_EQ(State(b_, id), "held");
  ASSERT_FALSE(b_.s->Links().Decide(base::Context::Background(), id, false));
  Settle(id, id);
  EXPECT_EQ(Tree(dir_).size(), 31u) << "the deleting side gets its files back";
  EXPECT_EQ(Tree(there_).size(), 31u);
  EXPECT_EQ(State(b_, id), "synced");
}

TEST_F(Pair, YesLetsThroughOnlyTheHeldDeletions) {
  const std::string id = Shared(60);
  Delete(25);
  Settle(id, id);
  ASSERT_EQ(State(b_, id), "held");
  ASSERT_FALSE(b_.s->Links().Decide(base::Context::Background(), id, true));
  Delete(50);  // more deletions before B's next session: the yes was not given for them
  a_.s->Loop().session(base::Context::Background(), id);
  b_.s->Loop().session(base::Context::Background(), id);
  EXPECT_EQ(State(b_, id), "held");
  EXPECT_EQ(StatusOf(b_, id).Held, 50);
  EXPECT_EQ(Tree(there_).size(), 60u);
}

TEST_F(Pair, NoToThousandsOfDeletionsGoesInBatchesUnderTheRelayLimit) {
  const std::string id = Shared(0);
  // The same files on both sides before the first sync, so that it only agrees on them; long
  // paths make the list of kept paths pass the relay's limit.
  const std::string sub = "/" + std::string(120, 'd') + "/";
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (int i = 0; i < 1000; i++) {
    const std::string rel = sub + std::to_string(i) + std::string(120, 'n') + ".txt";
    for (const std::string& folder : {dir_, there_}) {
      Put(folder + rel, "x");
      fs::last_write_time(folder + rel, when);
    }
  }
  Settle(id, id);
  fs::remove_all(dir_ + sub);
  Settle(id, id);
  ASSERT_EQ(StatusOf(b_, id).Held, 1000);
  b_.wire->Forget();
  ASSERT_FALSE(b_.s->Links().Decide(base::Context::Background(), id, false));
  size_t batches = 0;
  for (const auto& [type, body] : b_.wire->Told()) {
    if (type != "sync-keep") continue;
    batches++;
    EXPECT_LT(body.size(), 256u << 10);
  }
  EXPECT_GT(batches, 1u);
  Settle(id, id);
  EXPECT_EQ(Tree(dir_).size(), 1000u) << "the deleting side gets every file back";
}

TEST_F(Pair, PickedFolderWaitsForAYes) {
  const std::string dir = root_ + "/aaaa/Music";
  Put(dir + "/song.mp3", "la");
  const std::string picked = root_ + "/bbbb/home/Sounds";
  auto l =
      a_.s->Links().AddTo(base::Context::Background(), "bbbb", "Laptop", dir, picked, "mirror");
  ASSERT_TRUE(l);
  ASSERT_TRUE(b_.s->link(l->ID).second);
  EXPECT_TRUE(b_.s->link(l->ID).first.Asked);
  EXPECT_FALSE(fs::exists(picked)) << "no folder is made before the yes";
  Settle(l->ID, l->ID);
  Status st = StatusOf(a_, l->ID);
  EXPECT_EQ(st.State, "waiting");
  EXPECT_EQ(st.Reason, "asked");
  EXPECT_EQ(State(b_, l->ID), "asked");

  ASSERT_FALSE(b_.s->Links().Allow(base::Context::Background(), l->ID));
  Settle(l->ID, l->ID);
  EXPECT_EQ(State(a_, l->ID), "synced");
  EXPECT_EQ(State(b_, l->ID), "synced");
  EXPECT_EQ(testutil::ReadFile(picked + "/song.mp3"), "la");
}

TEST_F(Pair, ServeRefusals) {
  const std::string id = Shared(1);
  Put(dir_ + "/sub/inner.txt", "in");
  Put(root_ + "/outside/secret.txt", "SECRET");
  fs::create_symlink(root_ + "/outside/secret.txt", dir_ + "/to-file");
  fs::create_symlink(root_ + "/outside", dir_ + "/to-folder");
  // Another device's link, a receive link and an asked link on A.
  const std::string other = root_ + "/aaaa/Other";
  fs::create_directories(other);
  auto theirs = a_.s->Links().Add(base::Context::Background(), "bbbb", "Laptop", other, "receive");
  ASSERT_TRUE(theirs);
  a_.s->Peers().Told(
      base::Context::Background(), "cccc", "Tablet", "sync-link",
      R"({"id":"c1","mode":"mirror","name":"T","dir":")" + root_ + R"(/aaaa/Picked"})");
  ASSERT_TRUE(a_.s->link("c1").first.Asked);
  ASSERT_FALSE(
      a_.s->Sends().Send(base::Context::Background(), "cccc", "Tablet", {dir_ + "/f0.txt"}));
  const std::string offer = a_.s->View().outgoing->at(0).ID;

  struct Case {
    std::string from, raw, error;
    bool gone = false, asked = false;
  };
  auto req = [](std::string op, std::string link, std::string path) {
    return base::json::Marshal(Request{.Op = op, .Link = link, .Path = path});
  };
  const std::vector<Case> cases = {
      {"bbbb", "not json", "not a request"},
      {"bbbb", R"({"op":"delete"})", "not a request Zorv knows"},
      {"bbbb", req("read", id, "../x"), "not a file of the folder"},
      {"bbbb", req("read", id, "a\\b"), "not a file of the folder"},
      {"cccc", req("read", id, "f0.txt"), "that folder isn't synced with you here"},
      {"bbbb", req("read", theirs->ID, "f0.txt"), "that folder isn't synced with you here"},
      {"cccc", req("read", "c1", "f0.txt"), "that folder isn't synced with you here"},
      {"bbbb", req("read", id, "sub"), "not a file"},
      {"bbbb", req("read", id, "vanished.txt"), "it isn't there anymore"},
      {"bbbb", req("read", id, "to-file"), "not a file"},
      {"bbbb", req("read", id, "to-folder/secret.txt"), "not a file"},
      {"cccc", req("index", id, ""), "that folder isn't synced here"},
      {"cccc", req("index", "c1", ""), "it waits for a yes on Office PC", false, true},
      {"bbbb", base::json::Marshal(Request{.Op = "file", .ID = offer}), "no such file was sent",
       true},
  };
  for (const Case& c : cases) {
    auto [r, body] = a_.s->Peers().ServeJSON(base::Context::Background(), c.from, c.raw);
    EXPECT_FALSE(r.OK) << c.raw;
    EXPECT_EQ(r.Error, c.error) << c.raw;
    EXPECT_EQ(r.Gone, c.gone) << c.raw;
    EXPECT_EQ(r.Asked, c.asked) << c.raw;
    EXPECT_EQ(body, nullptr) << c.raw;
  }
  auto [ok, body] = a_.s->Peers().ServeJSON(
      base::Context::Background(), "cccc", base::json::Marshal(Request{.Op = "file", .ID = offer}));
  EXPECT_TRUE(ok.OK);
  ASSERT_NE(body, nullptr);
  body->Close();
}

TEST_F(Pair, WaitsGrowAndSayWhy) {
  const std::string id = Shared(1);
  a_.wire->cut = true;
  const int expected[] = {60, 120, 240, 480, 900, 900};
  for (int seconds : expected) {
    a_.s->Loop().session(base::Context::Background(), id);
    EXPECT_EQ(a_.s->Loop().retryAt(id).Sub(clock_.Now()), std::chrono::seconds(seconds));
    clock_.Advance(std::chrono::seconds(seconds));
  }
  Status st = StatusOf(a_, id);
  EXPECT_EQ(st.State, "waiting");
  EXPECT_EQ(st.Reason, "unreachable");
  EXPECT_EQ(st.Detail, "Laptop isn't on, or can't be reached directly");

  a_.wire->cut = false;
  a_.s->Loop().session(base::Context::Background(), id);  // reaching apply clears the wait
  EXPECT_TRUE(a_.s->Loop().retryAt(id).IsZero());
  EXPECT_EQ(State(a_, id), "synced");
}

TEST_F(Pair, WaitSaysWhy) {
  const std::string id = Shared(1);
  const devsync::Link l = a_.s->link(id).first;
  struct Case {
    base::Error err;
    std::string reason, detail;
  };
  const std::vector<Case> cases = {
      {base::Errorf("%w: %w", ErrPeerUnreachable, ErrWaitsForYes), "asked",
       "Waiting for a yes on Laptop: the folder there has files in it already"},
      {base::Errorf("%w: %w", ErrPeerUnreachable, ErrRelayUsedUp), "relay",
       "couldn't reach it directly: the relay's allowance is used up for this month"},
      {base::kDeadlineExceeded, "unreachable", "Laptop isn't on, or can't be reached directly"},
      {base::New("it refused"), "", "it refused"},
  };
  for (const Case& c : cases) {
    a_.s->Loop().wait(id, c.err, l);
    const Status st = StatusOf(a_, id);
    EXPECT_EQ(st.State, "waiting");
    EXPECT_EQ(st.Reason, c.reason) << c.err.Message();
    EXPECT_EQ(st.Detail, c.detail);
  }
}

TEST_F(Pair, MovedFolderFillsFromTheOtherSide) {
  const std::string id = Shared(3);
  const std::string fresh = root_ + "/bbbb/Fresh";
  fs::create_directories(fresh);
  ASSERT_FALSE(b_.s->Links().SetDir(base::Context::Background(), id, fresh));
  // Until B has synced once in its new folder, A must not take the empty folder for deletions.
  auto [r, body] = b_.s->Peers().ServeJSON(base::Context::Background(), "aaaa",
                                           base::json::Marshal(Request{.Op = "index", .Link = id}));
  EXPECT_FALSE(r.OK);
  a_.s->Loop().session(base::Context::Background(), id);
  EXPECT_EQ(Tree(dir_).size(), 3u);
  Settle(id, id);
  EXPECT_EQ(Tree(fresh).size(), 3u);
  EXPECT_EQ(Tree(dir_).size(), 3u);
  EXPECT_EQ(State(a_, id), "synced");
  EXPECT_EQ(State(b_, id), "synced");
}

// Waits until cond holds; the wide limit only ends a test that would hang.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 6000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class Files : public Pair {
 protected:
  // Offers the files from A to B and lets B's loop fetch them.
  std::vector<std::string> SendAll(const std::vector<std::string>& paths) {
    EXPECT_FALSE(a_.s->Sends().Send(base::Context::Background(), "bbbb", "Laptop", paths));
    b_.s->Loop().pass(base::Context::Background());
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(b_.mu);
      return b_.received.size() >= paths.size();
    }));
    std::lock_guard lock(b_.mu);
    return b_.received;
  }
};

TEST_F(Files, NamesInTheInbox) {
  Put(b_.inbox() + "/photo.jpg", "old");
  Put(root_ + "/aaaa/photo.jpg", "new photo");
  Put(root_ + "/aaaa/empty.txt", "");
  auto got = SendAll({root_ + "/aaaa/photo.jpg", root_ + "/aaaa/empty.txt"});
  std::set<std::string> names;
  for (const std::string& p : got) names.insert(fs::path(p).filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"photo (2).jpg", "empty.txt"}));
  EXPECT_EQ(testutil::ReadFile(b_.inbox() + "/photo (2).jpg"), "new photo");
  EXPECT_EQ(testutil::ReadFile(b_.inbox() + "/empty.txt"), "");
  EXPECT_EQ(b_.wire->Asked().size(), 1u) << "only the photo is asked for";
  EXPECT_TRUE(Eventually([&] { return a_.s->View().outgoing->empty(); }))
      << "the sender forgets a file that arrived";
}

TEST_F(Files, HostileNamesStayInTheInbox) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/../../x", "desktop.ini"},  // an ignored name: named after the sender
      {"../..", "../../evil.txt"},   // only the last element of the file name counts
      {"...", ""},
  };
  int n = 0;
  for (const auto& [who, name] : cases) {
    const std::string id = "off" + std::to_string(n++);
    b_.s->Peers().Told(base::Context::Background(), "aaaa", who, "sync-file",
                       base::json::Marshal(fileMessage{id, name, 0, 1}));
  }
  b_.s->Peers().Told(base::Context::Background(), "aaaa", "a/../../x", "sync-link",
                     R"({"id":"l1","mode":"mirror","name":".."})");
  b_.s->Loop().pass(base::Context::Background());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(b_.mu);
    return b_.received.size() == cases.size();
  }));
  std::lock_guard lock(b_.mu);
  std::set<std::string> names;
  for (const std::string& p : b_.received) {
    EXPECT_EQ(fs::path(p).parent_path().string(), b_.inbox());
    names.insert(fs::path(p).filename().string());
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"file from a....x", "evil.txt", "file from another computer"}));
  EXPECT_EQ(b_.s->link("l1").first.Dir, b_.inbox() + "/From a....x");
}

// Serves the first half of the file, then never more.
class Stalling : public Transport {
 public:
  explicit Stalling(std::string data) : data_(std::move(data)) {}
  base::Result<Answer> Ask(const base::Context&, const std::string&, const Request&) override {
    class body : public Body {
     public:
      explicit body(std::string d) : d_(std::move(d)) {}
      base::Result<size_t> Read(char* buf, size_t n) override {
        if (sent_ >= d_.size() / 2) ::pause();  // the process is killed here
        const size_t k = std::min(n, d_.size() / 2 - sent_);
        std::copy_n(d_.data() + sent_, k, buf);
        sent_ += k;
        return k;
      }
      void Close() override {}

     private:
      std::string d_;
      size_t sent_ = 0;
    };
    return Answer{Response{.OK = true, .Size = static_cast<int64_t>(data_.size()), .Mod = mod},
                  std::make_unique<body>(data_)};
  }
  base::Error Tell(const base::Context&, const std::string&, std::string_view,
                   std::string_view) override {
    return {};
  }
  int64_t mod = 0;

 private:
  std::string data_;
};

TEST_F(Files, KilledReceiverResumesFromItsPart) {
  const std::string data(200000, 'z');
  const std::string path = root_ + "/aaaa/big.bin";
  Put(path, data);
  ASSERT_FALSE(a_.s->Sends().Send(base::Context::Background(), "bbbb", "Laptop", {path}));
  const Incoming offer = [&] {
    auto saved = testutil::ReadFile(b_.root + "/state/sync.json");
    struct only {
      std::vector<Incoming> incoming;
      static constexpr auto JsonFields() {
        return std::make_tuple(base::json::F("incoming", &only::incoming));
      }
    } got;
    EXPECT_FALSE(base::json::Unmarshal(saved, &got));
    return got.incoming.at(0);
  }();
  const std::string part = b_.inbox() + "/.zorv-sync/file-" + offer.ID + ".part";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Config cfg;
    cfg.State = root_ + "/child";
    auto stalling = std::make_shared<Stalling>(data);
    stalling->mod = offer.Mod;
    cfg.Transport = stalling;
    cfg.Inbox = [this] { return b_.inbox(); };
    cfg.Log = base::Logger::ToFunction([](const auto&) {});
    auto s = Syncer::New(std::move(cfg));
    if (s) (*s)->Loop().receive(base::Context::Background(), offer);
    ::_exit(1);
  }
  const bool half = Eventually([&] {
    struct stat st;
    return ::stat(part.c_str(), &st) == 0 && st.st_size == 100000;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(half);

  b_.s->Loop().pass(base::Context::Background());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(b_.mu);
    return !b_.received.empty();
  }));
  EXPECT_EQ(testutil::ReadFile(b_.inbox() + "/big.bin"), data);
  const auto asked = b_.wire->Asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].From, 100000);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(Files, TheLoopRunsLinksAndFilesUntilItsContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Tasks loops(2);
  ASSERT_TRUE(loops.Go([&, c = ctx] { a_.s->Run(c); }));
  ASSERT_TRUE(loops.Go([&, c = ctx] { b_.s->Run(c); }));
  const std::string dir = root_ + "/aaaa/Loop";
  Put(dir + "/one.txt", "1");
  auto l = a_.s->Links().Add(base::Context::Background(), "bbbb", "Laptop", dir, "mirror");
  ASSERT_TRUE(l);
  EXPECT_TRUE(Eventually([&] { return fs::exists(b_.inbox() + "/Loop/one.txt"); }));
  Put(dir + "/two.txt", "2");
  a_.s->poke();
  EXPECT_TRUE(Eventually([&] { return fs::exists(b_.inbox() + "/Loop/two.txt"); }));
  Put(root_ + "/aaaa/sent.txt", "sent");
  ASSERT_FALSE(a_.s->Sends().Send(base::Context::Background(), "bbbb", "Laptop",
                                  {root_ + "/aaaa/sent.txt"}));
  EXPECT_TRUE(Eventually([&] { return fs::exists(b_.inbox() + "/sent.txt"); }));
  cancel();
  EXPECT_TRUE(loops.Wait(base::Context::Background()));
}

}  // namespace
}  // namespace zorv::devsync
