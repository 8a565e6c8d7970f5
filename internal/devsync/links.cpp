// The user's operations on links: adding, removing, pausing, moving, hurrying, answering held
// deletions and allowing a folder picked here.

#include <sys/stat.h>

#include <utility>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/path.hpp"
#include "devsync/link_control.hpp"
#include "devsync/syncer.hpp"
#include "platform/trash.hpp"

namespace zorv::devsync {

LinkControl Syncer::Links() { return LinkControl(*this); }

namespace {

// The relay carries messages of at most 256 KiB: "sync-keep" goes in batches well under it.
constexpr size_t kKeepBatch = 192 << 10;

// The "sync-keep" messages for paths, each under the relay's limit.
std::vector<std::string> keepMessages(const std::string& id,
                                      const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  // Paths gather in batch until the next one would pass the limit. Costs are worst cases: a path
  // of 1,000 bytes counts as 6,004, so 32 of them (192,128) fit under 196,608 and the 33rd opens a
  // new message.
  keepMessage batch{id, {}};
  size_t size = 0;
  for (const std::string& p : paths) {
    const size_t cost = p.size() * 6 + 4;  // the most its JSON text can take
    // The empty check lets a path that alone costs more than the limit go out by itself, instead
    // of sending an empty message ahead of it.
    if (!batch.paths.empty() && size + cost > kKeepBatch) {
      out.push_back(base::json::Marshal(batch));
      batch.paths.clear();
      size = 0;
    }
    batch.paths.push_back(p);
    size += cost;
  }
  // No paths still gives one message with an empty list, so the caller has something to send.
  if (!batch.paths.empty() || out.empty()) out.push_back(base::json::Marshal(batch));
  return out;
}

}  // namespace

base::Error Trash(const std::string& path) { return platform::Trash(path); }

base::Result<devsync::Link> LinkControl::Add(const base::Context& ctx, const std::string& device,
                                             const std::string& device_name,
                                             const std::string& folder, const std::string& mode) {
  return AddTo(ctx, device, device_name, folder, "", mode);
}

base::Result<devsync::Link> LinkControl::AddTo(const base::Context& ctx, const std::string& device,
                                               const std::string& device_name,
                                               const std::string& folder,
                                               const std::string& their_folder,
                                               const std::string& mode) {
  if (!Valid(mode)) return base::Fail(base::Errorf("not a way to sync: %q", mode));
  // Cleaned before the checks, so the tests, the stored link and the message all use the same
  // spelling.
  const std::string dir = base::CleanPath(folder);
  if (!dir.starts_with("/") || !isFolder(dir))
    return base::Fail(base::New("that folder isn't there"));
  if (whole(dir, s_.home()))
    return base::Fail(
        base::Errorf("%s is a whole drive or home folder: pick a folder in it to sync", dir));
  devsync::Link l;
  {
    // The overlap test looks at the disk: it runs on a copy of the folders, and no other link is
    // added until this one is.
    std::lock_guard adding(s_.adding_mu_);
    // Only links with the same computer count, so one folder may be linked with several computers.
    // adding_mu_ is taken before mu_, and mu_ is let go before the disk is looked at.
    std::vector<std::string> others;
    {
      std::lock_guard lock(s_.mu_);
      for (const devsync::Link& other : s_.saved_.links)
        if (other.Device == device) others.push_back(other.Dir);
    }
    for (const std::string& other : others) {
      // Tested both ways: the new folder may lie in a linked one, or hold one.
      if (inside(dir, other) || inside(other, dir))
        return base::Fail(alreadySynced(dir, other, device_name));
    }
    Syncer::toSave pending;
    {
      std::lock_guard lock(s_.mu_);
      l = devsync::Link{.ID = detail::newID(),
                        .Device = device,
                        .DeviceName = device_name,
                        .Dir = dir,
                        .Mode = mode,
                        .TheirDir = their_folder,
                        .Added = s_.cfg_.Now()};
      s_.saved_.links.push_back(l);
      s_.stateOf(l.ID).due = true;
      // Prepared under the same lock as the new link, then handed to save once mu_ is free.
      pending = s_.saveLaterLocked();
    }
    s_.save(std::move(pending));
  }
  // Worded from the other computer's side: the mode is turned round, theirDir is the folder here
  // and dir is the one there.
  const linkMessage m{.id = l.ID,
                      .mode = Other(mode),
                      .name = lastElement(dir),
                      .theirDir = dir,
                      .dir = their_folder};
  if (base::Error err = s_.cfg_.Transport->Tell(ctx, device, "sync-link", base::json::Marshal(m))) {
    // The link is already among the saved ones, so a failed message has to take it out again;
    // otherwise the caller would get an error and still have the link.
    s_.forgetLink(l.ID);
    return base::Fail(base::Errorf("couldn't tell %s: %w", device_name, err));
  }
  s_.cfg_.Changed();
  s_.poke();
  return l;
}

base::Error LinkControl::Remove(const base::Context&, const std::string& id) {
  // Looked up before forgetLink, as the log line and the message below still need its folder and
  // computer.
  auto [l, ok] = s_.link(id);
  if (!ok) return base::New("that folder isn't synced");
  s_.forgetLink(id);
  s_.cfg_.Log->Info("stopped syncing a folder; its files stay",
                    {{"folder", l.Dir}, {"with", l.DeviceName}});
  s_.tell(s_.detached(), l.Device, "sync-unlink", base::json::Marshal(linkMessage{.id = id}));
  return {};
}

base::Error LinkControl::SetPaused(const std::string& id, bool paused) {
  return s_.update(id, [paused](devsync::Link& l) { l.Paused = paused; });
}

base::Error LinkControl::SetDir(const base::Context&, const std::string& id,
                                const std::string& folder) {
  const std::string dir = base::CleanPath(folder);
  if (!dir.starts_with("/") || !isFolder(dir)) return base::New("that folder isn't there");
  std::string device;
  if (base::Error err = s_.update(id, [&](devsync::Link& l) {
        l.Dir = dir;
        device = l.Device;
        // What was remembered describes the old folder, and kept, it would make files missing from
        // the new one look deleted. With moved set, planned also takes the other computer's base
        // as empty, until a session ends well.
        s_.stateOf(id).mem = memory{.moved = true};
      }))
    return err;
  s_.saveMemory(id);
  s_.tell(s_.detached(), device, "sync-linked",
          base::json::Marshal(linkMessage{.id = id, .theirDir = dir}));
  return {};
}

void LinkControl::SyncNow(const std::string& id) {
  {
    std::lock_guard lock(s_.mu_);
    for (const devsync::Link& l : s_.saved_.links) {
      // An empty id means all links.
      if (!id.empty() && l.ID != id) continue;
      Syncer::linkState& st = s_.stateOf(l.ID);
      st.due = true;
      // Being due isn't enough: pass skips a link whose retryAt lies ahead. With retries at zero,
      // the next failure waits 60 seconds again, not, say, the 4 minutes of a third one.
      st.retryAt.reset();
      st.retries = 0;
    }
    // Waiting incoming files are hurried whichever id was given.
    for (const Incoming& i : s_.saved_.incoming) {
      if (auto it = s_.transfers_.find(i.ID); it != s_.transfers_.end()) it->second.retryAt.reset();
    }
  }
  s_.poke();
}

base::Error LinkControl::Decide(const base::Context& ctx, const std::string& id, bool yes) {
  auto [l, ok] = s_.link(id);
  if (!ok) return base::New("that folder isn't synced");
  s_.loadMemory(id);
  std::vector<std::string> held;
  {
    std::lock_guard lock(s_.mu_);
    Syncer::linkState& st = s_.stateOf(id);
    // Taken out as they are read, so a second answer doesn't act on the same paths again.
    held = std::exchange(st.heldPaths, {});
    if (yes) {
      // Good for one plan: planned lets it through only if each path it would hold is in
      // approvedPaths, then clears both.
      st.approved = true;
      st.approvedPaths = std::set<std::string>(held.begin(), held.end());
    } else {
      memory& mem = s_.memoryOf(id);
      for (const std::string& p : held) {
        if (mem.base.contains(p)) mem.base.edit().erase(p);
        // Until the other computer has acted on the no, its base still lists these files. planned
        // leaves kept paths out of that base, and forgets one once the file is listed there again
        // or is gone from the base.
        st.kept.insert(p);
      }
    }
    st.due = true;
    st.status = Status{.State = "syncing"};
  }
  s_.cfg_.Log->Info(
      "answered deletions held in a synced folder",
      {{"folder", l.Dir}, {"delete here too", yes}, {"files", static_cast<int64_t>(held.size())}});
  if (!yes) {
    s_.saveMemory(id);
    for (const std::string& body : keepMessages(id, held)) {
      // A failure here leaves the no standing on this side, and the link stays due for a later
      // pass.
      if (base::Error err = s_.cfg_.Transport->Tell(ctx, l.Device, "sync-keep", body))
        return base::Errorf("couldn't tell %s: %w", l.DeviceName, err);
    }
  }
  s_.cfg_.Changed();
  s_.poke();
  return {};
}

base::Error LinkControl::Allow(const base::Context&, const std::string& id) {
  auto [l, ok] = s_.link(id);
  if (!ok) return base::New("that folder isn't synced");
  // The folder the other computer picked is made only now that the user allowed it.
  if (base::Error err = base::MakeDirs(l.Dir, 0755)) return err;
  // Cleared only after the folder exists. While Asked is set, session returns before it scans.
  if (base::Error err = s_.update(id, [](devsync::Link& saved) { saved.Asked = false; }))
    return err;
  s_.cfg_.Log->Info("allowed a computer to sync a folder holding files",
                    {{"folder", l.Dir}, {"with", l.DeviceName}});
  {
    std::lock_guard lock(s_.mu_);
    Syncer::linkState& st = s_.stateOf(id);
    st.due = true;
    st.status.reset();
  }
  s_.tell(s_.detached(), l.Device, "sync-changed", base::json::Marshal(linkMessage{.id = id}));
  s_.cfg_.Changed();
  s_.poke();
  return {};
}

std::vector<std::string> LinkControl::Devices() {
  std::lock_guard lock(s_.mu_);
  // The set gives each computer once, in sorted order, however many links it has.
  std::set<std::string> devices;
  for (const devsync::Link& l : s_.saved_.links) devices.insert(l.Device);
  return {devices.begin(), devices.end()};
}

}  // namespace zorv::devsync
