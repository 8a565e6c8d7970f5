// Messages between the computers of the account (told through the relay) and the answers to
// their requests (asked over a direct link).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/path.hpp"
#include "devsync/folder_picker.hpp"
#include "devsync/peer_door.hpp"
#include "devsync/syncer.hpp"

namespace zorv::devsync {

PeerDoor Syncer::Peers() { return PeerDoor(*this); }

namespace {

// Counted from when a tell's work starts, not from the call to tell.
constexpr auto kTellLimit = std::chrono::seconds(20);

using Served = std::pair<Response, std::unique_ptr<Body>>;

// The body is null here, so a caller looks at OK before it touches the body, as serveRead does.
Served refuse(std::string text) { return {Response{.Error = std::move(text)}, nullptr}; }

// A file's bytes from an offset up to the size the answer gave; reports the offset plus the bytes
// read so far after each read. After the last byte the file is looked at again: when its size or
// modification time is no longer what the answer gave, it was rewritten while it was read, the
// bytes sent may mix two versions, and the body fails with ErrChangedMeanwhile.
class fileBody : public Body {
 public:
  // Takes over fd, which must already stand at offset: Read goes on from the descriptor's own
  // position and at_ merely counts along.
  fileBody(base::ScopedFd fd, const struct stat& seen, int64_t offset,
           std::function<void(int64_t)> progress)
      : fd_(std::move(fd)), seen_(seen), at_(offset), progress_(std::move(progress)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Caps the body at the size the answer gave, even when the file has grown since: with size 100
    // and at_ 90, a 64-byte buffer gets at most 10 bytes.
    const int64_t left = seen_.st_size - at_;
    const ssize_t got =
        left > 0 ? ::read(fd_.get(), buf, static_cast<size_t>(std::min<int64_t>(n, left))) : 0;
    if (got < 0) return base::Fail(base::New(std::strerror(errno)));
    // Reached at the announced end, and also when the file was cut short and read finds nothing
    // more. A call with n of 0 gets 0 bytes without being at the end, so it skips the check.
    if (got == 0 && n > 0 && !same()) return base::Fail(ErrChangedMeanwhile);
    at_ += got;
    // Counts from the start of the file, not of this body: 10 bytes read from offset 40 report 50.
    if (progress_ && got > 0) progress_(at_);
    return static_cast<size_t>(got);
  }
  void Close() override { fd_.reset(); }

 private:
  // Whether the file still has the size and time it had when the answer was made.
  bool same() const {
    // Asks the open descriptor, not the path: another file renamed into its place changes nothing,
    // as the bytes still come from the one opened. Nanoseconds are compared too, so that a rewrite
    // of the same size within one second can be told apart.
    struct stat now;
    return ::fstat(fd_.get(), &now) == 0 && now.st_size == seen_.st_size &&
           now.st_mtim.tv_sec == seen_.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec;
  }

  base::ScopedFd fd_;
  struct stat seen_;
  int64_t at_;
  std::function<void(int64_t)> progress_;
};

// A body that runs f once, right after its first close.
class onClose : public Body {
 public:
  onClose(std::unique_ptr<Body> r, std::function<void()> f) : r_(std::move(r)), f_(std::move(f)) {}
  // A body dropped without a Close still runs f, which serveRead needs to keep its count of open
  // reads right.
  ~onClose() override { Close(); }
  base::Result<size_t> Read(char* buf, size_t n) override { return r_->Read(buf, n); }
  void Close() override {
    r_->Close();
    // Set before f_ runs, so that a Close from inside f_ doesn't run it again.
    if (!once_) {
      once_ = true;
      f_();
    }
  }

 private:
  std::unique_ptr<Body> r_;
  std::function<void()> f_;
  bool once_ = false;
};

// Answers with the open file's bytes from offset (from 0 when offset is out of range).
Served openFd(base::ScopedFd fd, int64_t offset, std::function<void(int64_t)> progress) {
  struct stat st;
  // The descriptor is checked rather than the path, so what was checked is what gets read.
  // Folders, pipes and devices end here.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a file");
  // An offset equal to the size stays: of a 100-byte file, 100 gives an empty body, while 101 and
  // -1 both start over at 0.
  if (offset < 0 || offset > st.st_size) offset = 0;
  if (::lseek(fd.get(), offset, SEEK_SET) < 0) return refuse(std::strerror(errno));
  // Size is that of the whole file, not of what is left: from offset 40 of 100 bytes, the answer
  // says 100 and the body holds 60.
  Response r{.OK = true, .Size = st.st_size, .Mod = st.st_mtim.tv_sec};
  return {r, std::make_unique<fileBody>(std::move(fd), st, offset, std::move(progress))};
}

Served open(const std::string& path, int64_t offset, std::function<void(int64_t)> progress) {
  // O_NONBLOCK keeps a named pipe without a writer from blocking the open; openFd then refuses it.
  // Symbolic links are followed, unlike in openInside, because the path comes from this computer's
  // own outgoing list and not from the request.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refuse("it isn't there anymore");
  return openFd(base::ScopedFd(fd), offset, std::move(progress));
}

// Opens rel inside folder part by part, never following a symbolic link: a link on the way, to
// whatever it points, answers "not a file", so nothing outside the folder is ever read.
Served openInside(const std::string& folder, const std::string& rel, int64_t offset,
                  std::function<void(int64_t)> progress) {
  // The folder itself may be a symbolic link; the rule against following them starts with the
  // parts below it. rel must have passed Clean before, as this walk stops links but not a ".."
  // part.
  int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return refuse("it isn't there anymore");
  base::ScopedFd dir(at);
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? slash : slash - start);
    const bool last = slash == std::string::npos;
    // For "a/b/c.txt", a and b must open as folders, and c.txt is opened as the file. Every part
    // is opened relative to the descriptor of the folder before it, so renaming a parent meanwhile
    // can't lead the walk elsewhere.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (last ? 0 : O_DIRECTORY);
    const int next = ::openat(dir.get(), part.c_str(), flags);
    if (next < 0) {
      // Other errors, such as a symbolic link, a file where a folder should be, or missing rights,
      // share the answer below.
      if (errno == ENOENT) return refuse("it isn't there anymore");
      return refuse("not a file");
    }
    if (last) return openFd(base::ScopedFd(next), offset, std::move(progress));
    dir = base::ScopedFd(next);
    start = slash + 1;
  }
}

}  // namespace

void Syncer::tell(const base::Context& ctx, const std::string& device, const std::string& type,
                  std::string body) {
  // The work may outlive the caller, so it holds copies of its arguments. Nobody learns of a
  // failure except through the debug log, and the message isn't told again from here.
  go(work::kTells, [this, ctx, device, type, body = std::move(body)] {
    auto [limited, cancel] = base::WithTimeout(ctx, kTellLimit);
    base::Error err = cfg_.Transport->Tell(limited, device, type, body);
    cancel();
    if (err) cfg_.Log->Debug("couldn't tell a computer", {{"type", type}, {"err", err}});
  });
}

// Sorts a message by type; an unknown type or an unreadable body is dropped without a word. State
// changes under mu_, while saving, Changed and poke come after it is released.
void PeerDoor::Told(const base::Context&, const std::string& device, const std::string& device_name,
                    const std::string& type, std::string_view body) {
  // The link of the sender: a saved link with that id whose computer is the sender.
  auto ofSender = [&](const std::string& id) {
    // Reads saved_.links, so callers hold mu_.
    for (const devsync::Link& l : s_.saved_.links)
      if (l.ID == id && l.Device == device) return true;
    return false;
  };
  if (type == "sync-link" || type == "sync-linked" || type == "sync-unlink" ||
      type == "sync-changed") {
    linkMessage m;
    if (base::json::Unmarshal(body, &m)) return;
    // Handled before the sender check below, which a new link would fail because it isn't saved
    // here yet.
    if (type == "sync-link") {
      if (!m.id.empty() && Valid(m.mode)) linked(device, device_name, m);
      return;
    }
    bool mine = false;
    {
      std::lock_guard lock(s_.mu_);
      mine = ofSender(m.id);
      // Clearing retryAt ends a wait left by an earlier failure, so the change doesn't sit until
      // that wait runs out.
      if (mine && type == "sync-changed") {
        Syncer::linkState& st = s_.stateOf(m.id);
        st.due = true;
        st.retryAt.reset();
      }
    }
    // Knowing a link's id isn't enough: a computer can't unlink or alter a link that is saved here
    // with another one.
    if (!mine) return;
    if (type == "sync-linked") {
      if (s_.update(m.id, [&](devsync::Link& l) { l.TheirDir = m.theirDir; })) return;
      {
        std::lock_guard lock(s_.mu_);
        // Asked again because mu_ was free during update, and the link may have been forgotten
        // since.
        if (!ofSender(m.id)) return;
        Syncer::linkState& st = s_.stateOf(m.id);
        st.due = true;
        st.retryAt.reset();
      }
    } else if (type == "sync-unlink") {
      s_.forgetLink(m.id);
      return;
    }
    s_.poke();
    return;
  }
  if (type == "sync-hello") {
    {
      // Word from the computer ends the waits of its links and of the files it offered. A file
      // without an entry in transfers_ has no wait to end, and find avoids adding an entry for it.
      std::lock_guard lock(s_.mu_);
      for (const devsync::Link& l : s_.saved_.links) {
        if (l.Device != device) continue;
        Syncer::linkState& st = s_.stateOf(l.ID);
        st.due = true;
        st.retryAt.reset();
      }
      for (const Incoming& i : s_.saved_.incoming) {
        if (i.Device != device) continue;
        if (auto it = s_.transfers_.find(i.ID); it != s_.transfers_.end())
          it->second.retryAt.reset();
      }
    }
    s_.poke();
    return;
  }
  if (type == "sync-file" || type == "sync-got-file") {
    fileMessage m;
    if (base::json::Unmarshal(body, &m)) return;
    if (type == "sync-got-file") {
      // Filled under mu_ and handed to save once the lock is released; sync-file and linked split
      // the work the same way.
      Syncer::toSave pending;
      {
        std::lock_guard lock(s_.mu_);
        // Id and computer must both match, so one computer can't withdraw a file offered to
        // another. A repeated message finds nothing to erase.
        std::erase_if(s_.saved_.outgoing,
                      [&](const Outgoing& o) { return o.ID == m.id && o.Device == device; });
        s_.dropTransferIfGoneLocked(m.id);
        pending = s_.saveLaterLocked();
      }
      s_.save(std::move(pending));
      s_.cfg_.Changed();
      return;
    }
    if (m.id.empty() || m.size < 0) return;
    const std::string name = arrivingName(m.name, "file from ", device_name);
    Syncer::toSave pending;
    {
      std::lock_guard lock(s_.mu_);
      // An offer told twice keeps its first entry, with its name and arrival time. The second
      // still calls Changed and poke, with an empty pending.
      if (std::none_of(s_.saved_.incoming.begin(), s_.saved_.incoming.end(),
                       [&](const Incoming& i) { return i.ID == m.id; })) {
        s_.saved_.incoming.push_back(
            Incoming{m.id, device, device_name, name, m.size, m.mod, s_.cfg_.Now()});
        pending = s_.saveLaterLocked();
      }
    }
    s_.save(std::move(pending));
    s_.cfg_.Changed();
    s_.poke();
    return;
  }
  if (type == "sync-keep") {
    keepMessage m;
    if (base::json::Unmarshal(body, &m)) return;
    {
      std::lock_guard lock(s_.mu_);
      // Checked before loadMemory, so that a message about a link that isn't the sender's loads
      // nothing, and again after it, because mu_ was free while it ran.
      if (!ofSender(m.id)) return;
    }
    s_.loadMemory(m.id);
    {
      std::lock_guard lock(s_.mu_);
      if (!ofSender(m.id)) return;
      memory& mem = s_.memoryOf(m.id);
      // Paths taken out of the base no longer count as agreed between the two computers. contains
      // comes before edit because edit copies an index that was handed out: unknown paths cost no
      // copy, and the first known one pays for the rest. A session holding the older index doesn't
      // see the change.
      for (const std::string& p : m.paths)
        if (mem.base.contains(p)) mem.base.edit().erase(p);
      s_.stateOf(m.id).due = true;
    }
    s_.saveMemory(m.id);
    s_.poke();
  }
}

void PeerDoor::linked(const std::string& device, const std::string& device_name,
                      const linkMessage& m) {
  // The folder is chosen by looking at the disk, outside mu_; no other link is added meanwhile.
  std::unique_lock adding(s_.adding_mu_);
  {
    // A repeated "sync-link" ends here, without a second folder or a second "sync-linked". The
    // result still holds further down, since adding_mu_ stays locked until the link is saved. Take
    // adding_mu_ before mu_, in that order.
    std::lock_guard lock(s_.mu_);
    for (const devsync::Link& l : s_.saved_.links)
      if (l.ID == m.id) return;
  }
  const std::string name = arrivingName(m.name, "From ", device_name);
  std::string dir;
  bool asked = false;
  if (!m.dir.empty()) {
    // A picked folder that is turned down doesn't cost the link: asked stays false and a folder in
    // the inbox is used.
    auto picked = s_.Picker().chosen(m.dir);
    if (picked) {
      dir = *picked;
      asked = true;
    } else {
      s_.cfg_.Log->Warn("the folder picked to sync into won't do: it goes in the inbox",
                        {{"dir", m.dir}, {"err", picked.error()}});
    }
  }
  if (!asked) {
    const std::string inbox = base::CleanPath(s_.cfg_.Inbox ? s_.cfg_.Inbox() : "");
    const std::vector<std::string> dirs = s_.linkDirs();
    // A folder that is missing or can't be listed counts as holding nothing, and so does one with
    // just ignored names, which may therefore be used.
    auto holdsFiles = [](const std::string& folder) {
      auto names = base::ListDir(folder);
      if (!names) return false;
      for (const std::string& n : *names)
        if (!Ignored(n)) return true;
      return false;
    };
    // Another link's folder is taken even while it is empty, or two links would share it.
    auto taken = [&](const std::string& candidate) {
      return std::find(dirs.begin(), dirs.end(), candidate) != dirs.end() || holdsFiles(candidate);
    };
    dir = inbox + "/" + name;
    // When "Photos" belongs to a link and "Photos (2)" holds files, the result is "Photos (3)".
    for (int n = 2; taken(dir); n++) dir = inbox + "/" + base::Sprintf("%s (%d)", name, n);
  }
  if (!asked) {
    // Made before the link is saved: on failure no link is left behind, and the other computer
    // isn't told "sync-linked".
    if (base::Error err = base::MakeDirs(dir, 0755)) {
      s_.cfg_.Log->Warn("couldn't make a synced folder", {{"dir", dir}, {"err", err}});
      return;
    }
  }
  // While Asked is set, serveRead refuses the link's files and serveIndex answers that it waits
  // for a yes.
  devsync::Link l{.ID = m.id,
                  .Device = device,
                  .DeviceName = device_name,
                  .Dir = dir,
                  .Mode = m.mode,
                  .TheirDir = m.theirDir,
                  .Asked = asked,
                  .Added = s_.cfg_.Now()};
  if (asked) {
    s_.cfg_.Log->Info("a computer asks to sync a folder it picked here: it waits for a yes",
                      {{"folder", dir}, {"from", device_name}});
  }
  Syncer::toSave pending;
  {
    std::lock_guard lock(s_.mu_);
    s_.saved_.links.push_back(l);
    s_.stateOf(l.ID).due = true;
    pending = s_.saveLaterLocked();
  }
  s_.save(std::move(pending));
  // Released after the link is in saved_.links, where the next call looks for a known id. What
  // follows runs without either lock.
  adding.unlock();
  // The folder here is sent as theirDir because that is what it is to the receiver, which stores
  // it as its link's TheirDir.
  s_.tell(s_.detached(), device, "sync-linked",
          base::json::Marshal(linkMessage{.id = l.ID, .theirDir = dir}));
  s_.cfg_.Linked(device_name, l);
  s_.cfg_.Changed();
  s_.poke();
}

std::pair<Response, std::unique_ptr<Body>> PeerDoor::ServeJSON(const base::Context& ctx,
                                                               const std::string& device,
                                                               std::string_view raw) {
  Request request;
  if (base::json::Unmarshal(raw, &request)) return refuse("not a request");
  return Serve(ctx, device, request);
}

std::pair<Response, std::unique_ptr<Body>> PeerDoor::Serve(const base::Context&,
                                                           const std::string& device,
                                                           const Request& request) {
  if (request.Op == "file") return serveFile(device, request);
  if (request.Op == "read") return serveRead(device, request);
  if (request.Op == "index") return serveIndex(device, request);
  if (request.Op == "folders") {
    auto list = s_.Picker().listFolders(request.Path);
    if (!list) return refuse(list.error().Message());
    std::string text = base::json::Marshal(*list);
    // Measured first, since the move into the body leaves text without a known value.
    const auto size = static_cast<int64_t>(text.size());
    return {Response{.OK = true, .Size = size}, std::make_unique<stringBody>(std::move(text))};
  }
  return refuse("not a request Zorv knows");
}

std::pair<Response, std::unique_ptr<Body>> PeerDoor::serveFile(const std::string& device,
                                                               const Request& request) {
  std::string path;
  {
    std::lock_guard lock(s_.mu_);
    for (const Outgoing& o : s_.saved_.outgoing)
      if (o.ID == request.ID && o.Device == device) path = o.Path;
  }
  // Gone tells this apart from a file that is still offered but can't be opened, which open
  // refuses without it.
  if (path.empty()) return {Response{.Error = "no such file was sent", .Gone = true}, nullptr};
  const std::string id = request.ID;
  // The callbacks run as the body is read and closed, after this handle is gone: they hold the
  // syncer itself.
  return open(path, request.From, [s = &s_, id](int64_t done) {
    {
      std::lock_guard lock(s->mu_);
      s->transfers_[id].progress = Transfer{.Done = done, .State = "moving"};
    }
    s->cfg_.Changed();
  });
}

std::pair<Response, std::unique_ptr<Body>> PeerDoor::serveRead(const std::string& device,
                                                               const Request& request) {
  std::string dir;
  {
    std::lock_guard lock(s_.mu_);
    for (const devsync::Link& l : s_.saved_.links) {
      // A link still waiting for a yes gives out no files, nor does one whose mode is neither
      // kMirror nor kSend.
      if (l.ID == request.Link && l.Device == device && !l.Asked &&
          (l.Mode == kMirror || l.Mode == kSend))
        dir = l.Dir;
    }
  }
  if (dir.empty()) return refuse("that folder isn't synced with you here");
  if (!Clean(request.Path)) return refuse("not a file of the folder");
  const std::string id = request.Link;
  const std::string path = request.Path;
  // The callbacks run as the body is read and closed, after this handle is gone: they hold the
  // syncer itself.
  auto served = openInside(dir, path, request.From, [s = &s_, id, path](int64_t done) {
    {
      std::lock_guard lock(s->mu_);
      // The link may be forgotten while its body is still being read, so its state is looked up
      // and not created. A link shows one served file: with two read at once, the one that started
      // last has its name there, and progress of the other is dropped.
      auto it = s->links_.find(id);
      if (it != s->links_.end() && it->second.served.name == path) it->second.served.done = done;
    }
    s->cfg_.Changed();
  });
  // Returns before the count goes up, as a refusal has no body whose close would bring it down
  // again.
  if (!served.first.OK) return served;
  {
    std::lock_guard lock(s_.mu_);
    serving& s = s_.stateOf(id).served;
    s.active++;
    s.name = path;
    s.size = served.first.Size;
    // Follows openFd, which starts at 0 when the offset is out of range.
    s.done = request.From >= 0 && request.From <= served.first.Size ? request.From : 0;
  }
  s_.cfg_.Changed();
  served.second = std::make_unique<onClose>(std::move(served.second), [s = &s_, id] {
    {
      std::lock_guard lock(s->mu_);
      // With two bodies open, the first close takes active from 2 to 1 and leaves the display; the
      // second reaches 0 and clears it. The check for more than 0 keeps the count from going
      // negative if the state was reset meanwhile.
      auto it = s->links_.find(id);
      if (it != s->links_.end() && it->second.served.active > 0 &&
          --it->second.served.active <= 0) {
        it->second.served = serving{};
        s->dropIfGoneLocked(id);
      }
    }
    s->cfg_.Changed();
  });
  return served;
}

namespace {

// The entries of before whose paths are still in now.
std::shared_ptr<const Index> withoutLost(const Index& before, const Index& now) {
  // Walks both indexes once, side by side, which relies on their being sorted by path. Before {a,
  // b, d} and now {b, c, d} give {b, d}, with the entries as they were in before.
  auto out = std::make_shared<Index>();
  auto still = now.begin();
  for (const auto& [path, entry] : before) {
    while (still != now.end() && still->first < path) ++still;
    if (still != now.end() && still->first == path) out->emplace_hint(out->end(), path, entry);
  }
  return out;
}

}  // namespace

std::pair<Response, std::unique_ptr<Body>> PeerDoor::serveIndex(const std::string& device,
                                                                const Request& request) {
  devsync::Link l;
  bool found = false;
  {
    std::lock_guard lock(s_.mu_);
    for (const devsync::Link& each : s_.saved_.links)
      if (each.ID == request.Link && each.Device == device) {
        l = each;
        found = true;
      }
  }
  if (!found) return refuse("that folder isn't synced here");
  if (l.Asked)
    return {Response{.Error = "it waits for a yes on " + s_.cfg_.Name, .Asked = true}, nullptr};
  s_.loadMemory(l.ID);
  bool moved = false;
  std::shared_ptr<const Index> base, last;
  {
    std::lock_guard lock(s_.mu_);
    moved = s_.memoryOf(l.ID).moved;
    const memory& mem = s_.memoryOf(l.ID);
    // shared marks the base as handed out, so a change during the scan goes to a copy and this one
    // stays as it was.
    base = mem.base.shared();
    last = mem.scanned.shared();
  }
  if (moved) return refuse("the folder was moved here: it syncs again after its next sync here");
  // A disk that isn't mounted leaves an empty folder behind, which the other computer must not
  // take for every file deleted: refused as this computer's own session sees it.
  if (base::Error err = s_.checkMount(l.ID, l.Dir)) return refuse(err.Message());
  // Runs without mu_, as a scan reads the disk; the base may move on meanwhile, which is dealt
  // with below.
  auto scanned = s_.scanLink(l, last);
  if (!scanned) return refuse(scanned.error().Message());
  std::vector<std::string> refused;
  std::shared_ptr<const Index> current;
  {
    std::lock_guard lock(s_.mu_);
    const agreedBase& now = s_.memoryOf(l.ID).base;
    // A base newer than the scan could list a file the scan missed, which would read as deleted.
    // holds compares pointers, so an edit since then shows even if the contents ended up equal.
    if (!now.holds(base)) current = now.shared();
    if (auto it = s_.links_.find(l.ID); it != s_.links_.end()) refused = it->second.refused;
  }
  // The base as it was before the scan, without the paths it has lost since: itself when it is
  // still the current one.
  if (current) base = withoutLost(*base, *current);
  // The text is made once for a scan, a base and refused paths, and answered again while they
  // stay the same.
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard lock(s_.mu_);
    if (auto it = s_.links_.find(l.ID); it != s_.links_.end()) {
      Syncer::linkState& st = it->second;
      // The request shows that the other computer can be reached, so a link waiting after a
      // failure becomes due now. One that isn't waiting is left alone.
      if (st.retryAt) {
        st.retryAt.reset();
        st.due = true;
      }
      // A base trimmed by withoutLost is a new object and matches no earlier answer, so its text
      // is made anew.
      if (const auto& a = st.answer;
          a && a->files == scanned->index && a->base == base && a->refused == refused)
        text = a->text;
    }
  }
  s_.poke();
  if (!text) {
    // Encoded without mu_, so a long listing doesn't hold up others. The link is looked for again
    // before storing, so that a forgotten one doesn't get state back.
    text = std::make_shared<const std::string>(encodeListing(*scanned->index, *base, refused));
    std::lock_guard lock(s_.mu_);
    if (std::any_of(s_.saved_.links.begin(), s_.saved_.links.end(),
                    [&](const devsync::Link& each) { return each.ID == l.ID; }))
      s_.stateOf(l.ID).answer = Syncer::answered{scanned->index, base, refused, text};
  }
  const auto size = static_cast<int64_t>(text->size());
  return {Response{.OK = true, .Size = size}, std::make_unique<sharedTextBody>(std::move(text))};
}

}  // namespace zorv::devsync
