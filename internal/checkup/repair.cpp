// Finding and repairing songs saved as an M4A behind an ID3 tag under an ".mp3" name.
#include <fcntl.h>
#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/process.hpp"
#include "base/scratch.hpp"
#include "base/trim.hpp"
#include "checkup/checkup.hpp"
#include "naming/safe.hpp"
#include "platform/process.hpp"
#include "platform/rename.hpp"

namespace zorv::checkup {
namespace {

using namespace std::chrono_literals;

const base::Error ErrNotWrapped = base::New("it isn't an M4A song under an MP3's name");

// ffmpeg's messages are short; what it prints past this is dropped.
constexpr size_t kMaxSaid = 1 << 20;
// Free names tried when each one found is taken before the move gets there.
constexpr int kNameTries = 100;

const RE2& genreNumber() {
  static const RE2 pattern(R"(^\(\d+\))");
  return pattern;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The system's temporary folder.
std::string temporaryFolder() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

// The temporary copies of the M4A and of the cover a repair makes: "zorv-repair-*.m4a" and
// "zorv-cover-*".
const base::ScratchName kRepairCopy{.prefix = "zorv-repair-", .suffix = ".m4a"};
const base::ScratchName kCoverCopy{.prefix = "zorv-cover-", .suffix = ""};

// The outputs of repairs of the song stem in its folder: stem, ".repairing.", a random part and
// the form's extension.
base::ScratchName repairing(const std::string& stem, bool mp3) {
  return {.prefix = stem + ".repairing.", .suffix = mp3 ? ".mp3" : ".m4a"};
}

// A file this repair made and holds (see base::ScratchFile), removed when the repair goes unless
// it is kept.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    // Nothing is left to report to: the repair has ended either way. The file is removed while
    // still held, so no sweep takes it for another's.
    if (file_.made() && !keep_) (void)platform::Remove(file_.path());
  }

  // Makes a new file in dir named by pattern, with a random part: never an existing one, so
  // nobody else's file or link is written through.
  base::Error Make(const std::string& dir, const base::ScratchName& pattern, mode_t mode) {
    auto made = base::ScratchFile::Make(dir, pattern, mode);
    if (!made) return made.error();
    file_ = std::move(*made);
    return {};
  }

  int fd() const { return file_.fd(); }
  const std::string& path() const { return file_.path(); }
  // The file stays when the repair goes.
  void keep() { keep_ = true; }

 private:
  base::ScratchFile file_;
  bool keep_ = false;
};

// "3m25s", "1h0m5s", "45s": the duration to the nearest whole second.
std::string seconds(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

// Runs ffmpeg with args in a process group of its own, killed when ctx ends. What it printed on
// both streams, trimmed; the error when it couldn't start, was killed or failed.
base::ToolRun runFFmpeg(const base::Context& ctx, const std::string& ffmpeg,
                        std::vector<std::string> args) {
  base::Command cmd{.program = ffmpeg.empty() ? "ffmpeg" : ffmpeg, .args = std::move(args)};
  cmd.die_with_parent = true;
  base::ToolRun run;
  auto started = platform::StartGroup(cmd);
  if (!started) {
    run.err = started.error();
    return run;
  }
  base::Process& process = **started;
  std::string said;
  base::Error read = process.ReadChunks(ctx, [&](int, std::string_view data) {
    if (said.size() < kMaxSaid) said.append(data.substr(0, kMaxSaid - said.size()));
  });
  // The group may already be gone by itself; either way it is waited for below.
  if (read) (void)platform::StopGroup(process);
  base::ExitStatus status = process.Wait();
  run.said = trimmed(said);
  if (read) {
    run.err = read;
  } else if (!status.ok()) {
    run.err = base::New(status.String());
  }
  return run;
}

// Copies the old file from offset to its end into the temporary M4A.
base::Error copyFrom(const std::string& path, int64_t offset, TempFile& m4a) {
  auto in = base::OpenFile(path, O_RDONLY);
  if (!in) return in.error();
  if (lseek(in->get(), offset, SEEK_SET) < 0) {
    return base::PathError("seek", path, errno);
  }
  // The copy stays open, and so held, until the repair ends; ffmpeg reads it by its name.
  return base::CopyBytes(in->get(), m4a.fd(), path, m4a.path());
}

// The ID3 tag at the start of path; an unreadable tag counts as an empty one.
id3::Tag readTag(const std::string& path) {
  id3::Tag tag;
  std::ifstream in(path, std::ios::binary);
  int64_t length = 0;
  if (!in || id3::Read(in, &tag, &length)) return id3::Tag{};
  return tag;
}

std::vector<std::string> ffmpegArgs(const std::string& m4a, const std::string& cover,
                                    bool inner_cover, bool mp3,
                                    const std::vector<std::string>& tags,
                                    const std::string& output) {
  std::vector<std::string> args = {"-v", "error", "-y", "-i", m4a};
  if (!cover.empty()) {
    args.insert(args.end(),
                {"-i", cover, "-map", "0:a:0", "-map", "1:0", "-disposition:v:0", "attached_pic"});
  } else if (inner_cover) {
    args.insert(args.end(), {"-map", "0:a:0", "-map", "0:v:0", "-disposition:v:0", "attached_pic"});
  } else {
    args.insert(args.end(), {"-map", "0:a:0"});
  }
  if (mp3) {
    args.insert(args.end(), {"-c:a", "libmp3lame", "-q:a", "2", "-c:v", "copy", "-map_metadata",
                             "-1", "-id3v2_version", "3"});
  } else {
    args.insert(args.end(), {"-c", "copy", "-map_metadata", "0", "-movflags", "+faststart"});
  }
  for (const auto& pair : tags) args.insert(args.end(), {"-metadata", pair});
  args.push_back(output);
  return args;
}

// The facts of the file from offset on: from its MP4 boxes when they answer, which spares the
// start of ffprobe (as costly as the whole ffmpeg run of a repair), else from ffprobe.
base::Result<media::Info> factsFrom(const base::Context& ctx, const std::string& ffprobe,
                                    const std::string& path, int64_t offset) {
  if (std::optional<media::Info> info = media::FromBoxes(path, offset)) return *info;
  return media::ProbeFrom(ctx, ffprobe, path, offset);
}

// WrappedSong, with the song's facts from ffprobe, or from its boxes first when boxes_first (the
// repair needs only its length, cover and tags).
Wrapped findWrapped(const base::Context& ctx, const std::string& ffprobe, const std::string& path,
                    bool boxes_first) {
  auto offset = media::M4AInMP3(path);
  if (!offset) return {};
  auto info = boxes_first ? factsFrom(ctx, ffprobe, path, *offset)
                          : media::ProbeFrom(ctx, ffprobe, path, *offset);
  if (!info || !info->Audio || info->Video) return {};
  return Wrapped{std::move(*info), *offset, true};
}

// The repaired song must show sound of the song's length, give or take the larger of 1 % and a
// second.
base::Error checkOutput(const base::Context& ctx, const std::string& ffprobe,
                        const std::string& output, base::Duration want) {
  auto got = factsFrom(ctx, ffprobe, output, 0);
  if (!got) return base::Errorf("the repaired song didn't come out whole: %w", got.error());
  if (!got->Audio || !detail::lengthFits(got->Length, want)) {
    return base::Errorf(
        "the repaired song didn't come out whole: %w",
        base::Errorf("it plays %s, the song %s", seconds(got->Length), seconds(want)));
  }
  return {};
}

}  // namespace

std::vector<std::string> SweepTemporary() {
  const std::string temporary = temporaryFolder();
  std::vector<std::string> removed = base::SweepScratch(temporary, kRepairCopy);
  for (std::string& path : base::SweepScratch(temporary, kCoverCopy)) {
    removed.push_back(std::move(path));
  }
  return removed;
}

Wrapped WrappedSong(const base::Context& ctx, const std::string& ffprobe, const std::string& path) {
  return findWrapped(ctx, ffprobe, path, false);
}

base::Result<Unwrapped> Unwrap(const base::Context& ctx, const std::string& ffmpeg,
                               const std::string& ffprobe, const std::string& path,
                               const BinFunc& bin, std::string_view form) {
  const bool mp3 = form != "m4a";
  Wrapped song = findWrapped(ctx, ffprobe, path, true);
  if (!song.Found) return base::Fail(ErrNotWrapped);

  std::filesystem::path old(path);
  const std::string folder = old.parent_path().string();
  const std::string stem = old.stem().string();
  // What repairs of this song, or any others, left when they were killed midway goes first.
  SweepTemporary();
  // A leftover that stays is swept again by the next repair.
  for (bool as_mp3 : {true, false}) (void)base::SweepScratch(folder, repairing(stem, as_mp3));

  id3::Tag tag = readTag(path);
  const std::string temporary = temporaryFolder();
  TempFile m4a;
  if (base::Error err = m4a.Make(temporary, kRepairCopy, 0600)) return base::Fail(err);
  if (base::Error err = copyFrom(path, song.Offset, m4a)) return base::Fail(err);

  TempFile cover;
  if (std::string picture = tag.Cover(); !picture.empty()) {
    if (base::Error err = cover.Make(temporary, kCoverCopy, 0600)) return base::Fail(err);
    if (base::Error err = base::WriteAll(cover.fd(), picture, cover.path())) return base::Fail(err);
  }

  // The output beside the old file is made under a fresh name before ffmpeg writes over it, so
  // that a file of the user's is never overwritten or removed on failure.
  TempFile made;
  if (base::Error err = made.Make(folder, repairing(stem, mp3), 0666)) return base::Fail(err);
  const std::string& output = made.path();

  auto args = ffmpegArgs(m4a.path(), cover.path(), song.Info.Cover.has_value(), mp3,
                         detail::tagged(tag, song.Info), output);
  // Failures past this point remove the output (when made goes); a removal that still fails is
  // not reported.
  base::ToolRun run = runFFmpeg(ctx, ffmpeg, std::move(args));
  if (run.err) {
    return base::Fail(base::Errorf("couldn't make the song whole: %w: %s", run.err, run.said));
  }
  if (base::Error err = checkOutput(ctx, ffprobe, output, song.Info.Length)) {
    return base::Fail(err);
  }

  if (mp3) {
    if (base::Error err = bin(path)) {
      return base::Fail(
          base::Errorf("the old file couldn't go to the bin, so nothing was changed: %w", err));
    }
    if (base::Error err = platform::Rename(output, path)) {
      // The old file is in the bin: the repaired song stays under its output name.
      made.keep();
      return base::Fail(
          base::Errorf("the repaired song is %s, which couldn't take the old "
                       "file's name: %w",
                       std::filesystem::path(output).filename().string(), err));
    }
    made.keep();
    return Unwrapped{path, true};
  }

  auto target = detail::moveToFreeName(output, folder, stem + ".m4a");
  if (!target) return base::Fail(target.error());
  made.keep();
  return Unwrapped{*target, !bin(path)};
}

namespace detail {

std::vector<std::string> tagged(const id3::Tag& tag, const media::Info& song) {
  auto number = [](int64_t n) { return n > 0 ? std::to_string(n) : std::string(); };
  std::string date = trimmed(tag.Text("TDRC"));
  if (date.empty()) {
    date = tag.Text("TYER");
    std::string day_month = tag.Text("TDAT");
    if (date.size() == 4 && day_month.size() == 4) {
      date += "-" + day_month.substr(2, 2) + "-" + day_month.substr(0, 2);
    }
  }
  const std::pair<const char*, std::pair<std::string, std::string>> keys[] = {
      {"title", {tag.Text("TIT2"), song.Tags.Title}},
      {"artist", {tag.Text("TPE1"), song.Tags.Artist}},
      {"album", {tag.Text("TALB"), song.Tags.Album}},
      {"album_artist", {tag.Text("TPE2"), song.Tags.AlbumArtist}},
      {"genre", {genre(tag.Text("TCON")), song.Genre}},
      {"date", {date, song.Tags.Date}},
      {"track", {leadingNumber(tag.Text("TRCK")), number(song.Tags.Track)}},
      {"disc", {leadingNumber(tag.Text("TPOS")), number(song.Tags.Disc)}},
  };
  std::vector<std::string> pairs;
  for (const auto& [key, values] : keys) {
    std::string value = trimmed(values.first);
    if (value.empty()) value = trimmed(values.second);
    if (!value.empty()) pairs.push_back(std::string(key) + "=" + value);
  }
  return pairs;
}

base::Result<std::string> moveToFreeName(const std::string& output, const std::string& folder,
                                         const std::string& name,
                                         const std::function<void(const std::string&)>& found) {
  base::Error err;
  for (int i = 0; i < kNameTries; i++) {
    std::string target = naming::UniquePath(folder, name);
    if (found) found(target);
    err = base::RenameNoReplace(output, target);
    if (!err) return target;
    if (base::ErrnoOf(err) != EEXIST) break;
  }
  return base::Fail(err);
}

bool lengthFits(base::Duration got, base::Duration want) {
  base::Duration slack = std::max<base::Duration>(want / 100, 1s);
  base::Duration off = got - want;
  return off <= slack && -off <= slack;
}

std::string leadingNumber(std::string_view text) {
  std::string_view head = base::TrimSpace(text.substr(0, text.find('/')));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), n);
  if (ec != std::errc() || end != head.data() + head.size() || n <= 0) return "";
  return std::to_string(n);
}

std::string genre(std::string_view text) {
  std::string rest(text);
  RE2::Replace(&rest, genreNumber(), "");
  return trimmed(rest);
}

}  // namespace detail
}  // namespace zorv::checkup
