// Run and the sequence of a run: options, cookie file, yt-dlp and the steps after it, ending in
// the finish; the package's helpers for the work folder's files.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "cookies/cookies.hpp"
#include "streamdl/stream.hpp"
#include "web/url.hpp"

namespace zorv::streamdl {

namespace fs = std::filesystem;

// Holds the work folder's lock for a whole run and drives one stream object through that folder.
// The steps share the stream's state and go in a fixed order; an error one of them returns ends
// the run and leaves the later ones undone. Counting is stopped by run and again by the
// destructor. The free functions at the end answer what the steps need to know about the folder's
// files and which headers an address may get.
Runner::Runner(tools::Paths tools) : tools_(std::move(tools)) {}

std::shared_ptr<Runner> New(tools::Paths tools) {
  return std::make_shared<Runner>(std::move(tools));
}

base::Error Runner::Run(const base::Context& ctx, engine::Job job, engine::Reporter& reporter) {
  if (tools_.YtDLP.empty()) return ErrNoYtDLP;
  if (job.WorkDir.empty()) return base::New("mkdir: empty folder name");
  if (base::Error err = base::MakeDirs(job.WorkDir, 0700)) return err;
  // The lock comes before the stream is built, because the stream's constructor already looks
  // through the folder. It stays in this frame until run returns, so the raw pointer passed to run
  // stays valid.
  auto held = detail::workLock::Take(ctx, job.WorkDir);
  if (!held) return held.error();
  // Lyrics, Log and Waits are read here, so a caller sets them between New and Run.
  auto s = std::make_shared<detail::stream>(std::move(job), reporter, tools_, Lyrics, Log, Waits,
                                            &tasks_);
  return s->run(ctx, held->get());
}

namespace detail {

// The later members are built from job_, since j has been moved from. A Connections of 0 or less
// becomes 1 in parallel_, and the folder is checked for pieces before this run fetches anything.
stream::stream(engine::Job j, engine::Reporter& r, tools::Paths p,
               std::shared_ptr<lyrics::Finder> l, base::Logger lg, Waits w, base::Tasks* tasks)
    : job_(std::move(j)),
      report_(r),
      programs_(std::move(p)),
      lyrics_(std::move(l)),
      log_(std::move(lg)),
      waits_(w),
      parallel_(std::max<int64_t>(job_.Connections, 1)),
      started_with_content_(hasPieces(job_.WorkDir)),
      known_rows_(job_.WorkDir, log_),
      growing_(std::make_shared<growingFile>(report_, job_.WorkDir)),
      files_(job_, report_, known_rows_, log_),
      lines_(job_, report_, files_, *growing_, parallel_),
      finish_(job_, report_, programs_, files_, lines_, known_rows_, log_),
      own_tasks_(tasks ? nullptr : std::make_unique<base::Tasks>()),
      tasks_(tasks ? *tasks : *own_tasks_) {}

stream::~stream() {
  stop_counting_();
  endCounts();
  endFinishing();
}

ytdlp::DownloadOptions stream::options() {
  ytdlp::DownloadOptions o;
  o.URL = job_.URL;
  o.Dir = job_.WorkDir;
  o.Name = job_.Filename;
  o.Format = job_.Choice.Format;
  o.Sort = job_.Choice.Sort;
  o.ExtractAudio = job_.Choice.Audio;
  o.Clip = job_.Choice.Clip;
  o.Meta = job_.Meta;
  // Capped at 1024 before the cast, so a huge count can't overflow int: 5000 becomes 1024.
  o.Connections = static_cast<int>(std::min<int64_t>(parallel_, 1 << 10));
  o.LimitRate = job_.SpeedLimit;
  bool dropped = false;
  o.Headers = headersFor(job_, job_.URL, &dropped);
  if (dropped) {
    report_.Said("Left out the page's Authorization header: the video is on another host");
  }
  o.Programs = {.FFmpeg = programs_.FFmpeg, .Node = programs_.Node, .Knows = knows_};
  o.FixInTags = isHLS(job_.URL) && job_.Choice.Audio.empty() && !job_.Choice.Clip.IsSet();
  return o;
}

base::Error stream::run(const base::Context& ctx, workLock* lock) {
  work_lock_ = lock;
  base::Error err = steps(ctx);
  stop_counting_();
  endCounts();
  work_lock_ = nullptr;
  return err;
}

base::Error stream::steps(const base::Context& ctx) {
  // A run killed after it put the finished file in place left only the end of its work.
  if (finish_.placedBefore()) return finish_.finishPlaced();
  // counting_ is derived from ctx: cancelling the run ends the counting too, while stop_counting_
  // ends the counting alone.
  std::tie(counting_, stop_counting_) = base::WithCancel(ctx);
  // Must come before options(), which copies knows_ into the programs it passes on.
  knows_ = ytdlp::KnowsOf(programs_.YtDLP).value_or(ytdlp::kKnowsLeast);
  ytdlp::DownloadOptions o = options();

  struct CookieFile {
    std::string path;
    ~CookieFile() {
      // It lies in the work folder, which goes with the download.
      if (!path.empty()) (void)base::RemoveIfExists(path);
    }
  } cookie_file;
  if (!job_.Cookies.empty()) {
    std::string file = (fs::path(job_.WorkDir) / "cookies.txt").string();
    // Set before the write, so that a file left half written by a failed WriteFile is removed as
    // well.
    cookie_file.path = file;
    if (base::Error err = cookies::WriteFile(file, job_.Cookies)) return err;
    o.CookieFile = file;
  }

  preferDefaultSound(ctx, o);

  Handler handler;
  if (job_.Choice.Clip.IsSet()) {
    handler = [this](const ytdlp::Line& line) { lines_.handleClip(line); };
  } else {
    handler = [this](const ytdlp::Line& line) { lines_.handle(line); };
    if (job_.Choice.Audio.empty() && ytdlp::Joined(o.Format)) {
      if (base::Error err = fetchApart(ctx, o)) return err;
    }
  }

  FailureFunc fail = [this](const base::Error& err, const std::vector<std::string>& lines) {
    return failure(err, lines);
  };
  if (base::Error err = exec(ctx, ytdlp::DownloadArgs(o), handler, fail)) {
    // A file its post-processing can't convert would fail every later try the same way.
    if (err.Message().starts_with("Postprocessing:")) finish_.discardFinished();
    return err;
  }
  if (base::Error err = fixContainer(ctx)) return err;
  if (base::Error err = finish_.checkLength(ctx)) return err;
  if (!job_.Choice.Subs.empty()) report_.Stage("Fetching subtitles");
  if (base::Error err = fetchCaptions(ctx, o)) return err;
  if (!job_.Meta.Tags.Cover.empty()) report_.Stage("Adding its cover");
  // The cover and the lyrics return an error only when ctx is done; their other failures become
  // notes. Both work on the file while it is still in the work folder, and putLyrics may hand
  // finish_ the timed text, so finish() has to come last.
  if (base::Error err = putCover(ctx)) return err;
  if (base::Error err = putLyrics(ctx)) return err;
  report_.Stage("Moving it into place");
  return finish_.finish();
}

// The names skipped here don't count as downloaded content: a folder with only the lock file and
// cookies.txt gives false, one with v.mp4.part gives true. A folder that can't be listed gives
// false.
bool hasPieces(const std::string& folder) {
  auto names = base::ListDir(folder);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (name != "cookies.txt" && name != "zorv-choice.info.json" && name != "stream.json" &&
        name != detail::kLockFile) {
      return true;
    }
  }
  return false;
}

bool sameDir(const std::string& a, const std::string& b) {
  auto sa = base::Stat(a);
  return sa && S_ISDIR(sa->st_mode) && base::SameFile(a, b);
}

// An empty path, a missing file and an empty file all give 0.
int64_t fileSize(const std::string& path) {
  if (path.empty()) return 0;
  auto st = base::Stat(path);
  return st ? static_cast<int64_t>(st->st_size) : 0;
}

// The part file wins when both exist: for v.mp4 it gives v.mp4.part, then v.mp4, then an empty
// string.
std::string current(const std::string& file) {
  if (file.empty()) return "";
  std::string part = file + ".part";
  if (base::Stat(part)) return part;
  if (base::Stat(file)) return file;
  return "";
}

// Authorization is kept only if the Referer's host equals the address's host, ignoring case and
// port: a Referer on page.example matches PAGE.example:8080. Without a Referer that has a host, it
// is removed. dropped becomes true only when a header was really taken out, and may be null.
std::map<std::string, std::string> headersFor(const engine::Job& job, std::string_view address,
                                              bool* dropped) {
  bool ignored = false;
  if (!dropped) dropped = &ignored;
  *dropped = false;
  std::map<std::string, std::string> out = job.Headers;
  auto host = [](std::string_view text) -> std::string {
    auto url = web::Parse(text);
    if (!url || url->Hostname().empty()) return "";
    return base::AsciiLower(url->Hostname());
  };
  std::string referer;
  for (const auto& [name, value] : out) {
    if (base::AsciiEqualFold(name, "referer")) referer = value;
  }
  std::string page = host(referer);
  bool same = !page.empty() && page == host(address);
  for (auto it = out.begin(); it != out.end();) {
    if (base::AsciiEqualFold(it->first, "authorization") && !same) {
      it = out.erase(it);
      *dropped = true;
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace detail
}  // namespace zorv::streamdl
