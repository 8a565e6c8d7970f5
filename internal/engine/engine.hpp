// The download engine: it owns the download list for the program's lifetime, runs each download
// through the runner of its kind, queues downloads by their queues' limits, saves the list to
// list.json in the background and announces every change as events.
//
// One lock guards the engine's state; every public method takes it. Runners work without it and
// report through their Reporter, which takes it for each call. Events and save requests never
// block: a subscriber that falls behind loses events, and saves are coalesced. The disk is never
// asked anything under the lock: what a file operation needs is copied under it, the operation
// runs without it, and what changed meanwhile is checked again under it.
//
// The engine is the front door: it keeps the list, adding and the events, and hands out its
// features as narrow classes over itself: the queues (queue_control.hpp), the actions on downloads
// (download_actions.hpp), moving files and settling clashes (file_control.hpp), and what players
// and the browser ask of downloads (handoffs.hpp). Its chores have classes of their own: the saver
// of list.json (saver.hpp), the event hub (event_hub.hpp), the line-up of runs (lineup.hpp), the
// file operations (file_ops.hpp); every thread it starts is a task of its own base::Tasks group,
// besides the saver's and the event hub's threads (docs/threads.md).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "checksum/checksum.hpp"
#include "engine/add_request.hpp"
#include "engine/disk.hpp"
#include "engine/download.hpp"
#include "engine/events.hpp"
#include "engine/file_ops.hpp"
#include "engine/files.hpp"
#include "engine/lineup.hpp"
#include "engine/runner.hpp"
#include "engine/saver.hpp"
#include "engine/settings.hpp"
#include "ratelimit/ratelimit.hpp"

namespace zorv::engine {

namespace detail {
// Marks the calling thread as one of the engine's own (entry.hpp says why).
void markOwnThread();
}  // namespace detail

class DownloadActions;
class EventHub;
class FileControl;
class Handoffs;
class QueueControl;

inline const base::Error ErrNoSuchDownload = base::New("no such download");
inline const base::Error ErrShutDown = base::New("engine is shut down");
inline const base::Error ErrNeedAddress = base::New("need an http or https address");
inline const base::Error ErrBadClip = base::New("a clip has to end after it starts");
// A clip that starts or ends past the media's known length; one past a day when the length isn't
// known (no sane clip: ffmpeg would fail on it, and its name would read as nonsense).
inline const base::Error ErrClipPastEnd = base::New("a clip has to lie within the video's length");
inline const base::Error ErrClipTooLate =
    base::New("a clip has to lie within the first 24 hours of the video");
inline const base::Error ErrCantDownloadKind =
    base::New("this kind of address can't be downloaded yet");
// A request whose folder is not a full path could land anywhere relative to the program.
inline const base::Error ErrBadAnswer = base::New("answer skip, replace or both");
inline const base::Error ErrNotThere =
    base::New("it isn't waiting on a file already in its folder");
inline const base::Error ErrFolderNotFull = base::New("the folder has to be a full path");

// Looks up a published checksum for a finished download: the sum and where it was found ("file",
// "github"). An error or a zero sum means nothing was found.
using ChecksumFinder = std::function<base::Result<std::pair<checksum::Sum, std::string>>(
    const base::Context& ctx, const Download& download)>;

// What New takes. Every hook may be left empty.
struct Options {
  std::shared_ptr<engine::Store> Store;  // list.json
  // The runner of each kind; a download whose kind has none can't be added or started.
  std::map<Kind, std::shared_ptr<Runner>> Runners;
  std::string WorkRoot;  // the folder that holds the work folders
  engine::Settings Settings;
  std::optional<base::Logger> Log;  // none: the program's default logger
  // Whether two paths lie on one volume; none: parts always stay in the work root.
  std::function<bool(const std::string&, const std::string&)> SameDrive;
  // Hides a folder; none: the parts folder stays visible.
  std::function<base::Error(const std::string& path)> Hide;
  // Marks a finished file as downloaded from the internet; none: files are not marked.
  std::function<base::Error(const std::string& path, const std::string& address,
                            const std::string& page)>
      Mark;
  // Receives queue events, one at a time, in order, outside the engine's lock; none: no queue
  // events are sent.
  std::function<void(const QueueEvent&)> OnQueueEvent;
  ChecksumFinder FindChecksum;  // none: no look-up
  // How long Remove waits for a run to stop before it removes the download anyway; zero: 10 s.
  base::Duration RemoveWait{};
  // The file-system questions about downloads' paths; none: the system's.
  std::shared_ptr<engine::Disk> Disk;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Loads the list, sweeps leftover work folders, starts the saver, and starts what waits in the
  // queue "main". The engine is destroyed when its last owner lets go; never on one of its own
  // threads (inside a hook, say), but then on a thread of the program's that is there for that.
  static std::shared_ptr<Engine> New(Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Copies of every download, most recently added first.
  std::vector<Download> List() const;
  // Shows fn every download in List's order, under the engine's lock, for a reader of the whole
  // list that needs no copy of it. fn only reads: it keeps no reference past its call, calls
  // nothing of the engine's and never blocks (no disk, network or wait), since every caller of the
  // engine waits meanwhile.
  void Each(const std::function<void(const Download&)>& fn) const;
  // A copy of the download with this id, or ErrNoSuchDownload.
  base::Result<Download> Get(std::string_view id) const;
  // Replaces the settings: speed limits apply at once, queues whose limit went down send their
  // surplus runs back in line, and waiting downloads may start.
  void SetSettings(Settings settings);
  // Stops every run (waiting for them until ctx ends), saves the list a last time, and refuses
  // further additions. A second call returns at once.
  void Shutdown(const base::Context& ctx);

  struct Subscriber {
    std::shared_ptr<base::Chan<Event>> Events;  // holds up to 256 events
    std::function<void()> End;                  // stops the events; a second call does nothing
    // Events lost because the queue was full; a subscriber that sees it grow has missed changes.
    std::shared_ptr<std::atomic<int64_t>> Dropped;
  };
  Subscriber Subscribe();

  // Adding (one download, or a batch announced by one "reset").
  struct Added {
    engine::Download Download;
    bool Existed = false;  // the same download was already in the list
  };
  base::Result<Added> Add(const AddRequest& request);
  struct AddedMany {
    int64_t Added = 0;
    int64_t Existed = 0;
    base::Error Err;  // the first failure, which ended the batch
  };
  AddedMany AddMany(const std::vector<AddRequest>& requests);

  // The download's activity lines, oldest first.
  base::Result<std::vector<engine::Said>> Activity(std::string_view id) const;

  // What the Save window answers for a pending download (DownloadActions::Confirm).
  struct ConfirmRequest {
    std::string Directory;  // empty keeps the download's folder
    std::string Filename;   // empty keeps the download's name
    bool Paused = false;    // placed paused instead of queued
    bool Replace = false;   // an existing file of that name is to be replaced
    std::string Queue;      // empty keeps the download's queue
  };

  // The engine's features beyond the list, each a narrow class over this engine that a caller
  // takes for a call or a few: a copy must not outlive the engine.
  // The queues: running and stopping them, and their downloads' order (queue_control.hpp).
  QueueControl Queues();
  // Actions on single downloads and on all of them, fresh links, checks and getting again
  // (download_actions.hpp).
  DownloadActions Actions();
  // Moving files and the name clashes in their folders (file_control.hpp).
  FileControl Files();
  // What is downloaded already, and reading downloads as they grow (handoffs.hpp).
  engine::Handoffs Handoffs();

 private:
  // The narrow classes are not owners of their own: each is a view of this one engine, holding
  // the methods of its feature and working on the state below, under the engine's one lock, as a
  // friend. The engine alone owns that state; they keep none between calls.
  friend class QueueControl;
  friend class DownloadActions;
  friend class FileControl;
  friend class Handoffs;

  // Work done outside the lock; each finds its download again by id.
  void removeLoop();
  void finishRemove(std::string id, bool delete_file);
  void checkTask(std::string id, base::Context ctx, base::CancelFunc cancel, std::string path,
                 checksum::Algo algo, std::string want);
  base::Duration remove_wait_ = std::chrono::seconds(10);

  struct entry;
  using Entry = std::shared_ptr<entry>;
  // How a download's next run plays it.
  enum class Replay {
    Link,       // its link
    Page,       // its page again, after a refused caught link
    ShownPage,  // its refresh page, shown to the user
  };
  class reporter;

  explicit Engine(Options options);
  void init();

  // State, saving and work folders (state.cpp, work.cpp).
  base::Error load();
  // Asks the saver for a save, unless the engine is closed. A save asked without that check
  // (saver_->Mark) and waited for (saver_->WaitFor) serves a claim that must be on disk.
  void markDirty();
  // The list as the saver sees it, taken under the lock (saver.hpp).
  Saver::Taken savedRecords(const Saver::Seen& seen, const Saver::Known& known);
  void sweepWork();
  Entry find(std::string_view id) const;

  // Adding (add.cpp). A request is planned under the lock, a file of its name already in its
  // folder is looked for without it (lookIfThere), and add places it under the lock; add looks
  // at no folder itself.
  struct Plan {
    AddRequest request;  // with the captions defaults applied
    Download draft;      // the new download's fields from the request
    bool askIfThere = false;
  };
  struct There {
    std::string directory, filename;  // what was looked for
    std::optional<Clashes> found;     // none: nothing was looked for
  };
  base::Result<Plan> plan(AddRequest request) const;
  std::vector<There> lookIfThere(const std::vector<AddRequest>& requests) const;
  // Whether what was looked for still answers each request: the settings that a request's
  // folder and name come from may have changed since. Under the lock.
  bool lookedFor(const std::vector<AddRequest>& requests, const std::vector<There>& there) const;
  // Looks (lookIfThere), then takes the lock, looking again while what was looked for is stale.
  std::unique_lock<base::Mutex> lookThenLock(const std::vector<AddRequest>& requests,
                                             std::vector<There>* there);
  base::Result<Added> add(bool announce, AddRequest request, There* there);
  Entry sameDownload(std::string_view kind, const AddRequest& request);
  AddRequest withCaptions(std::string_view kind, AddRequest request) const;

  // Running (run.cpp).
  void schedule();
  void start(const Entry& e);
  void runTask(Entry e, std::shared_ptr<Runner> runner, base::Context ctx, base::CancelFunc cancel,
               std::shared_ptr<base::Chan<int>> stopped, Job job);
  void markDownloaded(const Entry& e);
  void finished(const Entry& e, const base::Error& err, bool cancelled);
  // Records how a run ended, under the lock; the files to delete once it is let go.
  std::vector<std::string> finishedLocked(const Entry& e, const base::Error& err, bool cancelled);
  bool armRetry(const Entry& e, const base::Error& err);
  void cancelRetry(entry& e);
  void retryFired(const Entry& e, uint64_t timer);
  void restart(const Entry& e, Replay replay);
  void resume(entry& e);

  // Queues (queues.cpp).
  std::string queueOf(const Download& d) const;
  // The list as the line-up sees it: the downloads queued, downloading or pausing, in list order,
  // with *at set to the place in the list of each.
  std::vector<Lineup::Slot> slots(std::vector<size_t>* at) const;
  Lineup::Slot slotOf(const entry& e) const;
  // Brings line_ up to date: a walk that puts only the places whose download changed (a new
  // version, a run started or ended), or every place once the list's order or the settings did.
  void syncLine();
  // Puts the download at this place of the list into line_.
  void putLine(size_t place);
  void trimToLimits(const Settings& old);
  std::shared_ptr<ratelimit::Limiter> limiter(const QueueSettings& q);
  void requeue(entry& e);
  void queueEvent(std::string_view kind, std::string_view queue);

  // Hooks that later work fills in; hooks_*.cpp hold their simple defaults.
  // A refused caught stream link is played again through its page.
  bool recatch(const Entry& e, const base::Error& err);
  // The failure means that the link expired: "error" with Expired set.
  bool expire(entry& e, const base::Error& err);
  // Starts the background look-up of a published checksum for a finished download.
  void lookForChecksum(const Entry& e, const Download& copy);
  // Stops a running checksum look-up or check.
  void stopChecking(entry& e);
  // May move a download's work folder to a parts folder on its destination's drive, and then
  // points *work_dir there. A run's task calls it before the runner starts, without the lock.
  void placeParts(const Entry& e, std::string* work_dir);
  // Moves a finished file where a move asked during its run wants it (run task, no lock).
  void moveFinished(const Entry& e);
  // Puts a finished download's file and its folder entry on the disk before it counts as done.
  base::Error syncFinished(const Entry& e, const std::string& synced);
  // The existing files and claimed paths that name would take in folder: the scan is taken under
  // the lock, the file operations look without it, and claimedNow checks again under it
  // whether another download has claimed one of the paths meanwhile.
  ClashScan clashScan(const entry& e) const;
  bool claimedNow(const entry& e, const Clashes& found) const;
  // The paths unfinished downloads write to.
  std::set<std::string, std::less<>> claimedPaths() const;

  std::shared_ptr<engine::Store> store_;
  std::map<Kind, std::shared_ptr<Runner>> runners_;
  std::function<base::Error(const std::string&, const std::string&, const std::string&)> mark_;
  base::Logger log_;
  ChecksumFinder find_checksum_;
  FileOps files_;  // work and parts folders, clashes, replaced files, moves

  mutable base::Mutex mu_;
  Settings settings_;
  std::deque<Entry> entries_;  // list order: the most recently added first
  bool closed_ = false;
  Lineup lineup_;  // which queues run, and what starts when
  // The line-up's view of the list, and what each of its places held when it was put.
  LineIndex line_;
  struct linePlace {
    const entry* e = nullptr;
    uint64_t version = 0;
    bool running = false;
  };
  std::vector<linePlace> line_places_;
  bool line_stale_ = true;  // the settings changed: every place is put again
  int64_t last_position_ = 0;
  std::map<std::string, std::shared_ptr<ratelimit::Limiter>, std::less<>> limiters_;
  uint64_t last_timer_ = 0;

  // Removals waiting for the removal worker, which runs while removing_ is set.
  std::deque<std::pair<std::string, bool>> removals_;
  bool removing_ = false;

  std::unique_ptr<Saver> saver_;      // list.json, written in the background
  std::shared_ptr<EventHub> events_;  // subscribers and the queue-event listener
  // Runs, removals, tidies and checks; their threads are the engine's own.
  base::Tasks tasks_{0, detail::markOwnThread};
};

namespace detail {
// "Trying again in 30 seconds (1 of 3)".
std::string retryNote(int64_t try_number, int64_t tries, base::Duration wait);
// Whether two addresses have the same host and port, ignoring case.
bool sameSite(std::string_view a, std::string_view b);
// "stream" for an address whose path names a stream manifest, else "http".
Kind guessKind(std::string_view address);
// Whether a valid clip lies within the media's length (seconds; 0 when not known), a second
// allowed for how lengths are rounded, or within a day when the length is not known:
// ErrClipPastEnd or ErrClipTooLate when it doesn't. An unset clip always fits.
base::Error clipFits(const clip::Range& clip, double length);
}  // namespace detail

}  // namespace zorv::engine
