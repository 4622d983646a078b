#include <array>
#include <cstddef>

#include "irc/event.hpp"
#include "irc/ircutil/casemap.hpp"

namespace irc {

namespace {

using TagMap = decltype(Event::Tags);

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

// Unescapes a tag value into out in one pass, left to right; the text that
// an escape produced is not scanned again.
void unescapeTag(std::string_view v, std::string& out) {
  std::size_t bs = v.find('\\');
  if (bs == std::string_view::npos) {
    out.assign(v);
    return;
  }
  out.assign(v.data(), bs);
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

// Map nodes of the previous line's tags, reused for this line's so that a
// caller who parses into the same event allocates nothing for the usual few
// tags.
class TagNodes {
 public:
  explicit TagNodes(TagMap& tags) {
    while (count < nodes.size() && !tags.empty()) nodes[count++] = tags.extract(tags.begin());
    tags.clear();
  }

  void Set(TagMap& tags, std::string_view key, std::string_view value) {
    auto it = tags.lower_bound(key);
    if (it != tags.end() && it->first == key) {  // the last occurrence wins
      unescapeTag(value, it->second);
      return;
    }
    if (count == 0) {
      it = tags.emplace_hint(it, key, std::string());
      unescapeTag(value, it->second);
      return;
    }
    TagMap::node_type node = std::move(nodes[--count]);
    node.key().assign(key);
    unescapeTag(value, node.mapped());
    tags.insert(it, std::move(node));
  }

 private:
  std::array<TagMap::node_type, 8> nodes;
  std::size_t count = 0;
};

void parseTags(std::string_view section, TagMap& tags) {
  TagNodes pool(tags);
  for (;;) {
    std::size_t semi = section.find(';');
    std::string_view piece = section.substr(0, semi);
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pool.Set(tags, piece, {});
    } else {
      pool.Set(tags, piece.substr(0, eq), piece.substr(eq + 1));
    }
    if (semi == std::string_view::npos) break;
    section.remove_prefix(semi + 1);
  }
}

// Appends the verb lower-cased; plain ASCII, the usual case, needs no Unicode
// tables.
void appendLowerVerb(std::string& out, std::string_view verb) {
  std::size_t start = out.size();
  for (char c : verb) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out.resize(start);
      out += ircutil::ToLower(verb);
      return;
    }
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
}

}  // namespace

Error ParsePacket(std::string_view line, Event& out) {
  out.kind.assign("packet");
  out.verb.clear();
  out.name.clear();
  out.Time = Timestamp::Now();
  out.Nick.clear();
  out.User.clear();
  out.Host.clear();
  out.Text.clear();
  out.RenderTags.clear();
  out.ctx.reset();
  out.preventedDefault = false;
  out.hidden = false;
  out.targets.clear();
  out.targetIds.clear();

  auto fail = [&](const Error& err) {
    out.Args.clear();
    out.Tags.clear();
    return err;
  };

  if (line.empty()) return fail(ErrEmptyLine);

  std::string_view rest = line;
  if (rest.front() == '@') {
    std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return fail(ErrIncompletePacket);
    parseTags(rest.substr(1, sp - 1), out.Tags);
    rest.remove_prefix(sp + 1);
    if (rest.empty()) return fail(ErrIncompletePacket);
  } else {
    out.Tags.clear();
  }

  if (rest.front() == ':') {
    std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return fail(ErrIncompletePrefix);
    std::string_view prefix = rest.substr(1, sp - 1);
    rest.remove_prefix(sp + 1);
    std::size_t bang = prefix.find('!');
    if (bang == std::string_view::npos) {
      out.Nick.assign(prefix);  // a server name
    } else {
      out.Nick.assign(prefix.substr(0, bang));
      std::string_view userHost = prefix.substr(bang + 1);
      userHost = userHost.substr(0, userHost.find('!'));
      std::size_t at = userHost.find('@');
      if (at == std::string_view::npos) return fail(ErrInvalidUserHost);
      out.User.assign(userHost.substr(0, at));
      std::string_view host = userHost.substr(at + 1);
      out.Host.assign(host.substr(0, host.find('@')));
    }
  }

  std::string_view head = rest;
  bool trailing = false;
  if (std::size_t colon = rest.find(" :"); colon != std::string_view::npos) {
    head = rest.substr(0, colon);
    out.Text.assign(rest.substr(colon + 2));
    trailing = true;
  }

  // Every single space separates, so doubled spaces give empty arguments.
  std::size_t sp = head.find(' ');
  out.verb.assign(head.substr(0, sp));
  std::size_t nargs = 0;
  while (sp != std::string_view::npos) {
    head.remove_prefix(sp + 1);
    sp = head.find(' ');
    std::string_view arg = head.substr(0, sp);
    if (nargs < out.Args.size()) {
      out.Args[nargs].assign(arg);
    } else {
      out.Args.emplace_back(arg);
    }
    ++nargs;
  }
  out.Args.resize(nargs);

  const bool message = out.verb == "PRIVMSG" || out.verb == "NOTICE";
  // RFC 1459 lets the colon before a last parameter without spaces be left
  // out, and some servers do so for one-word messages; read those as if the
  // colon were there so that the event is the same from every server.
  if (message && !trailing && out.Args.size() == 2) {
    out.Text.swap(out.Args[1]);
    out.Args.resize(1);
  }

  if (message && !out.Text.empty() && out.Text.front() == '\x01') {
    std::string& t = out.Text;
    t.erase(0, 1);
    if (std::size_t close = t.find('\x01'); close != std::string::npos) t.erase(close, 1);
    out.kind.assign(out.verb == "PRIVMSG" ? "ctcp" : "ctcp-reply");
    std::size_t space = t.find(' ');
    if (space == std::string::npos) {
      out.verb.swap(t);
      t.clear();
    } else {
      out.verb.assign(t, 0, space);
      t.erase(0, space + 1);
    }
  }

  out.name.assign(out.kind);
  out.name += '.';
  appendLowerVerb(out.name, out.verb);
  return {};
}

}  // namespace irc
