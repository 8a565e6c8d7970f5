// Run and the sequence of a run: options, cookie file, yt-dlp, the steps after it, the final name
// and the finish.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/path.hpp"
#include "cookies/cookies.hpp"
#include "engine/put_in_place.hpp"
#include "streamdl/stream.hpp"
#include "watchlink/watchlink.hpp"
#include "web/url.hpp"

namespace zorv::streamdl {

namespace fs = std::filesystem;

namespace {}  // namespace

Runner::Runner(tools::Paths tools) : tools_(std::move(tools)) {}

std::shared_ptr<Runner> New(tools::Paths tools) {
  return std::make_shared<Runner>(std::move(tools));
}

base::Error Runner::Run(const base::Context& ctx, engine::Job job, engine::Reporter& reporter) {
  if (tools_.YtDLP.empty()) return ErrNoYtDLP;
  if (job.WorkDir.empty()) return base::New("mkdir: empty folder name");
  if (base::Error err = base::MakeDirs(job.WorkDir, 0700)) return err;
  auto held = detail::workLock::Take(ctx, job.WorkDir);
  if (!held) return held.error();
  auto s = std::make_shared<detail::stream>(std::move(job), reporter, tools_, Lyrics, Log, Waits,
                                            &tasks_);
  s->work_lock = held->get();
  base::Error err = s->run(ctx);
  s->stopCounting();
  s->endCounts();
  s->work_lock = nullptr;
  return err;
}

namespace detail {

stream::stream(engine::Job j, engine::Reporter& r, tools::Paths p,
               std::shared_ptr<lyrics::Finder> l, base::Logger lg, Waits w, base::Tasks* tasks)
    : job(std::move(j)),
      report(r),
      programs(std::move(p)),
      lyrics(std::move(l)),
      knownRows(job.WorkDir, lg),
      log(std::move(lg)),
      waits(w),
      own_tasks_(tasks ? nullptr : std::make_unique<base::Tasks>()),
      tasks_(tasks ? *tasks : *own_tasks_) {
  path = job.Path;
  parallel = std::max<int64_t>(job.Connections, 1);
  estimate.hint = job.SizeHint;
  estimate.parallel = parallel;
}

stream::~stream() {
  stopCounting();
  endCounts();
  endFinishing();
}

ytdlp::DownloadOptions stream::options() {
  ytdlp::DownloadOptions o;
  o.URL = job.URL;
  o.Dir = job.WorkDir;
  o.Name = job.Filename;
  o.Format = job.Choice.Format;
  o.Sort = job.Choice.Sort;
  o.ExtractAudio = job.Choice.Audio;
  o.Clip = job.Choice.Clip;
  o.Meta = job.Meta;
  o.Connections = static_cast<int>(std::min<int64_t>(parallel, 1 << 10));
  o.LimitRate = job.SpeedLimit;
  bool dropped = false;
  o.Headers = headersFor(job, job.URL, &dropped);
  if (dropped) {
    report.Said("Left out the page's Authorization header: the video is on another host");
  }
  o.Programs = {.FFmpeg = programs.FFmpeg, .Node = programs.Node, .Knows = knows};
  o.FixInTags = isHLS(job.URL) && job.Choice.Audio.empty() && !job.Choice.Clip.IsSet();
  return o;
}

base::Error stream::run(const base::Context& ctx) {
  startedWithContent = hasPieces(job.WorkDir);
  std::tie(counting, stopCounting) = base::WithCancel(ctx);
  knows = ytdlp::KnowsOf(programs.YtDLP).value_or(ytdlp::kKnowsLeast);
  ytdlp::DownloadOptions o = options();

  struct CookieFile {
    std::string path;
    ~CookieFile() {
      // It lies in the work folder, which goes with the download.
      if (!path.empty()) (void)base::RemoveIfExists(path);
    }
  } cookie_file;
  if (!job.Cookies.empty()) {
    std::string file = (fs::path(job.WorkDir) / "cookies.txt").string();
    cookie_file.path = file;
    if (base::Error err = cookies::WriteFile(file, job.Cookies)) return err;
    o.CookieFile = file;
  }

  preferDefaultSound(ctx, o);

  Handler handler;
  if (job.Choice.Clip.IsSet()) {
    handler = [this](const ytdlp::Line& line) { handleClip(line); };
  } else {
    handler = [this](const ytdlp::Line& line) { handle(line); };
    if (job.Choice.Audio.empty() && ytdlp::Joined(o.Format)) {
      if (base::Error err = fetchApart(ctx, o)) return err;
    }
  }

  FailureFunc fail = [this](const base::Error& err, const std::vector<std::string>& lines) {
    return failure(err, lines);
  };
  if (base::Error err = exec(ctx, ytdlp::DownloadArgs(o), handler, fail)) {
    // A file its post-processing can't convert would fail every later try the same way.
    if (err.Message().starts_with("Postprocessing:")) discardFinished();
    return err;
  }
  if (base::Error err = fixContainer(ctx)) return err;
  if (base::Error err = checkLength(ctx)) return err;
  if (!job.Choice.Subs.empty()) report.Stage("Fetching subtitles");
  if (base::Error err = fetchCaptions(ctx, o)) return err;
  if (!job.Meta.Tags.Cover.empty()) report.Stage("Adding its cover");
  if (base::Error err = putCover(ctx)) return err;
  if (base::Error err = putLyrics(ctx)) return err;
  report.Stage("Moving it into place");
  return finish();
}

base::Error stream::finish() {
  static const base::Error kNoFile = base::New("yt-dlp didn't say where it saved the video");
  if (final.empty() || !sameDir(fs::path(final).parent_path().string(), job.WorkDir)) {
    return kNoFile;
  }
  auto st = base::Stat(final);
  if (!st) return st.error();
  if (!S_ISREG(st->st_mode)) return kNoFile;
  if (base::Error err = claim(finalName())) return err;
  // The watch link made while yt-dlp wrote (in this run or an earlier one) may lead to a file
  // that post-processing replaced with a new one: it is still this download's own link, so it
  // goes before the move that never replaces a file.
  if (!watchlink::IsHard(path, final)) {
    if (base::Error err = dropOwnLink()) return err;
  }
  if (base::Error err = engine::PutInPlace(report, &path, final, true)) return err;
  keepChapters();
  if (base::Error err = keepCaptions()) withoutCaptions(err);
  keepLyrics();
  if (base::Error err = base::RemoveAll(job.WorkDir)) {
    log.Warn("couldn't delete a finished download's work folder",
             {{"dir", job.WorkDir}, {"err", err}});
  }
  // Chapters, captions and lyrics may have rewritten the file: its size is read after them.
  int64_t size = static_cast<int64_t>(st->st_size);
  if (auto now = base::Stat(path)) size = static_cast<int64_t>(now->st_size);
  report.Progress({.Size = size, .Done = size, .Resumable = true});
  return {};
}

base::Error stream::dropOwnLink() {
  if (path.empty()) return {};
  auto at = base::Lstat(path);
  if (!at) return {};
  if (S_ISREG(at->st_mode) && knownRows.OwnLink(path)) return base::RemoveIfExists(path);
  return watchlink::RemoveInto(path, job.WorkDir);
}

void stream::discardFinished() {
  if (base::Error err = dropOwnLink()) {
    log.Warn("couldn't remove a failed download's watch link", {{"path", path}, {"err", err}});
  }
  linked = false;
  auto names = base::ListDir(job.WorkDir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name == "cookies.txt" || name == "zorv-choice.info.json" || name == "stream.json" ||
        name == kLockFile) {
      continue;
    }
    const std::string file = (fs::path(job.WorkDir) / name).string();
    auto st = base::Lstat(file);
    if (!st || S_ISDIR(st->st_mode)) continue;
    if (base::Error err = base::RemoveIfExists(file)) {
      log.Warn("couldn't remove a file a download can't use", {{"path", file}, {"err", err}});
    }
  }
}

base::Error stream::checkLength(const base::Context& ctx) {
  if (job.Choice.Clip.IsSet() || programs.FFmpeg.empty() || final.empty()) return {};
  double want = job.Length;
  for (const auto& [id, row] : knownRows.Rows()) {
    if (id != kLinkKey) want = std::max(want, row.Seconds);
  }
  if (!(want > 0)) return {};
  const double got = std::chrono::duration<double>(fileLength(ctx, programs.FFmpeg, final)).count();
  if (ctx.Done()) return ctx.Err();
  // Only a length that can be read and falls clearly short: containers round, and sites round
  // what they announce.
  if (got <= 0 || want - got <= std::max(2.0, want * 0.1)) return {};
  discardFinished();
  return base::Errorf(
      "the finished file plays %.1f s of the %.1f s the video is long: pieces are missing", got,
      want);
}

std::string stream::finalName() {
  std::string base_name = fs::path(final).filename().string();
  if (!job.Naming.IsSet() || tags.empty()) return base_name;
  auto read = ytdlp::TagsOf(tags);
  if (!read) {
    log.Warn("couldn't name a download from its tags",
             {{"download", base::NoQuery(job.URL)}, {"err", read.error()}});
    return base_name;
  }
  std::string name = job.Naming.Name(*read);
  if (name.empty()) return base_name;
  return name + std::string(base::Extension(base_name));
}

base::Error stream::claim(const std::string& name) {
  if (!path.empty()) {
    if (claimedFor == name) return {};
    if (claimedFor.empty() && base::Extension(path) == base::Extension(name)) {
      claimedFor = name;
      return {};
    }
    auto st = base::Lstat(path);
    if (st && (S_ISREG(st->st_mode) || S_ISLNK(st->st_mode))) {
      if (base::Error err = base::RemoveIfExists(path)) {
        log.Warn("couldn't remove the file claimed under an earlier name",
                 {{"file", path}, {"err", err}});
      }
    }
    linked = false;
  }
  auto claimed = report.ClaimPath(name);
  if (!claimed) return claimed.error();
  path = *claimed;
  claimedFor = name;
  return {};
}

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

int64_t fileSize(const std::string& path) {
  if (path.empty()) return 0;
  auto st = base::Stat(path);
  return st ? static_cast<int64_t>(st->st_size) : 0;
}

std::string current(const std::string& file) {
  if (file.empty()) return "";
  std::string part = file + ".part";
  if (base::Stat(part)) return part;
  if (base::Stat(file)) return file;
  return "";
}

bool inside(std::string_view path, std::string_view folder) {
  if (path.empty() || folder.empty()) return false;
  fs::path file = fs::path(path).lexically_normal();
  fs::path dir = fs::path(folder).lexically_normal();
  if (!file.is_absolute() || !dir.is_absolute()) return false;
  fs::path rel = file.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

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
