// Run and the sequence of a run: options, cookie file, yt-dlp, the steps after it, the final name
// and the finish.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/format.hpp"
#include "base/oserror.hpp"
#include "cookies/cookies.hpp"
#include "streamdl/stream.hpp"
#include "watchlink/watchlink.hpp"
#include "web/url.hpp"

namespace zorv::streamdl {

namespace fs = std::filesystem;

namespace {

// Makes the folder and its missing parents, owner-only.
base::Error makeDirs(const std::string& folder) {
  if (folder.empty()) return base::New("mkdir: empty folder name");
  fs::path at;
  for (const fs::path& element : fs::path(folder)) {
    at /= element;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return base::PathError("mkdir", at.string(), errno);
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return base::PathError("mkdir", folder, errno);
  if (!S_ISDIR(st.st_mode)) return base::PathError("mkdir", folder, ENOTDIR);
  return {};
}

}  // namespace

Runner::Runner(tools::Paths tools) : tools_(std::move(tools)) {}

std::shared_ptr<Runner> New(tools::Paths tools) {
  return std::make_shared<Runner>(std::move(tools));
}

base::Error Runner::Run(const base::Context& ctx, engine::Job job, engine::Reporter& reporter) {
  if (tools_.YtDLP.empty()) return ErrNoYtDLP;
  if (base::Error err = makeDirs(job.WorkDir)) return err;
  auto s = std::make_shared<detail::stream>(std::move(job), reporter, tools_, Lyrics, Log, Waits);
  base::Error err = s->run(ctx);
  s->stopCounting();
  s->endCounts();
  return err;
}

namespace detail {

stream::stream(engine::Job j, engine::Reporter& r, tools::Paths p,
               std::shared_ptr<lyrics::Finder> l, base::Logger lg, Waits w)
    : job(std::move(j)),
      report(r),
      programs(std::move(p)),
      lyrics(std::move(l)),
      log(std::move(lg)),
      waits(w) {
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
  o.Format = job.Format;
  o.Sort = job.Sort;
  o.ExtractAudio = job.Audio;
  o.Clip = job.Clip;
  o.Meta = job.Meta;
  o.Connections = static_cast<int>(std::min<int64_t>(parallel, 1 << 10));
  o.LimitRate = job.SpeedLimit;
  bool dropped = false;
  o.Headers = headersFor(job, &dropped);
  if (dropped) {
    report.Said("Left out the page's Authorization header: the video is on another host");
  }
  o.Programs = {.FFmpeg = programs.FFmpeg, .Node = programs.Node, .Knows = knows};
  o.FixInTags = isHLS(job.URL) && job.Audio.empty() && !job.Clip.IsSet();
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
      if (!path.empty()) ::unlink(path.c_str());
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
  if (job.Clip.IsSet()) {
    handler = [this](const ytdlp::Line& line) { handleClip(line); };
  } else {
    handler = [this](const ytdlp::Line& line) { handle(line); };
    if (job.Audio.empty() && ytdlp::Joined(o.Format)) {
      if (base::Error err = fetchApart(ctx, o)) return err;
    }
  }

  FailureFunc fail = [this](const base::Error& err, const std::vector<std::string>& lines) {
    return failure(err, lines);
  };
  if (base::Error err = exec(ctx, ytdlp::DownloadArgs(o), handler, fail)) return err;
  if (base::Error err = fixContainer(ctx)) return err;
  if (!job.Subs.empty()) report.Stage("Fetching subtitles");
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
  struct stat st {};
  if (::stat(final.c_str(), &st) != 0) return base::PathError("stat", final, errno);
  if (!S_ISREG(st.st_mode)) return kNoFile;
  if (base::Error err = claim(finalName())) return err;
  // The watch link made while yt-dlp wrote may lead to a file that post-processing replaced with
  // a new one: it is still this download's own link, so it goes before the move that never
  // replaces a file.
  if (linked && !watchlink::IsHard(path, final)) {
    if (base::Error err = watchlink::RemoveInto(path, job.WorkDir)) return err;
  }
  if (base::Error err = watchlink::Finish(path, final, true)) return err;
  keepChapters();
  if (base::Error err = keepCaptions()) withoutCaptions(err);
  keepLyrics();
  std::error_code ec;
  fs::remove_all(job.WorkDir, ec);
  if (ec) {
    log.Warn("couldn't delete a finished download's work folder",
             {{"dir", job.WorkDir}, {"err", ec.message()}});
  }
  int64_t size = static_cast<int64_t>(st.st_size);
  report.Progress({.Size = size, .Done = size, .Resumable = true});
  return {};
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
  return name + extensionOf(base_name);
}

base::Error stream::claim(const std::string& name) {
  if (!path.empty()) {
    if (claimedFor == name) return {};
    if (claimedFor.empty() && extensionOf(path) == extensionOf(name)) {
      claimedFor = name;
      return {};
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      ::unlink(path.c_str());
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
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::string name = it->path().filename().string();
    if (name != "cookies.txt" && name != "zorv-choice.info.json" && name != "stream.json") {
      return true;
    }
  }
  return false;
}

bool sameDir(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int64_t fileSize(const std::string& path) {
  if (path.empty()) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::string current(const std::string& file) {
  if (file.empty()) return "";
  struct stat st {};
  std::string part = file + ".part";
  if (::stat(part.c_str(), &st) == 0) return part;
  if (::stat(file.c_str(), &st) == 0) return file;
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

std::string extensionOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(name.substr(dot));
}

std::map<std::string, std::string> headersFor(const engine::Job& job, bool* dropped) {
  *dropped = false;
  std::map<std::string, std::string> out = job.Headers;
  auto host = [](std::string_view address) -> std::string {
    auto url = web::Parse(address);
    if (!url || url->Hostname().empty()) return "";
    std::string h = url->Hostname();
    std::transform(h.begin(), h.end(), h.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return h;
  };
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  std::string referer;
  for (const auto& [name, value] : out) {
    if (lower(name) == "referer") referer = value;
  }
  std::string page = host(referer);
  bool same = !page.empty() && page == host(job.URL);
  for (auto it = out.begin(); it != out.end();) {
    if (lower(it->first) == "authorization" && !same) {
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
