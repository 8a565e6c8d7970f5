#include "cover/cover.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/process.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "platform/process.hpp"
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

// Where the path's extension starts (its last "." after the last "/"), or the path's length.
size_t ExtensionAt(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return path.size();
  }
  return dot;
}

// Writes the whole piece or says why not.
bool WriteAll(int fd, std::string_view data, int* error) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

namespace detail {

base::Result<std::string> fetch(const base::Context& ctx, const net::Client& client,
                                const std::string& address, const std::string& folder) {
  std::string path;
  int fd = -1;
  int write_error = 0;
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
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      refused = base::PathError("open", path, errno);
      return false;
    }
    return true;
  };
  const auto on_data = [&](std::string_view data) {
    const int64_t room = kMaxPicture - kept;
    if (static_cast<int64_t>(data.size()) > room) data = data.substr(0, static_cast<size_t>(room));
    if (!WriteAll(fd, data, &write_error)) return false;
    kept += static_cast<int64_t>(data.size());
    return kept < kMaxPicture;
  };
  net::Request request{.url = address};
  auto response = client.Stream(ctx, request, on_head, on_data);
  base::Error err = refused;
  if (!err && !response) err = response.error();
  if (!err && write_error) err = base::PathError("write", path, write_error);
  if (fd >= 0 && ::close(fd) != 0 && !err) err = base::PathError("close", path, errno);
  if (err) {
    if (fd >= 0) ::unlink(path.c_str());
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
  const size_t at = ExtensionAt(song);
  const std::string ext = base::ToLower(std::string_view(song).substr(at));
  if (ext != ".mp3" && ext != ".m4a") return ErrNotSong;
  const std::string temp = song.substr(0, at) + ".cover" + ext;

  base::Command cmd{.program = ffmpeg.empty() ? "ffmpeg" : ffmpeg,
                    .args = {"-v",
                             "error",
                             "-y",
                             "-i",
                             song,
                             "-i",
                             picture,
                             "-map",
                             "0:a",
                             "-map",
                             "1:0",
                             "-c",
                             "copy",
                             "-map_metadata",
                             "0",
                             "-disposition:v:0",
                             "attached_pic",
                             "-metadata:s:v",
                             "title=Album cover",
                             "-metadata:s:v",
                             "comment=Cover (front)"}};
  if (ext == ".mp3") cmd.args.insert(cmd.args.end(), {"-id3v2_version", "3"});
  cmd.args.push_back(temp);
  auto [limited, cancel] = base::WithTimeout(ctx, kEmbedLimit);
  std::string out, said;
  base::Error err;
  if (auto process = platform::StartGroup(cmd); !process) {
    err = process.error();
  } else {
    err = (*process)->Collect(limited, &out, &said, kOutputMax);
    base::ExitStatus status = (*process)->Wait();
    if (!err && !status.ok()) err = base::New(status.String());
  }
  cancel();
  if (err) {
    ::unlink(temp.c_str());
    return base::Errorf("couldn't put the cover in: %w: %s", err, base::TrimSpace(out + said));
  }
  return platform::Replace(temp, song);
}

}  // namespace zorv::cover
