// One stream run and the steps it is made of, with the package's helpers. Internal to the
// package; tests reach it here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_set.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "engine/runner.hpp"
#include "hls/hls.hpp"
#include "lyrics/lyrics.hpp"
#include "net/net.hpp"
#include "streamdl/estimate.hpp"
#include "streamdl/files.hpp"
#include "streamdl/finish.hpp"
#include "streamdl/growing.hpp"
#include "streamdl/lines.hpp"
#include "streamdl/streamdl.hpp"
#include "tools/tools.hpp"
#include "ytdlp/args.hpp"
#include "ytdlp/info.hpp"
#include "ytdlp/lines.hpp"

namespace zorv::streamdl::detail {

inline constexpr size_t kLongestLine = 1 << 20;  // longer output lines are dropped
inline constexpr size_t kKeptLines = 12;         // lines kept for the failure text

// One row of "stream.json": a format's playlist shape and its counted size (0: not counted).
// The rows under kLinkKey and kPlacedKey hold instead a file's identity (device and inode).
struct known {
  int Pieces = 0;
  double Seconds = 0;
  int64_t Bytes = 0;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Born = 0;  // the file's birth time in nanoseconds; 0 where the file system keeps none

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("pieces", &known::Pieces), F("seconds", &known::Seconds),
                           F("bytes", &known::Bytes, base::json::kOmitEmpty),
                           F("device", &known::Device, base::json::kOmitEmpty),
                           F("inode", &known::Inode, base::json::kOmitEmpty),
                           F("born", &known::Born, base::json::kOmitEmpty));
  }
};

// The row of "stream.json" that records the watch link a run made, so that a later run of the
// same download knows the file at the final path as its own. No format id has this name.
inline constexpr std::string_view kLinkKey = "zorv-link";
// The row that records the finished file the run put at the final path, so that a later run of a
// download whose run was killed after the move knows the file as its own, finished.
inline constexpr std::string_view kPlacedKey = "zorv-placed";

// The work folder's "stream.json": its rows are read and written whole, under a lock of its own,
// so that the run and its size counts never lose each other's rows.
class knownFile {
 public:
  knownFile(std::string folder, base::Logger log)
      : folder_(std::move(folder)), log_(std::move(log)) {}

  std::map<std::string, known> Rows();
  // The format's row; an empty one when there is none.
  known Of(const std::string& format_id);
  void Write(const std::map<std::string, known>& rows);
  // Changes the rows; they are written when change answers true.
  void Change(const std::function<bool(std::map<std::string, known>& rows)>& change);
  // Keeps a count in the format's row, when the row still has the shape that was counted.
  void KeepCount(const std::string& format_id, const hls::Shape& shape, int64_t bytes);
  // Records the file a watch link is about to show; OwnLink says whether the file at path is
  // that file (its device, inode and, where kept, birth time: a file made later in the freed
  // inode is another).
  void KeepLink(const std::string& file);
  bool OwnLink(const std::string& path);
  // Records the finished file as the one put at the final path (before it goes there: a move
  // keeps it the same file); Placed says whether the file at path is that file.
  void KeepPlaced(const std::string& file);
  bool Placed(const std::string& path);

 private:
  void write(const std::map<std::string, known>& rows);  // mu_ held
  void keepIdentity(std::string_view key, const std::string& file);
  bool sameIdentity(std::string_view key, const std::string& path);

  const std::string folder_;
  const base::Logger log_;
  std::mutex mu_;  // one read-change-write of the file at a time
};

// Splits a process's output into lines: "\r\n", "\r" and "\n" end a line, empty lines are
// skipped, and a line longer than kLongestLine is dropped whole (tooLong is told once per dropped
// line) while reading goes on.
class lineReader {
 public:
  using Sink = std::function<void(std::string_view)>;
  lineReader(Sink line, std::function<void()> too_long)
      : line_(std::move(line)), too_long_(std::move(too_long)) {}
  void feed(std::string_view data);
  // The end of the output: the rest is a line.
  void end();

 private:
  void emit();
  Sink line_;
  std::function<void()> too_long_;
  std::string pending_;
  bool after_cr_ = false;
  bool dropping_ = false;
};

// The lock a run holds on its work folder while it runs, so that two runs never write there at
// once. A run that finds it held by another live run waits for that one to end; one that takes
// it over from a run that died first ends the tools that run left behind (their process groups
// are recorded in the lock file; only processes whose arguments name the folder are ended).
class workLock {
 public:
  static base::Result<std::unique_ptr<workLock>> Take(const base::Context& ctx,
                                                      const std::string& folder);
  ~workLock();
  // Notes the process group of a tool this run started.
  void Record(pid_t group);

 private:
  workLock(base::ScopedFd fd, std::string folder);
  void endLeftovers();

  base::ScopedFd fd_;
  std::string folder_;
  std::mutex mu_;  // one write of the lock file at a time; guards written_
  size_t written_ = 0;
};

// The lock file's name in the work folder.
inline constexpr std::string_view kLockFile = "run.lock";

using Handler = std::function<void(const ytdlp::Line&)>;
using FailureFunc =
    std::function<base::Error(const base::Error& err, const std::vector<std::string>& lines)>;

// One run of a stream download: its steps in order, the yt-dlp processes they start, and the
// collaborators that keep its state: its lines, its files, the growing file for players and its
// finish.
class stream {
 public:
  // The run's tasks go to the runner's group; without one, to a group of the stream's own.
  stream(engine::Job job, engine::Reporter& report, tools::Paths programs,
         std::shared_ptr<lyrics::Finder> lyrics, base::Logger log, Waits waits,
         base::Tasks* tasks = nullptr);
  ~stream();
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  // The run, holding the work folder's lock (which notes the process groups of its tools); its
  // size counts have ended when it returns.
  base::Error run(const base::Context& ctx, workLock* lock);

  // Steps of the run on their own.
  // Checks that an HLS format's playlist still has the shape the download began on; records it
  // when nothing was recorded or no piece is on disk yet.
  base::Error checkShape(const base::Context& ctx, const ytdlp::Format& format);
  // Counts the format's exact size on a task into `into`, unless it is known.
  void countSize(const base::Context& ctx, sizeEstimate& into, int workers, const std::string& name,
                 const ytdlp::Format& format);
  // Waits for the count tasks (which end with the counting context).
  void endCounts();
  // Puts an HLS download's MPEG-TS pieces saved as ".mp4" into a real MP4 container.
  base::Error fixContainer(const base::Context& ctx);
  // Songs: what the lyrics finder is asked for.
  struct songFacts {
    lyrics::Song song;
    bool ok = false;  // a song to look up
  };
  songFacts song(const base::Context& ctx);

  // The collaborators.
  runFiles& files() { return files_; }
  runLines& lines() { return lines_; }
  runFinish& finish() { return finish_; }
  growingFile& growing() { return *growing_; }

 private:
  base::Error steps(const base::Context& ctx);
  ytdlp::DownloadOptions options();
  base::Error exec(const base::Context& ctx, const std::vector<std::string>& args,
                   const Handler& handler, const FailureFunc& fail);
  base::Error failure(const base::Error& err, const std::vector<std::string>& lines);

  // Picture and sound fetched apart; HLS shapes and counts; the post-processing watch.
  base::Error fetchApart(const base::Context& ctx, ytdlp::DownloadOptions& options);
  void preferDefaultSound(const base::Context& ctx, ytdlp::DownloadOptions& options);
  hls::Client site(const ytdlp::Format& format);
  // Starts a watcher of the work folder for the stage now shown, ending the one before.
  void startFinishing();
  void endFinishing();
  void watchFinishing(std::stop_token stop);

  // Captions: fetched by yt-dlp after the download unless the job brings them, then put into
  // the finished video or beside it. A failure only leaves a note.
  base::Error fetchCaptions(const base::Context& ctx, const ytdlp::DownloadOptions& options);
  // Songs: the cover from the tags and lyrics from the lyrics finder.
  base::Error putCover(const base::Context& ctx);
  base::Error putLyrics(const base::Context& ctx);

  engine::Job job_;
  engine::Reporter& report_;
  const tools::Paths programs_;
  const std::shared_ptr<lyrics::Finder> lyrics_;
  const base::Logger log_;
  const streamdl::Waits waits_;
  const int64_t parallel_;
  const bool started_with_content_;  // the work folder held pieces when the run began
  knownFile known_rows_;             // the work folder's "stream.json"
  std::shared_ptr<growingFile> growing_;
  runFiles files_;
  runLines lines_;
  runFinish finish_;
  workLock* work_lock_ = nullptr;  // the work folder's, held for the whole run
  ytdlp::Knows knows_;
  std::atomic<bool> progress_this_run_{false};
  std::atomic<bool> staged_{false};

  std::unique_ptr<base::Tasks> own_tasks_;  // when the runner gave no group
  base::Tasks& tasks_;
  // The context of the size counts, which end with the run.
  base::Context counting_;
  base::CancelFunc stop_counting_ = [] {};
  base::TaskSet counts_{tasks_};
  std::mutex finishing_mu_;
  std::stop_source finishing_stop_;  // the current watcher's
  base::TaskSet finishing_{tasks_};
};

// Whether a caption run's failure is worth another try: the site refused for too many requests,
// and the address is not on YouTube (which keeps refusing for a long while).
bool askAgain(std::string_view address, const base::Error& err);
// The failure of a caption run: yt-dlp's last error line, else the run's own error.
base::Error captionFailure(const base::Error& err, const std::vector<std::string>& lines);
// A caption file by its name: ".srt" or ".vtt" in any letter case.
bool isSubtitleFile(std::string_view name);
// Where a fetched caption file goes beside the video: the video's path without its extension
// followed by the caption's base name from its first dot ("Talk.mp4" and "zorv-captions.en.srt"
// give "Talk.en.srt"); "" when the language part between is not a language code.
std::string sidecarDest(std::string_view video, std::string_view caption);
// A language code as it may become part of a file name: ASCII letters, digits and "-", at most 35
// characters, not empty.
bool languageShape(std::string_view code);
// The file's length as ffmpeg reads it (20 s at most); 0 when it can't tell.
base::Duration fileLength(const base::Context& ctx, const std::string& ffmpeg,
                          const std::string& file);

// The connections of the picture and the sound when fetched apart.
std::pair<int64_t, int64_t> splitConnections(int64_t connections);

// The package's HTTP client for playlists and pieces.
const net::Client& httpClient();
// An HLS format of pieces fetched one by one, with an address: its shape is kept and its size
// counted.
bool countable(const ytdlp::Format& format);
// The rows of the folder's "stream.json"; none when it is missing or unreadable.
std::map<std::string, known> readKnown(const std::string& folder);

// The work folder holds pieces of an earlier run: any entry but the runner's own files.
bool hasPieces(const std::string& folder);
// Both folders exist and are the same folder on disk.
bool sameDir(const std::string& a, const std::string& b);
// The file's identity: device, inode and birth time (0 where the file system keeps none); none
// when it can't be read. Links are not followed.
std::optional<known> identity(const std::string& path);
// The file's size; 0 when it can't be read.
int64_t fileSize(const std::string& path);
// The file with ".part" appended when that exists, else the file when it exists, else empty.
std::string current(const std::string& file);

// A line of a refused request that counts as the refusal.
bool refusing(std::string_view line, ytdlp::LineKind kind);
// yt-dlp's third retry (or later) of a refused piece.
bool refusedAgain(std::string_view line);
// The refusal text in the failure text or in the kept lines; empty when none.
std::string refusalIn(const std::string& text, const std::vector<std::string>& lines);

// The address's path, lower case and cut at "?", ends with ".m3u8".
bool isHLS(std::string_view address);
// The file starts with two MPEG transport stream packets.
bool isMPEGTS(const std::string& path);
// (largest finished size, largest temporary size, a rewrite is under way) in the work folder.
struct Rewrite {
  int64_t finished = 0;
  int64_t temporary = 0;
  bool under_way = false;
};
Rewrite rewriting(const std::string& folder);

// The job's headers as a request of the download to address may send them: an Authorization
// header is kept only when the address is on the host of the page it came from (its Referer);
// dropped (when given) says so. Every request of the run goes through this: yt-dlp's, the
// playlist reads, the size count and the caption fetch.
std::map<std::string, std::string> headersFor(const engine::Job& job, std::string_view address,
                                              bool* dropped = nullptr);

}  // namespace zorv::streamdl::detail
