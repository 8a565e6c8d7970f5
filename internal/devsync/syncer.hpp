// The folder sync engine: one Syncer per program run keeps the synced folder pairs (links) and
// the single files passed between computers in sync.json, each link's memory (the base both
// computers last agreed on, and this computer's last scan) in link-<id>.json, and under one lock
// what each link and each transfer is doing now, one record for each. It carries out plans on
// this computer's folders.
// What it saves is in records.hpp and memory.hpp, what the page gets in views.hpp, what it tells
// other computers in messages.hpp, and its file helpers in disk.hpp.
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
#include "devsync/disk.hpp"
#include "devsync/memory.hpp"
#include "devsync/messages.hpp"
#include "devsync/records.hpp"
#include "devsync/scanner.hpp"
#include "devsync/transport.hpp"
#include "devsync/views.hpp"

namespace zorv::devsync {

// A file of a link that the other computer is reading right now.
struct serving {
  int active = 0;
  std::string name;
  int64_t size = 0;
  int64_t done = 0;
};

// What a Syncer is made with.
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

  // What the Devices page shows.
  devsync::View View();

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

 private:
  // The narrow classes are not separate owners: each is a view of this one syncer, holding the
  // bodies of its feature and working on the state below, under mu_, as a friend. What stays
  // here as functions is shared by them and the loop.
  friend class LinkControl;
  friend class FileSends;
  friend class FolderPicker;
  friend class PeerDoor;
  friend class LoopSteps;
  friend class TestSeams;

  explicit Syncer(Config cfg);

  // The link with that id, copied, and whether there is one.
  std::pair<devsync::Link, bool> link(const std::string& id);
  // Replaces the link's status whole, then tells the page.
  void setStatus(const std::string& id, Status status);
  // Wakes the loop without waiting; a signal already waiting makes this one needless.
  void poke();
  // Forgets the link here, and everything this run kept of it; its files stay.
  void forgetLink(const std::string& id);
  // Changes the saved link in place, marks it due and saves sync.json.
  base::Error update(const std::string& id, const std::function<void(devsync::Link&)>& change);
  // Writes link-<id>.json from the loaded memory, outside the lock; an older copy never lands
  // after a newer one.
  void saveMemory(const std::string& id);
  // Reads link-<id>.json into the link's state, outside the lock, unless its memory is loaded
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

  // What a link's last plan was made from, when that plan was empty and was carried out: the
  // other computer's listing (its text's SHA-256), this computer's scan and its base. A session
  // that meets the very same again has nothing to do, and neither decodes the listing nor plans.
  struct plannedFrom {
    std::string sum;
    std::shared_ptr<const Index> scan, base;
  };
  // A link's last "index" answer, kept with the scan, base and refused paths it was made from
  // while they stay the same, so that an idle link's folder is not encoded again.
  struct answered {
    std::shared_ptr<const Index> files, base;
    std::vector<std::string> refused;
    std::shared_ptr<const std::string> text;
  };

  // Everything this run keeps of one link beside its saved record: made when first needed and
  // dropped whole when the link is forgotten (only the mark of a session still running stays,
  // until that session ends). Its fields are guarded by mu_.
  struct linkState {
    std::optional<Status> status;  // none: "waiting"
    bool running = false;          // a session runs: the loop starts no second one
    bool again = false;            // it was due again while its session ran
    bool due = false;
    std::optional<base::Time> lastRun;  // when its last session started
    // The wait after failed sessions.
    std::optional<base::Time> retryAt;
    int retries = 0;
    // The paths a held plan waits for a yes on; the yes, and the paths it let through (a held
    // plan binning anything else is held again); the paths a no kept here.
    std::vector<std::string> heldPaths;
    bool approved = false;
    std::set<std::string> approvedPaths;
    std::set<std::string> kept;
    std::optional<memory> mem;         // link-<id>.json, once loaded
    Skips skipped;                     // the files it leaves out, as the page shows them
    std::vector<std::string> refused;  // the paths that clash by case here
    serving served;                    // the file the other computer reads now
    // Its Scanner, for its folder; a scan runs outside mu_ under the Scanner's own lock.
    std::shared_ptr<detail::Scanner> scanner;
    std::optional<plannedFrom> planned;
    std::optional<answered> answer;
    bool dropsLogged = false;  // its listings' entries that can't be synced were logged
  };
  // Everything this run keeps of one single-file transfer beside its saved record.
  struct transferState {
    bool running = false;  // a receive runs
    std::optional<base::Time> retryAt;
    int retries = 0;
    std::optional<Transfer> progress;  // none: "waiting", nothing done
  };
  // The link's state, made when missing; under mu_.
  linkState& stateOf(const std::string& id) { return links_[id]; }
  // The transfer's progress, made when missing; under mu_.
  Transfer& progressOf(const std::string& id) {
    std::optional<Transfer>& p = transfers_[id].progress;
    if (!p) p.emplace();
    return *p;
  }
  // The link's loaded memory; loadMemory comes first (a link forgotten since gets an empty one).
  memory& memoryOf(const std::string& id);
  // Marks the link's session, or the transfer's receive, as running or not: the loop starts no
  // second one, and parts folders are tidied only while no other task runs.
  void setRunning(const std::string& id, bool running);
  void setReceiving(const std::string& id, bool running);
  // Drop what is kept of a link forgotten, or of a transfer no longer saved: all of it, or all but
  // the mark of a task of it still running, whose end calls them again; under mu_.
  void dropIfGoneLocked(const std::string& id);
  void dropTransferIfGoneLocked(const std::string& id);

  Config cfg_;
  base::Chan<bool> kick_{1};
  base::Mutex mu_;
  base::CondVar tidied_;  // signalled when tidying_ ends
  bool tidying_ = false;
  saved saved_;
  std::map<std::string, linkState> links_;          // by link id
  std::map<std::string, transferState> transfers_;  // by transfer id
  // The links forgotten in this run: a session or an answer still under way keeps no state and
  // writes no memory for them.
  std::set<std::string> forgotten_;

  saves sync_saves_;    // sync.json
  saves memory_saves_;  // link-<id>.json, by link
  // Serialises adding links: the overlap test and the choice of a folder read the disk outside
  // mu_, and two additions must not both pass it. A plain lock: blocking under it is its purpose.
  std::mutex adding_mu_;

  std::unique_ptr<base::Tasks> sessions_, receives_, tells_;
  base::Duration base_every_ = std::chrono::seconds(2);
  int base_count_ = 1000;
};

// The wait after n failures in a row: 60 seconds doubled n times, at most 15 minutes.
base::Duration backoff(int n);

}  // namespace zorv::devsync
