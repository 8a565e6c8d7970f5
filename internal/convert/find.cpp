#include <chrono>
#include <map>
#include <mutex>
#include <sstream>

#include "base/process.hpp"
#include "convert/convert.hpp"
#include "platform/process.hpp"

namespace zorv::convert {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kListLimit = 15s;
constexpr base::Duration kTestLimit = 20s;
// ffmpeg's encoder list is a few tens of kilobytes; a test encode says little.
constexpr size_t kMaxOutput = 1 << 20;

// The module lock, held over a whole discovery, and the answers it keeps per ffmpeg path.
std::mutex find_mu;
std::map<std::string, Encoders> found;

// How a run of ffmpeg ended: ffmpeg's own answer (its output on success), or none because it
// couldn't start or was cut off (its time ran out, or ctx ended).
struct Ran {
  bool started = false;
  bool answered = false;  // ffmpeg ended by itself, with an exit status
  bool ok = false;        // that status was success
  std::string out;
};

// Runs ffmpeg with args within limit in a process group of its own; the group and anything it
// started is killed when ctx or the limit ends first.
Ran RunFFmpeg(const base::Context& ctx, const std::string& ffmpeg_path,
              std::vector<std::string> args, base::Duration limit) {
  base::Command cmd{.program = detail::program(ffmpeg_path), .args = std::move(args)};
  cmd.die_with_parent = true;
  auto started = platform::StartGroup(cmd);
  if (!started) return {};
  base::Process& process = **started;
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  Ran ran{.started = true};
  std::string err;
  base::Error read = process.Collect(limited, &ran.out, &err, kMaxOutput);
  cancel();
  // A group that has ended already needs no stopping; the read's failure is the answer.
  if (read) (void)platform::StopGroup(process);
  base::ExitStatus status = process.Wait();
  // Killed by a signal (ours, or the system's when memory ran short) is no answer of ffmpeg's.
  ran.answered = !read && status.signal == 0;
  ran.ok = ran.answered && status.ok();
  return ran;
}

// Whether ctx was cancelled or its deadline has passed.
bool Ended(const base::Context& ctx) {
  if (ctx.Err()) return true;
  auto deadline = ctx.Deadline();
  return deadline && *deadline <= base::MonoClock::now();
}

// Whether ctx was cancelled (not merely out of time): nobody waits for the answer then.
bool Cancelled(const base::Context& ctx) { return base::Is(ctx.Err(), base::kCanceled); }

// One role's answer: the encoder, and whether that is known or only not yet ruled out.
struct Pick {
  std::string name;
  bool known = true;
};

// The first candidate that ffmpeg lists and that passes the test encode. A candidate whose test
// ran out of time (on a busy machine) is not known to be missing: it is the answer for now, not
// known, and the next discovery asks again. Empty and known when every listed one refused.
template <size_t N>
Pick FirstWorking(const base::Context& ctx, const std::string& ffmpeg_path,
                  const std::set<std::string>& names, const std::string_view (&candidates)[N],
                  base::Duration test_limit) {
  for (std::string_view candidate : candidates) {
    std::string name(candidate);
    if (!names.contains(name)) continue;
    if (Cancelled(ctx)) return {"", false};
    detail::Tested tested =
        Ended(ctx) ? detail::Tested::kUnknown : detail::works(ctx, ffmpeg_path, name, test_limit);
    if (tested == detail::Tested::kWorks) return {name, true};
    if (tested == detail::Tested::kUnknown) {
      if (Cancelled(ctx)) return {"", false};
      return {name, false};
    }
  }
  return {};
}

}  // namespace

namespace detail {

std::string program(const std::string& ffmpeg_path) {
  return ffmpeg_path.empty() ? "ffmpeg" : ffmpeg_path;
}

std::set<std::string> listed(const base::Context& ctx, const std::string& ffmpeg_path) {
  return listing(ctx, ffmpeg_path, kListLimit).names;
}

Listing listing(const base::Context& ctx, const std::string& ffmpeg_path, base::Duration limit) {
  Listing got;
  Ran ran = RunFFmpeg(ctx, ffmpeg_path, {"-hide_banner", "-encoders"}, limit);
  // An ffmpeg that can't be started, or that refuses, has nothing to list; one cut off may have.
  got.known = !ran.started || ran.answered;
  if (!ran.ok) return got;
  std::istringstream lines(ran.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string flags, name;
    if (!(fields >> flags >> name)) continue;
    if (flags.size() == 6 && flags[0] == 'V') got.names.insert(name);
  }
  return got;
}

Tested works(const base::Context& ctx, const std::string& ffmpeg_path, const std::string& encoder,
             base::Duration limit) {
  Ran ran = RunFFmpeg(ctx, ffmpeg_path,
                      {"-v", "error", "-f", "lavfi", "-i", "color=c=black:s=1280x720:r=10:d=0.5",
                       "-pix_fmt", "yuv420p", "-c:v", encoder, "-f", "null", "-"},
                      limit);
  if (!ran.answered) return Tested::kUnknown;
  return ran.ok ? Tested::kWorks : Tested::kRefused;
}

Encoders find(const base::Context& ctx, const std::string& ffmpeg_path, base::Duration list_limit,
              base::Duration test_limit) {
  // Held over the ffmpeg runs on purpose: one discovery at a time, and a path is never probed
  // twice.
  std::lock_guard lock(find_mu);
  if (auto it = found.find(ffmpeg_path); it != found.end()) return it->second;
  Listing list = listing(ctx, ffmpeg_path, list_limit);
  Pick h264 = FirstWorking(ctx, ffmpeg_path, list.names, kH264Candidates, test_limit);
  Pick smaller = FirstWorking(ctx, ffmpeg_path, list.names, kSmallerCandidates, test_limit);
  Encoders encoders;
  encoders.H264 = h264.name;
  encoders.Smaller = smaller.name;
  if (!encoders.Smaller.empty()) {
    encoders.SmallerCodec = encoders.Smaller.find("av1") != std::string::npos ? "av1" : "hevc";
  }
  // Only a whole answer is kept: one with a test or the listing cut short is asked again.
  if (list.known && h264.known && smaller.known && !Ended(ctx)) found[ffmpeg_path] = encoders;
  return encoders;
}

}  // namespace detail

Encoders Find(const base::Context& ctx, const std::string& ffmpeg_path) {
  return detail::find(ctx, ffmpeg_path, kListLimit, kTestLimit);
}

}  // namespace zorv::convert
