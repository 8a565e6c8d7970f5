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

// Runs ffmpeg with args within limit in a process group of its own; the group and anything it
// started is killed when ctx or the limit ends first. Its standard output, or nullopt when it
// couldn't start, was cut short or exited with a failure.
std::optional<std::string> RunFFmpeg(const base::Context& ctx, const std::string& ffmpeg_path,
                                     std::vector<std::string> args, base::Duration limit) {
  base::Command cmd{.program = detail::program(ffmpeg_path), .args = std::move(args)};
  cmd.die_with_parent = true;
  auto started = platform::StartGroup(cmd);
  if (!started) return std::nullopt;
  base::Process& process = **started;
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  std::string out, err;
  base::Error read = process.Collect(limited, &out, &err, kMaxOutput);
  cancel();
  // A group that has ended already needs no stopping; the read's failure is the answer.
  if (read) (void)platform::StopGroup(process);
  base::ExitStatus status = process.Wait();
  if (read || !status.ok()) return std::nullopt;
  return out;
}

// Whether ctx was cancelled or its deadline has passed.
bool Ended(const base::Context& ctx) {
  if (ctx.Err()) return true;
  auto deadline = ctx.Deadline();
  return deadline && *deadline <= base::MonoClock::now();
}

// The first candidate that ffmpeg lists and that passes the test encode; empty when none does
// or when ctx ends first.
template <size_t N>
std::string FirstWorking(const base::Context& ctx, const std::string& ffmpeg_path,
                         const std::set<std::string>& names,
                         const std::string_view (&candidates)[N]) {
  for (std::string_view candidate : candidates) {
    if (Ended(ctx)) return "";
    std::string name(candidate);
    if (names.contains(name) && detail::works(ctx, ffmpeg_path, name)) return name;
  }
  return "";
}

}  // namespace

namespace detail {

std::string program(const std::string& ffmpeg_path) {
  return ffmpeg_path.empty() ? "ffmpeg" : ffmpeg_path;
}

std::set<std::string> listed(const base::Context& ctx, const std::string& ffmpeg_path) {
  std::set<std::string> names;
  auto out = RunFFmpeg(ctx, ffmpeg_path, {"-hide_banner", "-encoders"}, kListLimit);
  if (!out) return names;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string flags, name;
    if (!(fields >> flags >> name)) continue;
    if (flags.size() == 6 && flags[0] == 'V') names.insert(name);
  }
  return names;
}

bool works(const base::Context& ctx, const std::string& ffmpeg_path, const std::string& encoder) {
  return RunFFmpeg(ctx, ffmpeg_path,
                   {"-v", "error", "-f", "lavfi", "-i", "color=c=black:s=1280x720:r=10:d=0.5",
                    "-pix_fmt", "yuv420p", "-c:v", encoder, "-f", "null", "-"},
                   kTestLimit)
      .has_value();
}

}  // namespace detail

Encoders Find(const base::Context& ctx, const std::string& ffmpeg_path) {
  // Held over the ffmpeg runs on purpose: one discovery at a time, and a path is never probed
  // twice.
  std::lock_guard lock(find_mu);
  if (auto it = found.find(ffmpeg_path); it != found.end()) return it->second;
  std::set<std::string> names = detail::listed(ctx, ffmpeg_path);
  Encoders encoders;
  encoders.H264 = FirstWorking(ctx, ffmpeg_path, names, kH264Candidates);
  encoders.Smaller = FirstWorking(ctx, ffmpeg_path, names, kSmallerCandidates);
  if (!encoders.Smaller.empty()) {
    encoders.SmallerCodec = encoders.Smaller.find("av1") != std::string::npos ? "av1" : "hevc";
  }
  if (!Ended(ctx)) found[ffmpeg_path] = encoders;
  return encoders;
}

}  // namespace zorv::convert
