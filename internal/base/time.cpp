/*
 * Converts instants between nanosecond counts, the system clock, RFC 3339 text and local text.
 * Writing and parsing RFC 3339 both go through whole days since 1970 and a pair of civil-date
 * helpers; writing uses floor division so that instants before 1970 fall on the right day. An
 * unset Time is kept apart from every nanosecond count: it is written as the first second of year
 * 1, and parsing that text gives an unset Time again.
 */
#include "base/time.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "base/format.hpp"

namespace zorv::base {

namespace {

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Taking off 399 first makes the division round down for
  // negative years, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March 1 has month index 0 and gives doy 0; January 1 has index 10 and gives 1532 / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365: the era's last day, doe 146096, becomes 145999
  // and gives year 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

constexpr int64_t kNanos = 1000000000LL;

// C++ division truncates toward zero, so one is taken off when a remainder is left and the signs
// differ: -1 ns lies in second -1, with a fraction of 999999999.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Time::Now() { return FromSys(Clock::now()); }

Time Time::FromSys(Clock::time_point t) {
  return FromUnixNano(std::chrono::duration_cast<Duration>(t.time_since_epoch()).count());
}

Time Time::FromUnixNano(int64_t ns) {
  Time t;
  t.set_ = true;
  t.ns_ = ns;
  return t;
}

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  return FromUnixNano(seconds * kNanos + nanos);
}

Clock::time_point Time::Sys() const {
  // An unset time comes out as the Unix epoch, since UnixNano answers 0 for it.
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(Duration(UnixNano())));
}

int64_t Time::Unix() const { return set_ ? FloorDiv(ns_, kNanos) : 0; }

Time Time::Add(Duration d) const {
  if (!set_) return *this;
  return FromUnixNano(ns_ + d.count());
}

Duration Time::Sub(Time other) const {
  // The zero time (year 1) lies beyond int64 nanoseconds; differences saturate as Go's do.
  if (!set_ && !other.set_) return Duration(0);
  if (!set_) return Duration::min();
  if (!other.set_) return Duration::max();
  return Duration(ns_ - other.ns_);
}

std::string Time::String() const {
  if (!set_) return "0001-01-01T00:00:00Z";
  int64_t secs = FloorDiv(ns_, kNanos);
  int64_t frac = ns_ - secs * kNanos;
  int64_t days = FloorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::string out =
      Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros in place: 5000000 ns ends as ".005".
    std::string digits = Sprintf("%09d", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "Z";
  return out;
}

std::string Time::FormatLocal(const char* pattern) const {
  std::time_t t = static_cast<std::time_t>(Unix());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit the buffer, and the result is then empty.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time %q: not RFC 3339", s)); };
  auto num = [&](size_t pos, size_t len, int64_t* out) {
    if (pos + len > s.size()) return false;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    std::from_chars(s.data() + pos, s.data() + pos + len, *out);
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The size check has to come before the direct indexing; 20 is the length of the shortest form,
  // without a fraction and with "Z".
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, &h) ||
      s[13] != ':' || !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    size_t n = pos - start;
    if (n == 0) return bad();
    // Digits after the ninth are dropped, not rounded, and short fractions are filled with zeros:
    // ".5" becomes 500000000.
    std::string digits(s.substr(start, std::min<size_t>(n, 9)));
    digits.resize(9, '0');
    std::from_chars(digits.data(), digits.data() + 9, frac);
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int64_t oh, om;
    if (!num(pos + 1, 2, &oh) || !num(pos + 4, 2, &om)) return bad();
    // The offset is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && frac == 0 && offset == 0) {
    return Time();
  }
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time::FromUnix(secs, frac);
}

}  // namespace zorv::base
