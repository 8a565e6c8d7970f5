// The contract between the engine and its runners. The engine never fetches anything itself: for
// each download kind it holds one Runner, builds a Job for every run, and hands the runner the
// job, a cancellable context and a Reporter bound to that download. The runner reports through
// the reporter and ends with no error (the file is complete at the path it claimed) or with an
// error whose kind (Refused, Unfound, WrongLink, NeedsPlace, found through any wrapping) decides
// what the engine does next.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "checksum/checksum.hpp"
#include "cookies/cookies.hpp"
#include "engine/choice.hpp"
#include "meta/meta.hpp"
#include "naming/naming.hpp"
#include "ratelimit/ratelimit.hpp"

namespace zorv::engine {

// One run's orders. The runner gets its own copy.
struct Job {
  std::string URL;
  // URL is a page that the page resolver must first turn into a media address.
  bool Resolve = false;
  // The page is opened in the user's browser, where the user clicks the link or plays the video.
  bool Show = false;
  // Sent by another device of the account: no request of the run may reach this computer itself.
  bool FromDevice = false;
  // Where else to look for a song without a match ("youtube", "soundcloud" or empty).
  std::string Fallback;
  meta::Label Meta;
  naming::Naming Naming;
  std::map<std::string, std::string> Headers;
  std::vector<cookies::Cookie> Cookies;
  std::string Title;
  std::string Filename;
  std::string Path;     // claimed by an earlier run; empty before the first claim
  std::string WorkDir;  // the runner's own folder while it runs
  int64_t Connections = 0;
  engine::Choice Choice;
  int64_t SizeHint = 0;  // the estimated size of a stream; 0 when not estimated
  double Length = 0;     // duration in seconds, when known
  // The queue's limiter, shared by every download of the queue, when the queue has a speed limit.
  // Runners that meter bytes themselves wait on it for every piece they receive.
  std::shared_ptr<ratelimit::Limiter> Limit;
  // The queue's speed limit divided among its downloads at once (bytes per second); 0: none.
  // Runners that hand a rate to an outside program use it.
  int64_t SpeedLimit = 0;
};

// What a run reports of its progress.
struct Progress {
  int64_t Size = 0;  // total bytes; 0 while unknown
  int64_t Done = 0;
  int64_t Speed = 0;  // bytes per second
  int64_t Connections = 0;
  bool Resumable = false;  // a stopped run can continue from what it has
  bool Estimated = false;  // Size is an estimate
  int64_t Playable = 0;    // bytes from the start a player can read in one run
  int64_t ToPlay = 0;      // bytes still missing before playing can start
  int64_t Pieces = 0;      // fragments of a stream; 0 when the runner has none
  int64_t PiecesDone = 0;
};

// A fresh media address that the page resolver found, with what must be sent to fetch it.
struct Link {
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::vector<cookies::Cookie> Cookies;
};

// A running download's growing file, as the watch server reads it for players. Called from other
// threads than the runner's, without the engine's lock: implementations must be thread-safe.
class Readable {
 public:
  virtual ~Readable() = default;
  // How many bytes can be read in one run from offset now (0 when none).
  virtual int64_t Have(int64_t offset) = 0;
  // The file being written.
  virtual std::string Path() = 0;
  // A player wants the bytes at offset; the runner may fetch them first, or ignore it.
  virtual void Want(int64_t offset) = 0;
};

// A growing file whose sound is fetched as a separate track.
class Tracks : public Readable {
 public:
  // The sound track's file and true, or an empty path and false when sound and picture are one.
  virtual std::pair<std::string, bool> Sound() = 0;
};

// What a runner reports through. Every call may come from any of the runner's threads, any
// number of times; the engine serialises them. The reporter is valid until Run returns.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // A digest the server published for this file; kept when no checksum is known yet.
  virtual void Checksum(const checksum::Sum& sum) = 0;
  // Claims a free final path in the download's folder for name (made safe; "download" when
  // empty) and returns it. The runner puts the finished file there.
  virtual base::Result<std::string> ClaimPath(std::string_view name) = 0;
  // ClaimPath that returns before the list on disk names the path, for a runner with work to do
  // before anything appears there (the save then goes on meanwhile, shared with other
  // downloads'). The runner calls WaitClaimSaved before it puts a file at the path, so that a
  // crash never leaves a file there that no download knows of.
  virtual base::Result<std::string> ClaimPathUnsaved(std::string_view name) {
    return ClaimPath(name);
  }
  // Returns once the list on disk names the path the last ClaimPathUnsaved gave.
  virtual void WaitClaimSaved() {}
  // The file now at the claimed path had every byte on the disk before it took that name, and
  // the run changes it no more: the engine's check before "done" then writes only the file's
  // entry in its folder rather than syncing the data a second time.
  virtual void Synced() {}
  // A remark shown with the download (empty clears it).
  virtual void Note(std::string_view text) = 0;
  virtual void Progress(const engine::Progress& progress) = 0;
  // The run's growing file, for players, held until the run ends.
  virtual void Readable(std::shared_ptr<engine::Readable> file) = 0;
  // The page resolver found a fresh link; the download takes it.
  virtual void Relinked(const Link& link) = 0;
  // An activity line for the user (not the log).
  virtual void Said(std::string_view text) = 0;
  // What the run is doing when it is not plainly fetching; empty ends the stage.
  virtual void Stage(std::string_view text) = 0;
  virtual void StageProgress(int64_t done, int64_t total) = 0;
  // A title for a download that has none.
  virtual void Titled(std::string_view title) = 0;
};

// Runs one job. Must work only in job.WorkDir, claim its final path before putting the file
// there, return no error only when the file is complete at that path, and stop promptly (with
// any error) when ctx ends.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Error Run(const base::Context& ctx, Job job, Reporter& reporter) = 0;
};

// The error kinds a runner returns, directly or wrapped. The engine finds them with
// base::As<Refused>(err) and so on.

// A server refused the link (HTTP 401, 403, 404, 410, or a tool reporting such a refusal).
struct Refused {
  int64_t Status = 0;    // the HTTP status
  bool Partway = false;  // bytes of the file had arrived before the refusal
  std::string Text;
  std::string Error() const { return Text; }
};

// The page gave no media address; Err is the cause.
struct Unfound {
  base::Error Err;
  std::string Error() const { return Err.Message(); }
};

// The link now gives another file, or another version of it.
struct WrongLink {
  std::string Text;
  std::string Error() const { return Text; }
};

// No match was found for a song: the user must say where else to look.
struct NeedsPlace {
  std::string Text;
  std::string Error() const { return Text.empty() ? "no match" : Text; }
};

// A failure that another try can't mend: the server's answer will be the same (an encoded answer
// to a request for a range, an answer that isn't HTTP, a redirect loop). The engine turns the
// download to "error" at once, without the queue's tries.
struct Permanent {
  base::Error Err;
  std::string Error() const { return Err.Message(); }
};

base::Error NewRefused(int64_t status, bool partway, std::string text);
// Its text is the cause's, and the cause stays reachable by unwrapping.
base::Error NewUnfound(base::Error cause);
base::Error NewWrongLink(std::string text);
base::Error NewNeedsPlace(std::string text);
// Its text is the cause's, and the cause stays reachable by unwrapping.
base::Error NewPermanent(base::Error cause);

}  // namespace zorv::engine
