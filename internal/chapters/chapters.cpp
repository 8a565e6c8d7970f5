#include "chapters/chapters.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "base/ffmpeg.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/path.hpp"
#include "base/process.hpp"
#include "platform/rename.hpp"

namespace zorv::chapters {
namespace {

using namespace std::chrono_literals;

// ffmpeg only copies the streams; ample even for long videos on slow disks.
constexpr base::Duration kEmbedLimit = 10min;
constexpr size_t kOutputMax = 1 << 20;

// Seconds as whole milliseconds, halves rounded up; nonsense clamped.
int64_t Millis(double seconds) {
  const double ms = seconds * 1000 + 0.5;
  if (!(ms > 0)) return 0;
  if (ms >= 9.0e18) return INT64_MAX;
  return static_cast<int64_t>(ms);
}

std::string Escape(std::string_view title) {
  std::string out;
  for (char c : title) {
    if (c == '\\' || c == '=' || c == ';' || c == '#' || c == '\n') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

namespace detail {

std::string metadata(const std::vector<Chapter>& chapters) {
  std::string out = ";FFMETADATA1\n";
  for (const Chapter& c : chapters) {
    out += base::Sprintf("[CHAPTER]\nTIMEBASE=1/1000\nSTART=%d\nEND=%d\ntitle=%s\n",
                         Millis(c.Start), Millis(c.End), Escape(c.Title));
  }
  return out;
}

}  // namespace detail

std::vector<Chapter> Parse(std::string_view json) {
  std::vector<Chapter> chapters;
  if (base::json::Unmarshal(json, &chapters)) return {};
  return chapters;
}

std::vector<Chapter> Cut(const std::vector<Chapter>& chapters, const clip::Range& range) {
  std::vector<Chapter> cut;
  for (const Chapter& c : chapters) {
    const double end = c.Start < c.End ? c.End : range.To;
    if (end <= range.From || c.Start >= range.To) continue;
    cut.push_back({.Start = std::max(c.Start, range.From) - range.From,
                   .End = std::min(end, range.To) - range.From,
                   .Title = c.Title});
  }
  return cut;
}

base::Error EmbedInto(const base::Context& ctx, const std::string& ffmpeg, const std::string& path,
                      const std::string& into, const std::vector<Chapter>& chapters) {
  if (chapters.empty()) return base::New("no chapters to add");
  if (ffmpeg.empty()) return base::New("need ffmpeg to add chapters");
  const std::string text_file = into + ".zorv-chapters.txt";
  if (base::Error err = base::WriteFile(text_file, detail::metadata(chapters))) return err;

  // Both inputs are local files: a downloaded file that is really a playlist must not make ffmpeg
  // reach anything else. It writes beside the file: it ends with the program.
  base::Command cmd{
      .program = ffmpeg,
      .args = base::FFmpegArgs({"-protocol_whitelist", "file", "-i", path, "-f", "ffmetadata",
                                "-protocol_whitelist", "file", "-i", text_file, "-map", "0",
                                "-map_metadata", "0", "-map_chapters", "1", "-c", "copy", into}),
      .die_with_parent = true};
  base::ToolRun run = base::RunToolSaying(ctx, cmd, kEmbedLimit, kOutputMax);
  (void)base::RemoveIfExists(text_file);  // a small leftover in the work folder
  if (run.err) {
    (void)base::RemoveIfExists(into);  // a leftover; the failure above is what counts
    return base::Errorf("add chapters: %w (%s)", run.err, run.said);
  }
  return {};
}

base::Error Embed(const base::Context& ctx, const std::string& ffmpeg, const std::string& path,
                  const std::vector<Chapter>& chapters) {
  if (chapters.empty()) return {};
  const std::string temp = path + ".zorv-chapters" + std::string(base::Extension(path));
  if (base::Error err = EmbedInto(ctx, ffmpeg, path, temp, chapters)) return err;
  return platform::Replace(temp, path);
}

}  // namespace zorv::chapters
