/*
 * Reads published checksums and computes those of files. Parse takes a single pasted sum, Find
 * searches a checksum list for a file name, and FromHeaders looks through HTTP response headers;
 * all three pass what they find to detail::fromHex, which settles the algorithm by the number of
 * digits. Where several sums fit, Find and FromHeaders keep the strongest by Sum::Better. File
 * hashes a file in blocks, with progress and cancelling, and gives hex text.
 */
#include "checksum/checksum.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/unicode.hpp"

namespace zorv::checksum {

namespace {

// What is known of an algorithm: value is the key that Algo holds and the hasher is made from,
// name is for display, and strength only ranks the algorithms against each other.
struct AlgoInfo {
  std::string_view value;
  std::string_view name;
  size_t hex_digits;
  int strength;
};

// Each digit count has to be unique, because fromHex picks the row by length alone. A new
// algorithm also needs its word in the patterns below, and a length that PlainLine lets through.
constexpr AlgoInfo kAlgos[] = {
    {"md5", "MD5", 32, 1},        {"sha1", "SHA-1", 40, 2},      {"sha256", "SHA-256", 64, 3},
    {"sha384", "SHA-384", 96, 4}, {"sha512", "SHA-512", 128, 5},
};

// The match is exact, so callers need the lower-case form without dashes that byName makes. The
// pointer leads into the constant table and stays valid.
const AlgoInfo* InfoOf(std::string_view value) {
  for (const AlgoInfo& info : kAlgos) {
    if (info.value == value) return &info;
  }
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Standard base64 with padding; line breaks are ignored, anything else out of place fails.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  auto bytes = base::DecodeBase64(clean);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// A sum with its algorithm in front, such as "SHA-256: ..." or "md5sum ...". The separator may be
// missing, and the whole text has to fit.
const RE2& Labelled() {
  static const RE2 re(
      R"(^(?i)(MD5|SHA-?1|SHA-?256|SHA-?384|SHA-?512)(?:sum)?\s*[:=]?\s*([0-9a-f]+)$)");
  return re;
}

// The form "SHA256 (name) = digits". The name is matched greedily, so it may hold brackets itself:
// "(a (1).iso)" gives "a (1).iso".
const RE2& BSDLine() {
  static const RE2 re(
      R"(^(?i)(MD5|SHA-?1|SHA-?256|SHA-?384|SHA-?512)\s*\((.*)\)\s*=\s*([0-9a-f]+)$)");
  return re;
}

// Digits alone, or digits, space and a file name with an optional "*" before it. Lengths between
// the known ones, such as 50, get past the pattern and are refused by fromHex.
const RE2& PlainLine() {
  static const RE2 re(R"(^(?i)([0-9a-f]{32,128})(?:\s+\*?(.*))?$)");
  return re;
}

// The algorithm a pattern's word names. The patterns only let known words through; should one
// ever not be, "?" makes fromHex refuse the digits.
std::string AlgoOfWord(std::string_view word) {
  auto algo = detail::byName(word);
  return algo ? algo->String() : std::string("?");
}

// Lines of at most this many bytes are read; a longer one ends the reading.
constexpr size_t kMaxLine = 1 << 20;

constexpr size_t kFileBlock = 1 << 20;

}  // namespace

std::string Algo::Name() const {
  if (const AlgoInfo* info = InfoOf(value_)) return std::string(info->name);
  return base::ToUpper(value_);
}

bool Algo::Weak() const { return value_ == "md5" || value_ == "sha1"; }

int Algo::strength() const {
  const AlgoInfo* info = InfoOf(value_);
  // Zero ranks an unknown algorithm below each one in the table.
  return info ? info->strength : 0;
}

std::optional<base::Hasher> Algo::New() const {
  // Limits hashing to the table's algorithms, whatever else the hasher may support.
  if (!InfoOf(value_)) return std::nullopt;
  auto hasher = base::Hasher::New(value_);
  if (!hasher) return std::nullopt;
  return std::move(*hasher);
}

bool Sum::Better(const Sum& other) const {
  if (IsZero()) return false;
  // Strictly stronger: at equal strength the answer is false, so callers keep the sum they found
  // first.
  return other.IsZero() || Algo.strength() > other.Algo.strength();
}

namespace detail {

// Trims, lowers the case and drops dashes, so "SHA-256" and "sha256" both give the key "sha256".
std::optional<Algo> byName(std::string_view name) {
  std::string key;
  for (char c : base::AsciiLower(base::AsciiTrim(name))) {
    if (c != '-') key += c;
  }
  if (!InfoOf(key)) return std::nullopt;
  return Algo(key);
}

// The length names the algorithm and a non-empty expected has to agree with it: 64 digits are
// SHA-256, so the same digits labelled "md5" give nothing.
std::optional<Sum> fromHex(std::string_view digits, std::string_view expected) {
  std::string hex = base::AsciiLower(digits);
  const AlgoInfo* found = nullptr;
  for (const AlgoInfo& info : kAlgos) {
    if (info.hex_digits == hex.size()) found = &info;
  }
  if (!found) return std::nullopt;
  if (!expected.empty() && expected != found->value) return std::nullopt;
  for (char c : hex) {
    if (HexValue(c) < 0) return std::nullopt;
  }
  return Sum{Algo(found->value), std::move(hex)};
}

std::optional<Sum> fromBase64(std::string_view text, std::string_view expected) {
  // Digest headers may wrap the base64 in colons, as in "sha-256=:...:"; they go before decoding.
  std::string_view s = base::AsciiTrim(text);
  while (!s.empty() && s.front() == ':') s.remove_prefix(1);
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  auto bytes = DecodeBase64(s);
  if (!bytes) return std::nullopt;
  // Going through hex reuses the length check: 32 decoded bytes make 64 digits, hence SHA-256.
  return fromHex(base::HexEncode(*bytes), expected);
}

}  // namespace detail

// The first form that fits decides. When its digits are then refused, the result is empty and no
// further form is tried.
std::optional<Sum> Parse(std::string_view text) {
  std::string_view s = base::AsciiTrim(text);
  std::string word, name, digits;
  if (RE2::PartialMatch(s, Labelled(), &word, &digits)) {
    return detail::fromHex(digits, AlgoOfWord(word));
  }
  if (RE2::PartialMatch(s, BSDLine(), &word, &name, &digits)) {
    return detail::fromHex(digits, AlgoOfWord(word));
  }
  if (RE2::PartialMatch(s, PlainLine(), &digits)) {
    return detail::fromHex(digits, "");
  }
  return std::nullopt;
}

std::optional<Sum> Find(std::string_view contents, std::string_view name) {
  // Just the last part of the path counts, compared without regard to case.
  size_t slash = name.rfind('/');
  std::string wanted =
      base::ToLower(slash == std::string_view::npos ? name : name.substr(slash + 1));

  std::optional<Sum> best;
  // A sum without a file name, held back until it is clear that it's the only one in the list.
  std::optional<Sum> unnamed;
  int lines = 0;
  while (!contents.empty()) {
    size_t end = contents.find('\n');
    std::string_view line = contents.substr(0, end);
    // Without a further line break the line is all that remains. Stopping here keeps the sums
    // found so far.
    if (line.size() >= kMaxLine) break;
    contents = end == std::string_view::npos ? std::string_view() : contents.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = base::AsciiTrim(line);
    // Skips comments and marker lines such as those around a signed list.
    if (line.empty() || line.starts_with("#") || line.starts_with("-----")) continue;

    std::string word, listed, digits;
    std::optional<Sum> sum;
    if (RE2::PartialMatch(line, BSDLine(), &word, &listed, &digits)) {
      sum = detail::fromHex(digits, AlgoOfWord(word));
    } else if (RE2::PartialMatch(line, PlainLine(), &digits, &listed)) {
      sum = detail::fromHex(digits, "");
      listed = std::string(base::AsciiTrim(listed));
    } else {
      continue;
    }
    if (!sum) continue;
    // Counts usable sums, with or without a name; lines whose digits were refused don't get here.
    lines++;

    if (listed.empty()) {
      unnamed = sum;
      continue;
    }
    std::string_view n = listed;
    if (n.starts_with("*")) n.remove_prefix(1);
    // Reduces the listed name as the wanted one was: "./dist/App.zip" is compared as "app.zip".
    if (n.starts_with("./")) n.remove_prefix(2);
    if (size_t last = n.rfind('/'); last != std::string_view::npos) n = n.substr(last + 1);
    if (base::ToLower(n) != wanted) continue;
    // A list may hold several sums for one file; the strongest wins, and the earlier one on a tie.
    if (!best || sum->Better(*best)) best = sum;
  }
  if (best) return best;
  // A lone sum without a name is taken to be the file's. With a second sum in the list, it would
  // be unclear which file it belongs to.
  if (lines == 1 && unnamed) return unnamed;
  return std::nullopt;
}

std::optional<Sum> FromHeaders(const Headers& headers) {
  // Points at the value inside headers, or is null when there is no such header.
  auto first = [&](std::string_view key) -> const std::string* {
    for (const auto& [name, value] : headers) {
      if (base::json::EqualFold(name, key)) return &value;
    }
    return nullptr;
  };
  // With a coding such as gzip, a digest may cover the encoded bytes rather than the decoded file,
  // so none is used.
  if (const std::string* encoding = first("Content-Encoding");
      encoding && *encoding != "identity") {
    return std::nullopt;
  }

  std::optional<Sum> best;
  auto consider = [&](const std::optional<Sum>& candidate) {
    if (candidate && (!best || candidate->Better(*best))) best = candidate;
  };
  // The order matters only between sums of equal strength, where the earlier header wins. A header
  // may appear more than once, so each one of that name is read.
  for (std::string_view key : {"Repr-Digest", "Digest", "X-Goog-Hash"}) {
    for (const auto& [name, value] : headers) {
      if (!base::json::EqualFold(name, key)) continue;
      std::string_view rest = value;
      while (true) {
        size_t comma = rest.find(',');
        std::string_view item = base::AsciiTrim(rest.substr(0, comma));
        // Splits at the first "=", which leaves the base64 padding at the end in the value. Items
        // with an unknown algorithm are passed over.
        if (size_t eq = item.find('='); eq != std::string_view::npos) {
          if (auto algo = detail::byName(item.substr(0, eq))) {
            consider(detail::fromBase64(item.substr(eq + 1), algo->String()));
          }
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    }
  }
  // This header names no algorithm, so "md5" is expected and a value that isn't 16 bytes long is
  // refused.
  if (const std::string* md5 = first("Content-MD5")) consider(detail::fromBase64(*md5, "md5"));
  if (best && !best->IsZero()) return best;
  return std::nullopt;
}

base::Result<std::string> File(const base::Context& ctx, const std::string& path, const Algo& algo,
                               const std::function<void(int64_t)>& progress) {
  std::optional<base::Hasher> hasher = algo.New();
  if (!hasher) return base::Fail(ErrUnknownAlgo);
  auto file = base::OpenFile(path, O_RDONLY);
  if (!file) return base::Fail(file.error());
  const int fd = file->get();

  std::vector<char> buf(kFileBlock);
  int64_t total = 0;
  // Looks for a cancel before each read; the loop's normal way out is the return at the end of the
  // file.
  while (!ctx.Done()) {
    // Block by block rather than a whole-file read: files are large, and each block reports
    // progress and looks for a cancel.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before it got data; going round again also notices a cancel.
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    // Zero bytes mean the end of the file. An empty file gets here at once and yields the hash of
    // no data.
    if (n == 0) return base::HexEncode(hasher->Finish());
    hasher->Update(buf.data(), static_cast<size_t>(n));
    total += n;
    // Reports the bytes hashed so far, not the size of this block; an empty function is allowed.
    if (progress) progress(total);
  }
  return base::Fail(ctx.Err());
}

}  // namespace zorv::checksum
