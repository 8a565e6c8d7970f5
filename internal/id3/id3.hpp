// ID3v2.3 and ID3v2.4 tags at the start of MP3 files: read, edited frame by frame and written back
// in the version they were read in. Frames this package does not touch are kept byte for byte.
// Tags with unsynchronisation, an extended header or a footer are refused rather than rewritten.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::id3 {

// One frame as stored: its four-character ID, its two flag bytes and its raw content.
struct Frame {
  std::string ID;
  std::array<uint8_t, 2> Flags{0, 0};
  std::string Data;
};

// A tag: its major version (3 or 4) and its frames in file order.
class Tag {
 public:
  uint8_t Version = 3;
  std::vector<Frame> Frames;

  // The decoded text of the first frame with this ID whose content is not empty; several values
  // of one frame (separated by NUL) are joined with ", ". Empty when there is none.
  std::string Text(std::string_view id) const;

  // The front cover's picture bytes, else the first JPEG or PNG picture, else empty.
  std::string Cover() const;

  // Drops every frame with this ID.
  void Remove(std::string_view id);

  // Replaces the frames with this ID by one holding text; an empty text only removes them.
  void SetText(std::string_view id, std::string_view text);

  // Sets the date: TDRC on version 4; TYER (and TDAT for a full YYYY-MM-DD date) on version 3.
  void SetDate(std::string_view date);

  // Replaces the unsynchronised lyrics (USLT) by one frame with this text.
  void SetLyrics(std::string_view text);

  // Replaces the pictures (APIC) by one front cover.
  void SetCover(std::string_view picture, bool png);

  // The whole tag: header and frames, no padding.
  base::Result<std::string> Bytes() const;

  // Frame content for a text frame in this tag's version.
  std::string encode(std::string_view text) const;
};

// Reads the tag at the start of in. A file without a tag gives an empty version 3 tag and length
// 0. *length is the tag's size in the file, its 10-byte header included. On failure *tag is an
// empty tag of version 0.
base::Error Read(std::istream& in, Tag* tag, int64_t* length);

// Reads the file's tag, lets edit change it and writes the file again with the new tag in front
// of the unchanged audio (streamed, never held in memory), through "<name>.tagging.<ext>" moved
// over the song. On any failure the song is left as it was.
base::Error Rewrite(const std::string& path, const std::function<void(Tag&)>& edit);

namespace detail {
// Decodes a text frame's content (encoding byte first).
std::string DecodeText(std::string_view data);
// The temporary file's path: ".tagging" before the extension.
std::string TaggingPath(const std::string& path);
}  // namespace detail

}  // namespace zorv::id3
