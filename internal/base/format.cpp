/*
 * Turns a Go-style format string and a span of typed arguments into text. Format scans the string,
 * gathers the flags, width and precision of each directive into a Spec, and hands the next
 * argument to FormatOne, which picks a formatter by the argument's held type first and by the verb
 * second, then pads the result. SprintfV and ErrorfV both run that scan; ErrorfV also passes a
 * list that collects the errors printed with %w. A format that doesn't fit its arguments is
 * reported in the text itself, as in "%!d(MISSING)", and not by a failure.
 */
#include "base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/utf8.hpp"

namespace zorv::base {

namespace {

// Writes a fraction of `v` units (Go's fmtFrac): drops trailing zeros; returns the integer part.
uint64_t AppendFrac(std::string& out, uint64_t v, int prec) {
  // Digits come off the low end and are inserted at the front, and nothing is kept until the first
  // non-zero one. With v = 1500 and prec = 3 the two zeros are dropped, ".5" goes in front of the
  // unit already in out, and 1 is returned.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out = "." + digits + out;
  return v;
}

// One parsed directive. A width or precision of -1 means it was not given, which differs from 0:
// "%.0f" prints no decimals, while "%f" falls back to six.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Width counts characters, not bytes, so "é" at width 3 gets two spaces. Text that is already wide
// enough is never cut. The minus flag is tested first and so wins over zero.
std::string Pad(std::string s, const Spec& spec, bool numeric) {
  if (spec.width < 0) return s;
  size_t len = RuneCount(s);
  if (len >= static_cast<size_t>(spec.width)) return s;
  size_t n = spec.width - len;
  if (spec.minus) return s + std::string(n, ' ');
  if (spec.zero && numeric) {
    // Zeros go between the sign and the digits: "-5" at width 4 becomes "-005", not "00-5".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

std::string FormatInt(int64_t v, const Spec& spec) {
  std::string s;
  // The negation is done in unsigned arithmetic because the lowest int64_t has no positive
  // counterpart; negating it as signed would overflow.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char buf[32];
  int base = (spec.verb == 'x' || spec.verb == 'X') ? 16 : (spec.verb == 'o' ? 8 : 10);
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  s.assign(buf, r.ptr);
  if (spec.verb == 'X') {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Precision is a minimum number of digits. It is applied before the sign is added, so -5 with
  // "%.3d" gives "-005".
  if (spec.precision >= 0 && s.size() < static_cast<size_t>(spec.precision)) {
    s.insert(0, spec.precision - s.size(), '0');
  }
  if (v < 0) {
    s.insert(0, "-");
  } else if (spec.plus) {
    s.insert(0, "+");
  } else if (spec.space) {
    s.insert(0, " ");
  }
  return s;
}

std::string FormatUint(uint64_t v, const Spec& spec) {
  // The longest case, 64 bits in octal, takes 22 digits, so to_chars can't run out of room here.
  char buf[32];
  int base = (spec.verb == 'x' || spec.verb == 'X') ? 16 : (spec.verb == 'o' ? 8 : 10);
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, r.ptr);
  if (spec.verb == 'X') {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (spec.precision >= 0 && s.size() < static_cast<size_t>(spec.precision)) {
    s.insert(0, spec.precision - s.size(), '0');
  }
  if (spec.plus) s.insert(0, "+");
  return s;
}

// Go's %v for floats: the shortest digits, in exponent form when the exponent is below -4 or at
// least 6 ("1e+06", "123456", "1e-05").
std::string FormatShortestG(double v) {
  // NaN and the infinities must leave before the exponent is looked for: their text has no 'e',
  // and stoi would throw on it.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // exponent is taken from that text: 123456 gives "1.23456e+05", so exp is 5 and the fixed form
  // below is used.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // d.ddde±XX
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    std::string es = sci.substr(e + 1);
    char sign = es[0] == '-' ? '-' : '+';
    std::string digits = es.substr(es[0] == '-' || es[0] == '+' ? 1 : 0);
    while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
    if (digits.size() < 2) digits.insert(0, "0");
    return mant + "e" + sign + digits;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FormatFloat(double v, const Spec& spec) {
  std::string s;
  // These take the shortest form; the rest go through snprintf, with a precision of 6 when none
  // was given.
  if (spec.verb == 'v' || (spec.verb == 'g' && spec.precision < 0)) {
    s = FormatShortestG(v);
  } else {
    char fmtbuf[16];
    int prec = spec.precision < 0 ? 6 : spec.precision;
    char verb = spec.verb == 'F' ? 'f' : spec.verb;
    // A verb that isn't a C float conversion becomes 'g'. Passing a double to snprintf under, say,
    // 's' would be undefined behaviour.
    if (verb != 'f' && verb != 'e' && verb != 'E' && verb != 'g' && verb != 'G') verb = 'g';
    // Builds the C format in text: a precision of 1 and the verb 'f' give "%.1f".
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec, verb);
    // The largest double has 309 digits before the point, which fit here along with the default
    // six decimals.
    char buf[512];
    std::snprintf(buf, sizeof buf, fmtbuf, v);
    s = buf;
  }
  if (spec.plus && !s.empty() && s[0] != '-') s.insert(0, "+");
  return s;
}

void AppendRune(std::string& out, char32_t c) { out += EncodeRune(c); }

// Precision limits the input in characters, before any quoting or hex, so the escapes that %q adds
// don't count against it. "%.2s" of "héllo" keeps "hé", which is three bytes.
std::string FormatString(std::string_view s, const Spec& spec) {
  std::string_view text = s;
  std::string cut;
  if (spec.precision >= 0) {
    cut = std::string(s);
    size_t runes = 0, i = 0;
    while (i < cut.size() && runes < static_cast<size_t>(spec.precision)) {
      i += RuneLen(cut, i);
      runes++;
    }
    cut.resize(i);
    text = cut;
  }
  if (spec.verb == 'q') return Quote(text);
  if (spec.verb == 'x' || spec.verb == 'X') {
    static const char* lower = "0123456789abcdef";
    static const char* upper = "0123456789ABCDEF";
    const char* digits = spec.verb == 'x' ? lower : upper;
    std::string hex;
    // Hex goes byte by byte, high half first: "hi" becomes "6869".
    for (unsigned char c : text) {
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    return hex;
  }
  return std::string(text);
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Go's time.Duration.String.
  int64_t value = d.count();
  bool neg = value < 0;
  // As in FormatInt, the magnitude is taken unsigned so that the lowest value survives. The sign
  // is put back at the end.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string out;
  // Below one second the unit shrinks to fit: 250000000 has its last six digits taken as the
  // fraction, all zeros, and gives "250ms".
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = AppendFrac(out, u, prec);
    out = std::to_string(u) + out;
  } else {
    // Built from the right, seconds first. 90 s leaves u = 90, which gives "30s" and then "1m30s".
    // Once a larger unit is present the smaller ones are printed even when zero, as in "1h0m0s".
    // Hours are not split into days.
    out = "s";
    u = AppendFrac(out, u, 9);
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Control bytes without a short escape are written as two hex digits, as in \x01.
          if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    // A length of 1 tells an undecodable byte from a real U+FFFD, which takes three bytes in
    // UTF-8. The raw byte is kept in the escape, so it can still be read in the output.
    if (r == kRuneError && n == 1) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (r < 0xA0 || r == 0xAD || (r >= 0x2028 && r <= 0x2029) || r == 0xFEFF) {
      char buf[16];
      // These are characters a reader could not see or that would break the line. The largest is
      // 0xFEFF, so four digits are enough.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// The held type decides first, so "%s" with an integer still prints its digits. The visitor sets
// numeric as a side effect, which lets Pad fill with zeros. wrapped may be null.
std::string FormatOne(const FormatArg& arg, const Spec& spec, std::vector<Error>* wrapped) {
  const auto& v = arg.value();
  bool numeric = false;
  std::string s = std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          return FormatString(x, spec);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return FormatString(x, spec);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          numeric = true;
          if (spec.verb == 'c') {
            std::string out;
            AppendRune(out, static_cast<char32_t>(x));
            return out;
          }
          // An integer beyond 2^53 may be rounded by the conversion to double.
          if (spec.verb == 'f' || spec.verb == 'e' || spec.verb == 'g') {
            return FormatFloat(static_cast<double>(x), spec);
          }
          return FormatInt(x, spec);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          numeric = true;
          if (spec.verb == 'f' || spec.verb == 'e' || spec.verb == 'g') {
            return FormatFloat(static_cast<double>(x), spec);
          }
          return FormatUint(x, spec);
        } else if constexpr (std::is_same_v<T, double>) {
          numeric = true;
          // Left as 'd', the verb would become 'g' with six significant digits, and 0.1234567
          // would print as "0.123457". As 'v' it keeps all its digits.
          if (spec.verb == 'd') {
            Spec g = spec;
            g.verb = 'v';
            return FormatFloat(x, g);
          }
          return FormatFloat(x, spec);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Error>) {
          // An error is collected only under %w, only when the caller wants the list, and only if
          // it is set; an empty one just prints "<nil>".
          if (spec.verb == 'w' && wrapped && x) wrapped->push_back(x);
          if (!x) return "<nil>";
          return FormatString(x.Message(), spec);
        } else if constexpr (std::is_same_v<T, FormatArg::DurationArg>) {
          // %d gives the raw nanosecond count, so 1.5 s prints as 1500000000; other verbs work on
          // the readable text.
          if (spec.verb == 'd') {
            numeric = true;
            return FormatInt(x.value.count(), spec);
          }
          return FormatString(FormatDuration(x.value), spec);
        } else if constexpr (std::is_same_v<T, char32_t>) {
          // A character counts as a number only under these verbs: 'A' with %d prints 65.
          // Otherwise it is text and is padded with spaces.
          if (spec.verb == 'd' || spec.verb == 'x' || spec.verb == 'X') {
            numeric = true;
            return FormatInt(static_cast<int64_t>(x), spec);
          }
          std::string out;
          AppendRune(out, x);
          if (spec.verb == 'q') return "'" + out + "'";
          return out;
        }
      },
      v);
  // The text is held in s first because numeric has its final value only once the visit has ended.
  return Pad(std::move(s), spec, numeric);
}

std::string Format(std::string_view format, std::span<const FormatArg> args,
                   std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      i++;
      continue;
    }
    i++;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i] == '%') {
      out += '%';
      i++;
      continue;
    }
    Spec spec;
    // Flags are read before the width, so the 0 in "%05d" is a flag and the width is 5, while the
    // 0 in "%50d" belongs to the width.
    for (; i < format.size(); i++) {
      char f = format[i];
      if (f == '-') {
        spec.minus = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '0') {
        spec.zero = true;
      } else if (f == ' ') {
        spec.space = true;
      } else if (f == '#') {
        spec.sharp = true;
      } else {
        break;
      }
    }
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
      // The "not given" value -1 must become 0 before the first digit is added: "12" goes 0, 1,
      // 12.
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (format[i] - '0');
      i++;
    }
    if (i < format.size() && format[i] == '.') {
      i++;
      // A point with no digits after it means precision 0, so "%.f" prints like "%.0f".
      spec.precision = 0;
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
        spec.precision = spec.precision * 10 + (format[i] - '0');
        i++;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // The scan goes on after a missing argument, so the rest of the text is kept: "%d %d" with
    // only 7 gives "7 %!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(args[next++], spec, wrapped);
  }
  if (next < args.size()) {
    out += "%!(EXTRA";
    // Leftover arguments print in their default form. The null list keeps an error among them from
    // being wrapped.
    for (; next < args.size(); next++) out += " " + FormatOne(args[next], Spec{}, nullptr);
    out += ")";
  }
  return out;
}

}  // namespace

std::string SprintfV(std::string_view format, std::span<const FormatArg> args) {
  return Format(format, args, nullptr);
}

Error ErrorfV(std::string_view format, std::span<const FormatArg> args) {
  std::vector<Error> wrapped;
  // This call fills both the text and wrapped, so it has to finish before the two are moved into
  // the error.
  std::string text = Format(format, args, &wrapped);
  return Error::Make(std::move(text), std::move(wrapped));
}

}  // namespace zorv::base
