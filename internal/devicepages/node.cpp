/*
 * Keeps this computer's relay link to the account's devices, answers their requests and tells them
 * what happens here. newNode wires the handlers before start can run the link; from then on
 * request serves remote commands while follow watches the engine for downloads that end. Those two
 * run side by side and meet in sentBy_ and adding_, guarded by mu_, so that a finished download
 * can be told with the device that asked for it. NodeService changes or reads this state for the
 * page and answers with a fresh status.
 */
#include "devicepages/node.hpp"

#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/file.hpp"
#include "base/log.hpp"
#include "bind/bind.hpp"
#include "devicepages/cloud.hpp"
#include "devicepages/devicepages.hpp"
#include "devicepages/devices.hpp"
#include "devicepages/events.hpp"
#include "engine/download.hpp"
#include "health/health.hpp"
#include "platform/hostname.hpp"
#include "watch/watch.hpp"

namespace zorv::devicepages {

const std::string_view kRelay = ZORV_CLOUD_RELAY;
const std::string_view kWebApp = ZORV_WEB_APP;

namespace {

const base::Logger& nodeLogger() { return base::Logger::Default(); }

// How long a "response" may take to be sent.
constexpr auto kAnswerFor = std::chrono::seconds(15);

}  // namespace

namespace detail {

// The environment is read at each call, but newNode calls this once, so a node keeps the address
// it was made with.
std::string relayURL() {
  const char* env = std::getenv("ZORV_RELAY_URL");
  if (env && *env) return env;
  return std::string(kRelay);
}

void moveIntoStore(secrets::Store& store, const std::string& name, const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return;
  // The value is stored before the file goes, so a failed write can't lose it: an error from Set
  // returns here with the file still in place.
  if (store.Set(name, *data)) return;
  // A file left behind is moved again at the next start, which replaces the stored value.
  (void)base::Remove(path);
}

}  // namespace detail

base::Result<std::shared_ptr<node>> node::newNode(
    cloudSide& side, const std::shared_ptr<::zorv::service::Service>& svc, secrets::Store& store) {
  // Without an identity or a relay node there is nothing to run, so both errors end the making. A
  // failure in attachSync further down is only logged.
  auto identity = relay::LoadIdentity(store);
  if (!identity) return std::unexpected(identity.error());
  // The devices file sits beside the state: a State of /x/zorv/state gives
  // /x/zorv/relay/devices.json.
  std::filesystem::path data = std::filesystem::path(svc->Paths().State).parent_path();
  auto relay_node = relay::Node::NewNode(detail::relayURL(), *identity,
                                         (data / "relay" / "devices.json").string(), std::nullopt,
                                         {.Link = side.seam().Cloud.Link});
  if (!relay_node) return std::unexpected(relay_node.error());

  std::shared_ptr<node> n(new node(side));
  n->node_ = std::move(*relay_node);
  // The node owns the relay node that stores these handlers. A shared pointer captured in them
  // would form a cycle and ~node would never run, so each handler locks the weak one and does
  // nothing once the node is gone.
  std::weak_ptr<node> weak = n;
  relay::Node& r = *n->node_;
  r.On("request", [weak](const relay::Peer& from, const relay::Message& m) {
    if (auto self = weak.lock()) self->request(from, m);
  });
  r.Refresh = [&side, weak](const base::Context& ctx) -> base::Error {
    auto self = weak.lock();
    auto a = side.accountOrNil();
    // Signed out or already gone counts as nothing to refresh, not as an error.
    if (!self || !a) return {};
    return a->syncDevices(ctx, self.get());
  };
  r.OnEvent([&side, weak](const relay::Event& e) {
    auto self = weak.lock();
    if (!self) return;
    if (e.Kind == relay::EventKind::kDeviceJoined) {
      ui::Notice notice;
      notice.ID = "zorv-joined-" + e.Name;
      notice.Title = "A device signed in to your Zorv Cloud account";
      notice.Body = e.Name + ". If it isn't yours, remove it in Settings, Zorv Cloud.";
      side.send(std::move(notice));
    }
    self->emit();
  });
  r.Client.OnOnline = [weak](bool) {
    if (auto self = weak.lock()) self->emit();
  };
  r.Client.OnRefused = [&side, weak](int code) {
    auto self = weak.lock();
    if (!self) return;
    // The refusal is handled on a task of its own, outside the client's callback; self is captured
    // strongly so the node lasts until that task has run.
    side.goCloud([&side, self, code] { side.refused(self, code); });
  };

  // Phones hear of what happens through their push subscriptions.
  n->notifier_ = relay::NewNotifier(r, side.seam().Cloud.Notices);
  r.OnEvent([weak](const relay::Event& e) {
    if (auto self = weak.lock()) self->notifier_->Tell(e);
  });

  // A phone's stream gathers its candidates through the same STUN servers as the links between
  // computers.
  relay::StreamerOptions stream_options;
  stream_options.ICE = side.seam().STUN;
  n->streamer_ = relay::Streamer::NewStreamer(r, std::make_shared<nodeSource>(side),
                                              std::move(stream_options));

  if (base::Error err = n->attachSync(svc)) {
    nodeLogger().Warn("syncing with other computers isn't available", {{"err", err}});
  }

  svc->Subscriptions().OnSubscriptionNews(
      [weak](const subscriptions::Subscription& s, const std::vector<std::string>& titles) {
        auto self = weak.lock();
        if (!self) return;
        relay::Event e;
        e.Kind = relay::EventKind::kListNews;
        e.Name = s.Title;
        e.New = static_cast<int64_t>(titles.size());
        self->node_->Tell(e);
      });

  // Unlike the handlers, this task holds n itself, so the node stays alive for as long as follow
  // runs.
  side.goCloud([n, svc, &side] { n->follow(svc, side.cloudLife()); });

  health::Options watch;
  // A function, not a stored path: each call reads the current settings, so a changed download
  // folder is picked up.
  watch.Dir = [svc] { return svc->Settings().Config().DownloadDir; };
  watch.OnLow = [weak](health::Disk disk) {
    auto self = weak.lock();
    if (!self) return;
    relay::Event e;
    e.Kind = relay::EventKind::kDiskFull;
    e.Free = disk.Free;
    self->node_->Tell(e);
  };
  watch.Space = side.seam().DiskSpace;
  watch.Every = side.seam().DiskEvery;
  auto monitor = std::make_shared<health::Monitor>(std::move(watch));
  side.goCloud([monitor, &side] { monitor->Run(side.cloudLife()); });
  return n;
}

node::~node() { close(); }

void node::start() {
  std::lock_guard lock(mu_);
  // A set stop_ means the link is on, which makes a second start do nothing; closed_ makes the end
  // final.
  if (stop_ || closed_) return;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The task uses a bare pointer to the relay node. That holds because close, which the destructor
  // calls, waits for runs_ before node_ goes.
  if (!runs_.Go([r = node_.get(), ctx = ctx] { r->Run(ctx); })) {
    cancel();
    return;
  }
  stop_ = cancel;
  if (auto d = syncPieces()) {
    (void)runs_.Go([d, ctx = ctx] { d->sync->Run(ctx); });  // the group is open: the run above went
    d->changed();
  }
}

void node::end() {
  base::CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    // Taking stop_ out under the lock lets just one of two concurrent callers do the shutdown. The
    // wait below happens without mu_, because request takes that lock and a run waiting for it
    // could not end.
    stop = std::exchange(stop_, nullptr);
  }
  if (!stop) return;
  stop();
  // The link's run ends promptly once cancelled; waiting for it keeps a later start from running
  // two links at once.
  (void)runs_.Wait(base::Context::Background());
  if (streamer_) streamer_->Close();
  if (auto d = syncPieces()) d->changed();
}

bool node::on() {
  std::lock_guard lock(mu_);
  return static_cast<bool>(stop_);
}

void node::close() {
  {
    // closed_ is set before end runs, so a start that comes later can't bring the link up again.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Timers and pushes in flight end before the link does.
  if (notifier_) notifier_->Close();
  end();
  runs_.Close();
  (void)runs_.Wait(base::Context::Background());  // the run has been cancelled
  // The announcement timer, the direct links and the Syncer's tasks end with the node.
  if (devices_) {
    devices_->close();
    for (const auto& type : devsync::Messages) node_->On(type, nullptr);
  }
}

// Answers at once from what is recorded, so it is empty while an add is still under way, where
// senderOf would wait.
std::string node::sentBy(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sentBy_.find(id);
  return it == sentBy_.end() ? "" : it->second;
}

std::string node::senderOf(const std::string& id) {
  std::unique_lock lock(mu_);
  // Waits while the sender is unknown and an add is running. With no add under way, as for a
  // download started on this computer, it returns at once with an empty sender.
  added_.wait(lock, [&] { return sentBy_.contains(id) || adding_ == 0; });
  auto it = sentBy_.find(id);
  return it == sentBy_.end() ? "" : it->second;
}

void node::follow(const std::shared_ptr<::zorv::service::Service>& svc, const base::Context& ctx) {
  // Subscribing comes before listing, so a change between the two still arrives as an event. The
  // listed statuses are the starting point: a download already done at startup is not told again.
  auto sub = svc->Engine->Subscribe();
  std::map<std::string, std::string> noted;
  for (const auto& d : svc->Engine->List()) noted[d.ID] = d.Status;
  while (auto event = sub.Events->Recv(ctx)) {
    const engine::Download& d = event->Download;
    if (event->Kind == engine::kEventRemoved) {
      noted.erase(d.ID);
      std::lock_guard lock(mu_);
      sentBy_.erase(d.ID);
      continue;
    }
    if (event->Kind != engine::kEventAdded && event->Kind != engine::kEventUpdated) continue;
    // A download not seen before starts with an empty status. Repeated updates with the same
    // status stop at the next line, so going from active to done to done tells one event, while an
    // error followed by a retry that finishes tells two.
    std::string& was = noted[d.ID];
    if (was == d.Status) continue;
    was = d.Status;
    if (d.Status != engine::kStatusDone && d.Status != engine::kStatusError) continue;
    relay::Event e;
    e.Kind = d.Status == engine::kStatusDone ? relay::EventKind::kDownloadFinished
                                             : relay::EventKind::kDownloadFailed;
    e.Name = d.Name();
    e.From = senderOf(d.ID);
    node_->Tell(e);
  }
  sub.End();
}

void node::request(const relay::Peer& from, const relay::Message& m) {
  deviceRequest req;
  // A body that can't be read gives no RID to answer under, so such a message gets no response.
  if (m.Body.empty() || base::json::Unmarshal(m.Body, &req)) return;
  remote::Policy policy;
  if (auto svc = side_.service()) policy.LoopbackAllowed = (*svc)->LoopbackAllowed();
  const bool add = req.Request.Op == "add";
  if (add) {
    std::lock_guard lock(mu_);
    // Counted before the add begins: a small download may end before Answer returns, and senderOf
    // must then see that an add is under way.
    adding_++;
  }
  deviceResponse resp{req.RID, remote::Answer(*side_.seam().downloads, req.Request, policy)};
  if (add) {
    std::lock_guard lock(mu_);
    // The sender is recorded and the count lowered under one lock, so a waiting senderOf never
    // sees zero adds with this sender still missing. A failed add has no Item but is counted down
    // all the same, or the follower would wait forever.
    if (resp.Response.Item) sentBy_[resp.Response.Item->ID] = from.ID;
    adding_--;
    added_.notify_all();
  }
  auto [ctx, release] = base::WithTimeout(side_.cloudLife(), kAnswerFor);
  base::Error err = node_->Send(ctx, from.ID, "response", resp);
  release();
  if (err) nodeLogger().Warn("couldn't answer a device", {{"err", err}});
}

Node node::status() {
  Node out;
  out.On = on();
  out.Online = node_->Client.Online();
  out.ID = identity().ID();
  if (auto name = platform::HostName()) out.Name = *name;
  std::vector<cloud::Device> listed;
  if (auto a = side_.accountOrNil()) listed = a->devices();
  std::set<std::string> subscribed;
  for (const auto& p : node_->Peers()) {
    if (p.Notify) subscribed.insert(p.ID);
  }
  for (const auto& d : listed) {
    NodeDevice v;
    v.ID = d.ID;
    v.Name = d.Name;
    v.Kind = d.Kind;
    v.Added = d.Added;
    v.Online = d.Online;
    v.Seen = d.Seen;
    v.This = d.ID == out.ID;
    // For this computer the link's own state replaces what the account last listed, which may be
    // behind.
    if (v.This) v.Online = out.Online;
    v.Notify = subscribed.contains(d.ID);
    out.Devices.push_back(std::move(v));
  }
  return out;
}

void node::emit() { side_.emit<"node:changed">(status()); }

std::pair<Node, base::Error> NodeService::Status() {
  auto n = side_.nodeOrNil();
  auto a = side_.accountOrNil();
  if (!n || !a) return {Node{}, bind::ErrStarting};
  // A stale list is fetched first, for at most ten seconds; if that fails, the page gets the list
  // at hand and no error.
  if (a->devicesStale()) {
    auto [ctx, release] = base::WithTimeout(side_.cloudLife(), std::chrono::seconds(10));
    base::Error err = a->syncDevices(ctx, n.get());
    release();
    if (err) nodeLogger().Info("couldn't list the account's devices", {{"err", err}});
  }
  return {n->status(), {}};
}

std::pair<Node, base::Error> NodeService::Set(bool on) {
  auto n = side_.nodeOrNil();
  if (!n) return {Node{}, bind::ErrStarting};
  auto svc = side_.service();
  if (!svc) return {Node{}, svc.error()};
  // The setting is saved before the link is switched, so when saving fails the link stays as it
  // was and the page gets the error with the unchanged state.
  auto updated = (*svc)->Settings().Update([on](config::Config& c) { c.Phone = on; });
  if (!updated) return {n->status(), updated.error()};
  if (on) {
    n->start();
  } else {
    n->end();
  }
  return {n->status(), {}};
}

std::pair<Node, base::Error> NodeService::Remove(const std::string& id) {
  auto n = side_.nodeOrNil();
  auto a = side_.accountOrNil();
  if (!n || !a) return {Node{}, bind::ErrStarting};
  // One deadline of 15 seconds covers both the removal and the listing after it.
  auto [ctx, release] = base::WithTimeout(side_.cloudLife(), std::chrono::seconds(15));
  base::Error err = a->client->RemoveDevice(ctx, a->token(), id);
  // The device is forgotten here only once the account has removed it; otherwise it would vanish
  // locally while still signed in.
  if (!err) err = n->relay().Forget(id);
  if (err) {
    release();
    return {n->status(), err};
  }
  // The removal has already worked by now, so a failed listing is logged and not returned.
  if (base::Error listed = a->syncDevices(ctx, n.get())) {
    nodeLogger().Info("couldn't list the account's devices", {{"err", listed}});
  }
  release();
  return {n->status(), {}};
}

std::map<std::string, ui::Method> NodeService::Methods() {
  bind::Table t([&side = side_] { return side.service(); });
  // The handlers capture the cloud side and make a NodeService for each call, so the table doesn't
  // depend on this object staying alive.
  t.Plain("Status", [&side = side_](const base::Context&) {
    return bind::Either(NodeService(side).Status());
  });
  t.Plain("Set", [&side = side_](const base::Context&, bool on) {
    return bind::Either(NodeService(side).Set(on));
  });
  t.Plain("Remove", [&side = side_](const base::Context&, std::string id) {
    return bind::Either(NodeService(side).Remove(id));
  });
  return t.Take();
}

namespace {

// The watch server's reader as a streamed file.
class streamedFile final : public relay::File {
 public:
  explicit streamedFile(std::unique_ptr<watch::Reader> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    return r_->Seek(offset, whence);
  }
  void Close() override { r_->Close(); }

 private:
  std::unique_ptr<watch::Reader> r_;
};

}  // namespace

// Looks up the service, the download and its reader in turn, and the first that fails gives the
// error.
base::Result<relay::Opened> nodeSource::Open(const base::Context& ctx, const std::string& id) {
  auto svc = side_.service();
  if (!svc) return base::Fail(svc.error());
  auto d = (*svc)->Engine->Get(id);
  if (!d) return base::Fail(d.error());
  auto opened = watch::Open(ctx, watch::EngineSource((*svc)->Engine), *d);
  if (!opened) return base::Fail(opened.error());
  return relay::Opened{std::make_unique<streamedFile>(std::move(opened->reader)), opened->size,
                       std::move(opened->type)};
}

}  // namespace zorv::devicepages
