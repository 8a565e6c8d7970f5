// The folder sync engine: one Syncer per program run keeps the synced folder pairs (links) and
// the single files passed between computers in sync.json, each link's memory (the base both
// computers last agreed on, and this computer's last scan) in link-<id>.json, and under one lock
// the tables of what each link is doing now. It carries out plans on this computer's folders.
// It hands out its features as narrow classes over itself: the links (link_control.hpp), single
// files sent (file_sends.hpp), the folders offered for picking (folder_picker.hpp), the messages
// and requests of other computers (peer_door.hpp) and the loop's steps (loop_steps.hpp). Tests
// reach its tables through TestSeams (tests/syncseams), a friend.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/blocking.hpp"
#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "devsync/devsync.hpp"
#include "devsync/scanner.hpp"
#include "devsync/transport.hpp"

namespace zorv::devsync {

// One synced folder pair as this computer sees it.
struct Link {
  std::string ID;  // the same on both computers
  std::string Device;
  std::string DeviceName;
  std::string Dir;  // this computer's folder
  devsync::Mode Mode;
  std::string TheirDir;
  bool Paused = false;
  bool Asked = false;  // the other computer asked to sync into a folder picked here
  base::Time Added;
  base::Time LastSync;
  base::Time LastChange;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using L = Link;
    return std::make_tuple(
        json::F("id", &L::ID), json::F("device", &L::Device), json::F("deviceName", &L::DeviceName),
        json::F("dir", &L::Dir), json::F("mode", &L::Mode),
        json::F("theirDir", &L::TheirDir, json::kOmitEmpty),
        json::F("paused", &L::Paused, json::kOmitEmpty),
        json::F("asked", &L::Asked, json::kOmitEmpty), json::F("added", &L::Added),
        json::F("lastSync", &L::LastSync, json::kOmitEmpty),
        json::F("lastChange", &L::LastChange, json::kOmitEmpty));
  }
};

// A file this computer offered to another one.
struct Outgoing {
  std::string ID;
  std::string Device;
  std::string DeviceName;
  std::string Path;  // the full path here
  int64_t Size = 0;
  int64_t Mod = 0;
  base::Time Sent;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using O = Outgoing;
    return std::make_tuple(json::F("id", &O::ID), json::F("device", &O::Device),
                           json::F("deviceName", &O::DeviceName), json::F("path", &O::Path),
                           json::F("size", &O::Size), json::F("mod", &O::Mod),
                           json::F("sent", &O::Sent));
  }
};

// A file another computer offers to this one.
struct Incoming {
  std::string ID;
  std::string Device;
  std::string DeviceName;
  std::string Name;  // made safe when the offer arrived
  int64_t Size = 0;
  int64_t Mod = 0;
  base::Time Got;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using I = Incoming;
    return std::make_tuple(json::F("id", &I::ID), json::F("device", &I::Device),
                           json::F("deviceName", &I::DeviceName), json::F("name", &I::Name),
                           json::F("size", &I::Size), json::F("mod", &I::Mod),
                           json::F("got", &I::Got));
  }
};

// The whole of sync.json.
struct saved {
  std::vector<Link> links;
  std::vector<Outgoing> outgoing;
  std::vector<Incoming> incoming;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("links", &saved::links), json::F("outgoing", &saved::outgoing),
                           json::F("incoming", &saved::incoming));
  }
};

// This computer's last scan of a link's folder, shared and never changed once made, so that a
// session and an "index" answer hand it on rather than copy it. Empty before the first scan.
class lastScan {
 public:
  lastScan() = default;
  // Implicit, so that a memory is made from a plain index.
  lastScan(Index index) : p_(std::make_shared<const Index>(std::move(index))) {}
  lastScan(std::shared_ptr<const Index> p) : p_(std::move(p)) {}
  explicit operator bool() const { return p_ != nullptr; }
  const Index& operator*() const { return *p_; }
  const Index* operator->() const { return p_.get(); }
  const std::shared_ptr<const Index>& shared() const { return p_; }

 private:
  std::shared_ptr<const Index> p_;
};

// What both computers last agreed each path of a link to be. Sessions and "index" answers take
// it as a shared index that never changes under them, rather than a copy of their own: the first
// change after one was handed out (all under the Syncer's lock) changes a copy.
class agreedBase {
 public:
  agreedBase() = default;
  // Implicit, so that a memory is made from a plain index.
  agreedBase(Index index) : p_(std::make_shared<Index>(std::move(index))) {}
  agreedBase(const agreedBase& o) : p_(o.p_ ? std::make_shared<Index>(*o.p_) : nullptr) {}
  agreedBase(agreedBase&&) = default;
  agreedBase& operator=(const agreedBase& o) {
    if (this != &o) *this = agreedBase(o);
    return *this;
  }
  agreedBase& operator=(agreedBase&&) = default;

  operator const Index&() const { return p_ ? *p_ : none(); }
  const Index& index() const { return *this; }
  size_t size() const { return index().size(); }
  bool empty() const { return index().empty(); }
  bool contains(const std::string& path) const { return index().contains(path); }
  const Entry& at(const std::string& path) const { return index().at(path); }

  // The index as it is now, never changed after.
  std::shared_ptr<const Index> shared() const {
    if (!p_) return std::make_shared<const Index>();
    handed_ = true;
    return p_;
  }
  // Whether index is the one held now.
  bool holds(const std::shared_ptr<const Index>& index) const { return p_ && p_ == index; }
  // The index to change: a copy when the one held was handed out.
  Index& edit() {
    if (!p_) {
      p_ = std::make_shared<Index>();
    } else if (handed_) {
      p_ = std::make_shared<Index>(*p_);
    }
    handed_ = false;
    return *p_;
  }

 private:
  static const Index& none() {
    static const Index empty;
    return empty;
  }
  std::shared_ptr<Index> p_;
  mutable bool handed_ = false;
};

// The whole of link-<id>.json.
struct memory {
  agreedBase base;   // what both computers last agreed each path to be
  lastScan scanned;  // this computer's last scan; none before the first
  // Whether the link's folder was a mount point at the last scan: an unmounted disk leaves an
  // empty folder that must not read as every file deleted.
  bool mount = false;
  // The link was moved to a new folder here, and no session has ended well in it since: its
  // "index" answers refuse, and its plans take the other computer's base as empty, so that the
  // new folder fills from the other computer rather than making it bin its files. Kept with the
  // memory, so that a restart in between doesn't lose it.
  bool moved = false;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("base", &memory::base),
                           json::F("scanned", &memory::scanned, json::kOmitEmpty),
                           json::F("mount", &memory::mount, json::kOmitEmpty),
                           json::F("moved", &memory::moved, json::kOmitEmpty));
  }
};

// One file a link leaves out, and why: "name", "case" or "case-here".
struct Skip {
  std::string Path;
  std::string Why;

  bool operator==(const Skip&) const = default;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("path", &Skip::Path), json::F("why", &Skip::Why));
  }
};

// The files a link leaves out, as the Devices page gets them. A list is made once, with its JSON
// text, and never changed after: the page's picture shares it rather than copying thousands of
// entries under the Syncer's lock, and writes the text made with it.
class Skips {
 public:
  Skips() = default;
  explicit Skips(std::vector<Skip> list);

  std::vector<Skip>::const_iterator begin() const { return list().begin(); }
  std::vector<Skip>::const_iterator end() const { return list().end(); }
  size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  void clear() { made_.reset(); }
  const std::vector<Skip>& list() const;
  // The list as compact JSON text.
  const std::string& json() const;
  bool operator==(const Skips& other) const { return list() == other.list(); }

 private:
  struct made {
    std::vector<Skip> list;
    std::string json;
  };
  std::shared_ptr<const made> made_;
};

}  // namespace zorv::devsync

// Skips are written from their ready text; they read as a list of Skip.
template <>
struct zorv::base::json::Codec<zorv::devsync::Skips> {
  using Skips = zorv::devsync::Skips;
  static void Write(Writer& w, const Skips& v) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v.json());
    }
  }
  static void Read(Source& s, Skips* out, Reader& r) {
    std::vector<zorv::devsync::Skip> list = out->list();
    Codec<std::vector<zorv::devsync::Skip>>::Read(s, &list, r);
    *out = Skips(std::move(list));
  }
  static bool IsEmpty(const Skips& v) { return v.empty(); }
};

// The agreed base reads and writes as the index it holds.
template <>
struct zorv::base::json::Codec<zorv::devsync::agreedBase> {
  using Index = zorv::devsync::Index;
  using agreedBase = zorv::devsync::agreedBase;
  static void Write(Writer& w, const agreedBase& v) { Codec<Index>::Write(w, v.index()); }
  static void Read(Source& s, agreedBase* out, Reader& r) {
    Index index = out->index();
    Codec<Index>::Read(s, &index, r);
    *out = agreedBase(std::move(index));
  }
  static bool IsEmpty(const agreedBase& v) { return v.empty(); }
};

// A last scan reads and writes as an optional index: absent is null, present and empty {}.
template <>
struct zorv::base::json::Codec<zorv::devsync::lastScan> {
  using Index = zorv::devsync::Index;
  using lastScan = zorv::devsync::lastScan;
  static void Write(Writer& w, const lastScan& v) {
    if (!v) {
      w.Null();
    } else {
      Codec<Index>::WriteItems(w, *v);
    }
  }
  static void Read(Source& s, lastScan* out, Reader& r) {
    if (s.Peek() == Value::Type::kNull) {
      s.Null();
      *out = lastScan();
      return;
    }
    Index index = *out ? *out->shared() : Index{};
    Codec<Index>::Read(s, &index, r);
    *out = lastScan(std::move(index));
  }
  static bool IsEmpty(const lastScan& v) { return !v; }
};

namespace zorv::devsync {

// What a link is doing.
struct Status {
  std::string State;
  std::string Detail;
  int64_t Files = 0;
  int64_t FilesDone = 0;
  int64_t Bytes = 0;
  int64_t BytesDone = 0;
  std::string Current;
  int64_t Held = 0;
  std::string Reason;  // "asked", "relay" or "unreachable"
  Skips Skipped;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using S = Status;
    return std::make_tuple(json::F("state", &S::State),
                           json::F("detail", &S::Detail, json::kOmitEmpty),
                           json::F("files", &S::Files, json::kOmitEmpty),
                           json::F("filesDone", &S::FilesDone, json::kOmitEmpty),
                           json::F("bytes", &S::Bytes, json::kOmitEmpty),
                           json::F("bytesDone", &S::BytesDone, json::kOmitEmpty),
                           json::F("current", &S::Current, json::kOmitEmpty),
                           json::F("held", &S::Held, json::kOmitEmpty),
                           json::F("reason", &S::Reason, json::kOmitEmpty),
                           json::F("skipped", &S::Skipped, json::kOmitEmpty));
  }
};

// One link as the Devices page gets it: the link's keys, then its status.
struct LinkView {
  devsync::Link Link;
  devsync::Status Status;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::tuple_cat(json::Embed(&LinkView::Link),
                          std::make_tuple(json::F("status", &LinkView::Status)));
  }
};

// A single-file transfer as the page shows it.
struct Transfer {
  std::string ID;
  std::string Device;
  std::string DeviceName;
  std::string Name;
  int64_t Size = 0;
  int64_t Done = 0;
  std::string State;  // "waiting", "moving" or "failed"
  std::string Error;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using T = Transfer;
    return std::make_tuple(
        json::F("id", &T::ID), json::F("device", &T::Device), json::F("deviceName", &T::DeviceName),
        json::F("name", &T::Name), json::F("size", &T::Size), json::F("done", &T::Done),
        json::F("state", &T::State), json::F("error", &T::Error, json::kOmitEmpty));
  }
};

// What the Devices page gets; its lists are never null.
struct View {
  std::optional<std::vector<LinkView>> links;
  std::optional<std::vector<Transfer>> outgoing;
  std::optional<std::vector<Transfer>> incoming;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("links", &View::links), json::F("outgoing", &View::outgoing),
                           json::F("incoming", &View::incoming));
  }
};

// A file of a link that the other computer is reading right now.
struct serving {
  int active = 0;
  std::string name;
  int64_t size = 0;
  int64_t done = 0;
};

// One folder offered for picking.
struct Folder {
  std::string Name;
  std::string Path;
  bool Synced = false;  // a synced folder or inside one

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("name", &Folder::Name), json::F("path", &Folder::Path),
                           json::F("synced", &Folder::Synced, json::kOmitEmpty));
  }
};

// One answer to "folders": a folder's sub-folders and the places worth starting from.
struct FolderList {
  std::string Path;  // empty for the places alone
  std::string Parent;
  std::string Sep;
  std::string Inbox;
  std::vector<Folder> Places;
  std::vector<Folder> Folders;
  bool Empty = false;
  bool Synced = false;
  bool Whole = false;
  bool Holds = false;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using L = FolderList;
    return std::make_tuple(json::F("path", &L::Path),
                           json::F("parent", &L::Parent, json::kOmitEmpty), json::F("sep", &L::Sep),
                           json::F("inbox", &L::Inbox), json::F("places", &L::Places),
                           json::F("folders", &L::Folders), json::F("empty", &L::Empty),
                           json::F("synced", &L::Synced, json::kOmitEmpty),
                           json::F("whole", &L::Whole, json::kOmitEmpty),
                           json::F("holds", &L::Holds, json::kOmitEmpty));
  }
};

// The body of "sync-link", "sync-linked", "sync-unlink" and "sync-changed".
struct linkMessage {
  std::string id;
  std::string mode;
  std::string name;
  std::string theirDir;
  std::string dir;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using M = linkMessage;
    return std::make_tuple(json::F("id", &M::id), json::F("mode", &M::mode, json::kOmitEmpty),
                           json::F("name", &M::name, json::kOmitEmpty),
                           json::F("theirDir", &M::theirDir, json::kOmitEmpty),
                           json::F("dir", &M::dir, json::kOmitEmpty));
  }
};

// The body of "sync-file" and "sync-got-file".
struct fileMessage {
  std::string id;
  std::string name;
  int64_t size = 0;
  int64_t mod = 0;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using M = fileMessage;
    return std::make_tuple(json::F("id", &M::id), json::F("name", &M::name, json::kOmitEmpty),
                           json::F("size", &M::size, json::kOmitEmpty),
                           json::F("mod", &M::mod, json::kOmitEmpty));
  }
};

// The body of "sync-keep".
struct keepMessage {
  std::string id;
  std::vector<std::string> paths;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("id", &keepMessage::id), json::F("paths", &keepMessage::paths));
  }
};

// The eight message types folder sync tells.
inline const std::vector<std::string> Messages = {"sync-link",     "sync-linked", "sync-unlink",
                                                  "sync-changed",  "sync-hello",  "sync-file",
                                                  "sync-got-file", "sync-keep"};

inline const base::Error ErrWaitsForYes = base::New("it waits for a yes on the other computer");

struct Config {
  std::string State;  // the folder of sync.json and the link-<id>.json files
  std::shared_ptr<devsync::Transport> Transport;
  std::string ID;    // this computer's device ID
  std::string Name;  // this computer's name as the others show it
  std::function<std::string()> Inbox;
  std::function<base::Error(const std::string& path)> Bin;
  std::function<void()> Changed;
  std::function<void(const std::string& device_name, const std::string& path)> Received;
  std::function<void(const std::string& device_name, const devsync::Link& link)> Linked;
  bool Fold = false;
  std::optional<base::Logger> Log;  // none: the program's default logger
  std::function<base::Time()> Now;
  std::function<std::vector<Folder>()> Places;  // none: the home folder's places and the mounts
  std::function<std::string()> Home;            // none: $HOME
};

class FileSends;
class FolderPicker;
class LinkControl;
class LoopSteps;
class PeerDoor;
class TestSeams;

class Syncer {
 public:
  // Reads sync.json; a file that can't be read or parsed fails with "couldn't read what's
  // synced: " and the cause, and stays as it was. Every saved link is due.
  static base::Result<std::unique_ptr<Syncer>> New(Config cfg);

  ~Syncer();
  // Stops taking tasks and joins every task the syncer started; called at exit.
  void Close();

  // The loop: greets the other computers, then makes a pass every 20 seconds or when poked,
  // until ctx ends.
  void Run(const base::Context& ctx);

  // The syncer's features, each a narrow class over this syncer that a caller takes for a call
  // or a few: a copy must not outlive the syncer.
  // The links: adding, removing, pausing, moving, and the yes a held plan waits for
  // (link_control.hpp).
  LinkControl Links();
  // Single files sent to another computer (file_sends.hpp).
  FileSends Sends();
  // The folders offered for picking, of another computer and of this one (folder_picker.hpp).
  FolderPicker Picker();
  // Messages and requests from other computers (peer_door.hpp).
  PeerDoor Peers();
  // The loop's steps, one at a time (loop_steps.hpp).
  LoopSteps Loop();

  // What listing answers: this computer's files of a link, its base, and the paths refused.
  struct listed {
    Index files;
    Index base;
    std::vector<std::string> refused;
  };

  // The link with that id, copied, and whether there is one.
  std::pair<devsync::Link, bool> link(const std::string& id);
  // Replaces the link's status whole, then tells the page.
  void setStatus(const std::string& id, Status status);
  // What the Devices page shows.
  devsync::View View();
  // Wakes the loop without waiting; a signal already waiting makes this one needless.
  void poke();
  // Forgets the link here; its files stay.
  void forgetLink(const std::string& id);
  // Changes the saved link in place, marks it due and saves sync.json.
  base::Error update(const std::string& id, const std::function<void(devsync::Link&)>& change);
  // Writes link-<id>.json from the loaded memory, outside the lock; an older copy never lands
  // after a newer one.
  void saveMemory(const std::string& id);
  // Reads link-<id>.json into the memories, outside the lock, unless the link's memory is loaded
  // already; every step that then uses the memory under the lock calls it first.
  void loadMemory(const std::string& id);

  // Scans the link's folder (scan) with previous for sums, through the link's Scanner, which
  // walks only what changed since its last scan.
  base::Result<detail::SharedScan> scanLink(const devsync::Link& link,
                                            const std::shared_ptr<const Index>& previous);

  // Checks, before a scan of the link's folder is trusted, that the folder is still a mount point
  // exactly when it was one at the last scan: a disk that isn't mounted leaves an empty folder,
  // which would read as every file deleted. ErrFolderMissing when that changed; the first scan
  // records it.
  base::Error checkMount(const std::string& id, const std::string& dir);

  // Carries out one plan on the link's folder; whether a file on disk changed.
  [[nodiscard]] std::pair<bool, base::Error> apply(const base::Context& ctx, const Index& local,
                                                   std::vector<Action> actions,
                                                   const devsync::Link& link);
  // Records which files the link leaves out and why.
  void noteSkipped(const devsync::Link& link, const std::vector<std::string>& left_out,
                   const std::vector<std::string>& refused,
                   const std::vector<std::string>& clashes);
  // Fetches the other computer's file for a pull into its part file; apply moves it into place.
  base::Error pull(const base::Context& ctx, const std::function<void(int64_t)>& progress,
                   const devsync::Link& link, const Action& action);
  // Fetches into the part file at part, resuming from its length.
  base::Error fetch(const base::Context& ctx, const std::string& device, const std::string& part,
                    int64_t size, int64_t mod, Request request,
                    const std::function<void(int64_t)>& progress);
  // Removes the parts folders of folders when no other task runs and they are empty.
  void tidyParts(const std::string& task, const std::vector<std::string>& folders);
  // Removes the parts in folder's parts folder that no pull in wanted names, when no other task
  // runs.
  void dropParts(const std::string& task, const std::string& folder,
                 const std::unordered_set<std::string>& wanted);
  // Moves within folder without replacing anything.
  base::Error moveWithin(const std::string& folder, const std::string& from, const std::string& to);

 private:
  // The narrow classes hold the syncer's features and reach its state as friends; what stays
  // here is shared by them and the loop.
  friend class LinkControl;
  friend class FileSends;
  friend class FolderPicker;
  friend class PeerDoor;
  friend class LoopSteps;
  friend class TestSeams;

  explicit Syncer(Config cfg);
  void helloAll(const base::Context& ctx);
  void runLink(const base::Context& ctx, const std::string& id);
  // Tells a message on a task of its own, within 20 seconds; a failure is only logged.
  void tell(const base::Context& ctx, const std::string& device, const std::string& type,
            std::string body);
  // The kinds of the syncer's tasks, each on a bounded group of its own, so that no kind waits
  // for another: link sessions, receives of offered files, and messages told.
  enum class work { kSessions, kReceives, kTells };
  // Starts fn on the group of its kind; false once the syncer is closed.
  bool go(work kind, std::function<void()> fn);
  // A context that ends only when the syncer closes, for messages told after their caller ended.
  const base::Context& detached() const { return tells_->Context(); }
  // Marks the link or single-file transfer with that key as running, or not: the loop starts no
  // second task for it, and parts folders are tidied only while no other task runs.
  void setRunning(const std::string& key, bool running);
  std::string home();
  // The folders of the saved links, copied.
  std::vector<std::string> linkDirs();

  // A copy of sync.json's contents taken under mu_ and written once it is released; none when
  // nothing changed.
  struct toSave {
    std::optional<saved> copy;
    uint64_t seq = 0;
  };
  toSave saveLaterLocked();
  void save(toSave pending);
  // The link's loaded memory; loadMemory comes first (a link forgotten since gets an empty one).
  memory& memoryOf(const std::string& id);
  // Tidying parts folders runs outside mu_ while no other task runs: beginTidy says whether the
  // task may tidy and marks it, endTidy ends the mark, and a task that starts meanwhile waits in
  // awaitTidy before it makes any part.
  bool beginTidy(const std::string& task);
  void endTidy();
  void awaitTidy();
  // Changes the link's base in memory; its size after.
  size_t record(const std::string& id, const std::function<void(Index&)>& change);

  // Writes of one kind of file in the order their copies were taken under mu_: a copy older than
  // one already written is dropped, so that a file only ever moves forward.
  class saves {
   public:
    // The next copy's number for the file key; taken under mu_ with the copy.
    uint64_t take(const std::string& key) { return ++taken_[key]; }
    // Writes copy seq of key with writer, unless a newer copy of it was written already.
    base::Error write(const std::string& key, uint64_t seq,
                      const std::function<base::Error()>& writer);

   private:
    std::map<std::string, uint64_t> taken_;  // guarded by the Syncer's mu_
    // Serialises the writes themselves, which block: a plain lock on purpose.
    std::mutex mu_;
    std::map<std::string, uint64_t> written_;  // guarded by mu_
  };

  Config cfg_;
  base::Chan<bool> kick_{1};
  base::Mutex mu_;
  base::CondVar tidied_;  // signalled when tidying_ ends
  bool tidying_ = false;
  saved saved_;
  std::map<std::string, Status> status_;
  std::map<std::string, bool> running_;
  std::map<std::string, bool> again_;
  std::map<std::string, bool> due_;
  std::map<std::string, base::Time> retryAt_;
  std::map<std::string, int> retries_;
  std::map<std::string, base::Time> lastRun_;
  std::map<std::string, bool> approved_;
  std::map<std::string, std::vector<std::string>> heldPaths_;
  std::map<std::string, std::set<std::string>> kept_;
  std::map<std::string, Transfer> progress_;
  std::map<std::string, memory> mem_;
  std::map<std::string, Skips> skipped_;
  std::map<std::string, std::vector<std::string>> refused_;
  std::map<std::string, serving> serving_;
  // Each link's Scanner, for its folder; a scan runs outside mu_ under the Scanner's own lock.
  std::map<std::string, std::shared_ptr<detail::Scanner>> scanners_;

  saves sync_saves_;    // sync.json
  saves memory_saves_;  // link-<id>.json, by link
  // Serialises adding links: the overlap test and the choice of a folder read the disk outside
  // mu_, and two additions must not both pass it. A plain lock: blocking under it is its purpose.
  std::mutex adding_mu_;
  // The paths a yes let through, per link: a held plan binning anything else is held again.
  std::map<std::string, std::set<std::string>> approvedPaths_;
  // What each link's last plan was made from, when that plan was empty and was carried out: the
  // other computer's listing (its text's SHA-256), this computer's scan and its base. A session
  // that meets the very same again has nothing to do, and neither decodes the listing nor plans.
  struct plannedFrom {
    std::string sum;
    std::shared_ptr<const Index> scan, base;
  };
  std::map<std::string, plannedFrom> planned_;
  // Each link's last "index" answer, kept with the scan, base and refused paths it was made from
  // while they stay the same, so that an idle link's folder is not encoded again.
  struct answered {
    std::shared_ptr<const Index> files, base;
    std::vector<std::string> refused;
    std::shared_ptr<const std::string> text;
  };
  std::map<std::string, answered> answered_;
  // The links forgotten in this run: a session or an answer still under way writes no memory for
  // them.
  std::set<std::string> forgotten_;
  // The links whose listings had entries that can't be synced, which are logged once.
  std::set<std::string> dropsLogged_;

  std::unique_ptr<base::Tasks> sessions_, receives_, tells_;
  base::Duration base_every_ = std::chrono::seconds(2);
  int base_count_ = 1000;
};

// The part file's name for a version of a path: 16 hex digits of the FNV-1a hash of
// "path|size|mod", then ".part".
std::string partName(const std::string& rel, const Entry& entry);
// The parts folder of folder, made when missing (a failure to make it is left to the file's own
// open to report).
std::string partsDir(const std::string& folder);
// Removes each emptied folder and its emptied parents, never folder itself.
void tidy(const std::string& folder, std::vector<std::string> rels);
// Whether path is a regular file of the entry's size and time (links not followed).
bool unchanged(const std::string& path, const Entry& entry);
// Whether anything is at path (links not followed).
bool exists(const std::string& path);
// The longest name, in bytes, that folder's disk holds (255 when it can't be told).
size_t nameMax(const std::string& folder);
// Whether every part of the "/"-separated rel is at most max bytes long.
bool namesFit(std::string_view rel, size_t max);
// Whether path is as the scan saw the relative path rel: absent when the index has no entry.
bool absentOrUnchanged(const std::string& path, const Index& index, const std::string& rel);
// Makes the folders of rel's parent inside folder; a file or link on the way is refused.
base::Error safeParent(const std::string& folder, const std::string& rel);
// Copies from to to within folder through a flushed temporary in the parts folder, with the
// given modification time.
base::Error copyWithin(const std::string& folder, const std::string& from, const std::string& to,
                       int64_t mod);
// Renames from to to, failing with "<name> is there already" when something is at to.
base::Error renameNoReplace(const std::string& from, const std::string& to);

// The last element of a "/"-separated path.
std::string lastElement(const std::string& path);
// Whether path is a folder, symbolic links followed.
bool isFolder(const std::string& path);
// Whether path is a whole drive or the home folder (home cleaned; empty: only roots count).
bool whole(const std::string& path, const std::string& home);
// Whether the entry name of folder is a folder, or a symbolic link to one.
bool isDir(const std::string& folder, const std::string& name);
// Whether path is folder or lies inside it: the cleaned texts compared exactly, or the folder's
// device and inode found among path's and its parents' (a case-blind file system).
bool inside(const std::string& path, const std::string& folder);
// The same test by Windows path rules, letter case ignored.
bool insideWindows(std::string_view path, std::string_view folder);
// The refusal for a folder that overlaps one already synced with that computer.
base::Error alreadySynced(const std::string& folder, const std::string& other,
                          const std::string& device_name);
// The first free name for a file in folder: name, then "stem (2).ext" and so on.
std::string freeName(const std::string& folder, const std::string& name);
// The last element of name ("/" and "\" both separators) when it is a portable, synced name;
// else fallback + a safe form of who.
std::string arrivingName(std::string_view name, std::string_view fallback, std::string_view who);
// The wait after n failures in a row: 60 seconds doubled n times, at most 15 minutes.
base::Duration backoff(int n);
// Moves a file to the desktop's Trash.
base::Error Trash(const std::string& path);

inline const base::Error ErrNotSent = base::New("it isn't sent anymore");

}  // namespace zorv::devsync
