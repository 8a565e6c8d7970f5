#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/format.hpp"
#include "id3/id3.hpp"
#include "platform/rename.hpp"

namespace zorv::id3 {

namespace {

constexpr size_t kCopyBuffer = 256 << 10;

base::Error SysError(std::string_view op, const std::string& path) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(errno));
}

base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes the tag and then everything of song from its current position on into fd.
base::Error WriteSong(int fd, const std::string& temp, std::string_view tag, std::istream& song,
                      const std::string& path) {
  if (base::Error err = WriteAll(fd, tag, temp)) return err;
  std::vector<char> buffer(kCopyBuffer);
  while (song) {
    song.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = song.gcount();
    if (song.bad()) return base::Errorf("read %s: read error", path);
    if (got > 0) {
      if (base::Error err = WriteAll(fd, {buffer.data(), static_cast<size_t>(got)}, temp)) {
        return err;
      }
    }
  }
  if (::fsync(fd) != 0) return SysError("sync", temp);
  return {};
}

}  // namespace

namespace detail {

std::string TaggingPath(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return path + ".tagging";
  }
  return path.substr(0, dot) + ".tagging" + path.substr(dot);
}

}  // namespace detail

base::Error Rewrite(const std::string& path, const std::function<void(Tag&)>& edit) {
  std::ifstream song(path, std::ios::binary);
  if (!song.is_open()) return SysError("open", path);
  Tag tag;
  int64_t length = 0;
  if (base::Error err = Read(song, &tag, &length)) return err;
  edit(tag);
  base::Result<std::string> bytes = tag.Bytes();
  if (!bytes) return bytes.error();

  song.clear();
  song.seekg(length);
  if (!song) return base::Errorf("seek %s: can't move past the tag", path);

  std::string temp = detail::TaggingPath(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return SysError("open", temp);
  base::Error err = WriteSong(fd, temp, *bytes, song, path);
  if (::close(fd) != 0 && !err) err = SysError("close", temp);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  song.close();
  if (base::Error replace_err = platform::Replace(temp, path)) {
    ::unlink(temp.c_str());
    return replace_err;
  }
  return {};
}

}  // namespace zorv::id3
