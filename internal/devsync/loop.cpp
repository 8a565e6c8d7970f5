// The sync loop and one session of a link: scan here, list there, plan, hold mass deletions for a
// yes, carry the plan out, and after a failure wait with a capped doubling back-off.

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/format.hpp"
#include "devsync/loop_steps.hpp"
#include "devsync/syncer.hpp"

namespace zorv::devsync {

LoopSteps Syncer::Loop() { return LoopSteps(*this); }

namespace {

// The longest "index" answer read.
constexpr size_t kMaxListing = size_t{256} << 20;

constexpr auto kTick = std::chrono::seconds(20);
constexpr auto kStale = std::chrono::minutes(10);
constexpr auto kIndexLimit = std::chrono::seconds(45);
constexpr auto kFirstWait = std::chrono::seconds(60);
constexpr auto kLongestWait = std::chrono::minutes(15);
constexpr int kBrakeFewest = 20;
// The times a file of another computer may have: from 1601 (the start of Windows' file times) to
// the end of the year 9999.
constexpr int64_t kEarliest = -11644473600;
constexpr int64_t kLatest = 253402300799;

bool sameFiles(const Index& a, const std::shared_ptr<const Index>& last) {
  if (last.get() == &a) return true;
  if (!last || a.size() != last->size()) return false;
  for (const auto& [path, e] : *last) {
    auto it = a.find(path);
    if (it == a.end() || it->second.Size != e.Size || it->second.Mod != e.Mod ||
        it->second.Busy != e.Busy)
      return false;
  }
  return true;
}

}  // namespace

// 60 seconds doubled n times, at most 15 minutes.
base::Duration backoff(int n) {
  base::Duration d = kFirstWait;
  for (int i = 0; i < n && d < kLongestWait; i++) d *= 2;
  return std::min<base::Duration>(d, kLongestWait);
}

Syncer::~Syncer() { Close(); }

void Syncer::Close() {
  for (base::Tasks* group : {sessions_.get(), receives_.get(), tells_.get()}) {
    group->Close();
    group->Cancel();
  }
  // Without a deadline each waits for all its tasks.
  for (base::Tasks* group : {sessions_.get(), receives_.get(), tells_.get()})
    // Without a deadline the wait ends only once every task has.
    (void)group->Wait(base::Context::Background());
}

bool Syncer::go(work kind, std::function<void()> fn) {
  switch (kind) {
    case work::kSessions:
      return sessions_->Go(std::move(fn));
    case work::kReceives:
      return receives_->Go(std::move(fn));
    case work::kTells:
      break;
  }
  return tells_->Go(std::move(fn));
}

void Syncer::Run(const base::Context& ctx) {
  helloAll(ctx);
  while (!ctx.Done()) {
    Loop().pass(ctx);
    auto [tick, cancel] = base::WithTimeout(ctx, kTick);
    const bool kicked = kick_.Recv(tick).has_value();
    cancel();
    if (ctx.Done()) return;
    if (!kicked) {
      std::lock_guard lock(mu_);
      for (const devsync::Link& l : saved_.links) stateOf(l.ID).due = true;
    }
  }
}

void Syncer::helloAll(const base::Context& ctx) {
  std::set<std::string> devices;
  {
    std::lock_guard lock(mu_);
    for (const devsync::Link& l : saved_.links) devices.insert(l.Device);
    for (const Outgoing& o : saved_.outgoing) devices.insert(o.Device);
  }
  for (const std::string& d : devices) tell(ctx, d, "sync-hello", "{}");
}

void LoopSteps::pass(const base::Context& ctx) {
  const base::Time now = s_.cfg_.Now();
  std::vector<std::string> links;
  std::vector<Incoming> files;
  {
    std::lock_guard lock(s_.mu_);
    for (const devsync::Link& l : s_.saved_.links) {
      Syncer::linkState& st = s_.stateOf(l.ID);
      const bool stale = !st.lastRun || now.Sub(*st.lastRun) >= kStale;
      if (!st.due && !stale) continue;
      if (st.retryAt && st.retryAt->After(now)) continue;
      if (st.running) {
        st.again = true;
        continue;
      }
      st.due = false;
      st.running = true;
      links.push_back(l.ID);
    }
    for (const Incoming& i : s_.saved_.incoming) {
      Syncer::transferState& t = s_.transfers_[i.ID];
      if (t.running) continue;
      if (t.retryAt && t.retryAt->After(now)) continue;
      t.running = true;
      files.push_back(i);
    }
  }
  // The tasks outlive this handle: they hold the syncer itself.
  for (const std::string& id : links) {
    if (!s_.go(Syncer::work::kSessions, [s = &s_, ctx, id] { s->runLink(ctx, id); }))
      s_.setRunning(id, false);
  }
  for (const Incoming& i : files) {
    if (!s_.go(Syncer::work::kReceives, [s = &s_, ctx, i] { s->Loop().receive(ctx, i); }))
      s_.setReceiving(i.ID, false);
  }
}

void Syncer::runLink(const base::Context& ctx, const std::string& id) {
  struct after {
    Syncer* s;
    const std::string& id;
    ~after() {
      bool again = false;
      {
        std::lock_guard lock(s->mu_);
        if (auto it = s->links_.find(id); it != s->links_.end()) {
          Syncer::linkState& st = it->second;
          st.running = false;
          again = st.again;
          st.again = false;
          if (again) st.due = true;
          s->dropIfGoneLocked(id);
        }
      }
      if (again) s->poke();
    }
  } bookkeeping{this, id};
  awaitTidy();
  Loop().session(ctx, id);
}

void LoopSteps::session(const base::Context& ctx, const std::string& id) {
  // A link forgotten while its session ran keeps nothing of what the session made meanwhile.
  struct after {
    Syncer& s;
    const std::string& id;
    ~after() {
      std::lock_guard lock(s.mu_);
      s.dropIfGoneLocked(id);
    }
  } settle{s_, id};
  auto [l, ok] = s_.link(id);
  if (!ok) return;
  s_.loadMemory(id);
  std::shared_ptr<const Index> last;
  bool moved = false;
  {
    std::lock_guard lock(s_.mu_);
    s_.stateOf(id).lastRun = s_.cfg_.Now();
    last = s_.memoryOf(id).scanned.shared();
    moved = s_.memoryOf(id).moved;
  }
  if (l.Paused) {
    s_.setStatus(id, Status{.State = "paused"});
    return;
  }
  if (l.Asked) return;
  // An unmounted disk leaves an empty folder behind, which must not read as every file gone.
  base::Error err = s_.checkMount(id, l.Dir);
  base::Result<detail::SharedScan> scanned = base::Fail(err);
  if (!err) scanned = s_.scanLink(l, last);
  if (!scanned) {
    if (base::Is(scanned.error(), ErrFolderMissing)) {
      s_.setStatus(id, Status{.State = "missing", .Detail = l.Dir + " isn't there"});
    } else {
      s_.setStatus(id, Status{.State = "failed", .Detail = scanned.error().Message()});
    }
    return;
  }
  const Index& local = *scanned->index;
  bool alike = false;
  {
    std::lock_guard lock(s_.mu_);
    memory& mem = s_.memoryOf(id);
    alike = sameFiles(local, mem.scanned.shared());
    mem.scanned = scanned->index;
  }
  if (!alike) {
    s_.saveMemory(id);
    if (l.Mode != kReceive)
      s_.tell(ctx, l.Device, "sync-changed", base::json::Marshal(linkMessage{.id = id}));
  }
  if (l.Mode == kSend) {
    s_.noteSkipped(l, scanned->left_out, {}, {});
    s_.setStatus(id, Status{.State = "ready"});
    return;
  }
  auto text = listing(ctx, l);
  if (!text) {
    wait(id, text.error(), l);
    return;
  }
  // A listing, a scan and a base that are the very ones the last plan was made from, when that
  // plan had nothing to do, would give the same empty plan: an idle link neither decodes the
  // listing nor plans.
  std::shared_ptr<const Index> base_copy;
  bool idle = false;
  {
    std::lock_guard lock(s_.mu_);
    base_copy = s_.memoryOf(id).base.shared();
    const Syncer::linkState& st = s_.stateOf(id);
    const auto& p = st.planned;
    idle = !moved && st.kept.empty() && p && p->sum == text->sum && p->scan == scanned->index &&
           p->base == base_copy;
  }
  std::vector<Action> plan;
  if (!idle) {
    auto made = planned(l, *scanned, base_copy, *text, moved);
    if (!made) return;
    plan = std::move(*made);
  }
  std::string actions;
  for (const Action& a : plan) actions += (actions.empty() ? "" : ", ") + a.Kind + " " + a.Path;
  s_.cfg_.Log->Debug("sync plan", {{"folder", l.Dir}, {"actions", actions}});
  auto [changed, applied] = s_.apply(ctx, local, plan, l);
  {
    std::lock_guard lock(s_.mu_);
    Syncer::linkState& st = s_.stateOf(id);
    st.retries = 0;
    st.retryAt.reset();
  }
  if (changed) {
    s_.tell(ctx, l.Device, "sync-changed", base::json::Marshal(linkMessage{.id = id}));
    std::lock_guard lock(s_.mu_);
    s_.stateOf(id).due = true;
  }
  if (applied) {
    {
      std::lock_guard lock(s_.mu_);
      s_.stateOf(id).planned.reset();
    }
    if (!ctx.Done()) wait(id, applied, l);
    return;
  }
  Syncer::toSave pending;
  bool settled = false;  // the first good session in a folder the link was moved to
  {
    std::lock_guard lock(s_.mu_);
    if (memory& mem = s_.memoryOf(id); mem.moved) {
      mem.moved = false;
      settled = true;
    }
    for (devsync::Link& saved : s_.saved_.links) {
      if (saved.ID != id) continue;
      if (plan.empty()) {
        s_.stateOf(id).planned = Syncer::plannedFrom{text->sum, scanned->index, base_copy};
      } else {
        s_.stateOf(id).planned.reset();
      }
      const base::Time now = s_.cfg_.Now();
      saved.LastSync = now;
      if (changed || !alike || saved.LastChange.IsZero()) {
        saved.LastChange = now;
        pending = s_.saveLaterLocked();
      }
    }
  }
  s_.save(std::move(pending));
  if (settled) s_.saveMemory(id);
  s_.setStatus(id, Status{.State = "synced"});
}

std::optional<std::vector<Action>> LoopSteps::planned(const devsync::Link& l,
                                                      const detail::SharedScan& scanned,
                                                      const std::shared_ptr<const Index>& base,
                                                      const listingPieces& text, bool moved) {
  const std::string& id = l.ID;
  auto remote = decoded(l, text);
  if (!remote) {
    wait(id, remote.error(), l);
    return std::nullopt;
  }
  const Index& local = *scanned.index;
  s_.noteSkipped(l, scanned.left_out, remote->refused, Clashes(remote->files, local, s_.cfg_.Fold));
  Index their_base = std::move(remote->base);
  {
    std::lock_guard lock(s_.mu_);
    std::set<std::string>& kept = s_.stateOf(id).kept;
    for (auto it = kept.begin(); it != kept.end();) {
      if (remote->files.count(*it) || !their_base.count(*it)) {
        it = kept.erase(it);
      } else {
        their_base.erase(*it);
        ++it;
      }
    }
  }
  // After a move here the other computer's base describes the old folder: taken as empty, the
  // new folder fills by pulls and nothing there is binned.
  if (moved) their_base.clear();
  std::vector<Action> plan = Plan(local, remote->files, *base, their_base,
                                  PlanSettings{.Mode = l.Mode,
                                               .Name = s_.cfg_.Name,
                                               .First = s_.cfg_.ID < l.Device,
                                               .Fold = s_.cfg_.Fold,
                                               .Now = s_.cfg_.Now(),
                                               .NameMax = nameMax(l.Dir)});
  // The brake holds mass deletions here, and mass rewrites here (pulls that replace a file that
  // stays, not set aside, with other content: a folder encrypted or scrambled on the other
  // computer would otherwise overwrite every copy here), each at the same thresholds.
  std::vector<std::string> bins, rewrites;
  std::unordered_set<std::string> asides;
  for (const Action& a : plan)
    if (a.Kind == "aside") asides.insert(a.From);
  for (const Action& a : plan) {
    if (a.Kind == "bin") bins.push_back(a.Path);
    if (a.Kind == "pull" && local.contains(a.Path) && !asides.contains(a.Path))
      rewrites.push_back(a.Path);
  }
  const auto files = static_cast<int64_t>(local.size());
  auto brakes = [&](const std::vector<std::string>& paths) {
    const auto n = static_cast<int64_t>(paths.size());
    return n >= kBrakeFewest && 10 * n >= 4 * files;
  };
  const bool deletions = brakes(bins), changes = brakes(rewrites);
  if (deletions || changes) {
    std::vector<std::string> held;
    if (deletions) held = bins;
    if (changes) held.insert(held.end(), rewrites.begin(), rewrites.end());
    bool through = false;
    bool was_held = false;
    {
      std::lock_guard lock(s_.mu_);
      // A yes lets through only what it was given; a plan holding more is held again.
      Syncer::linkState& st = s_.stateOf(id);
      const std::set<std::string>& yes = st.approvedPaths;
      if (st.approved && std::all_of(held.begin(), held.end(),
                                     [&](const std::string& p) { return yes.count(p) > 0; })) {
        through = true;
      } else {
        st.heldPaths = held;
      }
      st.approved = false;
      st.approvedPaths.clear();
      was_held = st.status && st.status->State == "held";
    }
    if (!through) {
      const auto deleted = static_cast<int64_t>(bins.size());
      const auto rewritten = static_cast<int64_t>(rewrites.size());
      std::vector<std::string> why;
      if (deletions) {
        why.push_back(
            base::Sprintf("%s deleted %d of the folder's %d files", l.DeviceName, deleted, files));
      }
      if (changes) {
        why.push_back(base::Sprintf("%s changed %d of the folder's %d files", l.DeviceName,
                                    rewritten, files));
      }
      if (!was_held && deletions) {
        s_.cfg_.Log->Info(
            "held deletions in a synced folder for a yes",
            {{"folder", l.Dir}, {"from", l.DeviceName}, {"files", deleted}, {"of", files}});
      }
      if (!was_held && changes) {
        s_.cfg_.Log->Info(
            "held changes in a synced folder for a yes",
            {{"folder", l.Dir}, {"from", l.DeviceName}, {"files", rewritten}, {"of", files}});
      }
      s_.setStatus(id, Status{.State = "held",
                              .Detail = why.size() == 1 ? why[0] : why[0] + "; " + why[1],
                              .Held = static_cast<int64_t>(held.size())});
      return std::nullopt;
    }
  }
  return plan;
}

void LoopSteps::wait(const std::string& id, const base::Error& err, const devsync::Link& l) {
  {
    std::lock_guard lock(s_.mu_);
    Syncer::linkState& st = s_.stateOf(id);
    const int n = st.retries++;
    st.retryAt = s_.cfg_.Now().Add(backoff(n));
  }
  Status st{.State = "waiting"};
  if (base::Is(err, ErrWaitsForYes)) {
    st.Reason = "asked";
    st.Detail =
        "Waiting for a yes on " + l.DeviceName + ": the folder there has files in it already";
  } else if (base::Is(err, ErrRelayUsedUp)) {
    st.Reason = "relay";
    st.Detail = err.Message();
  } else if (base::Is(err, ErrPeerUnreachable) || base::Is(err, base::kDeadlineExceeded)) {
    st.Reason = "unreachable";
    st.Detail = l.DeviceName + " isn't on, or can't be reached directly";
  } else {
    st.Detail = err.Message();
  }
  s_.setStatus(id, std::move(st));
}

base::Result<listingPieces> LoopSteps::listing(const base::Context& ctx, const devsync::Link& l) {
  auto [limited, cancel] = base::WithTimeout(ctx, kIndexLimit);
  struct release {
    base::CancelFunc& f;
    ~release() { f(); }
  } released{cancel};
  auto answer = s_.cfg_.Transport->Ask(limited, l.Device, Request{.Op = "index", .Link = l.ID});
  if (!answer) return base::Fail(answer.error());
  std::unique_ptr<Body> body = std::move(answer->body);
  struct closer {
    std::unique_ptr<Body>& b;
    ~closer() {
      if (b) b->Close();
    }
  } closed{body};
  const Response& r = answer->response;
  if (r.Asked) return base::Fail(ErrWaitsForYes);
  if (!r.OK) return base::Fail(base::New(r.Error.empty() ? "it refused" : r.Error));
  auto got = takeListing(*body, kMaxListing);
  if (!got) {
    // A link that broke mid-answer says so as it is; a text too long is its folder's.
    if (base::Is(got.error(), ErrPeerUnreachable) || limited.Done()) return base::Fail(got.error());
    return base::Fail(base::Errorf("couldn't read its folder: %w", got.error()));
  }
  return got;
}

base::Result<Syncer::listed> LoopSteps::decoded(const devsync::Link& l, const listingPieces& text) {
  auto got = decodeListing(text);
  if (!got) return base::Fail(base::Errorf("couldn't read its folder: %w", got.error()));
  // Entries that can't be synced here are dropped: a path Clean refuses, a size below zero or a
  // time no file can have. One of them must not stop the rest of the folder from syncing.
  std::vector<std::string> dropped;
  auto unfit = [&](const auto& item) {
    const Entry& e = item.second;
    if (detail::isClean(item.first) && e.Size >= 0 && e.Mod >= kEarliest && e.Mod <= kLatest)
      return false;
    dropped.push_back(item.first);
    return true;
  };
  std::erase_if(got->files, unfit);
  std::erase_if(got->base, unfit);
  if (!dropped.empty()) {
    bool first = false;
    {
      std::lock_guard lock(s_.mu_);
      Syncer::linkState& st = s_.stateOf(l.ID);
      first = !st.dropsLogged;
      st.dropsLogged = true;
    }
    if (first) {
      const size_t shown = std::min<size_t>(dropped.size(), 20);
      std::string files = "[";
      for (size_t i = 0; i < shown; i++) files += (i > 0 ? " " : "") + dropped[i];
      files += dropped.size() > shown ? " …]" : "]";
      s_.cfg_.Log->Warn("left out entries of the other computer's listing that can't be synced",
                        {{"folder", l.Dir},
                         {"with", l.DeviceName},
                         {"count", static_cast<int64_t>(dropped.size())},
                         {"files", files}});
    }
  }
  return Syncer::listed{std::move(got->files), std::move(got->base), std::move(got->refused)};
}

base::Time LoopSteps::retryAt(const std::string& id) {
  std::lock_guard lock(s_.mu_);
  if (auto it = s_.links_.find(id); it != s_.links_.end() && it->second.retryAt)
    return *it->second.retryAt;
  if (auto it = s_.transfers_.find(id); it != s_.transfers_.end() && it->second.retryAt)
    return *it->second.retryAt;
  return base::Time();
}

}  // namespace zorv::devsync
