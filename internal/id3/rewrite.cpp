#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/path.hpp"
#include "id3/id3.hpp"
#include "platform/inplace.hpp"
#include "platform/rename.hpp"

namespace zorv::id3 {

namespace {

constexpr size_t kCopyBuffer = 256 << 10;

// Writes the tag and then everything of song from its current position on into fd.
base::Error WriteSong(int fd, const std::string& temp, std::string_view tag, std::istream& song,
                      const std::string& path) {
  if (base::Error err = base::WriteAll(fd, tag, temp)) return err;
  std::vector<char> buffer(kCopyBuffer);
  while (song) {
    song.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = song.gcount();
    if (song.bad()) return base::Errorf("read %s: read error", path);
    if (got > 0) {
      if (base::Error err = base::WriteAll(fd, {buffer.data(), static_cast<size_t>(got)}, temp)) {
        return err;
      }
    }
  }
  return base::SyncFile(fd, temp);
}

}  // namespace

namespace detail {

std::string TaggingPath(const std::string& path) {
  size_t dot = base::ExtensionAt(path);
  return path.substr(0, dot) + ".tagging" + path.substr(dot);
}

}  // namespace detail

base::Error Rewrite(const std::string& path, const std::function<void(Tag&)>& edit) {
  // A link is followed: the file it leads to is the one rewritten, and the link stays.
  base::Result<std::string> real = platform::RealFile(path);
  if (!real) return real.error();
  const std::string& song_path = *real;
  // A stream, not the file layer: the tag reader and the copy after it read the song through
  // std::istream.
  std::ifstream song(song_path, std::ios::binary);
  if (!song.is_open()) return base::PathError("open", song_path, errno);
  Tag tag;
  int64_t length = 0;
  if (base::Error err = Read(song, &tag, &length)) return err;
  edit(tag);
  base::Result<std::string> bytes = tag.Bytes();
  if (!bytes) return bytes.error();

  song.clear();
  song.seekg(length);
  if (!song) return base::Errorf("seek %s: can't move past the tag", song_path);

  std::string temp = detail::TaggingPath(song_path);
  auto fd = base::OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return fd.error();
  base::Error err = WriteSong(fd->get(), temp, *bytes, song, song_path);
  if (int code = fd->Close(); code != 0 && !err) err = base::PathError("close", temp, code);
  if (!err) err = platform::KeepAttributes(song_path, temp);
  if (err) {
    (void)base::RemoveIfExists(temp);  // a leftover; the failure above is what counts
    return err;
  }
  song.close();
  if (base::Error replace_err = platform::Replace(temp, song_path)) {
    (void)base::RemoveIfExists(temp);  // a leftover; the failure above is what counts
    return replace_err;
  }
  return {};
}

}  // namespace zorv::id3
