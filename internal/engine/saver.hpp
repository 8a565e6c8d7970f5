// The saver of list.json: one background task that writes the list whenever it is marked dirty,
// at most one save pending however many changes arrive. While changes keep coming, its saves
// start at least a pause apart: a long list is megabytes to write, and a burst of changes (many
// small downloads starting, claiming and ending) would otherwise keep it writing without end. A
// caller that waits for its change to be on disk (SaveNow, WaitFor: a claimed path before a file
// takes it) never waits for that pause: it joins the save under way, or writes at once, and one
// save whose snapshot is taken after a caller's request answers it, so callers that wait together
// share one write; a background save whose changes such a write already holds is not made. It
// keeps the encoded text of every record it wrote, with the version the record had then, so a
// save re-encodes only the records that changed since the last one, and while the list holds the
// same records in the same order its snapshot copies only those; the bytes written are those of
// encoding the whole list afresh.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/blocking.hpp"
#include "base/chan.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "engine/download.hpp"

namespace zorv::engine {

// One record of the list as the owner sees it under its lock: Key names the record while it is
// listed, Version changes with every change of a saved field, only grows, and is never given to
// two states of any records (so a key used again by a new record never matches an old text), and
// Saved holds the saved copy when the saver asked for it (on the heap: the list is walked under
// the owner's lock, and a long list of records sized for a whole download would cost more than the
// walk). Place is the record's place in the list, in a snapshot of the changed records only.
struct SavedRecord {
  const void* Key = nullptr;
  uint64_t Version = 0;
  std::unique_ptr<Download> Saved;
  size_t Place = 0;
};

class Saver {
 public:
  using Record = SavedRecord;
  // Whether the saver holds the text of this record at this version.
  using Known = std::function<bool(const void* key, uint64_t version)>;
  // What the saver's last encoded snapshot held: the records' keys in list order, and the highest
  // version among them (0 before the first).
  struct Seen {
    const std::vector<const void*>& Keys;
    uint64_t Newest = 0;
  };
  // A snapshot of the list. Whole: every record in list order, with a saved copy of each one that
  // the saver does not know at its version. Otherwise the list holds Seen's keys in that order,
  // and Records are only those whose version is above Seen's Newest, each with a saved copy and
  // its Place. Newest is the highest version in the list.
  struct Taken {
    bool Whole = true;
    std::vector<Record> Records;
    uint64_t Newest = 0;
  };
  // Takes the snapshot under the owner's lock: whole, or only what changed when the list holds
  // the records Seen names in the same order (a walk that copies nothing else).
  using Snapshot = std::function<Taken(const Seen& seen, const Known& known)>;

  // The pause between the starts of two saves of the background task.
  static constexpr base::Duration kPause = std::chrono::milliseconds(20);

  Saver(std::shared_ptr<Store> store, base::Logger log, Snapshot snapshot,
        base::Duration pause = kPause);
  // Stops the task; never on the saver's own thread.
  ~Saver();
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Starts the background task; on_start runs first on its thread.
  void Start(std::function<void()> on_start);
  // Asks for a save without waiting; a request already pending absorbs it, and so does a save that
  // takes its snapshot after this call. Returns the request's number, for WaitFor.
  uint64_t Mark();
  // Ends the background task once the pending save is written (at once, without the pause), and
  // waits for it.
  void Stop();
  // Returns once a save that took its snapshot after this call has been written: by this thread,
  // or by another one whose save started meanwhile. Saves never overlap.
  void SaveNow();
  // Returns once the request Mark numbered is answered by a written save: at once when one was
  // written since, else as SaveNow.
  void WaitFor(uint64_t request);

 private:
  struct Cached {
    uint64_t version = 0;
    std::string text;   // the record's JSON as an item of the saved array
    uint64_t pass = 0;  // the last save that listed it
  };
  // Puts the list's text in text_.
  void encode(Taken& taken);
  // Writes the list unless a save that took its snapshot after request number asked was written.
  void save(uint64_t asked);
  // Whether a written save answered request number asked.
  bool answered(uint64_t asked);
  // Waits until the pause since the last save's start is over, or Stop.
  void pause();

  std::shared_ptr<Store> store_;
  base::Logger log_;
  Snapshot snapshot_;
  const base::Duration pause_;
  std::mutex save_mu_;  // serialises saves and guards what follows up to last_start_
  std::unordered_map<const void*, Cached> cache_;
  // The last encoded snapshot's records in list order: their keys, and their texts in cache_
  // (whose elements stay in place while they are listed).
  std::vector<const void*> keys_;
  std::vector<Cached*> order_;
  uint64_t newest_ = 0;  // the highest version in that snapshot
  // The last save's text: its room is used again, since a long list's text is megabytes.
  std::string text_;
  uint64_t pass_ = 0;                                      // saves encoded
  std::optional<base::MonoClock::time_point> last_start_;  // when the last save took its snapshot
  // Requests are numbered in the order they come; written_ is the highest number whose request a
  // written save answered.
  base::Mutex asked_mu_;
  uint64_t asked_ = 0;
  uint64_t written_ = 0;
  base::Chan<int> dirty_{1};
  // Set by Stop, which cuts the pause short.
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

namespace detail {
// The text of one record as an item of the indented saved array.
std::string savedItem(const Download& saved);
// The indented array of the given item texts, as encoding the list whole writes it.
std::string savedArray(const std::vector<const std::string*>& items);
// The same into *out, using its room.
void savedArray(const std::vector<const std::string*>& items, std::string* out);
}  // namespace detail

}  // namespace zorv::engine
