// The JSON form of an event: one list of its members (JSONMembers), written
// straight into a string (MarshalJSON, the front end's hot path) or through a
// json::Writer inside a larger document (WriteJSON).
#include <cstring>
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
    const std::size_t pad = indent > 0 ? 1 + std::size_t(indent) : 0;
    const std::size_t n = 1 + pad + 1 + key.size() + (indent > 0 ? 3 : 2);
    if (n > sizeof buf - used || pad > 64) {
      put(',');
      newline(1);
      put('"');
      put(key);
      put(std::string_view("\": ", indent > 0 ? 3 : 2));
      return;
    }
    char* p = buf + used;
    *p++ = ',';
    if (pad) {
      *p++ = '\n';
      std::memset(p, ' ', pad - 1);
      p += pad - 1;
    }
    *p++ = '"';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    if (indent > 0) *p++ = ' ';
    used = std::size_t(p - buf);
  }
  void String(std::string_view s) {
    put('"');
    const std::size_t plain = plainPrefix(s);
    put(s.substr(0, plain));
    if (plain < s.size()) {
      flush();
      json::AppendEscaped(out, s.substr(plain));
    }
    put('"');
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
  static std::size_t plainPrefix(std::string_view s) { return json::PlainPrefix(s); }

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
    // A line break and the indentation of the deepest level, for the usual widths.
    static constexpr std::string_view pad = "\n                                                                ";
    if (n < pad.size()) {
      put(pad.substr(0, n + 1));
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
