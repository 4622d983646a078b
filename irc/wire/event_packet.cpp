#include "irc/wire/event_packet.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "irc/event.hpp"
#include "irc/ircutil/casemap.hpp"
#include "irc/wire/byte_scan.hpp"
#include "irc/wire/event_fields.hpp"
#include "irc/wire/tag_access.hpp"

namespace irc {

namespace {

// string::assign checks for overlapping arguments; a line never overlaps the
// event it is parsed into, and clear plus append is markedly cheaper.
void set(std::string& s, std::string_view v) {
  s.clear();
  s.append(v);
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
    TagAccess::SetWritten(out.Tags, rest.substr(1, sp - 1));
    rest.remove_prefix(sp + 1);
    return rest.empty() ? ErrIncompletePacket : Error();
  }

  // ":nick!user@host " (or ":server ") at the front of rest, if any.
  static Error prefix(std::string_view& rest, Event& out) {
    if (rest.front() != ':') return {};
    const std::size_t sp = ByteFinder(rest, ' ').Next(0);
    if (sp == std::string_view::npos) return ErrIncompletePrefix;
    std::string_view prefix = rest.substr(1, sp - 1);
    rest.remove_prefix(sp + 1);
    ByteFinder bangs(prefix, '!');
    const std::size_t bang = bangs.Next(0);
    set(out.Nick, prefix.substr(0, bang));  // without "!" a server name
    if (bang == std::string_view::npos) return {};
    // "nick!user@host", cut at a second "!" and the host at a second "@".
    const std::size_t end = std::min(bangs.Next(bang + 1), prefix.size());
    ByteFinder ats(prefix, '@');
    const std::size_t at = ats.Next(bang + 1);
    if (at >= end) return ErrInvalidUserHost;
    set(out.User, prefix.substr(bang + 1, at - bang - 1));
    const std::size_t hostEnd = std::min(ats.Next(at + 1), end);
    set(out.Host, prefix.substr(at + 1, hostEnd - at - 1));
    return {};
  }

  // The command and the middle parameters up to the first " :", split at
  // every single space, so doubled spaces give empty arguments; everything
  // after the " :" is the trailing text, which is copied without a scan.
  // Whether there was a trailing text.
  static bool command(std::string_view rest, Event& out) {
    bool trailing = false;
    ByteFinder spaces(rest, ' ');
    std::size_t sp = spaces.Next(0);
    set(EventAccess::Verb(out), rest.substr(0, sp));
    std::size_t nargs = 0;
    while (sp != std::string_view::npos) {
      if (sp + 1 < rest.size() && rest[sp + 1] == ':') {
        set(out.Text, rest.substr(sp + 2));
        trailing = true;
        break;
      }
      const std::size_t from = sp + 1;
      sp = spaces.Next(from);
      std::string_view arg = rest.substr(from, sp == std::string_view::npos ? std::string_view::npos : sp - from);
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
    const std::string_view verb = EventAccess::Verb(out);  // compared by size first
    if (verb != "PRIVMSG" && verb != "NOTICE") return;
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
    set(EventAccess::Kind(out), verb == "PRIVMSG" ? "ctcp" : "ctcp-reply");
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
  if (auto time = TagAccess::Peek(out.Tags, "time")) {
    // The zone is kept, so the year written is the year PlausibleServerTime checks.
    if (auto ts = Timestamp::ParseRFC3339(*time); ts && writtenYear(*time) > 2000) {
      out.Time = *ts;
      return {};
    }
  }
  out.Time = Timestamp::Now();
  return {};
}

}  // namespace detail

}  // namespace irc
