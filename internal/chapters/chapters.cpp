#include "chapters/chapters.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/process.hpp"
#include "base/trim.hpp"
#include "platform/process.hpp"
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

// The path's extension (from its last "." after the last "/"), or empty.
std::string_view Extension(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return path.substr(dot);
}

base::Error WriteText(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::PathError("open", path, errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::PathError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::PathError("close", path, errno);
  return {};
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

base::Error Embed(const base::Context& ctx, const std::string& ffmpeg, const std::string& path,
                  const std::vector<Chapter>& chapters) {
  if (chapters.empty()) return {};
  if (ffmpeg.empty()) return base::New("need ffmpeg to add chapters");
  const std::string text_file = path + ".zorv-chapters.txt";
  const std::string temp = path + ".zorv-chapters" + std::string(Extension(path));
  if (base::Error err = WriteText(text_file, detail::metadata(chapters))) return err;

  base::Command cmd{.program = ffmpeg,
                    .args = {"-hide_banner", "-loglevel", "error", "-y", "-i", path, "-f",
                             "ffmetadata", "-i", text_file, "-map", "0", "-map_metadata", "0",
                             "-map_chapters", "1", "-c", "copy", temp}};
  auto [limited, cancel] = base::WithTimeout(ctx, kEmbedLimit);
  std::string out, err_text;
  base::Error err;
  if (auto process = platform::StartGroup(cmd); !process) {
    err = process.error();
  } else {
    err = (*process)->Collect(limited, &out, &err_text, kOutputMax);
    base::ExitStatus status = (*process)->Wait();
    if (!err && !status.ok()) err = base::New(status.String());
  }
  cancel();
  ::unlink(text_file.c_str());
  if (err) {
    ::unlink(temp.c_str());
    return base::Errorf("add chapters: %w (%s)", err, base::TrimSpace(out + err_text));
  }
  return platform::Replace(temp, path);
}

}  // namespace zorv::chapters
