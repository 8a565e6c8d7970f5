#include <cerrno>

#include "base/ffmpeg.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/path.hpp"
#include "base/process.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "id3/id3.hpp"
#include "lyrics/lyrics.hpp"
#include "platform/rename.hpp"

namespace zorv::lyrics {

namespace {

using namespace std::chrono_literals;

// The most lyrics bytes put into an M4A.
constexpr size_t kMaxM4ALyrics = 24576;
// ffmpeg only copies a song's streams; this is ample even for long ones on slow disks.
constexpr base::Duration kEmbedLimit = 5min;
constexpr size_t kMaxOutput = 1 << 20;

std::string LowerExtension(std::string_view path) { return base::ToLower(base::Extension(path)); }

base::Error EmbedM4A(const base::Context& ctx, const std::string& ffmpeg, const std::string& file,
                     std::string_view text) {
  if (text.size() > kMaxM4ALyrics) {
    return base::New("the lyrics are too long for Zorv to put in an M4A");
  }
  size_t ext = base::ExtensionAt(file);
  std::string temp = file.substr(0, ext) + ".lyrics" + file.substr(ext);
  base::Command cmd{.program = ffmpeg.empty() ? "ffmpeg" : ffmpeg};
  // The song is a local file: a downloaded file that is really a playlist must not make ffmpeg
  // reach anything else.
  cmd.args = base::FFmpegArgs({"-protocol_whitelist", "file", "-i", file, "-map", "0:a", "-map",
                               "0:v?", "-c", "copy", "-map_metadata", "0", "-metadata",
                               "lyrics=" + std::string(text), temp});
  cmd.die_with_parent = true;  // it writes beside the song: it ends with the program
  if (base::ToolRun run = base::RunToolSaying(ctx, cmd, kEmbedLimit, kMaxOutput); run.err) {
    (void)base::RemoveIfExists(temp);  // a leftover; the failure above is what counts
    return base::Errorf("couldn't put the lyrics in: %w: %s", run.err, run.said);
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
  std::string lrc = path.substr(0, base::ExtensionAt(path)) + ".lrc";
  // Through a temporary file and a rename: a write that fails half way (a full disk) must not
  // leave a cut-off copy of lyrics that were there before.
  return base::AtomicWrite(
      lrc, std::string(text) + "\n",
      base::AtomicOptions{
          .mode = 0644, .exact_mode = true, .make_folders = false, .rename = platform::Rename});
}

}  // namespace zorv::lyrics
