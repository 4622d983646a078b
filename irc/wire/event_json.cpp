// The JSON form of an event: one list of its members (JSONMembers), written
// straight into a string (MarshalJSON, the front end's hot path) or through a
// json::Writer inside a larger document (WriteJSON).
#include <array>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <string_view>
#include <vector>

#include "irc/event.hpp"
#include "irc/json/writer.hpp"
#include "irc/target.hpp"
#include "irc/wire/event_fields.hpp"
#include "irc/wire/timestamp.hpp"

namespace irc {

namespace {

// Writes an event's JSON form straight into a string: the same bytes as a
// json::Writer would write (the tests hold the two together), with the fixed
// parts of the layout written as whole pieces. The front end prints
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

// The same calls as EventJSON, made on a json::Writer.
struct WriterJSON {
  json::Writer& w;
  void Key(std::string_view key) { w.Key(key); }
  void String(std::string_view s) { w.String(s); }
  template <class Range>
  void Array(const Range& items) {
    w.BeginArray();
    for (const auto& item : items) w.String(item);
    w.EndArray();
  }
  void Object(const TagMap& m) {
    w.BeginObject();
    for (const auto& [k, v] : m) w.Field(k, v);
    w.EndObject();
  }
};

// Each field of the event as a member of its JSON object, on either output.
template <class Out>
struct JSONMembers {
  const Event& e;
  Out& out;
  std::string_view time;
  void operator()(std::string_view k, const std::string& s) {
    out.Key(k);
    out.String(s);
  }
  void operator()(std::string_view k, const Timestamp&) {
    out.Key(k);
    out.String(time);
  }
  void operator()(std::string_view k, const std::vector<std::string>& v) {
    out.Key(k);
    out.Array(v);
  }
  void operator()(std::string_view k, const TagMap& m) {
    out.Key(k);
    out.Object(m);
  }
  void operator()(std::string_view k, const std::vector<TargetPtr>&) {
    out.Key(k);
    out.Array(TargetIDs{e});
  }
};

}  // namespace

void Event::WriteJSON(json::Writer& w) const {
  char time[40];
  const std::string_view timeText(time, detail::FormatRFC3339(Time, time));
  WriterJSON out{w};
  w.BeginObject();
  detail::EventFields::Each(*this, JSONMembers<WriterJSON>{*this, out, timeText});
  w.EndObject();
}

bool Event::MarshalJSON(std::string& out, int indent) const {
  char time[40];
  const std::size_t timeSize = detail::FormatRFC3339(Time, time);
  if (timeSize == 0) return false;
  EventJSON j(out, indent);
  j.Begin();
  detail::EventFields::Each(*this, JSONMembers<EventJSON>{*this, j, std::string_view(time, timeSize)});
  j.End();
  return true;
}

}  // namespace irc
