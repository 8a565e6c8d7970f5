/*
 * Runs ffprobe to learn a file's facts and packet times, and reads raw bytes to find MP4 sound
 * behind an ID3 tag. Both uses of ffprobe go through RunProbe, which sets the limits on protocols,
 * time and output. ProbeFrom passes the JSON on to Parse; StopsAt starts from the length in an
 * Info and questions lastPacket window by window.
 */
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/number.hpp"
#include "base/path.hpp"
#include "base/process.hpp"
#include "media/media.hpp"
#include "platform/process.hpp"

namespace zorv::media {

namespace {

using namespace std::chrono_literals;

// The limit holds for one run; StopsAt may start a dozen or so and take longer in all.
constexpr base::Duration kRunLimit = 30s;
// ffprobe's JSON of a file with many streams, or the packet times of a 25-second window.
constexpr size_t kMaxOutput = 16 << 20;

std::string Program(const std::string& ffprobe) { return ffprobe.empty() ? "ffprobe" : ffprobe; }

// Runs ffprobe within the run limit. Files come from outside, so ffprobe may open local files
// only: a file that names addresses or other protocols can't make it reach out.
base::Result<base::Output> RunProbe(const base::Context& ctx, const std::string& ffprobe,
                                    std::vector<std::string> args, const std::string& file) {
  base::Command cmd{.program = Program(ffprobe)};
  cmd.args = std::move(args);
  // The callers' options must stand before "-i" to apply to the input, and the name right after it
  // is taken as a file even if it begins with a dash.
  for (const char* arg : {"-protocol_whitelist", "file", "-i"}) cmd.args.emplace_back(arg);
  cmd.args.push_back(file);
  return base::RunTool(ctx, cmd, kRunLimit, kMaxOutput);
}

uint32_t BigEndian(const unsigned char* b) {
  // Each byte is widened before the shift, since a first byte of 0x80 or more would overflow a
  // plain int.
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

}  // namespace

base::Result<Info> Probe(const base::Context& ctx, const std::string& ffprobe,
                         const std::string& file) {
  return ProbeFrom(ctx, ffprobe, file, 0);
}

base::Result<Info> ProbeFrom(const base::Context& ctx, const std::string& ffprobe,
                             const std::string& file, int64_t skip) {
  std::vector<std::string> args = {"-v",   "error",        "-hide_banner", "-print_format",
                                   "json", "-show_format", "-show_streams"};
  if (skip > 0) {
    args.push_back("-skip_initial_bytes");
    args.push_back(std::to_string(skip));
  }
  base::Result<base::Output> out = RunProbe(ctx, ffprobe, std::move(args), file);
  if (!out) return base::Fail(out.error());
  // A failing exit status is ffprobe's refusal of the file and wraps ErrUnreadable; an error from
  // the run itself is passed on unchanged above.
  if (!out->status.ok()) {
    return base::Fail(base::Errorf("%w: %s", ErrUnreadable, detail::firstLine(out->err)));
  }
  return Parse(out->out);
}

namespace detail {

base::Result<std::optional<base::Duration>> lastPacket(const base::Context& ctx,
                                                       const std::string& ffprobe,
                                                       const std::string& file, base::Duration from,
                                                       base::Duration span) {
  // StopsAt asks from 20 s before the end, which is below zero for a shorter file.
  from = std::max(from, base::Duration(0));
  double start = std::chrono::duration<double>(from).count();
  double end = std::chrono::duration<double>(from + span).count();
  base::Result<base::Output> out =
      RunProbe(ctx, ffprobe,
               {"-v", "error", "-read_intervals", base::Sprintf("%.3f%%%.3f", start, end),
                "-show_entries", "packet=pts_time", "-of", "csv=p=0"},
               file);
  if (!out) return base::Fail(out.error());
  std::optional<base::Duration> last;
  std::string_view text = out->out;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string line(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.ends_with(',')) line.pop_back();
    line.erase(0, line.find_first_not_of(" \t\r"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (line.empty()) continue;
    char* parsed_end = nullptr;
    double seconds = std::strtod(line.c_str(), &parsed_end);
    if (parsed_end != line.c_str() + line.size()) continue;
    base::Duration t = base::SecondsDuration(seconds);
    // Packets come in stored order, where picture times can step back, so the largest time is kept
    // and not the last one read.
    if (!last || t > *last) last = t;
  }
  return last;
}

}  // namespace detail

Stop StopsAt(const base::Context& ctx, const std::string& ffprobe, const std::string& file,
             const Info& info) {
  const base::Duration length = info.Length;
  // One fiftieth of the length within 5 to 25 s: 100 s allows 5 s, 600 s allows 12 s, an hour
  // allows 25 s.
  const base::Duration slack = std::clamp<base::Duration>(length / 50, 5s, 25s);
  if (length <= slack || (!info.Video && !info.Audio)) return {};

  auto near_end = detail::lastPacket(ctx, ffprobe, file, length - 20s, 25s);
  if (!near_end) return {};
  if (*near_end) {
    // For 600 s the bound is 588 s: a last packet at 595 s counts as complete, one at 583 s as a
    // stop there.
    if (**near_end >= length - slack) return {};
    return Stop{**near_end, true};
  }
  base::Duration lo{0};
  base::Duration hi = length;
  // Halves the span until 2 s remain. With 600 s declared and packets up to 200 s, 300 finds none,
  // 150 finds about 160, 230 finds none, and 195 finds 200, which then stays the answer.
  while (hi - lo > 2s) {
    base::Duration mid = lo + (hi - lo) / 2;
    auto found = detail::lastPacket(ctx, ffprobe, file, mid, 10s);
    if (!found) return {};
    if (*found) {
      // Packets from before mid may be reported, so max makes lo reach at least mid and the loop
      // keeps shrinking.
      lo = std::max(mid, **found);
    } else {
      hi = mid;
    }
  }
  return Stop{lo, true};
}

std::optional<int64_t> M4AInMP3(const std::string& path) {
  if (base::AsciiLower(base::Extension(path)) != ".mp3") return std::nullopt;

  auto file = base::OpenFile(path, O_RDONLY);
  if (!file) return std::nullopt;
  unsigned char header[10];
  if (base::ReadAllAt(file->get(), 0, reinterpret_cast<char*>(header), sizeof header, path)) {
    return std::nullopt;
  }
  if (header[0] != 'I' || header[1] != 'D' || header[2] != '3') return std::nullopt;
  uint8_t version = header[3];
  if (version < 2 || version > 4) return std::nullopt;
  // Seven bits count in each byte: 00 00 1F 76 is 31 * 128 + 118 = 4086. The 10-byte header isn't
  // included and is added next.
  int64_t size = int64_t{header[6] & 0x7F} << 21 | int64_t{header[7] & 0x7F} << 14 |
                 int64_t{header[8] & 0x7F} << 7 | int64_t{header[9] & 0x7F};
  int64_t offset = size + 10;
  if (version == 4 && (header[5] & 0x10)) offset += 10;

  unsigned char box[8];
  if (base::ReadAllAt(file->get(), offset, reinterpret_cast<char*>(box), sizeof box, path)) {
    return std::nullopt;
  }
  if (box[4] != 'f' || box[5] != 't' || box[6] != 'y' || box[7] != 'p' || BigEndian(box) < 8) {
    return std::nullopt;
  }
  return offset;
}

}  // namespace zorv::media
