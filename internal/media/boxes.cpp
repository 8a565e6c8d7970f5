// The facts of a plain MP4 read from its boxes, without the cost of starting ffprobe.
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "base/file.hpp"
#include "base/number.hpp"
#include "media/media.hpp"

namespace zorv::media {
namespace {

// A "moov" larger than this (covers of many megabytes) is left to ffprobe.
constexpr int64_t kMaxMoov = 16 << 20;
// ffprobe's format name for MP4 and its kin.
constexpr std::string_view kMP4Format = "mov,mp4,m4a,3gp,3g2,mj2";

// The iTunes tags read here, by ffprobe's key ("\251" is the "©" that starts many of their names).
const std::map<std::string_view, std::string_view> kTextTags = {
    {"\251nam", "title"}, {"\251ART", "artist"}, {"\251alb", "album"}, {"aART", "album_artist"},
    {"\251gen", "genre"}, {"\251day", "date"},   {"\251lyr", "lyrics"}};
const std::map<std::string_view, std::string_view> kNumberTags = {{"trkn", "track"},
                                                                  {"disk", "disc"}};
// iTunes tags that ffprobe gives keys read nowhere in Info (encoder, comment, composer, sort
// names, flags, store ids…).
const std::set<std::string_view> kOtherTags = {
    "\251too", "\251cmt", "\251wrt", "\251grp", "cprt", "desc", "ldes", "tmpo", "cpil",
    "pgap",    "stik",    "rtng",    "purd",    "soal", "soar", "sonm", "soaa", "soco",
    "apID",    "cnID",    "atID",    "plID",    "geID", "sfID", "akID", "cmID"};
// The kinds of "data" in a tag: text, and the pictures ffprobe shows as a cover.
constexpr uint32_t kText = 1;
const std::set<uint32_t> kPictures = {13, 14, 27};  // JPEG, PNG, BMP

uint32_t be16(std::string_view b, size_t at) {
  return uint32_t{uint8_t(b[at])} << 8 | uint32_t{uint8_t(b[at + 1])};
}
uint32_t be32(std::string_view b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
uint64_t be64(std::string_view b, size_t at) {
  return uint64_t{be32(b, at)} << 32 | be32(b, at + 4);
}

struct Box {
  std::string_view type;
  std::string_view body;
};

// The length of a box whose header starts bytes, of at most room bytes: its header's length and
// whole size, or nullopt for a header that is short or names a size outside [header, room].
std::optional<std::pair<size_t, uint64_t>> sizeOf(std::string_view head, uint64_t room) {
  if (head.size() < 8) return std::nullopt;
  uint64_t size = be32(head, 0);
  size_t header = 8;
  if (size == 1) {
    if (head.size() < 16) return std::nullopt;
    size = be64(head, 8);
    header = 16;
  } else if (size == 0) {
    size = room;  // the box runs to the end of what holds it
  }
  if (size < header || size > room) return std::nullopt;
  return std::make_pair(header, size);
}

// The boxes laid end to end in bytes; false when one is broken. Fewer than 8 bytes left at the
// end are padding, as some writers leave.
bool children(std::string_view bytes, std::vector<Box>* out) {
  while (bytes.size() >= 8) {
    auto size = sizeOf(bytes, bytes.size());
    if (!size) return false;
    out->push_back({bytes.substr(4, 4), bytes.substr(size->first, size->second - size->first)});
    bytes.remove_prefix(size->second);
  }
  return true;
}

// What the boxes told so far.
struct Facts {
  bool sound = false;
  bool cover = false;
  std::optional<base::Duration> length;
  std::map<std::string, std::string> tags;
};

bool mvhd(std::string_view body, Facts* facts) {
  if (body.size() < 4) return false;
  uint64_t scale = 0, duration = 0;
  if (body[0] == 1) {
    if (body.size() < 32) return false;
    scale = be32(body, 20);
    duration = be64(body, 24);
    if (duration == UINT64_MAX) return false;
  } else {
    if (body.size() < 20) return false;
    scale = be32(body, 12);
    duration = be32(body, 16);
    if (duration == UINT32_MAX) return false;
  }
  if (scale == 0 || duration == 0) return false;
  facts->length = base::SecondsDuration(double(duration) / double(scale));
  return true;
}

// A track: sound is noted, pictures and tracks with tags of their own are left to ffprobe.
bool trak(std::string_view body, Facts* facts) {
  std::vector<Box> boxes;
  if (!children(body, &boxes)) return false;
  bool handled = false;
  for (const Box& box : boxes) {
    if (box.type == "udta") return false;
    if (box.type != "mdia") continue;
    std::vector<Box> media;
    if (!children(box.body, &media)) return false;
    for (const Box& m : media) {
      if (m.type != "hdlr") continue;
      if (m.body.size() < 12) return false;
      std::string_view handler = m.body.substr(8, 4);
      if (handler == "vide") return false;
      if (handler == "soun") facts->sound = true;
      handled = true;
    }
  }
  return handled;
}

// The first "data" of a tag: its kind and value; nullopt when the tag holds none first.
std::optional<std::pair<uint32_t, std::string_view>> data(std::string_view item) {
  std::vector<Box> boxes;
  if (!children(item, &boxes) || boxes.empty() || boxes[0].type != "data" ||
      boxes[0].body.size() < 8) {
    return std::nullopt;
  }
  return std::make_pair(be32(boxes[0].body, 0), boxes[0].body.substr(8));
}

bool ilst(std::string_view body, Facts* facts) {
  std::vector<Box> items;
  if (!children(body, &items)) return false;
  for (const Box& item : items) {
    if (kOtherTags.contains(item.type)) continue;
    if (item.type == "covr") {
      std::vector<Box> pictures;
      if (!children(item.body, &pictures)) return false;
      for (const Box& p : pictures) {
        if (p.type == "data" && p.body.size() >= 8 && kPictures.contains(be32(p.body, 0))) {
          facts->cover = true;
        }
      }
      continue;
    }
    auto value = data(item.body);
    if (!value) return false;
    if (auto text = kTextTags.find(item.type); text != kTextTags.end()) {
      if (value->first != kText) return false;
      std::string_view v = value->second;
      facts->tags[std::string(text->second)] = std::string(v.substr(0, v.find('\0')));
    } else if (auto number = kNumberTags.find(item.type); number != kNumberTags.end()) {
      // Two bytes unused, the number, then the count when given.
      std::string_view v = value->second;
      if (v.size() < 4) return false;
      uint32_t total = v.size() >= 6 ? be16(v, 4) : 0;
      std::string n = std::to_string(be16(v, 2));
      facts->tags[std::string(number->second)] = total ? n + "/" + std::to_string(total) : n;
    } else {
      return false;
    }
  }
  return true;
}

bool meta(std::string_view body, Facts* facts) {
  // QuickTime's form has no version and flags before its boxes; the iTunes form does.
  if (!(body.size() >= 8 && body.substr(4, 4) == "hdlr")) {
    if (body.size() < 4) return false;
    body.remove_prefix(4);
  }
  std::vector<Box> boxes;
  if (!children(body, &boxes)) return false;
  for (const Box& box : boxes) {
    if (box.type == "keys") return false;
    if (box.type == "ilst" && !ilst(box.body, facts)) return false;
  }
  return true;
}

bool udta(std::string_view body, Facts* facts) {
  std::vector<Box> boxes;
  if (!children(body, &boxes)) return false;
  for (const Box& box : boxes) {
    if (box.type != "meta" || !meta(box.body, facts)) return false;
  }
  return true;
}

bool moov(std::string_view body, Facts* facts) {
  std::vector<Box> boxes;
  if (!children(body, &boxes)) return false;
  for (const Box& box : boxes) {
    bool read = true;
    if (box.type == "mvhd") {
      read = mvhd(box.body, facts);
    } else if (box.type == "trak") {
      read = trak(box.body, facts);
    } else if (box.type == "udta") {
      read = udta(box.body, facts);
    } else if (box.type == "mvex" || box.type == "meta") {
      read = false;  // fragments, or tags of another kind
    }
    if (!read) return false;
  }
  return facts->length && facts->sound;
}

// The body of the file's "moov" box, looked for from offset on behind a leading "ftyp".
std::optional<std::string> moovOf(int fd, const std::string& path, int64_t offset) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || offset < 0) return std::nullopt;
  const int64_t end = st.st_size;
  for (int64_t at = offset; at < end;) {
    char head[16] = {};
    const size_t want = size_t(std::min<int64_t>(sizeof head, end - at));
    if (base::ReadAllAt(fd, at, head, want, path)) return std::nullopt;
    std::string_view view(head, want);
    auto size = sizeOf(view, uint64_t(end - at));
    if (!size) return std::nullopt;
    std::string_view type = view.substr(4, 4);
    if (at == offset && type != "ftyp") return std::nullopt;
    if (type == "moov") {
      const uint64_t length = size->second - size->first;
      if (length > uint64_t(kMaxMoov)) return std::nullopt;
      std::string body(length, '\0');
      if (base::ReadAllAt(fd, at + int64_t(size->first), body.data(), length, path)) {
        return std::nullopt;
      }
      return body;
    }
    at += int64_t(size->second);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Info> FromBoxes(const std::string& path, int64_t offset) {
  auto file = base::OpenFile(path, O_RDONLY);
  if (!file) return std::nullopt;
  std::optional<std::string> body = moovOf(file->get(), path, offset);
  Facts facts;
  if (!body || !moov(*body, &facts)) return std::nullopt;
  Info info;
  info.Format = kMP4Format;
  info.Length = *facts.length;
  info.Audio = AudioStream{};
  if (facts.cover) info.Cover = Picture{};
  detail::tagsOf(detail::Lower(facts.tags), &info);
  return info;
}

}  // namespace zorv::media
