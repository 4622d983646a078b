#include "irc/event.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "irc/channel.hpp"
#include "irc/json/writer.hpp"
#include "irc/query.hpp"
#include "irc/status.hpp"
#include "irc/target.hpp"
#include "irc/wire/event_fields.hpp"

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

const std::string emptyText;

}  // namespace

Timestamp Timestamp::Now() {
  Timestamp ts;
  ts.Instant = std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  std::int64_t ns = ts.Instant.time_since_epoch().count();
  ts.OffsetSeconds = localOffset(floorDiv(ns, 1'000'000'000));
  return ts;
}

// Writes ts as RFC 3339 into buf (room for 40 bytes) and returns the length,
// or 0 when the year is outside 0-9999.
static std::size_t formatRFC3339(const Timestamp& ts, char* buf) {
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
  return std::string(buf, formatRFC3339(*this, buf));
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

Event NewEvent(std::string kind, std::string verb) {
  Event e;
  e.name.reserve(kind.size() + 1 + verb.size());
  e.name.append(kind).append(1, '.').append(verb);
  e.kind = std::move(kind);
  e.verb = std::move(verb);
  e.Time = Timestamp::Now();
  return e;
}

const std::string& Event::Arg(int index) const {
  if (index < 0) return emptyText;
  auto i = static_cast<std::size_t>(index);
  if (i < Args.size()) return Args[i];
  if (i == Args.size()) return Text;
  return emptyText;
}

TargetPtr Event::Target(std::initializer_list<std::string_view> kinds) const {
  if (targets.empty()) return nullptr;
  if (kinds.size() == 0 || kinds.begin()->empty()) return targets.front();
  for (std::string_view kind : kinds) {
    for (const TargetPtr& t : targets) {
      if (t->Kind() == kind) return t;
    }
  }
  return nullptr;
}

// A dynamic cast, because an embedder's own Target may report one of the
// library's kinds.
std::shared_ptr<Channel> Event::ChannelTarget() const {
  return std::dynamic_pointer_cast<Channel>(Target({"channel"}));
}

std::shared_ptr<Query> Event::QueryTarget() const { return std::dynamic_pointer_cast<Query>(Target({"query"})); }

std::shared_ptr<Status> Event::StatusTarget() const { return std::dynamic_pointer_cast<Status>(Target({"status"})); }

const std::string& Event::TargetID(const irc::Target* target) const {
  for (std::size_t i = 0, n = targets.size(); i < n; ++i) {
    if (targetIds[i].first == target) return targetIds[i].second;
  }
  return emptyText;
}

bool Event::IsEither(std::initializer_list<std::string_view> names) const {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

void Event::addTarget(TargetPtr target, std::string_view id) {
  const std::size_t i = targets.size();
  if (i < targetIds.size()) {
    targetIds[i].first = target.get();
    targetIds[i].second.assign(id);
  } else {
    targetIds.emplace_back(target.get(), std::string(id));
  }
  targets.push_back(std::move(target));
}

void Event::resetForReuse() {
  if (ctx && ctx.use_count() == 1)
    ctx->reopen();
  else
    ctx.reset();
  targets.clear();  // the targets themselves must not be kept alive
  RenderTags.clear();
  senderLookedUp = false;
}

namespace {

constexpr std::size_t largeText = 4096;
constexpr std::size_t largeList = 64;

// Whether a field's storage is too large to keep in the event pool.
bool large(const std::string& s) { return s.capacity() > largeText; }
bool large(const Timestamp&) { return false; }
bool large(const std::vector<std::string>& v) {
  return v.capacity() > largeList || std::any_of(v.begin(), v.end(), [](const std::string& s) { return large(s); });
}
bool large(const TagMap& m) { return m.Slots() > largeList || m.LargestCapacity() > largeText; }
bool large(const std::vector<TargetPtr>& v) { return v.capacity() > largeList; }

}  // namespace

bool Event::holdsLargeBuffers() const {
  bool any = targetIds.capacity() > largeList;
  detail::EventFields::Each(*this, [&](std::string_view, const auto& field) { any = any || large(field); });
  return any;
}

void Event::WriteJSON(json::Writer& w) const {
  char time[40];
  const std::string_view timeText(time, formatRFC3339(Time, time));
  struct Visit {
    const Event& e;
    json::Writer& w;
    std::string_view time;
    void operator()(std::string_view key, const std::string& s) const { w.Field(key, s); }
    void operator()(std::string_view key, const Timestamp&) const { w.Field(key, time); }
    void operator()(std::string_view key, const std::vector<std::string>& v) const {
      w.Key(key);
      w.BeginArray();
      for (const std::string& a : v) w.String(a);
      w.EndArray();
    }
    void operator()(std::string_view key, const TagMap& m) const {
      w.Key(key);
      w.BeginObject();
      for (const auto& [k, v] : m) w.Field(k, v);
      w.EndObject();
    }
    void operator()(std::string_view key, const std::vector<TargetPtr>& v) const {
      w.Key(key);
      w.BeginArray();
      for (const TargetPtr& t : v) w.String(e.TargetID(t.get()));
      w.EndArray();
    }
  };
  w.BeginObject();
  detail::EventFields::Each(*this, Visit{*this, w, timeText});
  w.EndObject();
}

namespace {

// Writes an event's JSON form straight into a string: the same bytes as
// WriteJSON through a json::Writer (the tests hold the two together), with
// the fixed parts of the layout written as whole pieces. The front end prints
// every event, so this is on the hot path: pieces are gathered in a buffer on
// the stack and reach the string in a few large appends, and texts of plain
// bytes, nearly all there are, skip the escaper.
class EventJSON {
 public:
  EventJSON(std::string& out, int indent) : out(out), indent(indent > 0 ? indent : 0) {}
  EventJSON(const EventJSON&) = delete;
  EventJSON& operator=(const EventJSON&) = delete;
  ~EventJSON() { flush(); }

  // Opens a member of the event object. Every member starts with a comma;
  // Begin leaves the brace out and End turns the first comma into it, which
  // spares the hot path a branch per member.
  void Key(std::string_view key) {
    if (!room(1 + pad.size() + key.size() + 3) || indent >= 64) {
      put(',');
      newline(1);
      put('"');
      put(key);
      put(std::string_view("\": ", indent > 0 ? 3 : 2));
      return;
    }
    char* p = buf + used;
    *p++ = ',';
    p = lineBreak(p, 1);
    *p++ = '"';
    p += copyPlain(p, key);  // the keys are plain
    *p++ = '"';
    *p++ = ':';
    if (indent > 0) *p++ = ' ';
    used = std::size_t(p - buf);
  }
  void String(std::string_view s) {
    if (!room(s.size() + 2)) {
      put('"');
      flush();
      json::AppendEscaped(out, s);
      put('"');
      return;
    }
    char* p = buf + used;
    *p++ = '"';
    const std::size_t plain = copyPlain(p, s);
    p += plain;
    if (plain < s.size()) {
      used = std::size_t(p - buf);
      flush();
      json::AppendEscaped(out, s.substr(plain));
      put('"');
      return;
    }
    *p++ = '"';
    used = std::size_t(p - buf);
  }
  // An array of texts, or an object of texts: a member's value.
  template <class Range>
  void Array(const Range& items) {
    put('[');
    bool any = false;
    for (const auto& item : items) {
      if (any) put(',');
      any = true;
      newline(2);
      String(item);
    }
    if (any) newline(1);
    put(']');
  }
  void Object(const TagMap& m) {
    put('{');
    bool any = false;
    for (const auto& [k, v] : m) {
      if (any) put(',');
      any = true;
      newline(2);
      String(k);
      put(std::string_view(": ", indent > 0 ? 2 : 1));
      String(v);
    }
    if (any) newline(1);
    put('}');
  }
  void Begin() { start = out.size() + used; }
  void End() {
    newline(0);
    put('}');
    flush();
    out[start] = '{';  // the first member's comma
  }

 private:
  // A line break and the indentation of the deepest level, for the usual widths.
  static constexpr std::string_view pad = "\n                                                                ";

  // Whether n more bytes fit, with the slack that whole-vector stores need.
  bool room(std::size_t n) const { return sizeof buf - used >= n + 16; }

  // Copies the front of s that needs no escaping to d, which has room for s
  // and 16 bytes more; returns its length. One pass finds the end of the run
  // and copies it.
  [[gnu::always_inline]] static std::size_t copyPlain(char* d, std::string_view s) {
    const char* src = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    if (n >= 16) {
      auto special = [](__m128i v) {
        const __m128i m = _mm_or_si128(
            _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
        return unsigned(_mm_movemask_epi8(m));
      };
      for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
        if (const unsigned bits = special(v)) return i + std::size_t(__builtin_ctz(bits));
      }
      if (i < n) {
        // The last 16 bytes, overlapping what is copied already.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), v);
        if (const unsigned bits = special(v) >> (i + 16 - n)) return i + std::size_t(__builtin_ctz(bits));
      }
      return n;
    }
#endif
    for (; i < n; ++i) {
      const char c = src[i];
      if (!plainByte[static_cast<unsigned char>(c)]) break;
      d[i] = c;
    }
    return i;
  }
  static constexpr std::array<bool, 256> plainByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[std::size_t(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
  }();

  // Writes a line break and depth levels of indentation at p, which has room
  // for pad.size() bytes more; returns the end.
  [[gnu::always_inline]] char* lineBreak(char* p, int depth) const {
    if (indent == 0) return p;
    const std::size_t n = static_cast<std::size_t>(depth) * static_cast<std::size_t>(indent) + 1;
    // Fixed sizes: one vector store for the usual depths, four at most.
    if (n <= 16)
      std::memcpy(p, pad.data(), 16);
    else
      std::memcpy(p, pad.data(), pad.size());
    return p + n;
  }

  void flush() {
    out.append(buf, used);
    used = 0;
  }
  // Inlined by hand: the writer is one long run of these, and the compiler's
  // own choice varies with the size of the caller.
  [[gnu::always_inline]] void put(char c) {
    if (used == sizeof buf) flush();
    buf[used++] = c;
  }
  [[gnu::always_inline]] void put(std::string_view s) {
    if (sizeof buf - used < s.size()) {
      flush();
      if (s.size() > sizeof buf) {
        out.append(s);
        return;
      }
    }
    std::memcpy(buf + used, s.data(), s.size());
    used += s.size();
  }
  void newline(int depth) {
    if (indent == 0) return;
    const std::size_t n = static_cast<std::size_t>(depth) * static_cast<std::size_t>(indent);
    if (n < pad.size() && room(pad.size())) {
      used = std::size_t(lineBreak(buf + used, depth) - buf);
      return;
    }
    put('\n');
    for (std::size_t k = 0; k < n; ++k) put(' ');
  }

  std::string& out;
  const int indent;
  char buf[2048];
  std::size_t used = 0;
  std::size_t start = 0;  // where the object begins in out
};

// The IDs of an event's targets, in order, as a range for EventJSON::Array.
struct TargetIDs {
  const Event& event;
  struct Iterator {
    const Event& event;
    std::vector<TargetPtr>::const_iterator it;
    const std::string& operator*() const { return event.TargetID(it->get()); }
    Iterator& operator++() {
      ++it;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return it != o.it; }
  };
  Iterator begin() const { return {event, event.Targets().begin()}; }
  Iterator end() const { return {event, event.Targets().end()}; }
};

}  // namespace

bool Event::MarshalJSON(std::string& out, int indent) const {
  char time[40];
  const std::size_t timeSize = formatRFC3339(Time, time);
  if (timeSize == 0) return false;
  struct Visit {
    const Event& e;
    EventJSON& j;
    std::string_view time;
    void key(std::string_view k) { j.Key(k); }
    void operator()(std::string_view k, const std::string& s) {
      key(k);
      j.String(s);
    }
    void operator()(std::string_view k, const Timestamp&) {
      key(k);
      j.String(time);
    }
    void operator()(std::string_view k, const std::vector<std::string>& v) {
      key(k);
      j.Array(v);
    }
    void operator()(std::string_view k, const TagMap& m) {
      key(k);
      j.Object(m);
    }
    void operator()(std::string_view k, const std::vector<TargetPtr>&) {
      key(k);
      j.Array(TargetIDs{e});
    }
  };
  EventJSON j(out, indent);
  j.Begin();
  detail::EventFields::Each(*this, Visit{*this, j, std::string_view(time, timeSize)});
  j.End();
  return true;
}

}  // namespace irc
