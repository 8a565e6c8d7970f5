// Two syncers in one process, each asking the other's ServeJSON and telling its Told, with a
// clock of the test's own and a wire that can be cut.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "base/file.hpp"
#include "base/tasks.hpp"
#include "devsync/file_sends.hpp"
#include "devsync/link_control.hpp"
#include "devsync/loop_steps.hpp"
#include "devsync/peer_door.hpp"
#include "devsync/script_test.hpp"
#include "devsync/syncer.hpp"
#include "syncseams/syncseams.hpp"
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
    std::function<void(const Request&)> hook;
    {
      std::lock_guard lock(mu_);
      asked_.push_back(request);
      hook = on_ask_;
    }
    if (hook) hook(request);
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (cut) return base::Fail(base::Errorf("%w: %w", ErrPeerUnreachable, base::New("cut off")));
    auto [r, body] = peer_->Peers().ServeJSON(ctx, id_, base::json::Marshal(request));
    if (body && request.Op == "index" && edit_index) {
      std::string text, buf(1 << 16, '\0');
      for (auto n = body->Read(buf.data(), buf.size()); n && *n > 0;
           n = body->Read(buf.data(), buf.size()))
        text.append(buf.data(), *n);
      body->Close();
      text = edit_index(std::move(text));
      r.Size = static_cast<int64_t>(text.size());
      body = std::make_unique<stringBody>(std::move(text));
    }
    if (body && after_first_read) body = std::make_unique<watched>(std::move(body), request, this);
    return Answer{r, std::move(body)};
  }
  base::Error Tell(const base::Context& ctx, const std::string&, std::string_view type,
                   std::string_view body) override {
    if (cut) return base::New("the relay is cut off");
    const std::string text = edit_told ? edit_told(type, std::string(body)) : std::string(body);
    {
      std::lock_guard lock(mu_);
      told_.emplace_back(type, text);
    }
    peer_->Peers().Told(ctx, id_, name_, std::string(type), text);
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

  // Called with each request before it is answered, on the asking thread; may be set while asks
  // run.
  void OnAsk(std::function<void(const Request&)> fn) {
    std::lock_guard lock(mu_);
    on_ask_ = std::move(fn);
  }

  std::atomic<bool> cut = false;
  // Set before the asks they look at: the text of each "index" answer, changed; each message's
  // body, changed; called once, after the first read of an answer's body, with its request.
  std::function<std::string(std::string)> edit_index;
  std::function<std::string(std::string_view type, std::string body)> edit_told;
  std::function<void(const Request&)> after_first_read;

 private:
  // A body that calls after_first_read once its first read is done.
  class watched : public Body {
   public:
    watched(std::unique_ptr<Body> b, Request r, Wire* w)
        : b_(std::move(b)), r_(std::move(r)), w_(w) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
      auto got = b_->Read(buf, n);
      if (!called_) {
        called_ = true;
        w_->after_first_read(r_);
      }
      return got;
    }
    void Close() override { b_->Close(); }

   private:
    std::unique_ptr<Body> b_;
    Request r_;
    Wire* w_;
    bool called_ = false;
  };

  std::string id_, name_;
  Syncer* peer_ = nullptr;
  std::mutex mu_;
  std::function<void(const Request&)> on_ask_;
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
  std::vector<std::string> logged;  // the messages of the records logged at warning level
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
    // A test's scratch folder: a leftover fails nothing.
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
    cfg.Received = [this, &side](const std::string&, const std::string& path) {
      {
        std::lock_guard lock(side.mu);
        side.received.push_back(path);
      }
      heard_.Tell();
    };
    cfg.Changed = [this] { heard_.Tell(); };
    cfg.Fold = fold;
    cfg.Now = [this] { return clock_.Now(); };
    cfg.Log = base::Logger::ToFunction([&side](const base::Record& r) {
      if (r.level < base::Level::kWarn) return;
      std::lock_guard lock(side.mu);
      side.logged.push_back(r.message);
    });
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
    EXPECT_TRUE(TestSeams(*b_.s).link(id).second);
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
  std::string Shared(int n, const std::string& name = "Docs") {
    dir_ = root_ + "/aaaa/" + name;
    there_ = b_.inbox() + "/" + name;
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

  // Whether cond holds within the limit, asked again at every file either side receives and every
  // change of either side's view.
  bool Until(const std::function<bool()>& cond) { return heard_.Until(cond); }

  std::string root_, dir_, there_;
  AheadClock clock_;
  testutil::Changes heard_;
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
  EXPECT_EQ(TestSeams(*b_.s).link(id).first.Dir, there);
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
  EXPECT_EQ(TestSeams(*b_.s).link(send->ID).first.Mode, "receive");
  Settle(send->ID, send->ID);
  Put(b_.inbox() + "/Out/extra.txt", "B only");
  Settle(send->ID, send->ID);
  EXPECT_EQ(State(a_, send->ID), "ready");
  EXPECT_EQ(State(b_, send->ID), "synced");
  EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{{"o.txt", "out"}}));
  EXPECT_EQ(Tree(b_.inbox() + "/Out")["o.txt"], "out");
}

// Deletions, and rewrites of files that stay (a folder encrypted or scrambled on the other
// computer), are held alike.
TEST_F(Pair, BrakeHoldsMassDeletionsAndRewrites) {
  struct Case {
    const char* name;
    std::function<void()> change;  // on A
    int64_t held;
    std::string detail;
    std::map<std::string, std::string> after_yes;  // some of B's files after a yes
  };
  const std::vector<Case> cases = {
      {"deletions",
       [&] { Delete(20); },
       20,
       "Office PC deleted 20 of the folder's 50 files",
       {{"f25.txt", "25"}}},
      {"rewrites",
       [&] {
         for (int i = 0; i < 30; i++)
           Put(dir_ + "/f" + std::to_string(i) + ".txt", "scrambled " + std::to_string(i));
       },
       30,
       "Office PC changed 30 of the folder's 50 files",
       {{"f0.txt", "scrambled 0"}, {"f29.txt", "scrambled 29"}, {"f30.txt", "30"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Shared(50, c.name);
    const auto before = Tree(there_);
    c.change();
    Settle(id, id);
    Status st = StatusOf(b_, id);
    EXPECT_EQ(st.State, "held");
    EXPECT_EQ(st.Held, c.held);
    EXPECT_EQ(st.Detail, c.detail);
    EXPECT_EQ(Tree(there_), before);

    // A yes lets them through at the next session.
    ASSERT_FALSE(b_.s->Links().Decide(base::Context::Background(), id, true));
    Settle(id, id);
    EXPECT_EQ(Tree(there_), Tree(dir_));
    auto after = Tree(there_);
    for (const auto& [path, data] : c.after_yes) EXPECT_EQ(after[path], data) << path;
    EXPECT_EQ(State(b_, id), "synced");
  }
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
  ASSERT_TRUE(TestSeams(*b_.s).link(l->ID).second);
  EXPECT_TRUE(TestSeams(*b_.s).link(l->ID).first.Asked);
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
  ASSERT_TRUE(TestSeams(*a_.s).link("c1").first.Asked);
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
  const devsync::Link l = TestSeams(*a_.s).link(id).first;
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
  // B moves its side of the link to an empty folder, and is restarted before its first session
  // there or not.
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "running on");
    const std::string name = restart ? "Restarted" : "RunningOn";
    const std::string id = Shared(3, name);
    const std::string fresh = root_ + "/bbbb/Fresh" + name;
    fs::create_directories(fresh);
    ASSERT_FALSE(b_.s->Links().SetDir(base::Context::Background(), id, fresh));
    if (restart) {
      b_.s->Close();
      Make(b_, "bbbb", "Laptop", false);
    }
    // Until B has synced once in its new folder, A must not take the empty folder for deletions.
    auto [r, body] =
        b_.s->Peers().ServeJSON(base::Context::Background(), "aaaa",
                                base::json::Marshal(Request{.Op = "index", .Link = id}));
    EXPECT_FALSE(r.OK);
    a_.s->Loop().session(base::Context::Background(), id);
    EXPECT_EQ(Tree(dir_).size(), 3u);
    Settle(id, id);
    EXPECT_EQ(Tree(fresh).size(), 3u);
    EXPECT_EQ(Tree(dir_).size(), 3u);
    EXPECT_EQ(State(a_, id), "synced");
    EXPECT_EQ(State(b_, id), "synced");
    // The mark goes with the first good session: B's folder is listed again.
    auto [again, listed] =
        b_.s->Peers().ServeJSON(base::Context::Background(), "aaaa",
                                base::json::Marshal(Request{.Op = "index", .Link = id}));
    EXPECT_TRUE(again.OK);
    if (listed) listed->Close();
  }
}

// A disk that isn't mounted leaves its mount point an empty folder: B's answer must not list it
// as a folder whose every file was deleted.
TEST_F(Pair, AnUnmountedDiskIsListedAsNotThere) {
  const std::string id = Shared(3);
  b_.s->Close();
  const std::string saved = b_.root + "/state/link-" + id + ".json";
  memory m;
  ASSERT_FALSE(detail::readJSON(saved, &m));
  m.mount = true;  // B's folder was a mount point at its last scan
  ASSERT_FALSE(detail::writeJSON(saved, m));
  for (const auto& [rel, data] : Tree(there_)) fs::remove(there_ + "/" + rel);
  Make(b_, "bbbb", "Laptop", false);

  a_.s->Loop().session(base::Context::Background(), id);
  EXPECT_EQ(Tree(dir_).size(), 3u) << "nothing is binned on A";
  EXPECT_EQ(StatusOf(a_, id).Detail, "the folder isn't there");
  b_.s->Loop().session(base::Context::Background(), id);
  EXPECT_EQ(State(b_, id), "missing");
}

// A 1 MiB file of the given fill between first and last 64 KiB that every such file shares: the
// quick sum of two of them is the same.
std::string SameEnds(char fill) {
  std::string data(1 << 20, 'e');
  std::fill(data.begin() + (64 << 10), data.end() - (64 << 10), fill);
  return data;
}

// text with each from replaced by to.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void PutAt(const std::string& path, std::string_view data, int64_t mod) {
  Put(path, data);
  const struct timespec times[2] = {{mod, 0}, {mod, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Big files of one size whose ends match are not taken for one another unless they also have
// the same time: what differs in between is fetched, or both copies are kept.
TEST_F(Pair, BigFilesWithTheSameEndsAreNotTakenForOneAnother) {
  const int64_t t = base::Time::Now().Unix() - 86400;
  struct File {
    std::string path;
    char fill;
    int64_t mod;
  };
  struct Case {
    const char* name;
    std::vector<File> a, b;     // before the link
    std::vector<File> a_later;  // on A after the first sync
    std::multiset<char> want;   // the fills of the files both folders end with
  };
  const Case cases[] = {
      {"a new file there with the ends of one here",
       {{"x.bin", '1', t}},
       {},
       {{"y.bin", '2', t + 60}},
       {'1', '2'}},
      {"an edit in the middle there", {{"x.bin", '1', t}}, {}, {{"x.bin", '2', t + 60}}, {'2'}},
      {"both had it apart before the link",
       {{"x.bin", '1', t}},
       {{"x.bin", '2', t + 60}},
       {},
       {'1', '2'}},
      {"both had the same bytes at other times",
       {{"x.bin", '1', t}},
       {{"x.bin", '1', t + 60}},
       {},
       {'1'}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_ + "/aaaa/Big" + std::to_string(n);
    const std::string picked = root_ + "/bbbb/home/Big" + std::to_string(n++);
    for (const File& f : c.a) PutAt(dir + "/" + f.path, SameEnds(f.fill), f.mod);
    fs::create_directories(picked);
    for (const File& f : c.b) PutAt(picked + "/" + f.path, SameEnds(f.fill), f.mod);
    auto l =
        a_.s->Links().AddTo(base::Context::Background(), "bbbb", "Laptop", dir, picked, "mirror");
    ASSERT_TRUE(l) << l.error().Message();
    ASSERT_FALSE(b_.s->Links().Allow(base::Context::Background(), l->ID));
    Settle(l->ID, l->ID);
    for (const File& f : c.a_later) PutAt(dir + "/" + f.path, SameEnds(f.fill), f.mod);
    Settle(l->ID, l->ID);
    const auto mine = Tree(dir), theirs = Tree(picked);
    EXPECT_EQ(mine.size(), theirs.size());
    EXPECT_TRUE(mine == theirs) << "the two folders differ";
    std::multiset<char> fills;
    for (const auto& [path, data] : theirs) fills.insert(data[1 << 19]);
    EXPECT_EQ(fills, c.want);
    EXPECT_EQ(State(a_, l->ID), "synced");
    EXPECT_EQ(State(b_, l->ID), "synced");
  }
}

// A computer that folds letter case (as Windows does) keeps its own spelling of a file the other
// computer renamed in letter case only, and still gets the file's edits: it asks for the file
// under the other computer's spelling.
TEST_F(Pair, ALetterCaseRenameThereKeepsItsEditsComing) {
  b_.s->Close();
  Make(b_, "bbbb", "Laptop", true);
  const std::string id = Shared(1);
  fs::rename(dir_ + "/f0.txt", dir_ + "/F0.txt");
  Settle(id, id);
  Put(dir_ + "/F0.txt", "edited");
  Settle(id, id);
  EXPECT_EQ(Tree(there_), (std::map<std::string, std::string>{{"f0.txt", "edited"}}));
  EXPECT_EQ(Tree(dir_), (std::map<std::string, std::string>{{"F0.txt", "edited"}}));
  const Status st = StatusOf(b_, id);
  EXPECT_EQ(st.State, "synced");
  EXPECT_EQ(st.Detail, "");
}

// Entries of the other computer's listing that no file can have (a size below zero, a time
// out of range) are left out, and the rest of the folder syncs.
TEST_F(Pair, ListedEntriesNoFileCanHaveAreLeftOut) {
  const std::string id = Shared(0);
  Put(dir_ + "/a-short.txt", "sss");
  Put(dir_ + "/b-late.txt", "lll");
  Put(dir_ + "/c-good.txt", "good");
  b_.wire->edit_index = [](std::string text) {
    text = Replaced(text, R"("a-short.txt":{"size":3)", R"("a-short.txt":{"size":-5)");
    // The time's digits are replaced by a time of the year 3,170,843.
    const std::string late = R"("b-late.txt":{"size":3,"mod":)";
    const size_t at = text.find(late);
    if (at == std::string::npos) return text;
    const size_t digits = at + late.size();
    return text.replace(digits, text.find_first_not_of("0123456789", digits) - digits,
                        "99999999999999");
  };
  for (int i = 0; i < 2; i++) b_.s->Loop().session(base::Context::Background(), id);
  EXPECT_EQ(Tree(there_), (std::map<std::string, std::string>{{"c-good.txt", "good"}}));
  EXPECT_EQ(State(b_, id), "synced");
  std::lock_guard lock(b_.mu);
  EXPECT_EQ(std::count(b_.logged.begin(), b_.logged.end(),
                       "left out entries of the other computer's listing that can't be synced"),
            1);
}

// A name longer than this computer's disk holds is reported without being fetched, and a
// conflict on a name near that length is still set aside.
TEST_F(Pair, NamesTooLongForThisDisk) {
  const std::string id = Shared(0);
  const std::string too_long = std::string(300, 'n') + ".txt";
  Put(dir_ + "/long.txt", "long");
  Put(dir_ + "/ok.txt", "ok");
  b_.wire->edit_index = [&](std::string text) {
    return Replaced(text, "\"long.txt\"", "\"" + too_long + "\"");
  };
  b_.s->Loop().session(base::Context::Background(), id);
  for (const Request& r : b_.wire->Asked()) EXPECT_NE(r.Path, too_long) << "it is not fetched";
  EXPECT_EQ(Tree(there_)["ok.txt"], "ok");
  EXPECT_EQ(StatusOf(b_, id).Detail,
            "1 file didn't sync: " + too_long + ": its name is too long for this disk");
  b_.wire->edit_index = nullptr;

  const std::string near = std::string(245, 'c') + ".txt";
  const int64_t t = base::Time::Now().Unix() - 3600;
  PutAt(dir_ + "/" + near, "first", t);
  Settle(id, id);
  PutAt(dir_ + "/" + near, "from A", t + 10);
  PutAt(there_ + "/" + near, "from B, later", t + 20);
  Settle(id, id);
  const auto mine = Tree(dir_), theirs = Tree(there_);
  EXPECT_TRUE(mine == theirs) << "the two folders differ";
  std::multiset<std::string> versions;
  for (const auto& [path, data] : theirs)
    if (path.starts_with("ccc")) versions.insert(data);
  EXPECT_EQ(versions, (std::multiset<std::string>{"from A", "from B, later"}));
}

// A link removed while its session runs, or a file taken back while it is fetched, leaves nothing
// behind: no memory file, and nothing the syncer keeps of it.
TEST_F(Pair, ALinkRemovedDuringItsSessionLeavesNothing) {
  const std::string id = Shared(0);
  Put(dir_ + "/f.txt", "f");
  Put(root_ + "/aaaa/sent.txt", "sent");
  ASSERT_FALSE(a_.s->Sends().Send(base::Context::Background(), "bbbb", "Laptop",
                                  {root_ + "/aaaa/sent.txt"}));
  const auto offered = b_.s->View().incoming;
  ASSERT_EQ(offered->size(), 1u);
  const Incoming offer{.ID = offered->front().ID,
                       .Device = "aaaa",
                       .DeviceName = "Office PC",
                       .Name = offered->front().Name,
                       .Size = offered->front().Size};
  struct Case {
    const char* name;
    std::string op, key;
    std::function<void()> forget, run;
  };
  const Case cases[] = {
      {"a link removed during its session", "read", id,
       [&] { EXPECT_FALSE(b_.s->Links().Remove(base::Context::Background(), id)); },
       [&] { b_.s->Loop().session(base::Context::Background(), id); }},
      // The fetch fails as well: a failure is kept only for a file still offered.
      {"a file taken back during its fetch", "file", offer.ID,
       [&] {
         b_.s->Sends().Cancel(offer.ID);
         b_.wire->cut = true;
       },
       [&] { b_.s->Loop().receive(base::Context::Background(), offer); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b_.wire->OnAsk([&](const Request& r) {
      if (r.Op == c.op) c.forget();
    });
    c.run();
    b_.wire->OnAsk(nullptr);
    b_.wire->cut = false;
    EXPECT_FALSE(TestSeams(*b_.s).keeps(c.key));
  }
  EXPECT_FALSE(TestSeams(*b_.s).link(id).second);
  EXPECT_FALSE(fs::exists(b_.root + "/state/link-" + id + ".json"));
  EXPECT_TRUE(b_.s->View().incoming->empty());
}

class Files : public Pair {
 protected:
  // Offers the files from A to B and lets B's loop fetch them.
  std::vector<std::string> SendAll(const std::vector<std::string>& paths) {
    EXPECT_FALSE(a_.s->Sends().Send(base::Context::Background(), "bbbb", "Laptop", paths));
    b_.s->Loop().pass(base::Context::Background());
    EXPECT_TRUE(Until([&] {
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
  EXPECT_TRUE(Until([&] { return a_.s->View().outgoing->empty(); }))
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
  ASSERT_TRUE(Until([&] {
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
  EXPECT_EQ(TestSeams(*b_.s).link("l1").first.Dir, b_.inbox() + "/From a....x");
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
  // The child process writes the part file into a folder it makes itself: looked at until it
  // holds half the file.
  const bool half = testutil::Eventually([&] {
    struct stat st;
    return ::stat(part.c_str(), &st) == 0 && st.st_size == 100000;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(half);

  b_.s->Loop().pass(base::Context::Background());
  ASSERT_TRUE(Until([&] {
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
  EXPECT_TRUE(Until([&] { return fs::exists(b_.inbox() + "/Loop/one.txt"); }));
  Put(dir + "/two.txt", "2");
  TestSeams(*a_.s).poke();
  EXPECT_TRUE(Until([&] { return fs::exists(b_.inbox() + "/Loop/two.txt"); }));
  Put(root_ + "/aaaa/sent.txt", "sent");
  ASSERT_FALSE(a_.s->Sends().Send(base::Context::Background(), "bbbb", "Laptop",
                                  {root_ + "/aaaa/sent.txt"}));
  EXPECT_TRUE(Until([&] { return fs::exists(b_.inbox() + "/sent.txt"); }));
  cancel();
  EXPECT_TRUE(loops.Wait(base::Context::Background()));
}

// A file rewritten in place while the other computer reads it may reach it with bytes of both
// versions: the reader keeps nothing of it, whether a folder's file or a file sent alone.
TEST_F(Files, AFileRewrittenWhileItIsReadIsNotKept) {
  const std::string id = Shared(0);
  const std::string old_data(256 << 10, 'o'), new_data(256 << 10, 'n');
  const int64_t t = base::Time::Now().Unix() - 3600;
  struct Case {
    const char* op;
    std::string file;     // on A
    std::string landing;  // where B would put it
    std::function<void()> fetch;
  };
  const Case cases[] = {
      {"read", dir_ + "/big.bin", there_ + "/big.bin",
       [&] { b_.s->Loop().session(base::Context::Background(), id); }},
      {"file", root_ + "/aaaa/sent.bin", b_.inbox() + "/sent.bin",
       [&] {
         ASSERT_FALSE(a_.s->Sends().Send(base::Context::Background(), "bbbb", "Laptop",
                                         {root_ + "/aaaa/sent.bin"}));
         b_.s->Loop().pass(base::Context::Background());
         ASSERT_TRUE(Until([&] {
           const auto in = b_.s->View().incoming;
           std::lock_guard lock(b_.mu);
           return !b_.received.empty() || (!in->empty() && in->front().State == "failed");
         }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    PutAt(c.file, old_data, t);
    b_.wire->after_first_read = [&](const Request& r) {
      if (r.Op != c.op) return;
      auto fd = base::OpenFile(c.file, O_WRONLY);  // in place: the reader's open file sees it
      ASSERT_TRUE(fd);
      ASSERT_FALSE(base::WriteAllAt(fd->get(), 0, new_data, c.file));
      const struct timespec times[2] = {{t + 100, 0}, {t + 100, 0}};
      ASSERT_EQ(::futimens(fd->get(), times), 0);
    };
    c.fetch();
    b_.wire->after_first_read = nullptr;
    EXPECT_FALSE(fs::exists(c.landing));
    const std::string parts = fs::path(c.landing).parent_path().string() + "/.zorv-sync";
    EXPECT_TRUE(!fs::exists(parts) || fs::is_empty(parts)) << "no part keeps mixed bytes";
  }
  // The folder's file comes in whole at the next session.
  Settle(id, id);
  EXPECT_EQ(testutil::ReadFile(there_ + "/big.bin"), new_data);
  const auto incoming = b_.s->View().incoming;
  ASSERT_EQ(incoming->size(), 1u);
  EXPECT_EQ(incoming->front().Error, "it changed meanwhile; next time");
}

// An offered name longer than this computer's disk holds arrives under a shortened name that
// keeps its extension.
TEST_F(Files, AnOfferedNameTooLongForThisDiskArrivesShortened) {
  const std::string too_long = std::string(300, 'n') + ".txt";
  Put(root_ + "/aaaa/short.txt", "content");
  a_.wire->edit_told = [&](std::string_view type, std::string body) {
    if (type != "sync-file") return body;
    fileMessage m;
    EXPECT_FALSE(base::json::Unmarshal(body, &m));
    m.name = too_long;
    return base::json::Marshal(m);
  };
  ASSERT_FALSE(a_.s->Sends().Send(base::Context::Background(), "bbbb", "Laptop",
                                  {root_ + "/aaaa/short.txt"}));
  b_.s->Loop().pass(base::Context::Background());
  ASSERT_TRUE(Until([&] {
    const auto in = b_.s->View().incoming;
    std::lock_guard lock(b_.mu);
    return !b_.received.empty() || (!in->empty() && in->front().State == "failed");
  }));
  std::lock_guard lock(b_.mu);
  ASSERT_EQ(b_.received.size(), 1u) << b_.s->View().incoming->front().Error;
  const std::string name = fs::path(b_.received[0]).filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(".txt")) << name;
  EXPECT_TRUE(too_long.starts_with(name.substr(0, name.size() - 4))) << name;
  EXPECT_EQ(testutil::ReadFile(b_.received[0]), "content");
}

// Asks of one op held until the gate opens; the ops asked are noted.
class Gate {
 public:
  explicit Gate(std::string held) : held_(std::move(held)) {}
  void Asked(const Request& r) {
    std::unique_lock lock(mu_);
    seen_.insert(r.Op);
    if (r.Op == held_) waiting_++;
    cv_.notify_all();
    if (r.Op == held_) cv_.wait(lock, [&] { return open_; });
  }
  // Waits until n asks are held, or the op was asked; the wide limit only ends a test that would
  // hang.
  bool Holding(int n) {
    return await([&] { return waiting_ >= n; });
  }
  bool Seen(const std::string& op) {
    return await([&] { return seen_.contains(op); });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  template <class F>
  bool await(F cond) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), cond);
  }
  const std::string held_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
  int waiting_ = 0;
  bool open_ = false;
};

// Many long tasks of one kind (files being received, link sessions) hold back neither the other
// kind nor the messages told.
TEST_F(Files, LongTasksOfOneKindHoldBackNoOther) {
  int made = 0;
  std::vector<std::string> links;
  auto link = [&](int n) {
    for (int i = 0; i < n; i++) {
      const std::string dir = root_ + "/aaaa/Link" + std::to_string(made++);
      fs::create_directories(dir);
      auto l = a_.s->Links().Add(base::Context::Background(), "bbbb", "Laptop", dir, "mirror");
      ASSERT_TRUE(l);
      links.push_back(l->ID);
    }
  };
  size_t offered = 0;
  auto send = [&](int n) {
    std::vector<std::string> files;
    for (int i = 0; i < n; i++) {
      files.push_back(root_ + "/aaaa/sent" + std::to_string(offered++) + ".txt");
      Put(files.back(), "sent");
    }
    ASSERT_FALSE(a_.s->Sends().Send(base::Context::Background(), "bbbb", "Laptop", files));
  };
  struct Case {
    const char* held;   // the op whose asks wait: "file" (receives) or "index" (sessions)
    const char* other;  // the op the other kind asks meanwhile
    std::function<void()> many, one;
  };
  const Case cases[] = {{"file", "index", [&] { send(20); }, [&] { link(1); }},
                        {"index", "file", [&] { link(20); }, [&] { send(1); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    // The gate outlives the asks it holds, and opens however the case ends.
    auto gate = std::make_shared<Gate>(c.held);
    b_.wire->OnAsk([gate](const Request& r) { gate->Asked(r); });
    struct opener {
      std::shared_ptr<Gate> g;
      ~opener() { g->Open(); }
    } open_at_end{gate};
    c.many();
    b_.s->Loop().pass(base::Context::Background());
    ASSERT_TRUE(gate->Holding(1)) << "the held asks begin";
    c.one();
    b_.s->Loop().pass(base::Context::Background());
    EXPECT_TRUE(gate->Seen(c.other)) << "the other kind runs meanwhile";
    // A message told meanwhile arrives: the other computer forgets the link too.
    ASSERT_FALSE(b_.s->Links().Remove(base::Context::Background(), links.back()));
    EXPECT_TRUE(Until([&] { return !TestSeams(*a_.s).link(links.back()).second; }));
    gate->Open();
    ASSERT_TRUE(Until([&] {
      std::lock_guard lock(b_.mu);
      return b_.received.size() == offered;
    }));
    b_.wire->OnAsk(nullptr);
  }
}

}  // namespace
}  // namespace zorv::devsync
