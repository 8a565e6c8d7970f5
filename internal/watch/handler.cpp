// Answering requests: the checks every request passes, and downloads served as seekable files
// with byte ranges.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "base/mediatype.hpp"
#include "engine/handoffs.hpp"
#include "watch/watch.hpp"

namespace zorv::watch {

namespace {

constexpr std::string_view kNotFound = "404 page not found";

// Cuts s into at most n pieces, and the last one keeps any further separators: "a/b/c/d" with n =
// 3 gives "a", "b" and "c/d". An empty s gives one empty piece. The pieces point into the caller's
// text, which must outlive them.
std::vector<std::string_view> splitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  out.push_back(s);
  return out;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// Reads a whole non-negative number with blanks around it. from_chars doesn't skip blanks, stops
// at the first foreign character and reports overflow, so "12x", "-5" and a number beyond 64 bits
// all give nothing.
std::optional<int64_t> number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// kOK may come with no range at all, as for "bytes=,"; the caller then serves the whole file.
enum class RangeAnswer { kInvalid, kNoOverlap, kOK };

// Parses a Range header ("bytes=0-99", "bytes=100-", "bytes=-100", lists of them) against size.
RangeAnswer parseRange(std::string_view header, int64_t size, std::vector<ByteRange>* out) {
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return RangeAnswer::kInvalid;
  bool no_overlap = false;
  for (std::string_view part : splitN(header.substr(prefix.size()), ',', SIZE_MAX)) {
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    // Empty list items are skipped, so "bytes=0-99," is one range.
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return RangeAnswer::kInvalid;
    std::string_view first = part.substr(0, dash), last = part.substr(dash + 1);
    ByteRange r;
    // No first number means the last bytes of the file: "-500" of 2000 gives start 1500 and length
    // 500, and "-5000" is cut to the whole file.
    if (first.find_first_not_of(" \t") == std::string_view::npos) {
      auto n = number(last);
      if (!n) return RangeAnswer::kInvalid;
      // A suffix of zero bytes can't be met, but other items of the list still can.
      if (*n == 0) {
        no_overlap = true;
        continue;
      }
      int64_t len = std::min(*n, size);
      r.start = size - len;
      r.length = len;
    } else {
      auto s = number(first);
      if (!s) return RangeAnswer::kInvalid;
      if (*s >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *s;
      if (last.find_first_not_of(" \t") == std::string_view::npos) {
        r.length = size - r.start;
      } else {
        auto e = number(last);
        if (!e || *s > *e) return RangeAnswer::kInvalid;
        // The last byte is inclusive and cut to the end of the file: "100-5000" of 2000 gives 1999
        // - 100 + 1 = 1900 bytes.
        r.length = std::min(*e, size - 1) - r.start + 1;
      }
    }
    out->push_back(r);
  }
  // One usable range is enough: "0-99,5000-" of 2000 keeps the first and drops the second.
  if (no_overlap && out->empty()) return RangeAnswer::kNoOverlap;
  return RangeAnswer::kOK;
}

// Serves a seekable download of a known size: HEAD with its headers, a plain GET whole with 200,
// one byte range with 206 (416 for a range outside it; an invalid Range is ignored). A request for
// several ranges gets the whole file, which the protocol allows and which players never ask for.
void serveContent(Response& w, const Request& r, detail::growing& reader, int64_t size) {
  int64_t start = 0, length = size;
  int status = 200;
  std::string range = r.Header("Range");
  // The answer carries no validator that If-Range could be compared with, so such a request gets
  // the whole file.
  if (!range.empty() && !r.Has("If-Range")) {
    std::vector<ByteRange> ranges;
    switch (parseRange(range, size, &ranges)) {
      case RangeAnswer::kInvalid:
        // A Range this server can't read (another unit, a reversed or unreadable range) is
        // ignored: the player gets the whole file rather than a refusal.
        break;
      case RangeAnswer::kNoOverlap:
        // Tells the client the real size, so it can ask again within it.
        w.Set("Content-Range", base::Sprintf("bytes */%d", size));
        httpError(w, "invalid range: failed to overlap", 416);
        return;
      case RangeAnswer::kOK:
        if (ranges.size() == 1) {
          start = ranges[0].start;
          length = ranges[0].length;
          status = 206;
          // The header names the last byte, not the one after it: start 100 and length 1900 of
          // 2000 give "bytes 100-1999/2000".
          w.Set("Content-Range", base::Sprintf("bytes %d-%d/%d", start, start + length - 1, size));
        }
        break;
    }
  }
  w.Set("Accept-Ranges", "bytes");
  if (w.WriteHeader(status, length)) return;
  if (r.method == "HEAD" || length == 0) return;
  // The header is already out, so a failure from here on can't become an error status. The answer
  // just ends short, and KeepConnection then gives up the connection.
  if (!reader.Seek(start, 0)) return;
  int64_t left = length;
  while (left > 0) {
    // At most 4 MiB a step; left falls by what next reports, which may be less than was asked.
    size_t max = static_cast<size_t>(std::min<int64_t>(left, 4 << 20));
    auto n = reader.next(max, [&](const platform::SharedFile& file, int64_t off, size_t count) {
      return w.SendFile(file.fd(), off, count);
    });
    if (!n || *n == 0) return;
    left -= static_cast<int64_t>(*n);
  }
}

}  // namespace

namespace detail {

std::string contentType(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // The dot must come after the last slash, so a dot in a folder's name isn't taken for an
  // extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view type = base::TypeOfExtension(name.substr(dot), base::MediaTypeUse::kServe);
    if (!type.empty()) return std::string(type);
  }
  return "application/octet-stream";
}

// Percent-encodes byte by byte: a space becomes %20 and a UTF-8 "é" becomes %C3%A9. Slash,
// question mark and percent sign are encoded too, so a name stays one path segment and can't begin
// a query. The bytes are read as unsigned because isalnum and the index into kHex need
// non-negative values.
std::string escapeSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) ||
        std::string_view("-_.~$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace detail

// Collects the differences of all characters instead of stopping at the first, so the time taken
// doesn't show how much of a guess was right. Only a wrong length returns early.
bool Server::secretIs(std::string_view text) const {
  if (text.size() != secret_.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < text.size(); i++) {
    diff |= static_cast<unsigned char>(text[i] ^ secret_[i]);
  }
  return diff == 0;
}

// The path has the three parts that ServeHTTP splits again. The download is looked up by its ID
// alone; the name only gives the player something to show and an extension.
std::string Server::URL(const engine::Download& download) const {
  return "http://" + addr_ + "/" + secret_ + "/" + download.ID + "/" +
         detail::escapeSegment(download.Name());
}

void Server::ServeHTTP(Response& w, const Request& r) {
  // The Host header must be exactly the server's own address, so a page that reaches this port
  // under another host name is refused before the path is read.
  if (r.host != addr_) return httpError(w, "forbidden", 403);
  std::string_view path = r.Path();
  if (path.starts_with('/')) path.remove_prefix(1);
  auto parts = splitN(path, '/', 3);
  // A wrong secret gets the same answer as an unknown ID. It is tested before the method, so a
  // caller without it learns nothing from the 405.
  if (parts.size() < 2 || !secretIs(parts[0])) return httpError(w, kNotFound, 404);
  if (r.method != "GET" && r.method != "HEAD") {
    w.Set("Allow", "GET, HEAD");
    return httpError(w, "method not allowed", 405);
  }
  if (parts[1] == "feed" && parts.size() == 3) return serveFeed(w, r, std::string(parts[2]));
  auto d = src_->Get(parts[1]);
  if (!d) return httpError(w, kNotFound, 404);
  auto a = src_->Available(d->ID, 0);
  if (!a) return httpError(w, a.error().Message(), 410);
  // A live download that is done has its full file and is served with ranges like any other; only
  // one still running goes to serveLive.
  if (!a->Live || a->Done) return serveFile(w, r, *d);
  serveLive(w, r, *d);
}

void Server::serveFile(Response& w, const Request& r, const engine::Download& d) {
  // Content-Length and the ranges are reckoned from the size, so an estimate won't do.
  if (d.Size <= 0 || d.Estimated) return httpError(w, ErrSizeUnknown.Message(), 503);
  detail::growing reader(r.ctx, src_, d.ID, d.Size, wait());
  w.Set("Content-Type", detail::contentType(d.Name()));
  w.Set("Cache-Control", "no-store");
  serveContent(w, r, reader, d.Size);
  reader.Close();
}

namespace {

// Passes a Source's calls on to the engine: Get directly, Available and Want through its Handoffs.
// The shared pointer keeps the engine alive as long as the source.
class engineSource : public Source {
 public:
  explicit engineSource(std::shared_ptr<engine::Engine> e) : e_(std::move(e)) {}
  base::Result<engine::Available> Available(std::string_view id, int64_t offset) override {
    return e_->Handoffs().Available(id, offset);
  }
  base::Result<engine::Download> Get(std::string_view id) override { return e_->Get(id); }
  void Want(std::string_view id, int64_t offset) override { e_->Handoffs().Want(id, offset); }

 private:
  std::shared_ptr<engine::Engine> e_;
};

}  // namespace

std::shared_ptr<Source> EngineSource(std::shared_ptr<engine::Engine> engine) {
  return std::make_shared<engineSource>(std::move(engine));
}

}  // namespace zorv::watch
