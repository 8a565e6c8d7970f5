/*
 * Reads an ID3v2.3 or 2.4 tag from the start of a stream into a list of frames, reads and replaces
 * its texts, date, lyrics and cover, and builds the bytes of a tag from the list. Frame contents
 * stay raw until asked for, and the setters remove the frames of an id and append a new one, so
 * untouched frames are written back with the content and flags they were read with. Version picks
 * the text encoding and the form of the frame sizes, so it must be settled before a setter or
 * Bytes runs; Read sets it.
 */
#include "id3/id3.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/trim.hpp"
#include "base/utf8.hpp"

namespace zorv::id3 {

namespace {

constexpr size_t kHeaderSize = 10;
constexpr uint32_t kMaxTagSize = 0x0FFFFFFF;  // the largest 28-bit syncsafe size
constexpr size_t kReadChunk = 1 << 20;

const base::Error kUnexpectedEOF = base::New("unexpected EOF");

bool IsIDByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsFrameID(std::string_view b) {
  return b.size() >= 4 && std::all_of(b.begin(), b.begin() + 4, IsIDByte);
}

uint8_t Byte(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

// Takes 7 bits from each of four bytes, highest first: 00 00 02 01 gives 2 * 128 + 1 = 257. b must
// hold at least 4 bytes.
uint32_t Syncsafe(std::string_view b) {
  return (uint32_t{Byte(b, 0)} & 0x7F) << 21 | (uint32_t{Byte(b, 1)} & 0x7F) << 14 |
         (uint32_t{Byte(b, 2)} & 0x7F) << 7 | (uint32_t{Byte(b, 3)} & 0x7F);
}

uint32_t BigEndian(std::string_view b) {
  return uint32_t{Byte(b, 0)} << 24 | uint32_t{Byte(b, 1)} << 16 | uint32_t{Byte(b, 2)} << 8 |
         uint32_t{Byte(b, 3)};
}

void AppendSyncsafe(std::string& out, uint32_t n) {
  for (int shift = 21; shift >= 0; shift -= 7) out += static_cast<char>((n >> shift) & 0x7F);
}

void AppendBigEndian(std::string& out, uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
}

std::string Latin1ToUTF8(std::string_view s) {
  std::string out;
  // The cast keeps bytes from 0x80 up from turning negative where char is signed; a Latin-1 byte's
  // value is its code point.
  for (char c : s) out += base::EncodeRune(static_cast<uint8_t>(c));
  return out;
}

// UTF-16 with a starting byte order; each FEFF in the current order is a mark and is skipped,
// each FFFE switches the order and is skipped.
std::string UTF16ToUTF8(std::string_view s, bool big_endian) {
  std::string out;
  // A high surrogate waiting for its low half, 0 when there is none; one that never gets its half
  // becomes the error rune.
  char32_t pending_high = 0;
  auto flush_high = [&] {
    if (pending_high != 0) out += base::EncodeRune(base::kRuneError);
    pending_high = 0;
  };
  // An odd last byte is left out, as it makes no whole unit.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    uint16_t unit = big_endian ? uint16_t(Byte(s, i) << 8 | Byte(s, i + 1))
                               : uint16_t(Byte(s, i + 1) << 8 | Byte(s, i));
    if (unit == 0xFEFF) continue;
    if (unit == 0xFFFE) {
      big_endian = !big_endian;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      flush_high();
      pending_high = unit;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (pending_high != 0) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        out += base::EncodeRune(0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00));
        pending_high = 0;
      } else {
        out += base::EncodeRune(base::kRuneError);
      }
      continue;
    }
    flush_high();
    out += base::EncodeRune(unit);
  }
  flush_high();
  return out;
}

void AppendUTF16LE(std::string& out, std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    char32_t r;
    i += base::DecodeRune(utf8, i, &r);
    auto unit = [&](uint32_t u) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    };
    if (r >= 0x10000) {
      // The reverse of the joining in UTF16ToUTF8: 0x1F600 leaves 0xF600, whose upper bits 0x3D
      // and lower ten bits 0x200 give D83D DE00.
      r -= 0x10000;
      unit(0xD800 + (r >> 10));
      unit(0xDC00 + (r & 0x3FF));
    } else {
      unit(r);
    }
  }
}

// The picture bytes of an APIC frame's content, or empty when it is not usable; *type is set to
// the picture type.
std::string_view PictureOf(std::string_view data, uint8_t* type) {
  if (data.size() < 2) return {};
  uint8_t encoding = Byte(data, 0);
  size_t mime_end = data.find('\0', 1);
  // The MIME type starts at index 1, so mime_end - 1 is its length.
  if (mime_end == std::string_view::npos || mime_end - 1 > 64) return {};
  if (data.size() - (mime_end + 1) < 2) return {};
  *type = Byte(data, mime_end + 1);
  std::string_view desc = data.substr(mime_end + 2);
  size_t desc_end = std::string_view::npos;
  size_t terminator = 1;
  if (encoding == 1 || encoding == 2) {
    // Goes by whole units, since two zero bytes in a row may belong to different ones: in 41 00 00
    // 01 the zeros at 1 and 2 end nothing.
    for (size_t i = 0; i + 1 < desc.size(); i += 2) {
      if (desc[i] == '\0' && desc[i + 1] == '\0') {
        desc_end = i;
        break;
      }
    }
    terminator = 2;
  } else {
    desc_end = desc.find('\0');
  }
  if (desc_end == std::string_view::npos) return {};
  std::string_view picture = desc.substr(desc_end + terminator);
  static constexpr std::string_view kJPEG = "\xFF\xD8\xFF";
  static constexpr std::string_view kPNG = "\x89PNG\r\n\x1A\n";
  // The picture's own first bytes decide; the MIME type the frame states is not consulted.
  if (picture.starts_with(kJPEG) || picture.starts_with(kPNG)) return picture;
  return {};
}

// Reads up to n bytes; fewer only at the end of the data. Grows the buffer as data arrives so a
// header that claims more than the file holds costs no more memory than the file.
base::Error ReadUpTo(std::istream& in, size_t n, std::string* out) {
  out->clear();
  while (out->size() < n) {
    size_t want = std::min(kReadChunk, n - out->size());
    size_t have = out->size();
    out->resize(have + want);
    in.read(out->data() + have, static_cast<std::streamsize>(want));
    size_t got = static_cast<size_t>(in.gcount());
    out->resize(have + got);
    // Reaching the end of the data is no error here; callers compare the size they got with the
    // size they need.
    if (in.bad()) return base::New("read error");
    if (got < want) break;
  }
  return {};
}

}  // namespace

namespace detail {

// The first byte names the encoding, and an unknown one gives "". Zero characters separate values,
// which are trimmed and joined without the empty ones: "A", "", "B" becomes "A, B".
std::string DecodeText(std::string_view data) {
  if (data.empty()) return "";
  std::string_view body = data.substr(1);
  std::string text;
  switch (Byte(data, 0)) {
    case 0:
      text = Latin1ToUTF8(body);
      break;
    case 1:
      text = UTF16ToUTF8(body, false);
      break;
    case 2:
      text = UTF16ToUTF8(body, true);
      break;
    case 3:
      text = base::ToValidUTF8(body, "");
      break;
    default:
      return "";
  }
  std::string joined;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part = base::TrimSpace(std::string_view(text).substr(start, end - start));
    if (!part.empty()) {
      if (!joined.empty()) joined += ", ";
      joined += part;
    }
    start = end + 1;
  }
  return joined;
}

}  // namespace detail

std::string Tag::Text(std::string_view id) const {
  for (const Frame& f : Frames) {
    // The first frame of this id that has content decides, even if it decodes to "".
    if (f.ID == id && !f.Data.empty()) return detail::DecodeText(f.Data);
  }
  return "";
}

std::string Tag::Cover() const {
  std::string_view first;
  for (const Frame& f : Frames) {
    if (f.ID != "APIC" || f.Data.size() < 2) continue;
    uint8_t type = 0;
    std::string_view picture = PictureOf(f.Data, &type);
    if (picture.empty()) continue;
    // Type 3 is the front cover and wins at once; otherwise the first usable picture is returned.
    if (type == 3) return std::string(picture);
    if (first.empty()) first = picture;
  }
  return std::string(first);
}

void Tag::Remove(std::string_view id) {
  std::erase_if(Frames, [&](const Frame& f) { return f.ID == id; });
}

std::string Tag::encode(std::string_view text) const {
  std::string data;
  if (Version == 4) {
    data += '\x03';
    data += text;
  } else {
    // Encoding 1 is UTF-16 with a byte order mark; FF FE announces the little-endian units that
    // follow.
    data += "\x01\xFF\xFE";
    AppendUTF16LE(data, text);
  }
  return data;
}

void Tag::SetText(std::string_view id, std::string_view text) {
  Remove(id);
  // An empty text thus just removes the frame.
  if (text.empty()) return;
  Frames.push_back(Frame{std::string(id), {0, 0}, encode(text)});
}

void Tag::SetDate(std::string_view date) {
  // The date frames of both versions go, so none is left to contradict the new date.
  for (std::string_view id : {"TDRC", "TYER", "TDAT", "TIME", "TRDA"}) Remove(id);
  if (Version == 4) {
    SetText("TDRC", date);
    return;
  }
  size_t year_end = 0;
  // Counts four characters rather than bytes, so a multi-byte character is not cut in two.
  for (int i = 0; i < 4 && year_end < date.size(); i++) year_end += base::RuneLen(date, year_end);
  SetText("TYER", date.substr(0, year_end));
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Only a full date gives a day frame: "2024-03-15" becomes TYER 2024 and TDAT 1503, while
  // "2024-03" gives TYER alone. The length is tested first, which keeps the indexes in range.
  if (date.size() == 10 && date[4] == '-' && date[7] == '-' && digit(date[5]) && digit(date[6]) &&
      digit(date[8]) && digit(date[9])) {
    std::string ddmm{date[8], date[9], date[5], date[6]};
    SetText("TDAT", ddmm);
  }
}

void Tag::SetLyrics(std::string_view text) {
  Remove("USLT");
  std::string data;
  if (Version == 4) {
    data += '\x03';
    data += "XXX";
    data += '\0';
    data += text;
  } else {
    data += '\x01';
    data += "XXX";
    // An empty description: its mark and a two-byte terminator. The length 4 is needed because a
    // view made from the bare literal would stop at the first zero.
    data += std::string_view("\xFF\xFE\0\0", 4);
    data += "\xFF\xFE";
    AppendUTF16LE(data, text);
  }
  Frames.push_back(Frame{"USLT", {0, 0}, std::move(data)});
}

void Tag::SetCover(std::string_view picture, bool png) {
  Remove("APIC");
  std::string data;
  // Encoding 0 makes the empty description after the type byte end with a single zero, which is
  // how PictureOf finds the picture again.
  data += '\0';
  data += png ? "image/png" : "image/jpeg";
  data += '\0';
  data += '\x03';
  data += '\0';
  data += picture;
  Frames.push_back(Frame{"APIC", {0, 0}, std::move(data)});
}

base::Result<std::string> Tag::Bytes() const {
  uint64_t total = 0;
  for (const Frame& f : Frames) total += kHeaderSize + f.Data.size();
  // The limit also bounds each frame's size, so the casts to 32 bits and the 28-bit sizes below
  // lose nothing.
  if (total > kMaxTagSize) return base::Fail(base::New("the song's tag would be too big"));
  std::string out;
  out.reserve(kHeaderSize + total);
  out += "ID3";
  out += static_cast<char>(Version);
  out += '\0';  // revision
  out += '\0';  // flags
  AppendSyncsafe(out, static_cast<uint32_t>(total));
  for (const Frame& f : Frames) {
    out += f.ID;
    uint32_t size = static_cast<uint32_t>(f.Data.size());
    // The two forms differ from 128 bytes up: 300 is 00 00 02 2C in version 4 and 00 00 01 2C in
    // version 3.
    if (Version == 4) {
      AppendSyncsafe(out, size);
    } else {
      AppendBigEndian(out, size);
    }
    out += static_cast<char>(f.Flags[0]);
    out += static_cast<char>(f.Flags[1]);
    out += f.Data;
  }
  return out;
}

// On success *length is how many bytes the tag takes at the start of the stream, header included,
// or 0 when there is none. After an error the tag has no frames and Version 0.
base::Error Read(std::istream& in, Tag* tag, int64_t* length) {
  *tag = Tag{};
  tag->Version = 0;
  *length = 0;
  std::string header;
  if (base::Error err = ReadUpTo(in, kHeaderSize, &header)) return err;
  if (header.size() < kHeaderSize || !header.starts_with("ID3")) {
    tag->Version = 3;
    return {};
  }
  uint8_t version = Byte(header, 3);
  if (version != 3 && version != 4) {
    return base::Errorf("the song has an ID3v2.%d tag, which Zorv can't change", version);
  }
  // These bits mark unsynchronisation, an extended header and a footer, none of which the frame
  // loop below handles.
  if (Byte(header, 5) & 0xD0) {
    return base::New("the song's tag is laid out in a way Zorv can't change");
  }
  uint32_t size = Syncsafe(std::string_view(header).substr(6, 4));
  std::string body;
  base::Error err = ReadUpTo(in, size, &body);
  if (!err && body.size() < size) err = kUnexpectedEOF;
  if (err) return base::Errorf("reading the song's tag: %w", err);

  // Collected apart from the tag, so that a broken frame halfway leaves no partial list in it.
  std::vector<Frame> frames;
  std::string_view rest = body;
  while (rest.size() >= kHeaderSize) {
    // Bytes that are no frame id, such as zero padding, end the list without an error; they still
    // count in *length.
    if (!IsFrameID(rest)) break;
    std::string_view size_bytes = rest.substr(4, 4);
    uint64_t frame_size = version == 4 ? Syncsafe(size_bytes) : BigEndian(size_bytes);
    // The loop condition keeps this subtraction from wrapping below zero.
    if (frame_size > rest.size() - kHeaderSize) return base::New("the song's tag is broken");
    frames.push_back(Frame{std::string(rest.substr(0, 4)),
                           {Byte(rest, 8), Byte(rest, 9)},
                           std::string(rest.substr(kHeaderSize, frame_size))});
    rest.remove_prefix(kHeaderSize + frame_size);
  }
  tag->Version = version;
  tag->Frames = std::move(frames);
  *length = static_cast<int64_t>(size) + static_cast<int64_t>(kHeaderSize);
  return {};
}

}  // namespace zorv::id3
