// The folder sync engine: one Syncer per program run keeps the synced folder pairs (links) and
// the single files passed between computers in sync.json, each link's memory (the base both
// computers last agreed on, and this computer's last scan) in link-<id>.json, and under one lock
// the tables of what each link is doing now. It carries out plans on this computer's folders.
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

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "devsync/devsync.hpp"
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

// The whole of link-<id>.json.
struct memory {
  Index base;                    // what both computers last agreed each path to be
  std::optional<Index> scanned;  // this computer's last scan; none before the first
  // Whether the link's folder was a mount point at the last scan: an unmounted disk leaves an
  // empty folder that must not read as every file deleted.
  bool mount = false;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("base", &memory::base),
                           json::F("scanned", &memory::scanned, json::kOmitEmpty),
                           json::F("mount", &memory::mount, json::kOmitEmpty));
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
  std::vector<Skip> Skipped;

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
};

class Syncer {
 public:
  // Reads sync.json; a file that can't be read or parsed fails with "couldn't read what's
  // synced: " and the cause, and stays as it was. Every saved link is due.
  static base::Result<std::unique_ptr<Syncer>> New(Config cfg);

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

  // Checks, before a scan of the link's folder is trusted, that the folder is still a mount point
  // exactly when it was one at the last scan: a disk that isn't mounted leaves an empty folder,
  // which would read as every file deleted. ErrFolderMissing when that changed; the first scan
  // records it.
  base::Error checkMount(const std::string& id, const std::string& dir);

  // Carries out one plan on the link's folder; whether a file on disk changed.
  std::pair<bool, base::Error> apply(const base::Context& ctx, const Index& local,
                                     std::vector<Action> actions, const devsync::Link& link);
  // Records which files the link leaves out and why.
  void noteSkipped(const devsync::Link& link, const std::vector<std::string>& left_out,
                   const std::vector<std::string>& refused,
                   const std::vector<std::string>& clashes);
  // Fetches the other computer's file for a pull and moves it into place.
  // still_there tells, just before the move, whether the target is still as it was when the
  // pull began (a fetch can take hours; the user may have saved the file meanwhile).
  base::Error pull(const base::Context& ctx, const std::function<void(int64_t)>& progress,
                   const devsync::Link& link, const Action& action,
                   const std::function<bool()>& still_there = {});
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

  // Test seams.
  base::Chan<bool>& kick() { return kick_; }
  bool due(const std::string& id);
  memory memoryCopy(const std::string& id);
  void setServing(const std::string& id, serving s);
  void setRunning(const std::string& key, bool running);
  // How often the base is saved during apply: at most every interval or every count actions.
  void setBaseSaving(base::Duration interval, int count);

 private:
  explicit Syncer(Config cfg);
  void saveLocked();
  memory& memoryOf(const std::string& id);
  void record(const std::string& id, const std::function<void(Index&)>& change);

  Config cfg_;
  base::Chan<bool> kick_{1};
  std::mutex mu_;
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
  std::map<std::string, std::vector<Skip>> skipped_;
  std::map<std::string, std::vector<std::string>> refused_;
  std::map<std::string, serving> serving_;

  // Saves of link memories: a sequence number taken under mu_ with the copy, and the newest one
  // written, so that two saves of one link never land out of order.
  std::mutex save_mu_;
  std::map<std::string, uint64_t> mem_seq_;
  std::map<std::string, uint64_t> mem_written_;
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

inline const base::Error ErrNotSent = base::New("it isn't sent anymore");

}  // namespace zorv::devsync
