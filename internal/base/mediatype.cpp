/*
 * Parses media type values with their parameters and maps between file extensions and media types.
 * ParseMediaType cuts the type off at the first semicolon, has CheckType verify it, then lets
 * ConsumeParam peel one parameter at a time off the remaining text. Parameters with a star in
 * their name are set aside until the whole value is read, when Stitch decodes and joins them. The
 * two lookups at the end are independent of the parser: they scan one constant table from the top
 * and take the first row that fits, so the order of its rows matters.
 */
#include "base/mediatype.hpp"

#include <algorithm>
#include <optional>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"

namespace zorv::base {

namespace {

// These characters end a token, and inside a quoted string they are the ones a backslash can
// escape. CheckType relies on "/" being among them to split type from subtype.
bool IsTSpecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}

// The unsigned parameter makes bytes from 0x80 up compare as large values, so non-ASCII text ends
// a token.
bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

// Splits off the leading token; an empty token when v does not start with one.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  size_t n = 0;
  while (n < v.size() && IsTokenChar(static_cast<unsigned char>(v[n]))) n++;
  // Both views point into v's storage and are valid only as long as it is.
  return {v.substr(0, n), v.substr(n)};
}

// A token or a quoted string (unquoted). nullopt when v starts with neither.
std::optional<std::pair<std::string, std::string_view>> ConsumeValue(std::string_view v) {
  if (v.empty()) return std::nullopt;
  if (v[0] != '"') {
    auto [token, rest] = ConsumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::pair{std::string(token), rest};
  }
  std::string out;
  for (size_t i = 1; i < v.size(); i++) {
    char c = v[i];
    if (c == '"') return std::pair{out, v.substr(i + 1)};
    // A backslash escapes only a special character; before anything else it is a literal
    // backslash, as some browsers send Windows paths unescaped.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      // Stepping past the backslash here keeps an escaped quote from reaching the test that closes
      // the string: "a\"b" gives a"b.
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  // Without a closing quote the whole value fails; the text gathered so far is dropped.
  return std::nullopt;
}

// One parameter with its name in lower case and its value unquoted; rest views the text after it.
struct Param {
  std::string name, value;
  std::string_view rest;
};

// "; name=value" at the start of v.
std::optional<Param> ConsumeParam(std::string_view v) {
  // Blanks may stand around both ";" and "=". From `; Name = "a;b"; x=1` come the name "name", the
  // value "a;b" and the rest "; x=1": the quoted semicolon does not end the parameter.
  std::string_view rest = TrimLeftSpace(v);
  if (!rest.starts_with(';')) return std::nullopt;
  rest = TrimLeftSpace(rest.substr(1));
  auto [name, after_name] = ConsumeToken(rest);
  if (name.empty()) return std::nullopt;
  rest = TrimLeftSpace(after_name);
  if (!rest.starts_with('=')) return std::nullopt;
  rest = TrimLeftSpace(rest.substr(1));
  auto value = ConsumeValue(rest);
  if (!value) return std::nullopt;
  return Param{AsciiLower(name), std::move(value->first), value->second};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the percent sign: "%41" passes at i = 0 with size 3, "%4" fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each escape yields one byte, so "%41" gives 4 * 16 + 1 = 65, "A", and a multi-byte character
    // takes several escapes.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded-text, in UTF-8 or US-ASCII only.
std::optional<std::string> DecodeExtended(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  // The language between the quotes is skipped: "utf-8'en'a%20b" gives "a b". Later quotes belong
  // to the text.
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = AsciiLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PercentDecode(v.substr(q2 + 1));
}

Error CheckType(std::string_view type) {
  auto [main, rest] = ConsumeToken(type);
  if (main.empty()) return New("mime: no media type");
  // A lone token passes, so a value such as "attachment; filename=x" can be parsed too.
  if (rest.empty()) return {};
  if (!rest.starts_with('/')) return New("mime: expected slash after first token");
  auto [sub, after] = ConsumeToken(rest.substr(1));
  if (sub.empty()) return New("mime: expected token after slash");
  if (!after.empty()) return New("mime: unexpected content after media subtype");
  return {};
}

// Joins the starred parameters of one base name into its value, or nullopt when none decodes.
std::optional<std::string> Stitch(const std::string& name,
                                  const std::map<std::string, std::string>& pieces) {
  // The unnumbered form wins over numbered pieces, even when it does not decode.
  if (auto it = pieces.find(name + "*"); it != pieces.end()) return DecodeExtended(it->second);
  std::string out;
  bool any = false;
  // Pieces are joined by number, whatever order they came in, up to the first gap: 0, 1 and 3 give
  // 0 and 1, and without a piece 0 there is no value.
  for (int n = 0;; n++) {
    std::string plain = Sprintf("%s*%d", name, n);
    if (auto it = pieces.find(plain); it != pieces.end()) {
      any = true;
      out += it->second;
      continue;
    }
    auto it = pieces.find(plain + "*");
    if (it == pieces.end()) break;
    any = true;
    // Only piece 0 carries the charset and language; later starred pieces are plain
    // percent-encoding. "filename*0*=utf-8''a%20" and "filename*1=b.txt" join to "a b.txt".
    if (n == 0) {
      if (auto decoded = DecodeExtended(it->second)) out += *decoded;
    } else if (auto decoded = PercentDecode(it->second)) {
      out += *decoded;
    }
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  size_t semi = value.find(';');
  std::string_view head = value.substr(0, semi);
  MediaType mt;
  bool ascii = std::all_of(head.begin(), head.end(), [](char c) { return (c & 0x80) == 0; });
  mt.type = std::string(TrimSpace(ascii ? AsciiLower(head) : ToLower(head)));
  if (Error err = CheckType(mt.type)) return Fail(err);

  // Starred parameters by their base name ("filename" for "filename*" and "filename*0").
  std::map<std::string, std::map<std::string, std::string>> starred;
  // Counted from the untrimmed head, since mt.type may be shorter. Without a semicolon head is the
  // whole value and the loop is skipped.
  std::string_view rest = value.substr(head.size());
  while (!rest.empty()) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    auto param = ConsumeParam(rest);
    if (!param) {
      // A trailing semicolon, as in "text/html;", is accepted.
      if (TrimSpace(rest) == ";") break;
      return Fail(New("mime: invalid media parameter"));
    }
    std::map<std::string, std::string>* into = &mt.params;
    if (size_t star = param->name.find('*'); star != std::string::npos) {
      into = &starred[param->name.substr(0, star)];
    }
    // Repeating a parameter with the same value is harmless; a different value fails the parse.
    // Plain and starred names live in separate maps, so "filename" and "filename*" do not collide.
    if (auto it = into->find(param->name); it != into->end() && it->second != param->value) {
      return Fail(New("mime: duplicate parameter name"));
    }
    (*into)[param->name] = param->value;
    rest = param->rest;
  }
  // A decoded starred value replaces the plain one, while one that yields nothing leaves the plain
  // value as the fallback.
  for (const auto& [name, pieces] : starred) {
    if (auto stitched = Stitch(name, pieces)) mt.params[name] = *stitched;
  }
  return mt;
}

namespace {

// A row of the table: which callers read it, the desktop's own name where the shared MIME
// database spells the type differently, and the page's where it adds a charset.
struct MediaTypeRow {
  std::string_view extension;
  std::string_view type;
  bool serve;
  bool name;
  bool desktop;
  // Empty here, as in page_type, means that type applies.
  std::string_view desktop_type = {};
  bool page = false;
  std::string_view page_type = {};
};

// Where rows share a type, the first with the wanted use supplies its extension: "video/mpeg"
// gives ".mpg". The two ".rar" rows let both types find the extension, while the extension itself
// gives "application/vnd.rar".
constexpr MediaTypeRow kMediaTypes[] = {
    {".mp4", "video/mp4", true, true, true},
    {".m4v", "video/mp4", true, false, true, "video/x-m4v"},
    {".mov", "video/quicktime", true, true, true},
    {".webm", "video/webm", true, true, true},
    {".mkv", "video/x-matroska", true, true, true},
    {".avi", "video/x-msvideo", true, false, true},
    {".ts", "video/mp2t", true, true, true},
    {".flv", "video/x-flv", true, false, true},
    {".wmv", "video/x-ms-wmv", true, false, true},
    {".mpg", "video/mpeg", true, false, true},
    {".mpeg", "video/mpeg", true, false, true},
    {".ogv", "video/ogg", true, false, true},
    {".3gp", "video/3gpp", true, false, true},
    {".mp3", "audio/mpeg", true, true, true},
    {".m4a", "audio/mp4", true, true, true},
    {".ogg", "audio/ogg", true, true, true},
    {".opus", "audio/ogg", true, false, true, "audio/x-opus+ogg"},
    {".flac", "audio/flac", true, true, true},
    {".wav", "audio/wav", true, true, true, "audio/x-wav"},
    {".aac", "audio/aac", true, false, true},
    {".wma", "audio/x-ms-wma", false, false, true},
    {".jpg", "image/jpeg", false, true, false, {}, true},
    {".jpeg", "image/jpeg", false, false, false, {}, true},
    {".png", "image/png", false, true, false, {}, true},
    {".gif", "image/gif", false, true, false, {}, true},
    {".webp", "image/webp", false, true, false, {}, true},
    {".svg", "image/svg+xml", false, false, false, {}, true},
    {".ico", "image/x-icon", false, false, false, {}, true},
    {".pdf", "application/pdf", false, true, false},
    {".zip", "application/zip", false, true, false},
    {".gz", "application/gzip", false, true, false},
    {".tar", "application/x-tar", false, true, false},
    {".7z", "application/x-7z-compressed", false, true, false},
    {".rar", "application/vnd.rar", false, true, false},
    {".rar", "application/x-rar-compressed", false, true, false},
    {".iso", "application/x-iso9660-image", false, true, false},
    {".json", "application/json", false, true, false, {}, true},
    {".txt", "text/plain", false, true, false, {}, true, "text/plain; charset=utf-8"},
    {".html", "text/html", false, false, false, {}, true, "text/html; charset=utf-8"},
    {".js", "text/javascript", false, false, false, {}, true, "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript", false, false, false, {}, true, "text/javascript; charset=utf-8"},
    {".css", "text/css", false, false, false, {}, true, "text/css; charset=utf-8"},
    {".woff2", "font/woff2", false, false, false, {}, true},
    {".woff", "font/woff", false, false, false, {}, true},
    {".ttf", "font/ttf", false, false, false, {}, true},
};

bool RowServes(const MediaTypeRow& row, MediaTypeUse use) {
  switch (use) {
    case MediaTypeUse::kServe:
      return row.serve;
    case MediaTypeUse::kName:
      return row.name;
    case MediaTypeUse::kDesktop:
      return row.desktop;
    case MediaTypeUse::kPage:
      return row.page;
  }
  return false;
}

}  // namespace

// The extension includes its dot and matches in any case: ".M4V" gives "video/x-m4v" for kDesktop
// and "video/mp4" for kServe. The result views a string literal, so it stays valid; it is empty
// when no row fits.
std::string_view TypeOfExtension(std::string_view extension, MediaTypeUse use) {
  const std::string ext = AsciiLower(extension);
  for (const MediaTypeRow& row : kMediaTypes) {
    if (row.extension != ext || !RowServes(row, use)) continue;
    if (use == MediaTypeUse::kDesktop && !row.desktop_type.empty()) return row.desktop_type;
    if (use == MediaTypeUse::kPage && !row.page_type.empty()) return row.page_type;
    return row.type;
  }
  return {};
}

std::string_view ExtensionOfType(std::string_view type, MediaTypeUse use) {
  // Parameters, outer blanks and case are ignored: "Video/MP4; codecs=x" is looked up as
  // "video/mp4".
  const std::string plain = ToLower(TrimSpace(type.substr(0, type.find(';'))));
  for (const MediaTypeRow& row : kMediaTypes) {
    if (row.type == plain && RowServes(row, use)) return row.extension;
  }
  return {};
}

}  // namespace zorv::base
