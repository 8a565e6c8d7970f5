// One run of one HTTP download: preparing (resume or first request), the multi-connection fetch
// into data.part, the resume state, and finishing. It is also the Readable that players read the
// growing file through while the run goes on, so it lives as long as anyone holds it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "engine/runner.hpp"
#include "httpdl/httpdl.hpp"
#include "httpdl/segments.hpp"
#include "httpdl/writeback.hpp"
#include "net/net.hpp"
#include "speed/speed.hpp"

namespace zorv::httpdl::detail {

// The most bytes handed to the speed limiter and the part file at once.
inline constexpr size_t kPiece = 64 * 1024;

// The size an answer to a request from byte 0 gives, and whether the server honours ranges: a
// 206 with a total is resumable; any other answer gives its Content-Length (0 when none).
struct sizeInfo {
  int64_t size = 0;
  bool resumable = false;
};
sizeInfo contentLength(const net::Response& answer);

// The first moment after now on a grid of steps of every that every run shares, so that the
// running downloads tell their progress at the same moments and whoever follows the engine's
// events gets them in one burst rather than waking for each; now itself when every is not above 0.
base::MonoClock::time_point nextTick(base::MonoClock::time_point now, base::Duration every);

// The first byte of a 206 answer's Content-Range ("bytes 100-199/500" gives 100), or none.
std::optional<int64_t> rangeStart(const net::Response& answer);

// The stretch a Content-Range "bytes first-last/total" names; total is 0 for "*".
struct byteRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;
};
std::optional<byteRange> contentRange(const net::Response& answer);

// Whether a 206 answer holds the bytes it names: not encoded, and its Content-Length (when
// given) is the length of its range.
bool rangeHolds(const net::Response& answer, const byteRange& range);

// The answer's content coding in lower case ("gzip"); "" for the plain bytes ("identity").
std::string contentCoding(const net::Response& answer);

// Whether the answer to a request from byte 0 says that the file is empty: 416 with
// "bytes */0".
bool emptyFile(const net::Response& answer);

// Takes each piece of a body (at most 64 KiB while a speed limiter meters it); false stops the
// request.
using Sink = std::function<bool(std::string_view piece)>;
// Looks at an answer's head before its body is read; an error refuses the answer.
using HeadCheck = std::function<base::Error(const net::Response& head)>;

// What one write of a body piece into its segment did.
struct written {
  bool complete = false;  // the segment has all its bytes
  bool spilled = false;   // some of the piece lay beyond the segment's end and was dropped
};

class transfer final : public engine::Readable, public std::enable_shared_from_this<transfer> {
 public:
  // tasks runs the connections, and watches the watch of a larger file's fetch (a group apart,
  // so that a watch waiting for its connections never holds a connection's place). Both outlive
  // the run: the runner owns them.
  transfer(std::shared_ptr<const Runner::Shared> runner, base::Tasks& tasks, base::Tasks& watches,
           engine::Job job, engine::Reporter& report);
  ~transfer() override;

  // The whole run; see the package comment.
  base::Error run(const base::Context& ctx);
  // Bytes written to the part file (what this run found saved included).
  int64_t doneCount() const;

  int64_t Have(int64_t from) override;
  std::string Path() override;
  void Want(int64_t offset) override;

  // One GET of the current address for bytes start..end (end -1: open), the body passed to sink
  // piece by piece behind a stall guard and the speed limiter. Returns the request's failure, the
  // check's refusal, or no error when the body ended or the sink stopped it.
  // Only 200 and 206 answers are passed on, and with empty_ok the 416 of an empty file.
  base::Error stream(const base::Context& ctx, int64_t start, int64_t end, const HeadCheck& check,
                     const Sink& sink, bool empty_ok = false);

 private:
  // Preparing and finishing.
  // Takes up the state an earlier run saved, with its part file; false when there is none to
  // take up (the run then starts afresh).
  bool resume();
  // Looks at the head of the answer to the run's first request: checks it, learns the size,
  // claims the final name, makes the part file and plans the segments; an error refuses the
  // answer. *empty: the file is empty and complete as it is.
  base::Error begin(const base::Context& ctx, const net::Response& head, bool* empty);
  base::Error createPart();
  // Leaves nothing of a run that can't be continued from: no watch link into the work folder,
  // no part file, no state and no empty work folder.
  void discard();
  std::string name(const net::Response& answer) const;
  base::Error finish(const base::Context& ctx);
  void linkUp();
  void progress(int64_t speed);
  // Closes the part file; with sync its bytes reach the disk first.
  base::Error closePart(bool sync);

  // The fetch.
  // The fetch of what an earlier run left missing.
  base::Error fetch(const base::Context& ctx);
  // The run's first request, from byte 0, made and read on the run's own thread: its head
  // begins the fetch, and its body goes into the first segment as one of the fetch's
  // connections. *begun once the head was taken on; until then nothing of the run is kept.
  base::Error fetchFromStart(const base::Context& ctx, bool* begun);
  // The outcome once every connection has ended: the rest through one connection when ranged
  // answers proved wrong.
  base::Error fetched(const base::Context& ctx);
  // Sets the fetch going: its context, the connection limit, the clock of its speed. mu_ held.
  void beginFetch(const base::Context& ctx);
  // Launches connections while the limit leaves room besides reserved ones. mu_ held.
  void launchMore(int reserved);
  // Ends connections started before the part file was there, when it can't be made.
  void stopFetch();
  void launch(size_t seg);  // mu_ held
  // Runs fn on the group (the connections' by default); an error when it can't be started.
  base::Error startTask(base::Tasks& group, std::function<void()> fn);
  base::Error startTask(std::function<void()> fn) { return startTask(tasks_, std::move(fn)); }
  // A launched connection: fills seg, then goes on with others (carryOn).
  void work(size_t seg);
  // After a connection's try at seg ended (ok or not): the next segments while the fetch wants
  // them; then the connection is no longer counted as running.
  void carryOn(size_t seg, bool ok);
  // A connection launched in this fetch has ended.
  void uncount();
  bool fill(size_t seg);
  // After a try of seg ended with err: tries again while retrying is allowed; true once a try
  // succeeds.
  bool retry(size_t seg, base::Error err, bool progressed, writeBehind& written);
  base::Error fillOnce(size_t seg, writeBehind& behind);

  // The body of one request on its way into its segment, gathered into larger writes.
  struct gathering {
    size_t seg = 0;
    writeBehind* behind = nullptr;
    std::string bytes;
    base::MonoClock::time_point since{};
    bool complete = false;  // the segment has all its bytes
    base::Error failure;    // a write failed
  };
  // Room for a whole gathering, or for the rest of a shorter segment.
  void makeRoom(gathering& g);
  // Takes one piece of the body; false stops the request.
  bool gather(gathering& g, std::string_view piece);
  // Writes what was gathered; false stops the request.
  bool put(gathering& g);
  // The outcome of a request whose body went into g, after it ended with err.
  base::Error settle(gathering& g, const base::Error& err);
  // After a failed try: whether to try again, after the backoff. A try that brought bytes
  // starts the count of failed tries again; a kept failure or a stopped run gives false.
  bool again(const base::Error& err, bool progressed, int& failed);
  // Writes what fits of data at the segment's position.
  base::Result<written> write(size_t seg, std::string_view data, writeBehind& behind);
  // A connection's write-back of bytes it wrote (see writeBehind).
  writeBehind behind();
  base::Error writeAt(int fd, int64_t offset, std::string_view data);  // without mu_
  int64_t position(size_t seg) const;

  // One connection reading the rest in order, for a server whose ranged answers proved wrong.
  base::Error through(const base::Context& ctx);
  void readThrough();
  base::Error readThroughOnce(writeBehind& behind);
  // Writes the body bytes from file offset *at on that fall into missing stretches (order: the
  // unfinished segments by start, *next the first one not yet passed); true when none is missing.
  base::Result<bool> writeThrough(const std::vector<size_t>& order, size_t* next, int64_t* at,
                                  std::string_view data, writeBehind& behind);
  base::Error ended(size_t seg);
  void fail(const base::Error& err);
  // A request's answer came took after it was sent.
  void noteAnswer(base::Duration took);
  // The watch of a fetch: the part file's syncs along the way, progress, the resume state.
  struct watchClock {
    speed::Meter meter;
    base::MonoClock::time_point noted{};  // the resume state was last saved
    base::MonoClock::time_point next{};   // progress is next told
  };
  watchClock startClock() const;
  // Watches until every connection of the fetch has ended.
  void watch();
  // Does what the watch has come due for, from a connection's own thread.
  void tickNow(watchClock& clock);
  void tick(watchClock& clock, int64_t done, int sync_fd);
  // Whether the file is known to be small enough to need no watch of its own while its first
  // answer is read.
  bool small() const;
  // Starts a task that watches the fetch (watching_ until it ends); false when it can't start.
  bool startWatch();
  int64_t mp4Tail();  // mu_ held
  // The least a busy segment must have left for an idle connection to take half of it, from
  // the speed of the connections and the answer time of requests so far. mu_ held.
  int64_t stealWorthNow() const;

  // The resume state.
  void saveState();
  bool loadState();
  void dropState();

  const std::shared_ptr<const Runner::Shared> runner_;
  const engine::Job job_;
  engine::Reporter& report_;
  base::Tasks& tasks_;
  base::Tasks& watches_;
  const std::string part_path_;
  const std::string state_path_;
  // Set before the fetch starts and constant during it.
  std::string url_;
  std::string path_;
  bool linked_ = false;
  base::Context ctx_;  // the fetch's (under the run's), for its connections
  base::CancelFunc cancel_fetch_;

  mutable base::Mutex mu_;
  // Taken around each write into the part file. The file system serialises writes into one file
  // anyway; connections that wait here sleep instead of spinning on the file's own lock.
  std::mutex write_mu_;
  base::CondVar ended_cv_;  // a connection ended
  base::CondVar part_cv_;   // the part file was opened, or won't be
  int fd_ = -1;             // data.part, open during the fetch
  bool started_ = false;    // the fetch's connections are launched
  bool part_gone_ = false;  // the part file won't be opened: writes fail
  int64_t size_ = 0;        // 0 while unknown
  bool resumable_ = false;
  segments segs_;
  int64_t done_ = 0;
  int workers_ = 0;  // connections running now
  int counted_ = 0;  // connections launched in this fetch that have not ended
  int limit_ = 1;    // the most connections the fetch starts by itself
  bool sniffed_ = false;
  bool single_ = false;  // a ranged answer proved wrong: the rest comes through one connection
  base::Error failure_;
  bool launching_ = false;     // a resumable fetch runs: a player's wish may add a connection
  double answer_seconds_ = 0;  // the running mean of the time from a request to its answer's head
  base::MonoClock::time_point fetch_start_{};  // when this fetch began
  int64_t fetch_from_ = 0;                     // done_ then
  int64_t synced_at_ = 0;                      // done_ when the watch last synced the part file
  bool sync_due_ = false;                      // the watch is to sync the part file
  bool watching_ = false;                      // a watch task runs
};

}  // namespace zorv::httpdl::detail
