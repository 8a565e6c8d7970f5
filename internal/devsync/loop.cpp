// The sync loop and one session of a link: scan here, list there, plan, hold mass deletions for a
// yes, carry the plan out, and after a failure wait with a capped doubling back-off.

#include <algorithm>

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
  tasks_->Close();
  tasks_->Cancel();
  (void)tasks_->Wait(base::Context::Background());  // without a deadline it waits for all
}

bool Syncer::go(std::function<void()> fn) { return tasks_->Go(std::move(fn)); }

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
      for (const devsync::Link& l : saved_.links) due_[l.ID] = true;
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
      auto last = s_.lastRun_.find(l.ID);
      const bool stale = last == s_.lastRun_.end() || now.Sub(last->second) >= kStale;
      if (!s_.due_[l.ID] && !stale) continue;
      if (auto r = s_.retryAt_.find(l.ID); r != s_.retryAt_.end() && r->second.After(now)) continue;
      if (auto r = s_.running_.find(l.ID); r != s_.running_.end() && r->second) {
        s_.again_[l.ID] = true;
        continue;
      }
      s_.due_.erase(l.ID);
      s_.running_[l.ID] = true;
      links.push_back(l.ID);
    }
    for (const Incoming& i : s_.saved_.incoming) {
      if (auto r = s_.running_.find(i.ID); r != s_.running_.end() && r->second) continue;
      if (auto r = s_.retryAt_.find(i.ID); r != s_.retryAt_.end() && r->second.After(now)) continue;
      s_.running_[i.ID] = true;
      files.push_back(i);
    }
  }
  // The tasks outlive this handle: they hold the syncer itself.
  for (const std::string& id : links) {
    if (!s_.go([s = &s_, ctx, id] { s->runLink(ctx, id); })) s_.setRunning(id, false);
  }
  for (const Incoming& i : files) {
    if (!s_.go([s = &s_, ctx, i] { s->Loop().receive(ctx, i); })) s_.setRunning(i.ID, false);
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
        s->running_.erase(id);
        again = s->again_.erase(id) > 0;
        if (again) s->due_[id] = true;
      }
      if (again) s->poke();
    }
  } bookkeeping{this, id};
  awaitTidy();
  Loop().session(ctx, id);
}

void LoopSteps::session(const base::Context& ctx, const std::string& id) {
  auto [l, ok] = s_.link(id);
  if (!ok) return;
  s_.loadMemory(id);
  std::shared_ptr<const Index> last;
  bool moved = false;
  {
    std::lock_guard lock(s_.mu_);
    s_.lastRun_[id] = s_.cfg_.Now();
    last = s_.memoryOf(id).scanned.shared();
    moved = s_.moved_.count(id) > 0;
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
  auto remote = listing(ctx, l);
  if (!remote) {
    wait(id, remote.error(), l);
    return;
  }
  s_.noteSkipped(l, scanned->left_out, remote->refused,
                 Clashes(remote->files, local, s_.cfg_.Fold));
  std::shared_ptr<const Index> base_copy;
  Index their_base = std::move(remote->base);
  {
    std::lock_guard lock(s_.mu_);
    base_copy = s_.memoryOf(id).base.shared();
    if (auto k = s_.kept_.find(id); k != s_.kept_.end()) {
      for (auto it = k->second.begin(); it != k->second.end();) {
        if (remote->files.count(*it) || !their_base.count(*it)) {
          it = k->second.erase(it);
        } else {
          their_base.erase(*it);
          ++it;
        }
      }
    }
  }
  // After a move here the other computer's base describes the old folder: taken as empty, the
  // new folder fills by pulls and nothing there is binned.
  if (moved) their_base.clear();
  const std::vector<Action> plan = Plan(local, remote->files, *base_copy, their_base,
                                        PlanSettings{.Mode = l.Mode,
                                                     .Name = s_.cfg_.Name,
                                                     .First = s_.cfg_.ID < l.Device,
                                                     .Fold = s_.cfg_.Fold,
                                                     .Now = s_.cfg_.Now()});
  std::vector<std::string> bins;
  for (const Action& a : plan)
    if (a.Kind == "bin") bins.push_back(a.Path);
  const auto count = static_cast<int64_t>(bins.size());
  const auto files = static_cast<int64_t>(local.size());
  if (count >= kBrakeFewest && 10 * count >= 4 * files) {
    bool through = false;
    bool was_held = false;
    {
      std::lock_guard lock(s_.mu_);
      // A yes lets through only the deletions it was given; a plan binning more is held again.
      const std::set<std::string>& yes = s_.approvedPaths_[id];
      if (s_.approved_[id] && std::all_of(bins.begin(), bins.end(),
                                          [&](const std::string& p) { return yes.count(p) > 0; })) {
        through = true;
      } else {
        s_.heldPaths_[id] = bins;
      }
      s_.approved_.erase(id);
      s_.approvedPaths_.erase(id);
      if (auto st = s_.status_.find(id); st != s_.status_.end())
        was_held = st->second.State == "held";
    }
    if (!through) {
      if (!was_held) {
        s_.cfg_.Log->Info(
            "held deletions in a synced folder for a yes",
            {{"folder", l.Dir}, {"from", l.DeviceName}, {"files", count}, {"of", files}});
      }
      s_.setStatus(id, Status{.State = "held",
                              .Detail = base::Sprintf("%s deleted %d of the folder's %d files",
                                                      l.DeviceName, count, files),
                              .Held = count});
      return;
    }
  }
  std::string actions;
  for (const Action& a : plan) actions += (actions.empty() ? "" : ", ") + a.Kind + " " + a.Path;
  s_.cfg_.Log->Debug("sync plan", {{"folder", l.Dir}, {"actions", actions}});
  auto [changed, applied] = s_.apply(ctx, local, plan, l);
  {
    std::lock_guard lock(s_.mu_);
    s_.retries_.erase(id);
    s_.retryAt_.erase(id);
  }
  if (changed) {
    s_.tell(ctx, l.Device, "sync-changed", base::json::Marshal(linkMessage{.id = id}));
    std::lock_guard lock(s_.mu_);
    s_.due_[id] = true;
  }
  if (applied) {
    if (!ctx.Done()) wait(id, applied, l);
    return;
  }
  Syncer::toSave pending;
  {
    std::lock_guard lock(s_.mu_);
    s_.moved_.erase(id);
    for (devsync::Link& saved : s_.saved_.links) {
      if (saved.ID != id) continue;
      const base::Time now = s_.cfg_.Now();
      saved.LastSync = now;
      if (changed || !alike || saved.LastChange.IsZero()) {
        saved.LastChange = now;
        pending = s_.saveLaterLocked();
      }
    }
  }
  s_.save(std::move(pending));
  s_.setStatus(id, Status{.State = "synced"});
}

void LoopSteps::wait(const std::string& id, const base::Error& err, const devsync::Link& l) {
  {
    std::lock_guard lock(s_.mu_);
    const int n = s_.retries_[id]++;
    s_.retryAt_[id] = s_.cfg_.Now().Add(backoff(n));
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

base::Result<Syncer::listed> LoopSteps::listing(const base::Context& ctx, const devsync::Link& l) {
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
  auto got = readListing(*body, kMaxListing);
  if (!got) {
    // A link that broke mid-answer says so as it is; a text that isn't a listing is its folder's.
    if (base::Is(got.error(), ErrPeerUnreachable) || limited.Done()) return base::Fail(got.error());
    return base::Fail(base::Errorf("couldn't read its folder: %w", got.error()));
  }
  auto unclean = [](const auto& item) { return !detail::isClean(item.first); };
  std::erase_if(got->files, unclean);
  std::erase_if(got->base, unclean);
  return Syncer::listed{std::move(got->files), std::move(got->base), std::move(got->refused)};
}

base::Time LoopSteps::retryAt(const std::string& id) {
  std::lock_guard lock(s_.mu_);
  auto it = s_.retryAt_.find(id);
  return it == s_.retryAt_.end() ? base::Time() : it->second;
}

}  // namespace zorv::devsync
