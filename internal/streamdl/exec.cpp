// One yt-dlp process: started in a group of its own, its output read to the end line by line,
// stopped through its group when the run ends, and its failure classified for the engine.
#include <re2/re2.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/blocking.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/task_set.hpp"
#include "base/texts.hpp"
#include "base/utf8.hpp"
#include "engine/engine.hpp"
#include "platform/process.hpp"
#include "streamdl/stream.hpp"

namespace zorv::streamdl::detail {

namespace {

const RE2& RefusalPattern() {
  static const RE2 re(R"(HTTP Error (401|403|404|410))");
  return re;
}

const RE2& RetryPattern() {
  static const RE2 re(R"(HTTP Error (?:401|403|404|410)\b.*Retrying fragment \d+ \((\d+)/)");
  return re;
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Waits for a child to end without reaping it; true once it has ended (or is gone).
void WaitExited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

}  // namespace

void lineReader::feed(std::string_view data) {
  while (!data.empty()) {
    if (after_cr_ && data.front() == '\n') data.remove_prefix(1);
    after_cr_ = false;
    size_t end = data.find_first_of("\r\n");
    std::string_view piece = data.substr(0, end);
    if (!dropping_) {
      if (pending_.size() + piece.size() > kLongestLine) {
        dropping_ = true;
        pending_.clear();
        if (too_long_) too_long_();
      } else {
        pending_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    after_cr_ = data[end] == '\r';
    data.remove_prefix(end + 1);
    emit();
  }
}

void lineReader::end() {
  emit();
  after_cr_ = false;
}

void lineReader::emit() {
  if (!dropping_ && !pending_.empty()) line_(pending_);
  pending_.clear();
  dropping_ = false;
}

bool refusing(std::string_view line, ytdlp::LineKind kind) {
  if (!RE2::PartialMatch(Piece(line), RefusalPattern())) return false;
  return kind == ytdlp::LineError || line.find("Giving up after") != std::string_view::npos;
}

bool refusedAgain(std::string_view line) {
  int64_t retry = 0;
  return RE2::PartialMatch(Piece(line), RetryPattern(), &retry) && retry > 2;
}

std::string refusalIn(const std::string& text, const std::vector<std::string>& lines) {
  if (RE2::PartialMatch(text, RefusalPattern())) return text;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    ytdlp::Line parsed = ytdlp::Parse(*it);
    if (!refusing(*it, parsed.Kind)) continue;
    std::string found = parsed.Kind == ytdlp::LineError ? parsed.Text : *it;
    constexpr std::string_view kDownload = "[download] ";
    if (found.starts_with(kDownload)) found.erase(0, kDownload.size());
    return found;
  }
  return "";
}

base::Error stream::failure(const base::Error& err, const std::vector<std::string>& lines) {
  std::string text = ytdlp::LastError(lines);
  if (text.empty()) text = base::Sprintf("yt-dlp failed: %v", err);
  text = std::string(base::CutUTF8(base::WithoutQueries(text), 400));
  std::string refusal = refusalIn(text, lines);
  if (!refusal.empty()) {
    refusal = base::WithoutQueries(refusal);
    int64_t status = 0;
    RE2::PartialMatch(refusal, RefusalPattern(), &status);
    return engine::NewRefused(status, progress_this_run_ || started_with_content_, refusal);
  }
  if (started_with_content_ &&
      text.find("Requested format is not available") != std::string::npos) {
    return engine::NewWrongLink("the link no longer offers the quality this download began in");
  }
  return base::New(text);
}

base::Error stream::exec(const base::Context& ctx, const std::vector<std::string>& args,
                         const Handler& handler, const FailureFunc& fail) {
  auto started =
      platform::StartGroup({.program = programs_.YtDLP, .args = args, .die_with_parent = true});
  if (!started) return base::Errorf("couldn't start yt-dlp: %w", started.error());
  base::Process& process = **started;
  if (work_lock_) work_lock_->Record(process.pid());

  auto [child, cancel_child] = base::WithCancel(ctx);
  struct Ending {
    std::function<void()> fn;
    ~Ending() { fn(); }
  } ending{[&] {
    endFinishing();
    cancel_child();
  }};

  // The stopping task: the end of the child context stops the process group; a group still
  // running after the wait is stopped again. Never once the process has been reaped.
  base::Mutex run_mu;
  base::CondVar cv;
  bool done = false;
  bool woke = false;
  bool reaped = false;
  std::mutex reap_mu;  // keeps stopping the group and reaping the process apart
  auto stop_group = [&] {
    std::lock_guard lock(reap_mu);
    // A group that has ended meanwhile is what stopping wants; nothing is left to do about it.
    if (!reaped) (void)platform::StopGroup(process);
  };
  // The stopper and the drain below run on the runner's group, which has no limit: each gets a
  // thread at once, as the process's stop and the end of its output need.
  base::TaskSet stopper(tasks_);
  base::TaskSet drainer(tasks_);
  const bool stopping = stopper.Go([&] {
    base::Registration reg = child.OnDone([&] {
      std::lock_guard lock(run_mu);
      woke = true;
      cv.notify_all();
    });
    std::unique_lock lock(run_mu);
    cv.wait(lock, [&] { return done || woke; });
    if (done) return;
    lock.unlock();
    stop_group();
    lock.lock();
    if (cv.wait_for(lock, waits_.Stop, [&] { return done; })) return;
    lock.unlock();
    stop_group();
  });

  // The output is read for a limited time after the process itself ended: a grandchild may hold
  // the pipe open.
  auto [reading, stop_reading] = base::WithCancel(base::Context());
  bool read_over = false;
  const bool draining =
      stopping && drainer.Go([&, pid = process.pid(), stop_reading = stop_reading] {
        WaitExited(pid);
        std::unique_lock lock(run_mu);
        if (!cv.wait_for(lock, waits_.Drain, [&] { return read_over; })) stop_reading();
      });
  if (!draining) {
    // Without its tasks the run can't be stopped or drained: the process goes at once.
    stop_group();
    cancel_child();
    stop_reading();
  }

  std::deque<std::string> kept;
  std::string refusal;
  bool said_long = false;
  auto on_line = [&](std::string_view raw) {
    ytdlp::Line line = ytdlp::Parse(raw);
    if (ytdlp::Chatter(line.Kind)) report_.Said(raw);
    // Only a line in square brackets can start a post-processing stage.
    auto [stage, found] =
        raw.starts_with('[') ? ytdlp::StageOf(raw) : std::pair<std::string, bool>("", false);
    if (found) {
      staged_ = true;
      report_.Stage(stage);
      startFinishing();
    } else if (line.Kind == ytdlp::LineProgress && line.Status == "downloading" &&
               staged_.exchange(false)) {
      report_.Stage("");
      endFinishing();
    }
    switch (line.Kind) {
      case ytdlp::LineProgress:
      case ytdlp::LineCutting:
        if (line.Downloaded > 0) progress_this_run_ = true;
        break;
      case ytdlp::LineWarning:
        log_.Info("yt-dlp warning", {{"download", base::NoQuery(job_.URL)},
                                     {"warning", base::WithoutQueries(line.Text)}});
        break;
      case ytdlp::LineTags:
        finish_.setTags(line.Text);
        break;
      case ytdlp::LineTitle:
      case ytdlp::LineChapters:
        break;
      default:
        if (refusing(raw, line.Kind)) {
          refusal = raw;
        } else if (refusedAgain(raw)) {
          refusal = "ERROR: " + std::string(raw);
          cancel_child();
        }
    }
    if (line.Kind != ytdlp::LineProgress && line.Kind != ytdlp::LineCutting) {
      kept.emplace_back(raw);
      if (kept.size() > kKeptLines) kept.pop_front();
    }
    if (handler) handler(line);
  };
  auto on_long = [&] {
    if (std::exchange(said_long, true)) return;
    report_.Said("Left out a line of yt-dlp's output longer than 1 MiB");
  };
  lineReader out(on_line, on_long);
  lineReader err(on_line, on_long);
  // A read cut short (the drain's time limit, a broken pipe) leaves the exit status to decide.
  (void)process.ReadChunks(reading, [&](int from, std::string_view data) {
    lineReader& reader = from == 1 ? out : err;
    if (data.empty()) {
      reader.end();
    } else {
      reader.feed(data);
    }
  });
  out.end();
  err.end();
  {
    std::lock_guard lock(run_mu);
    read_over = true;
    cv.notify_all();
  }
  drainer.Wait();
  base::ExitStatus status;
  {
    std::lock_guard lock(reap_mu);
    status = process.Wait();
    reaped = true;
  }
  {
    std::lock_guard lock(run_mu);
    done = true;
    cv.notify_all();
  }
  stopper.Wait();

  if (ctx.Done()) return ctx.Err();
  if (status.ok() && !child.Done()) return {};
  std::vector<std::string> lines(kept.begin(), kept.end());
  if (!refusal.empty() && std::find(lines.begin(), lines.end(), refusal) == lines.end()) {
    lines.insert(lines.begin(), refusal);
  }
  return fail(status.ok() ? ErrStopped : base::New(status.String()), lines);
}

}  // namespace zorv::streamdl::detail
