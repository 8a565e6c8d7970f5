/*
 * Wires folder sync to the relay node and serves the Devices page. attachSync builds the relay
 * ledger, then the direct links, then the Syncer, and registers the message handlers last because
 * they need the Syncer. Changes in the Syncer and the ledger end in devices::changed, which
 * gathers a burst into one event carrying the picture from devicesNow. The page's calls mostly go
 * through syncer, which checks that sync exists and the node is on, then act on the Syncer and
 * answer with a fresh picture. Calls that name a device check it against the account first.
 */
#include "devicepages/devices.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <span>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "bind/bind.hpp"
#include "devicepages/cloud.hpp"
#include "devicepages/devicepages.hpp"
#include "devicepages/events.hpp"
#include "devicepages/node.hpp"
#include "devsync/file_sends.hpp"
#include "devsync/folder_picker.hpp"
#include "devsync/link_control.hpp"
#include "devsync/peer_door.hpp"
#include "devsync/transport.hpp"
#include "engine/download.hpp"
#include "platform/hostname.hpp"
#include "platform/paths.hpp"
#include "relay/syncwire.hpp"
#include "ui/notify.hpp"

namespace zorv::devicepages {

namespace {

const base::Logger& devicesLogger() { return base::Logger::Default(); }

// How long State may refresh the account's device list.
constexpr auto kListFor = std::chrono::seconds(10);

// The last element of a path.
std::string lastOf(const std::string& path) {
  // "/home/a/Music" gives "Music", while a path ending in a slash gives an empty string.
  return std::filesystem::path(path).filename().string();
}

bool isFolder(const std::string& path) {
  // A path that can't be read by Stat counts as no folder, so a missing or unmounted directory is
  // simply not offered.
  auto st = base::Stat(path);
  return st && S_ISDIR(st->st_mode);
}

}  // namespace

namespace detail {

// The first offer of a folder wins and gives the label: with "/d" as the download folder and lists
// ("/d", "Jazz") and ("/e", "News"), the result is "/d" as "Downloads" and "/e" as "News",
// provided both exist.
std::vector<SyncFolderSuggestion> suggestions(
    const std::string& download_dir,
    const std::vector<std::pair<std::string, std::string>>& lists) {
  std::vector<SyncFolderSuggestion> out;
  std::set<std::string> offered;
  auto offer = [&](const std::string& folder, const std::string& label) {
    std::string clean = base::CleanPath(folder);
    // Compared after cleaning, so different spellings of one path count as one folder. The
    // relative "." is never offered.
    if (clean == "." || offered.contains(clean) || !isFolder(clean)) return;
    offered.insert(clean);
    out.push_back({clean, lastOf(clean), label});
  };
  offer(download_dir, "Downloads");
  for (const auto& [dir, title] : lists) offer(dir, title);
  return out;
}

ui::Notice receivedNotice(const std::string& device_name, const std::string& path) {
  ui::Notice n;
  // The ID rests on the file name alone, so two received files both called "song.mp3" share it,
  // even from different computers or in different folders.
  n.ID = "zorv-received-" + lastOf(path);
  n.Title = "From " + device_name;
  n.Body = lastOf(path) + ", in " + std::filesystem::path(path).parent_path().string();
  return n;
}

ui::Notice linkedNotice(const std::string& device_name, const devsync::Link& link) {
  ui::Notice n;
  n.ID = "zorv-linked-" + link.ID;
  // A link that was asked for waits for the user, so its notice says where to allow it and carries
  // the view to open. Any other link is only announced.
  if (link.Asked) {
    n.Title = device_name + " asks to sync a folder here";
    n.Body = "Into " + link.Dir + ". Nothing syncs until you allow it in Devices.";
    // "Into" reads as files coming in only; a link that sends from here says so.
    if (link.Mode == devsync::kSend || link.Mode == devsync::kMirror) {
      n.Body += " Once you allow it, the files in it go to " + device_name + " too.";
    }
    n.Data = {{"view", "devices"}};
    return n;
  }
  // For "Laptop" and "/d/Music", a receiving link reads "Laptop sends Music to this computer" and
  // any other mode reads "Laptop keeps Music alike with this computer".
  n.Title = device_name + (link.Mode == devsync::kReceive ? " sends " : " keeps ") +
            lastOf(link.Dir) +
            (link.Mode == devsync::kReceive ? " to this computer" : " alike with this computer");
  n.Body = "In " + link.Dir + ". Change where in Devices.";
  return n;
}

}  // namespace detail

// --- The folder-sync pieces. ---

devices::~devices() { close(); }

void devices::changed() {
  {
    // Testing and setting the flag under one lock lets only one of several simultaneous callers
    // arm the timer.
    std::lock_guard lock(emitMu_);
    if (emitDue_) return;
    emitDue_ = true;
  }
  bool armed = timer_.Go([this] {
    // An ended group (the node closing) drops the announcement.
    if (!base::Sleep(timer_.Context(), emitAfter_)) return;
    {
      std::lock_guard lock(emitMu_);
      // Cleared before the picture is built, so a change that lands during the building isn't
      // taken as covered by this announcement. The lock is let go first, as building the picture
      // calls into the account, the node and the Syncer.
      emitDue_ = false;
    }
    side_.emit<"devices:changed">(side_.devicesNow());
  });
  // The group took no task, so nothing will clear the flag later; left set, it would silence every
  // further change.
  if (!armed) {
    std::lock_guard lock(emitMu_);
    emitDue_ = false;
  }
}

void devices::close() {
  // The timer goes first because its task reads the links and the Syncer. Direct goes before the
  // Syncer because its handler calls into it. Either may be null when attachSync stopped early,
  // and the destructor calls this again, so each step has to bear a repeat.
  timer_.Close();
  timer_.Cancel();
  (void)timer_.Wait(base::Context::Background());  // the timer's sleep ends with the group
  if (direct) direct->Close();
  if (sync) sync->Close();
}

// The two failures leave different states: without a Direct, devices_ is never set; without a
// Syncer, it is set but syncPieces still answers null. Callers therefore ask syncPieces and don't
// look at devices_ themselves.
base::Error node::attachSync(const std::shared_ptr<::zorv::service::Service>& svc) {
  std::filesystem::path data = std::filesystem::path(svc->Paths().State).parent_path();
  cloudSide& side = side_;
  auto d = std::make_shared<devices>(side);

  relayOptions ro;
  // Asked anew on each use, so a later sign-in or token is picked up. The returned pointer shares
  // ownership of the account while pointing at its client, which keeps the client alive as long as
  // the ledger holds it.
  ro.account = [&side]() -> relayAccount {
    auto a = side.accountOrNil();
    if (!a) return {};
    return {std::shared_ptr<const cloud::Client>(a, a->client.get()), a->token()};
  };
  ro.devicesChanged = [&side] { side.devicesChanged(); };
  d->relay = newCloudRelay(std::move(ro), (data / "sync" / "relay.json").string());

  // The record outlives its Direct, whose tasks are joined before the Syncer goes.
  devices* pieces = d.get();
  // The Direct answers offers as soon as it is made: it gets its settings with it.
  relay::DirectOptions direct_options;
  direct_options.ICE = side.seam().STUN;
  direct_options.Relay = d->relay;
  auto direct = relay::Direct::NewDirect(
      *node_,
      [pieces](const base::Context& ctx, const relay::Peer& from,
               const std::string& raw) -> base::Result<relay::Served> {
        // The Direct can be asked before the Syncer exists, or when making it failed. The asker
        // then gets an ordinary response with an error text in it, not a broken call.
        if (!pieces->sync) {
          devsync::Response refused;
          refused.Error = std::string(kNoSyncHere);
          return relay::Served{base::json::Marshal(refused), nullptr};
        }
        auto [resp, body] = pieces->sync->Peers().ServeJSON(ctx, from.ID, raw);
        return relay::SyncServed(resp, std::move(body));
      },
      std::move(direct_options));
  if (!direct) return direct.error();
  d->direct = std::move(*direct);
  // Kept even without a Syncer: its handlers answer the other computers' asks with a refusal.
  devices_ = d;

  devsync::Config cfg;
  cfg.State = (data / "sync").string();
  cfg.Transport = devsync::Over(relay::SyncAsker(d->direct), relay::SyncTeller(*node_));
  // The Syncer goes by the relay identity, the same ID the page's calls compare with the account's
  // device list.
  cfg.ID = identity().ID();
  cfg.Name = thisName();
  // Read from the settings at each call, so a changed download folder counts from the next use
  // without rebuilding the Syncer.
  cfg.Inbox = [svc] { return svc->Settings().Config().DownloadDir; };
  cfg.Bin = devsync::Trash;
  cfg.Changed = [pieces] { pieces->changed(); };
  cfg.Received = [&side](const std::string& device_name, const std::string& path) {
    side.send(detail::receivedNotice(device_name, path));
  };
  cfg.Linked = [&side](const std::string& device_name, const devsync::Link& link) {
    side.send(detail::linkedNotice(device_name, link));
  };
  cfg.Fold = true;
  auto sync = devsync::Syncer::New(std::move(cfg));
  if (!sync) return sync.error();
  d->sync = std::move(*sync);

  // Registered only after the Syncer is in place, since these handlers use it without a null
  // check.
  for (const auto& type : devsync::Messages) {
    node_->On(type, [pieces](const relay::Peer& from, const relay::Message& m) {
      pieces->sync->Peers().Told(base::Context::Background(), from.ID, from.Name, m.Type, m.Body);
    });
  }
  return {};
}

std::shared_ptr<devices> node::syncPieces() {
  // Hides a record whose Syncer is missing, so whoever gets a non-null answer may use sync, direct
  // and relay without checking them.
  if (!devices_ || !devices_->sync) return nullptr;
  return devices_;
}

std::string node::thisName() {
  // The name listed on the account wins, so this computer is called the same here as on the
  // others. Before it is listed, the host name stands in, and a fixed text when that fails or is
  // empty.
  if (auto a = side_.accountOrNil()) {
    const std::string me = identity().ID();
    for (const auto& d : a->devices()) {
      if (d.ID == me) return d.Name;
    }
  }
  if (auto host = platform::HostName(); host && !host->empty()) return *host;
  return "This computer";
}

// --- The page service. ---

base::Result<DevicesService::synced> DevicesService::syncer() {
  auto n = side_.nodeOrNil();
  auto d = n ? n->syncPieces() : nullptr;
  // No node and no Syncer give the same error. Being off is checked after that, so the sign-in
  // hint appears only when sync could otherwise run.
  if (!d) return std::unexpected(bind::ErrStarting);
  if (!n->on()) return std::unexpected(ErrSyncSignedOut);
  // Holds shared pointers to both, so neither can be freed while a caller works with them.
  return synced{n, d};
}

base::Result<std::string> DevicesService::computer(node& n, const std::string& device) {
  const std::string me = n.identity().ID();
  if (auto a = side_.accountOrNil()) {
    for (const auto& d : a->devices()) {
      // Phones and other kinds are turned down, and so is this computer itself, which keeps a link
      // or a send from pointing back here.
      if (d.ID == device && d.Kind == "node" && d.ID != me) return d.Name;
    }
  }
  return std::unexpected(ErrNotOnAccount);
}

bool DevicesService::online(const std::string& device) {
  auto a = side_.accountOrNil();
  if (!a) return false;
  for (const auto& d : a->devices()) {
    if (d.ID == device) return d.Online;
  }
  return false;
}

std::pair<Devices, base::Error> DevicesService::run(
    const std::function<base::Error(devsync::Syncer&)>& op) {
  auto s = syncer();
  // The picture is taken after op has run, so it shows what op changed, and it is returned on
  // failure too.
  base::Error err = s ? op(*s->d->sync) : s.error();
  return {side_.devicesNow(), err};
}

Devices DevicesService::State() {
  auto n = side_.nodeOrNil();
  auto a = side_.accountOrNil();
  // The list is fetched only when stale. A failed or slow fetch is logged and the page still gets
  // the picture, built from the devices already known.
  if (n && a && a->devicesStale()) {
    auto [ctx, release] = base::WithTimeout(side_.cloudLife(), kListFor);
    base::Error err = a->syncDevices(ctx, n.get());
    release();
    if (err) devicesLogger().Info("couldn't list the account's devices", {{"err", err}});
  }
  return side_.devicesNow();
}

std::pair<Devices, base::Error> DevicesService::AddLink(const std::string& device,
                                                        const std::string& folder,
                                                        const std::string& mode,
                                                        const std::string& there) {
  auto s = syncer();
  if (!s) return {side_.devicesNow(), s.error()};
  // Checked before anything is sent, so an ID that isn't another computer of the account fails
  // without using up the time limit.
  auto name = computer(*s->n, device);
  if (!name) return {side_.devicesNow(), name.error()};
  auto [ctx, release] = base::WithTimeout(side_.cloudLife(), kReachFor);
  auto added = s->d->sync->Links().AddTo(ctx, device, *name, folder, there, mode);
  release();
  if (!added) return {side_.devicesNow(), added.error()};
  devicesLogger().Info("started syncing a folder",
                       {{"folder", folder}, {"with", *name}, {"mode", mode}, {"there", there}});
  return {side_.devicesNow(), {}};
}

base::Result<devsync::FolderList> DevicesService::Folders(const std::string& device,
                                                          const std::string& path) {
  auto s = syncer();
  if (!s) return std::unexpected(s.error());
  auto name = computer(*s->n, device);
  if (!name) return std::unexpected(name.error());
  auto [ctx, release] = base::WithTimeout(side_.cloudLife(), kReachFor);
  auto listed = s->d->sync->Picker().Folders(ctx, device, path);
  // Only running out of time counts here; a cancel from the cloud side's close is not a deadline.
  bool ran_out = ctx.Err() && base::Is(ctx.Err(), base::kDeadlineExceeded);
  release();
  if (listed) return listed;
  if (base::Is(listed.error(), devsync::ErrPeerUnreachable) || ran_out) {
    // The account's list decides the wording: a computer listed as connected "can't be reached
    // directly right now", while one not connected, or no longer listed, "is off, or Zorv isn't
    // open on it".
    return std::unexpected(online(device)
                               ? base::Errorf("%s can't be reached directly right now", *name)
                               : base::Errorf("%s is off, or Zorv isn't open on it", *name));
  }
  return std::unexpected(listed.error());
}

std::pair<Devices, base::Error> DevicesService::RemoveLink(const std::string& id) {
  // Runs on the background context, so neither the 20 seconds nor the end of the cloud side's
  // context cuts the removal short.
  return run([&](devsync::Syncer& s) { return s.Links().Remove(base::Context::Background(), id); });
}

std::pair<Devices, base::Error> DevicesService::SetPaused(const std::string& id, bool paused) {
  return run([&](devsync::Syncer& s) { return s.Links().SetPaused(id, paused); });
}

std::pair<Devices, base::Error> DevicesService::SetLinkDir(const std::string& id,
                                                           const std::string& folder) {
  return run([&](devsync::Syncer& s) {
    return s.Links().SetDir(base::Context::Background(), id, folder);
  });
}

std::pair<Devices, base::Error> DevicesService::SyncNow(const std::string& id) {
  return run([&](devsync::Syncer& s) {
    // Gives no result to pass on, so the page sees an error only when sync itself isn't there.
    s.Links().SyncNow(id);
    return base::Error{};
  });
}

std::pair<Devices, base::Error> DevicesService::Decide(const std::string& id, bool yes) {
  return run([&](devsync::Syncer& s) {
    // The limit hangs on cloudLife, so closing the cloud side also ends a decision still waiting
    // for the other computer.
    auto [ctx, release] = base::WithTimeout(side_.cloudLife(), kReachFor);
    base::Error err = s.Links().Decide(ctx, id, yes);
    release();
    return err;
  });
}

std::pair<Devices, base::Error> DevicesService::Allow(const std::string& id) {
  return run([&](devsync::Syncer& s) {
    auto [ctx, release] = base::WithTimeout(side_.cloudLife(), kReachFor);
    base::Error err = s.Links().Allow(ctx, id);
    release();
    return err;
  });
}

std::pair<Devices, base::Error> DevicesService::SendFiles(const std::string& device,
                                                          const std::vector<std::string>& paths) {
  auto s = syncer();
  if (!s) return {side_.devicesNow(), s.error()};
  auto name = computer(*s->n, device);
  if (!name) return {side_.devicesNow(), name.error()};
  auto [ctx, release] = base::WithTimeout(side_.cloudLife(), kReachFor);
  base::Error err = s->d->sync->Sends().Send(ctx, device, *name, paths);
  release();
  if (!err) {
    devicesLogger().Info("sent files to a computer",
                         {{"files", static_cast<int64_t>(paths.size())}, {"to", *name}});
  }
  return {side_.devicesNow(), err};
}

std::pair<Devices, base::Error> DevicesService::SendDownloads(const std::string& device,
                                                              const std::vector<std::string>& ids) {
  auto svc = side_.service();
  if (!svc) return {side_.devicesNow(), svc.error()};
  std::vector<std::string> paths;
  for (const auto& id : ids) {
    auto d = (*svc)->Engine->Get(id);
    // Unfinished, unknown and pathless downloads are skipped silently: of three IDs with one
    // finished, that one file is sent. Only when none is left does the call fail, before the
    // device is even checked.
    if (d && d->Status == engine::kStatusDone && !d->Path.empty()) paths.push_back(d->Path);
  }
  if (paths.empty()) return {side_.devicesNow(), ErrNothingFinished};
  return SendFiles(device, paths);
}

std::pair<Devices, base::Error> DevicesService::Cancel(const std::string& id) {
  return run([&](devsync::Syncer& s) {
    s.Sends().Cancel(id);
    return base::Error{};
  });
}

std::vector<std::string> DevicesService::ChooseFiles() {
  return side_.seam().chooseFiles("Choose files to send");
}

std::map<std::string, ui::Method> DevicesService::Methods() {
  // The handlers capture the cloud side and not this, so they may outlive the service object that
  // made the table; each call builds its own short-lived DevicesService. The cloud side must
  // outlive the table.
  bind::Table t([&side = side_] { return side.service(); });
  cloudSide& side = side_;
  using Paths = std::vector<std::string>;
  t.Plain("State", [&side](const base::Context&) { return DevicesService(side).State(); });
  t.Plain("AddLink", [&side](const base::Context&, std::string device, std::string folder,
                             std::string mode, std::string there) {
    return bind::Either(DevicesService(side).AddLink(device, folder, mode, there));
  });
  t.Plain("Folders", [&side](const base::Context&, std::string device, std::string path) {
    return DevicesService(side).Folders(device, path);
  });
  t.Plain("RemoveLink", [&side](const base::Context&, std::string id) {
    return bind::Either(DevicesService(side).RemoveLink(id));
  });
  t.Plain("SetPaused", [&side](const base::Context&, std::string id, bool paused) {
    return bind::Either(DevicesService(side).SetPaused(id, paused));
  });
  t.Plain("SetLinkDir", [&side](const base::Context&, std::string id, std::string folder) {
    return bind::Either(DevicesService(side).SetLinkDir(id, folder));
  });
  t.Plain("SyncNow", [&side](const base::Context&, std::string id) {
    return bind::Either(DevicesService(side).SyncNow(id));
  });
  t.Plain("Decide", [&side](const base::Context&, std::string id, bool yes) {
    return bind::Either(DevicesService(side).Decide(id, yes));
  });
  t.Plain("Allow", [&side](const base::Context&, std::string id) {
    return bind::Either(DevicesService(side).Allow(id));
  });
  t.Plain("SendFiles", [&side](const base::Context&, std::string device, Paths paths) {
    return bind::Either(DevicesService(side).SendFiles(device, paths));
  });
  t.Plain("SendDownloads", [&side](const base::Context&, std::string device, Paths ids) {
    return bind::Either(DevicesService(side).SendDownloads(device, ids));
  });
  t.Plain("Cancel", [&side](const base::Context&, std::string id) {
    return bind::Either(DevicesService(side).Cancel(id));
  });
  // An empty choice is written as [].
  t.Plain("ChooseFiles", [&side](const base::Context&) {
    return std::make_optional(DevicesService(side).ChooseFiles());
  });
  return t.Take();
}

}  // namespace zorv::devicepages
