#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.hpp"
#include "base/process.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "id3/id3.hpp"
#include "lyrics/lyrics.hpp"
#include "platform/process.hpp"
#include "platform/rename.hpp"

namespace zorv::lyrics {

namespace {

using namespace std::chrono_literals;

// The most lyrics bytes put into an M4A.
constexpr size_t kMaxM4ALyrics = 24576;
// ffmpeg only copies a song's streams; this is ample even for long ones on slow disks.
constexpr base::Duration kEmbedLimit = 5min;
constexpr size_t kMaxOutput = 1 << 20;

// The index where the path's extension starts (its dot), or the path's length without one.
size_t ExtensionAt(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return path.size();
  }
  return dot;
}

std::string LowerExtension(std::string_view path) {
  return base::ToLower(path.substr(ExtensionAt(path)));
}

base::Error EmbedM4A(const base::Context& ctx, const std::string& ffmpeg, const std::string& file,
                     std::string_view text) {
  if (text.size() > kMaxM4ALyrics) {
    return base::New("the lyrics are too long for Zorv to put in an M4A");
  }
  size_t ext = ExtensionAt(file);
  std::string temp = file.substr(0, ext) + ".lyrics" + file.substr(ext);
  base::Command cmd{.program = ffmpeg.empty() ? "ffmpeg" : ffmpeg};
  // The song is a local file: a downloaded file that is really a playlist must not make ffmpeg
  // reach anything else.
  cmd.args = {"-v",
              "error",
              "-y",
              "-protocol_whitelist",
              "file",
              "-i",
              file,
              "-map",
              "0:a",
              "-map",
              "0:v?",
              "-c",
              "copy",
              "-map_metadata",
              "0",
              "-metadata",
              "lyrics=" + std::string(text),
              temp};
  auto [limited, cancel] = base::WithTimeout(ctx, kEmbedLimit);
  std::string out, said;
  base::Error err;
  if (auto process = platform::StartGroup(cmd); !process) {
    err = process.error();
  } else {
    err = (*process)->Collect(limited, &out, &said, kMaxOutput);
    base::ExitStatus status = (*process)->Wait();
    if (!err && !status.ok()) err = base::New(status.String());
  }
  cancel();
  if (err) {
    ::unlink(temp.c_str());
    return base::Errorf("couldn't put the lyrics in: %w: %s", err, base::TrimSpace(out + said));
  }
  return platform::Replace(temp, file);
}

}  // namespace

bool Embeds(std::string_view path) {
  std::string ext = LowerExtension(path);
  return ext == ".m4a" || ext == ".mp3";
}

base::Error Embed(const base::Context& ctx, const std::string& ffmpeg, const std::string& file,
                  std::string_view text) {
  std::string ext = LowerExtension(file);
  if (ext == ".m4a") return EmbedM4A(ctx, ffmpeg, file, text);
  if (ext == ".mp3") {
    std::string lyrics(text);
    base::Error err = id3::Rewrite(file, [&](id3::Tag& tag) { tag.SetLyrics(lyrics); });
    if (err) return base::Errorf("couldn't put the lyrics in: %w", err);
    return {};
  }
  return base::New("not a song file Zorv can put lyrics in");
}

base::Error WriteBeside(const std::string& path, std::string_view text) {
  std::string lrc = path.substr(0, ExtensionAt(path)) + ".lrc";
  int fd = ::open(lrc.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Errorf("open %s: %s", lrc, std::strerror(errno));
  std::string data = std::string(text) + "\n";
  std::string_view rest = data;
  base::Error err;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Errorf("write %s: %s", lrc, std::strerror(errno));
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && !err) err = base::Errorf("close %s: %s", lrc, std::strerror(errno));
  return err;
}

}  // namespace zorv::lyrics
