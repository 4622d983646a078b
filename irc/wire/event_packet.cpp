#include "irc/wire/event_packet.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "irc/event.hpp"
#include "irc/ircutil/casemap.hpp"
#include "irc/wire/event_fields.hpp"

namespace irc {

namespace {

// IRCv3 message-tags: "\:" is ";", "\s" a space, "\\" a backslash, "\r" and
// "\n" CR and LF. Any other escaped character, and a lone backslash at the
// end, stay as they are. Indexed by the byte after the backslash; 0 marks no
// escape.
constexpr std::array<char, 256> unescapeTags = [] {
  std::array<char, 256> t{};
  t['\\'] = '\\';
  t[':'] = ';';
  t['s'] = ' ';
  t['r'] = '\r';
  t['n'] = '\n';
  return t;
}();

// string::assign checks for overlapping arguments; a line never overlaps the
// event it is parsed into, and clear plus append is markedly cheaper.
void set(std::string& s, std::string_view v) {
  s.clear();
  s.append(v);
}

// Unescapes a tag value into out in one pass, left to right; the text that
// an escape produced is not scanned again.
void unescapeTag(std::string_view v, std::string& out) {
  std::size_t bs = v.find('\\');
  if (bs == std::string_view::npos) {
    set(out, v);
    return;
  }
  set(out, v.substr(0, bs));
  for (std::size_t i = bs; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      char r = unescapeTags[static_cast<unsigned char>(v[i + 1])];
      if (r != 0) {
        out += r;
        ++i;
        continue;
      }
    }
    out += c;
  }
}

struct RawTag {
  std::string_view key, value;
};

// Splits a tag section at every ";" and each piece at its first "=" into
// raw, up to raw.size() pieces; returns how many, or raw.size() + 1 when
// there are more.
template <std::size_t N>
std::size_t splitTags(std::string_view section, std::array<RawTag, N>& raw) {
  std::size_t n = 0;
  for (;;) {
    if (n == N) return N + 1;
    std::size_t semi = section.find(';');
    std::string_view piece = section.substr(0, semi);
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      raw[n++] = {piece, {}};
    } else {
      raw[n++] = {piece.substr(0, eq), piece.substr(eq + 1)};
    }
    if (semi == std::string_view::npos) return n;
    section.remove_prefix(semi + 1);
  }
}

// Key order, with the first bytes compared before the library is asked.
bool keyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) return a.front() < b.front();
  return a < b;
}

// Sorts by key, keeping the order of the line among equal keys, and keeps
// the last occurrence of each key; returns how many remain.
template <class It>
std::size_t sortTags(It first, It last) {
  std::stable_sort(first, last, [](const RawTag& a, const RawTag& b) { return a.key < b.key; });
  std::size_t m = 0;
  for (It i = first; i != last; ++i) {
    if (i + 1 != last && (i + 1)->key == i->key) continue;
    first[m++] = *i;
  }
  return m;
}

void parseTags(std::string_view section, TagMap& tags) {
  tags.clear();
  std::array<RawTag, 16> raw;
  std::size_t n = splitTags(section, raw);
  if (n > raw.size()) {  // unusually many
    std::vector<RawTag> all;
    for (;;) {
      std::size_t semi = section.find(';');
      std::array<RawTag, 1> one;
      splitTags(section.substr(0, semi), one);
      all.push_back(one[0]);
      if (semi == std::string_view::npos) break;
      section.remove_prefix(semi + 1);
    }
    const std::size_t m = sortTags(all.begin(), all.end());
    for (std::size_t i = 0; i < m; ++i) unescapeTag(all[i].value, tags.AppendSorted(all[i].key));
    return;
  }
  // Insertion sort: a line has a handful of tags, often in order already.
  for (std::size_t i = 1; i < n; ++i) {
    RawTag t = raw[i];
    std::size_t j = i;
    for (; j > 0 && keyLess(t.key, raw[j - 1].key); --j) raw[j] = raw[j - 1];
    raw[j] = t;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && raw[i + 1].key == raw[i].key) continue;
    unescapeTag(raw[i].value, tags.AppendSorted(raw[i].key));
  }
}

// Appends the verb lower-cased; plain ASCII, the usual case, needs no Unicode
// tables.
void appendLowerVerb(std::string& out, std::string_view verb) {
  const std::size_t start = out.size();
  out.resize(start + verb.size());
  char* d = out.data() + start;
  for (char c : verb) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out.resize(start);
      out += ircutil::ToLower(verb);
      return;
    }
    *d++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
}

}  // namespace

namespace detail {

// The steps of parsing one line, in the order they meet it.
struct PacketSteps {
  // Everything a line sets starts empty, keeping its storage; the time is
  // the caller's, and Args are overwritten in place by command().
  struct Clear {
    void operator()(std::string_view, std::string& s) const { s.clear(); }
    void operator()(std::string_view, Timestamp&) const {}
    void operator()(std::string_view, std::vector<std::string>&) const {}
    void operator()(std::string_view, TagMap& m) const { m.clear(); }
    void operator()(std::string_view, std::vector<TargetPtr>& v) const { v.clear(); }
  };
  static void reset(Event& out) {
    EventFields::Each(out, Clear{});
    set(EventAccess::Kind(out), "packet");
    EventAccess::TimeSettled(out) = false;
    EventAccess::SenderLookedUp(out) = false;
    EventAccess::Scope(out).reset();
    EventAccess::PreventedDefault(out) = false;
    EventAccess::Hidden(out) = false;
  }

  // "@tags " at the front of rest, if any.
  static Error tags(std::string_view& rest, Event& out) {
    if (rest.front() != '@') return {};
    std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return ErrIncompletePacket;
    parseTags(rest.substr(1, sp - 1), out.Tags);
    rest.remove_prefix(sp + 1);
    return rest.empty() ? ErrIncompletePacket : Error();
  }

  // ":nick!user@host " (or ":server ") at the front of rest, if any.
  static Error prefix(std::string_view& rest, Event& out) {
    if (rest.front() != ':') return {};
    std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return ErrIncompletePrefix;
    std::string_view prefix = rest.substr(1, sp - 1);
    rest.remove_prefix(sp + 1);
    std::size_t bang = prefix.find('!');
    set(out.Nick, prefix.substr(0, bang));  // without "!" a server name
    if (bang == std::string_view::npos) return {};
    std::string_view userHost = prefix.substr(bang + 1);
    userHost = userHost.substr(0, userHost.find('!'));
    std::size_t at = userHost.find('@');
    if (at == std::string_view::npos) return ErrInvalidUserHost;
    set(out.User, userHost.substr(0, at));
    std::string_view host = userHost.substr(at + 1);
    set(out.Host, host.substr(0, host.find('@')));
    return {};
  }

  // The command and the middle parameters up to the first " :", split at
  // every single space, so doubled spaces give empty arguments; everything
  // after the " :" is the trailing text, which is copied without a scan.
  // Whether there was a trailing text.
  static bool command(std::string_view rest, Event& out) {
    bool trailing = false;
    std::size_t sp = rest.find(' ');
    set(EventAccess::Verb(out), rest.substr(0, sp));
    std::size_t nargs = 0;
    while (sp != std::string_view::npos) {
      if (sp + 1 < rest.size() && rest[sp + 1] == ':') {
        set(out.Text, rest.substr(sp + 2));
        trailing = true;
        break;
      }
      rest.remove_prefix(sp + 1);
      sp = rest.find(' ');
      std::string_view arg = rest.substr(0, sp);
      if (nargs < out.Args.size()) {
        set(out.Args[nargs], arg);
      } else {
        if (out.Args.capacity() == 0) out.Args.reserve(4);  // one allocation for most lines
        out.Args.emplace_back(arg);
      }
      ++nargs;
    }
    out.Args.resize(nargs);
    return trailing;
  }

  // PRIVMSG and NOTICE: the text without its colon, and CTCP inside.
  static void message(Event& out, bool trailing) {
    if (EventAccess::Verb(out) != "PRIVMSG" && EventAccess::Verb(out) != "NOTICE") return;
    // RFC 1459 lets the colon before a last parameter without spaces be left
    // out, and some servers do so for one-word messages; read those as if the
    // colon were there so that the event is the same from every server.
    if (!trailing && out.Args.size() == 2) {
      out.Text.swap(out.Args[1]);
      out.Args.resize(1);
    }
    if (out.Text.empty() || out.Text.front() != '\x01') return;
    std::string& t = out.Text;
    t.erase(0, 1);
    if (std::size_t close = t.find('\x01'); close != std::string::npos) t.erase(close, 1);
    set(EventAccess::Kind(out), EventAccess::Verb(out) == "PRIVMSG" ? "ctcp" : "ctcp-reply");
    std::size_t space = t.find(' ');
    if (space == std::string::npos) {
      EventAccess::Verb(out).swap(t);
      t.clear();
    } else {
      set(EventAccess::Verb(out), std::string_view(t).substr(0, space));
      t.erase(0, space + 1);
    }
  }

  static void name(Event& out) {
    set(EventAccess::Name(out), EventAccess::Kind(out));
    EventAccess::Name(out) += '.';
    appendLowerVerb(EventAccess::Name(out), EventAccess::Verb(out));
  }
};

// ParsePacket without reading the clock.
Error ParsePacketRaw(std::string_view line, Event& out) {
  PacketSteps::reset(out);
  auto fail = [&](const Error& err) {
    out.Args.clear();
    out.Tags.clear();
    return err;
  };
  if (line.empty()) return fail(ErrEmptyLine);
  std::string_view rest = line;
  if (Error err = PacketSteps::tags(rest, out)) return fail(err);
  if (Error err = PacketSteps::prefix(rest, out)) return fail(err);
  const bool trailing = PacketSteps::command(rest, out);
  PacketSteps::message(out, trailing);
  PacketSteps::name(out);
  return {};
}

}  // namespace detail

Error ParsePacket(std::string_view line, Event& out) {
  out.Time = Timestamp::Now();
  return detail::ParsePacketRaw(line, out);
}

namespace {

// The year as written in an RFC 3339 text that parsed.
int writtenYear(std::string_view text) {
  return (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
}

}  // namespace

bool PlausibleServerTime(const Timestamp& ts) {
  using namespace std::chrono;
  const auto local = ts.Instant + seconds(ts.OffsetSeconds);
  const year_month_day ymd{floor<days>(local)};
  return int(ymd.year()) > 2000;
}

namespace detail {

Error ParseLine(std::string_view line, Event& out) {
  Error err = ParsePacketRaw(line, out);
  if (err) return err;
  // IRCv3 server-time: the server's own stamp of the line, kept in the zone
  // it was written in; the clock is read only when there is none.
  EventAccess::TimeSettled(out) = true;
  if (auto it = out.Tags.find("time"); it != out.Tags.end()) {
    // The zone is kept, so the year written is the year PlausibleServerTime checks.
    if (auto ts = Timestamp::ParseRFC3339(it->second); ts && writtenYear(it->second) > 2000) {
      out.Time = *ts;
      return {};
    }
  }
  out.Time = Timestamp::Now();
  return {};
}

}  // namespace detail

}  // namespace irc
