/*
 * Writes tags, and a cover if one is given, into a single media file. Apply fetches the cover into
 * a working folder and picks the writer by extension: MP3 files have their ID3 tag rewritten, all
 * others go through ffmpeg into a temporary file that then replaces the target. Both writers pass
 * over empty texts and numbers that aren't positive, so the file keeps its own values there.
 */
#include "retag/apply.hpp"

#include <chrono>
#include <string_view>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/path.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"
#include "cover/cover.hpp"
#include "id3/id3.hpp"
#include "platform/inplace.hpp"
#include "platform/rename.hpp"

namespace zorv::retag {

namespace {

// A copy run of a large file on a slow disk still ends well within this.
constexpr base::Duration kWriteLimit = std::chrono::minutes(30);

std::string lowerExtension(const std::string& path) { return base::ToLower(base::Extension(path)); }

}  // namespace

namespace detail {

// Apply asks this before fetching a cover. For the types that go to ffmpeg, a cover means that
// only the audio streams are kept, so a video type added here would lose its picture.
bool holdsCover(const std::string& path) {
  const std::string ext = lowerExtension(path);
  return ext == ".mp3" || ext == ".m4a" || ext == ".flac";
}

base::Error writeID3(const std::string& cover, const Write& w) {
  std::string picture;
  if (!cover.empty()) {
    // Read before the rewrite starts, so an unreadable cover leaves the file as it was.
    auto read = base::ReadFile(cover);
    if (!read) return read.error();
    picture = std::move(*read);
  }
  const bool png = lowerExtension(cover) == ".png";
  return id3::Rewrite(w.Path, [&](id3::Tag& tag) {
    // An empty value keeps what the file has (SetText would remove it).
    const auto text = [&](std::string_view id, const std::string& value) {
      if (!value.empty()) tag.SetText(id, value);
    };
    text("TIT2", w.Tags.Title);
    text("TPE1", w.Tags.Artist);
    text("TALB", w.Tags.Album);
    text("TPE2", w.Tags.AlbumArtist);
    text("TCON", w.Genre);
    if (w.Tags.Track > 0) tag.SetText("TRCK", std::to_string(w.Tags.Track));
    if (w.Tags.Disc > 0) tag.SetText("TPOS", std::to_string(w.Tags.Disc));
    if (!w.Tags.Date.empty()) tag.SetDate(w.Tags.Date);
    if (!cover.empty()) tag.SetCover(picture, png);
  });
}

// One "key=value" entry for each value that is set, such as "title=Song" or "track=3". An empty
// value must not get through, because ffmpeg takes "title=" as an order to delete the tag.
std::vector<std::string> metadata(const Write& w) {
  std::vector<std::string> out;
  const auto text = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) out.push_back(std::string(key) + "=" + value);
  };
  const auto number = [&](std::string_view key, int64_t value) {
    if (value > 0) out.push_back(std::string(key) + "=" + std::to_string(value));
  };
  text("title", w.Tags.Title);
  text("artist", w.Tags.Artist);
  text("album", w.Tags.Album);
  text("album_artist", w.Tags.AlbumArtist);
  text("genre", w.Genre);
  text("date", w.Tags.Date);
  text("show", w.Tags.Show);
  number("track", w.Tags.Track);
  number("disc", w.Tags.Disc);
  number("season_number", w.Tags.Season);
  number("episode_sort", w.Tags.Episode);
  return out;
}

std::vector<std::string> ffmpegArgs(const std::string& path, const std::string& cover,
                                    const Write& w, const std::string& temp) {
  std::vector<std::string> args{"-v", "error", "-y", "-i", path};
  if (!cover.empty()) {
    // An old cover counts as a video stream, so mapping just 0:a drops it and the new picture
    // becomes v:0. Without a new cover, "-map 0" keeps the old one along with everything else.
    args.insert(args.end(),
                {"-i", cover, "-map", "0:a", "-map", "1:0", "-disposition:v:0", "attached_pic"});
  } else {
    args.insert(args.end(), {"-map", "0"});
  }
  // Streams are copied without encoding them again. The file's own tags are carried over, and the
  // -metadata entries override them one by one.
  args.insert(args.end(), {"-c", "copy", "-map_metadata", "0"});
  for (std::string& m : metadata(w)) {
    args.push_back("-metadata");
    args.push_back(std::move(m));
  }
  args.push_back(temp);
  return args;
}

base::Error writeFFmpeg(const base::Context& ctx, const std::string& ffmpeg,
                        const std::string& cover, const Write& w) {
  // A link is followed: the file it leads to is rewritten beside itself, and the link stays.
  base::Result<std::string> real = platform::RealFile(w.Path);
  if (!real) return real.error();
  const std::string& target = *real;
  const size_t dot = base::ExtensionAt(target);
  // "/m/a.flac" becomes "/m/a.tagging.flac": the extension stays last because ffmpeg chooses the
  // format by it.
  const std::string temp = target.substr(0, dot) + ".tagging" + target.substr(dot);
  base::Command cmd{.program = ffmpeg.empty() ? "ffmpeg" : ffmpeg,
                    .args = ffmpegArgs(target, cover, w, temp)};
  base::ToolRun run = base::RunToolSaying(ctx, cmd, kWriteLimit);
  // Attributes are carried over only after a successful run, and before the replacement, while the
  // target is still there to take them from.
  base::Error err = run.err ? base::Errorf("couldn't write the tags: %w: %s", run.err, run.said)
                            : platform::KeepAttributes(target, temp);
  if (err) {
    (void)base::RemoveIfExists(temp);  // a leftover; the failure above is what counts
    return err;
  }
  return platform::Replace(temp, target);
}

}  // namespace detail

base::Error Apply(const base::Context& ctx, const std::string& ffmpeg, const std::string& folder,
                  const Write& w) {
  std::string cover;
  if (!w.Cover.empty()) {
    // Refused before anything is fetched or written.
    if (!detail::holdsCover(w.Path)) return ErrNoCoverHere;
    if (base::Error err = base::MakeDirs(folder, 0700)) return err;
    auto fetched = cover::Fetch(ctx, w.Cover, folder);
    if (!fetched) return base::Errorf("couldn't fetch the cover: %w", fetched.error());
    cover = std::move(*fetched);
  }
  // The result is held back so that the cover is removed after a failed write as well.
  base::Error err = lowerExtension(w.Path) == ".mp3" ? detail::writeID3(cover, w)
                                                     : detail::writeFFmpeg(ctx, ffmpeg, cover, w);
  // The cover was only needed for this file.
  if (!cover.empty()) (void)base::RemoveIfExists(cover);
  return err;
}

}  // namespace zorv::retag
