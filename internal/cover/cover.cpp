#include "cover/cover.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>

#include "base/ffmpeg.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/path.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"
#include "platform/rename.hpp"

namespace zorv::cover {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kEmbedLimit = 5min;
constexpr size_t kOutputMax = 1 << 20;

const net::Client& CoverClient() {
  static const net::Client client(net::Options{
      .connect_timeout = 15s, .header_timeout = 30s, .timeout = 60s, .max_redirects = 10});
  return client;
}

// Whether the picture is a JPEG or a PNG by its first bytes: the two kinds that MP3 and M4A files
// carry as they are. Others (WebP, the usual kind of video sites' thumbnails) are encoded again.
bool Carried(const std::string& picture) {
  auto head = base::ReadPrefix(picture, 8);
  if (!head) return true;  // ffmpeg says why it can't read it
  return head->starts_with("\xFF\xD8\xFF") || head->starts_with("\x89PNG\r\n\x1A\n");
}

}  // namespace

namespace detail {

base::Result<std::string> fetch(const base::Context& ctx, const net::Client& client,
                                const std::string& address, const std::string& folder) {
  std::string path;
  base::ScopedFd fd;
  base::Error write_error;
  base::Error refused;
  int64_t kept = 0;
  const auto on_head = [&](const net::Response& head) {
    if (head.status != 200) {
      const std::string reason =
          head.reason.empty() ? std::string(net::StatusText(head.status)) : head.reason;
      refused = base::New(base::Sprintf("the cover's site answered %d %s", head.status, reason));
      return false;
    }
    const bool png = head.headers.Get("Content-Type").find("png") != std::string::npos;
    path =
        folder + (folder.ends_with('/') ? "" : "/") + (png ? "zorv-cover.png" : "zorv-cover.jpg");
    auto opened = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!opened) {
      refused = opened.error();
      return false;
    }
    fd = std::move(*opened);
    return true;
  };
  const auto on_data = [&](std::string_view data) {
    const int64_t room = kMaxPicture - kept;
    if (static_cast<int64_t>(data.size()) > room) data = data.substr(0, static_cast<size_t>(room));
    write_error = base::WriteAll(fd.get(), data, path);
    if (write_error) return false;
    kept += static_cast<int64_t>(data.size());
    return kept < kMaxPicture;
  };
  net::Request request{.url = address};
  auto response = client.Stream(ctx, request, on_head, on_data);
  base::Error err = refused;
  if (!err && !response) err = response.error();
  if (!err && write_error) err = write_error;
  const bool opened = fd.valid();
  if (int code = fd.Close(); code != 0 && !err) err = base::PathError("close", path, code);
  if (err) {
    // The fetch's failure is what the caller needs; a partial picture that can't be removed
    // is only litter in the work folder.
    if (opened) (void)base::RemoveIfExists(path);
    return base::Fail(err);
  }
  return path;
}

}  // namespace detail

base::Result<std::string> Fetch(const base::Context& ctx, const std::string& address,
                                const std::string& folder) {
  return detail::fetch(ctx, CoverClient(), address, folder);
}

base::Error Embed(const base::Context& ctx, const std::string& ffmpeg, const std::string& song,
                  const std::string& picture) {
  const size_t at = base::ExtensionAt(song);
  const std::string ext = base::ToLower(std::string_view(song).substr(at));
  if (ext != ".mp3" && ext != ".m4a") return ErrNotSong;
  const std::string temp = song.substr(0, at) + ".cover" + ext;

  // Both inputs are local files; the picture came from outside and must not make ffmpeg reach
  // anything else.
  base::Command cmd{.program = ffmpeg.empty() ? "ffmpeg" : ffmpeg,
                    .args = base::FFmpegArgs({"-protocol_whitelist", "file", "-i", song,
                                              "-protocol_whitelist", "file", "-i", picture, "-map",
                                              "0:a", "-map", "1:0", "-c", "copy"})};
  if (!Carried(picture)) cmd.args.insert(cmd.args.end(), {"-c:v", "mjpeg", "-q:v", "2"});
  cmd.args.insert(cmd.args.end(),
                  {"-map_metadata", "0", "-disposition:v:0", "attached_pic", "-metadata:s:v",
                   "title=Album cover", "-metadata:s:v", "comment=Cover (front)"});
  if (ext == ".mp3") cmd.args.insert(cmd.args.end(), {"-id3v2_version", "3"});
  cmd.args.push_back(temp);
  cmd.die_with_parent = true;  // it writes beside the song: it ends with the program
  if (base::ToolRun run = base::RunToolSaying(ctx, cmd, kEmbedLimit, kOutputMax); run.err) {
    (void)base::RemoveIfExists(temp);  // a leftover; the failure above is what counts
    return base::Errorf("couldn't put the cover in: %w: %s", run.err, run.said);
  }
  return platform::Replace(temp, song);
}

}  // namespace zorv::cover
