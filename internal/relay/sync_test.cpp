// Folder sync between two computers over real links: each computer's Syncer asks the other over
// its Direct (WebRTC on loopback, or through the test's coturn) and tells it through its relay
// node on the fake cloud, as the program wires them.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

#include "base/file.hpp"
#include "devsync/link_control.hpp"
#include "devsync/loop_steps.hpp"
#include "devsync/peer_door.hpp"
#include "devsync/script_test.hpp"
#include "devsync/syncer.hpp"
#include "devsync/transport.hpp"
#include "relay/computers_test.hpp"
#include "relay/syncwire.hpp"

namespace zorv::relay {
namespace {

namespace fs = std::filesystem;
using namespace linktest;

using devsync::testing::Put;
using devsync::testing::Tree;

// One computer's folder sync, wired to its node and Direct.
struct Side {
  std::string root;
  std::shared_ptr<devsync::Syncer> s;
  std::mutex mu;
  std::vector<devsync::Request> served;  // the requests this side answered

  std::string inbox() const { return root + "/inbox"; }
  std::vector<devsync::Request> Served() {
    std::lock_guard lock(mu);
    return served;
  }
};

struct SyncOverLinks : Computers {
  // A clock well ahead of the files' times, so that no file the test writes counts as busy.
  std::atomic<int64_t> clock_ns = base::Time::Now().Add(std::chrono::hours(1)).UnixNano();
  Side sa, sb;

  void SetUp() override {
    Computers::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    wire(sa, "a", *a, da, options());
    wire(sb, "b", *b, db, options());
  }

  // Wires both sides anew, their Directs made with the options edit gives them, before anything
  // is synced.
  void rewire(const std::function<void(DirectOptions&)>& edit) {
    sa.s->Close();
    sb.s->Close();
    for (auto [side, name, node, d] :
         {std::tuple{&sa, "a", a.get(), &da}, std::tuple{&sb, "b", b.get(), &db}}) {
      DirectOptions o = options();
      edit(o);
      wire(*side, name, *node, *d, std::move(o));
    }
  }

  void TearDown() override {
    if (da) da->Close();
    if (db) db->Close();
    for (Side* side : {&sa, &sb}) {
      if (side->s) side->s->Close();
    }
    Computers::TearDown();
  }

  // Makes the side's Direct, answering with its Syncer, and the Syncer that asks over it.
  void wire(Side& side, const std::string& name, Node& node, std::unique_ptr<Direct>& direct,
            DirectOptions options) {
    direct.reset();  // its handlers leave the node before the new ones come
    direct = make(node, std::move(options),
                  [&side](const base::Context& ctx, const Peer& from,
                          const std::string& request) -> base::Result<Served> {
                    devsync::Request r;
                    if (!base::json::Unmarshal(request, &r)) {
                      std::lock_guard lock(side.mu);
                      side.served.push_back(r);
                    }
                    // Set before the node hands this side any message (below).
                    std::shared_ptr<devsync::Syncer> s = side.s;
                    auto [response, body] = s->Peers().ServeJSON(ctx, from.ID, request);
                    return SyncServed(response, std::move(body));
                  });
    ASSERT_TRUE(direct);
    side.root = dir / name;
    fs::create_directories(side.root + "/state");
    fs::create_directories(side.root + "/home");
    devsync::Config cfg;
    cfg.State = side.root + "/state";
    // The fixture owns the Direct: the asker only borrows it.
    cfg.Transport =
        devsync::Over(SyncAsker(std::shared_ptr<Direct>(std::shared_ptr<Direct>(), direct.get())),
                      SyncTeller(node));
    cfg.ID = node.Identity.ID();
    cfg.Name = name;
    cfg.Inbox = [&side] { return side.inbox(); };
    cfg.Home = [&side] { return side.root + "/home"; };
    cfg.Places = [] { return std::vector<devsync::Folder>{}; };
    cfg.Bin = [](const std::string& path) { return base::Remove(path); };
    cfg.Log = logged.logger();
    cfg.Now = [this] { return base::Time::FromUnixNano(clock_ns.load()); };
    auto made = devsync::Syncer::New(std::move(cfg));
    ASSERT_TRUE(made) << made.error().Message();
    side.s = std::move(*made);
    std::shared_ptr<devsync::Syncer> s = side.s;
    for (const std::string& type : devsync::Messages) {
      node.On(type, [s](const Peer& from, const Message& m) {
        s->Peers().Told(base::Context::Background(), from.ID, from.Name, m.Type, m.Body);
      });
    }
  }

  // Runs a session on each side in turn, enough for both to agree.
  void settle(const std::string& id) {
    for (int i = 0; i < 4; i++) {
      sa.s->Loop().session(base::Context::Background(), id);
      sb.s->Loop().session(base::Context::Background(), id);
    }
  }

  std::optional<devsync::Link> linkOf(Side& side, const std::string& id) {
    const devsync::View view = side.s->View();
    for (const devsync::LinkView& v : *view.links)
      if (v.Link.ID == id) return v.Link;
    return std::nullopt;
  }

  devsync::Status statusOf(Side& side, const std::string& id) {
    const devsync::View view = side.s->View();
    for (const devsync::LinkView& v : *view.links)
      if (v.Link.ID == id) return v.Status;
    return {};
  }

  // The script of changes on both sides, synced over whatever link the Directs make: creates,
  // an edit, a deletion, a move, and an edit on each side of the same file.
  void script() {
    const std::string mine = sa.root + "/Photos";
    devsync::testing::ScriptStart(mine);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
    auto l = sa.s->Links().Add(ctx, b_id.ID(), "b", mine, "mirror");
    cancel();
    ASSERT_TRUE(l) << l.error().Message();
    const std::string id = l->ID;
    ASSERT_TRUE(waitFor([&] { return linkOf(sb, id).has_value(); })) << "B heard of the link";
    const std::string theirs = sb.inbox() + "/Photos";
    EXPECT_EQ(linkOf(sb, id).value_or(devsync::Link{}).Dir, theirs);
    settle(id);
    EXPECT_EQ(Tree(theirs), Tree(mine));

    devsync::testing::ScriptChanges(mine, theirs);
    clock_ns += std::chrono::nanoseconds(std::chrono::minutes(1)).count();
    const size_t asked_before = sa.Served().size();
    settle(id);

    const auto answered = sa.Served();
    for (size_t i = asked_before; i < answered.size(); i++)
      EXPECT_NE(answered[i].Path, "elsewhere/moved.bin") << "a moved file is moved, not read again";
    const auto here = Tree(mine);
    const auto there = Tree(theirs);
    devsync::testing::ScriptCheck(here, there);
    EXPECT_EQ(here, there);
    EXPECT_EQ(statusOf(sa, id).State, "synced");
    EXPECT_EQ(statusOf(sb, id).State, "synced");
  }
};

TEST_F(SyncOverLinks, TheScriptSyncsDirectly) {
  script();
  EXPECT_EQ(da->Route(b_id.ID()), "internet") << "two loopback addresses";
}

TEST_F(SyncOverLinks, TheScriptSyncsThroughTheRelay) {
  auto relayer = std::make_shared<recordingRelayer>(*turn);
  rewire([&](DirectOptions& o) {
    o.Relay = relayer;
    o.Stack = unreachableHosts();
    o.Times.ReadyWait = 3s;
  });
  script();
  EXPECT_EQ(da->Route(b_id.ID()), "relay");
  EXPECT_FALSE(relayer->Grants().empty());
}

TEST_F(SyncOverLinks, ARefusedRelayGrantShowsWhyTheLinkWaits) {
  auto relayer = std::make_shared<recordingRelayer>(*turn);
  // The allowance ledger's refusal, as the cloud's answer reaches it.
  relayer->Refuse(true, base::Errorf("%w: %w", devsync::ErrRelayUsedUp,
                                     base::New("this account's relay allowance is used up for "
                                               "this month")));
  rewire([&](DirectOptions& o) {
    o.Relay = relayer;
    o.Stack = unreachableHosts();
    o.Times.ReadyWait = 3s;
  });
  const std::string mine = sa.root + "/Photos";
  Put(mine + "/keep.txt", "keep");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto l = sa.s->Links().Add(ctx, b_id.ID(), "b", mine, "mirror");
  cancel();
  ASSERT_TRUE(l) << l.error().Message();
  sa.s->Loop().session(base::Context::Background(), l->ID);
  const devsync::Status st = statusOf(sa, l->ID);
  EXPECT_EQ(st.State, "waiting");
  EXPECT_EQ(st.Reason, "relay");
  EXPECT_TRUE(
      st.Detail.ends_with("the relay's allowance is used up for this month: this "
                          "account's relay allowance is used up for this month"))
      << st.Detail;
}

}  // namespace
}  // namespace zorv::relay
