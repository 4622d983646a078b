// Timestamps as RFC 3339 text, both ways, and the local zone they are shown in.
#include "irc/wire/timestamp.hpp"

#include <atomic>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace irc {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The local zone's offset, cached per wall-clock second: looking the zone up
// for every parsed line would cost more than the parse itself. The second and
// the offset share one atomic word, so readers never see a torn pair.
std::atomic<std::uint64_t> cachedZone{0};

constexpr std::uint64_t offsetBits = 24;
constexpr std::int64_t offsetBias = 1 << (offsetBits - 1);

std::int32_t localOffset(std::int64_t unixSeconds) {
  std::uint64_t cached = cachedZone.load(std::memory_order_relaxed);
  // Seconds before 1970 never occur on a running clock; they skip the cache.
  if (unixSeconds >= 0 && cached != 0 && static_cast<std::int64_t>(cached >> offsetBits) == unixSeconds) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(cached & ((1u << offsetBits) - 1)) - offsetBias);
  }
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  std::int32_t offset = 0;
  if (localtime_r(&t, &tm) != nullptr) offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  if (unixSeconds >= 0) {
    cachedZone.store(
        (static_cast<std::uint64_t>(unixSeconds) << offsetBits) | static_cast<std::uint64_t>(offset + offsetBias),
        std::memory_order_relaxed);
  }
  return offset;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the
// era-based algorithms of H. Hinnant's "chrono-Compatible Low-Level Date
// Algorithms").
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leapYear(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

Timestamp Timestamp::Now() {
  Timestamp ts;
  ts.Instant = std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  std::int64_t ns = ts.Instant.time_since_epoch().count();
  ts.OffsetSeconds = localOffset(floorDiv(ns, 1'000'000'000));
  return ts;
}

std::size_t detail::FormatRFC3339(const Timestamp& ts, char* buf) {
  const std::int64_t ns = ts.Instant.time_since_epoch().count();
  const std::int64_t local = floorDiv(ns, 1'000'000'000) + ts.OffsetSeconds;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) frac += 1'000'000'000;
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t secOfDay = local - days * 86400;
  // Events come in runs of the same day: its text is kept.
  thread_local std::int64_t lastDays = std::numeric_limits<std::int64_t>::min();
  thread_local char lastDate[10];
  if (days != lastDays) {
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    if (y < 0 || y > 9999) return 0;
    char* q = lastDate;
    q = put2(q, static_cast<unsigned>(y / 100));
    q = put2(q, static_cast<unsigned>(y % 100));
    *q++ = '-';
    q = put2(q, m);
    *q++ = '-';
    put2(q, d);
    lastDays = days;
  }

  char* p = buf;
  std::memcpy(p, lastDate, sizeof lastDate);
  p += sizeof lastDate;
  *p++ = 'T';
  p = put2(p, static_cast<unsigned>(secOfDay / 3600));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(secOfDay / 60 % 60));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(secOfDay % 60));
  if (frac != 0) {
    *p++ = '.';
    char digits[9];
    std::int64_t f = frac;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    int n = 9;
    while (digits[n - 1] == '0') --n;
    for (int i = 0; i < n; ++i) *p++ = digits[i];
  }
  if (ts.OffsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    std::int32_t off = ts.OffsetSeconds;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    p = put2(p, static_cast<unsigned>(off / 3600));
    *p++ = ':';
    p = put2(p, static_cast<unsigned>(off / 60 % 60));
  }
  return static_cast<std::size_t>(p - buf);
}

std::string Timestamp::RFC3339() const {
  char buf[40];
  return std::string(buf, detail::FormatRFC3339(*this, buf));
}

namespace {

// The usual server stamp, "2024-05-01T12:34:56.789Z" (UTC, milliseconds):
// fixed places, and the day of the last date seen kept, since a server's
// stamps share their date for a day. Anything else takes the general path.
std::optional<Timestamp> parseUsualStamp(std::string_view s) {
  if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != '.' ||
      s[23] != 'Z')
    return std::nullopt;
  auto digit = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i]) - '0'); };
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22})
    if (digit(i) > 9) return std::nullopt;
  const unsigned hour = digit(11) * 10 + digit(12), minute = digit(14) * 10 + digit(15),
                 second = digit(17) * 10 + digit(18);
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  thread_local char lastDate[10] = {};
  thread_local std::int64_t lastDays = 0;
  if (std::memcmp(lastDate, s.data(), 10) != 0) {
    const unsigned year = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
    const unsigned month = digit(5) * 10 + digit(6), day = digit(8) * 10 + digit(9);
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
    // Nanoseconds since 1970 hold 1677 to 2262; the general path decides near and past those ends.
    if (year < 1678 || year > 2261) return std::nullopt;
    lastDays = daysFromCivil(year, month, day);
    std::memcpy(lastDate, s.data(), 10);
  }
  const std::int64_t millis = digit(20) * 100 + digit(21) * 10 + digit(22);
  const std::int64_t secs = lastDays * 86400 + hour * 3600 + minute * 60 + second;
  Timestamp ts;
  ts.Instant = std::chrono::sys_time<nanoseconds>(nanoseconds(secs * 1'000'000'000 + millis * 1'000'000));
  return ts;
}

}  // namespace

namespace {

// Reads an RFC 3339 time stamp from left to right.
struct StampReader {
  std::string_view s;
  std::size_t i = 0;

  // Exactly n digits.
  bool digits(std::size_t n, unsigned& v) {
    if (s.size() - i < n) return false;
    v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    return true;
  }
  bool literal(char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  // An optional "." and 1 to 9 digits, as nanoseconds.
  bool fraction(std::int64_t& ns) {
    ns = 0;
    if (!literal('.')) return true;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 10) ns = ns * 10 + (s[i++] - '0');
    std::size_t n = i - start;
    if (n < 1 || n > 9) return false;
    for (; n < 9; ++n) ns *= 10;
    return true;
  }
  // "Z" or a numeric offset with a colon, in seconds east of UTC.
  bool offset(std::int32_t& seconds) {
    seconds = 0;
    if (literal('Z')) return true;
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    const bool negative = s[i++] == '-';
    unsigned oh, om;
    if (!digits(2, oh) || !literal(':') || !digits(2, om) || oh > 23 || om > 59) return false;
    seconds = static_cast<std::int32_t>(oh * 3600 + om * 60);
    if (negative) seconds = -seconds;
    return true;
  }
};

}  // namespace

std::optional<Timestamp> Timestamp::ParseRFC3339(std::string_view s) {
  if (auto usual = parseUsualStamp(s)) return usual;
  StampReader r{s};
  unsigned year, month, day, hour, minute, second;
  if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') || !r.digits(2, day) ||
      !r.literal('T') || !r.digits(2, hour) || !r.literal(':') || !r.digits(2, minute) || !r.literal(':') ||
      !r.digits(2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::int64_t frac;
  std::int32_t offset;
  if (!r.fraction(frac) || !r.offset(offset) || r.i != s.size()) return std::nullopt;

  std::int64_t local = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; refuse the
  // rest rather than wrap.
  std::int64_t secs = local - offset;
  if (secs < 0 && frac > 0) {  // so that the earliest times do not overflow on the way
    secs += 1;
    frac -= 1'000'000'000;
  }
  std::int64_t ns;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, frac, &ns)) {
    return std::nullopt;
  }
  Timestamp ts;
  ts.Instant = std::chrono::sys_time<nanoseconds>(nanoseconds(ns));
  ts.OffsetSeconds = offset;
  return ts;
}

}  // namespace irc
