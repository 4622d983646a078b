// ParsePacket on arbitrary server lines. The input is split at its first
// line feed into two lines, parsed in turn into the same event, so that a
// reused event is checked against a fresh parse.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "irc/event.hpp"
#include "irc/ircutil/casemap.hpp"
#include "tests/json_check.hpp"

namespace {

// A failed rule ends the process, so the fuzzer keeps the input.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "parse_packet_fuzz: %s\n", what);
    std::abort();
  }
}

// Errors are not compared here; callers do that first. Parsing alone must leave the targets empty,
// so both events are required to have none instead of having them compared.
bool same(const irc::Event& a, const irc::Event& b) {
  return a.Kind() == b.Kind() && a.Verb() == b.Verb() && a.Name() == b.Name() && a.Nick == b.Nick && a.User == b.User &&
         a.Host == b.Host && a.Args == b.Args && a.Text == b.Text && a.Tags == b.Tags && a.RenderTags == b.RenderTags &&
         a.Targets().empty() && b.Targets().empty();
}

void check(std::string_view line, const irc::Event& ev, const irc::Error& err) {
  // This holds in one direction only: a line that is not empty may still be refused with
  // ErrEmptyLine, which the next test accepts.
  if (line.empty()) require(err == irc::ErrEmptyLine, "empty line not refused");
  if (err) {
    require(err == irc::ErrEmptyLine || err == irc::ErrIncompletePacket || err == irc::ErrIncompletePrefix ||
                err == irc::ErrInvalidUserHost,
            "unknown error value");
    // After an error the event's fields are not examined, so nothing is promised about them.
    return;
  }
  const std::string& kind = ev.Kind();
  require(kind == "packet" || kind == "ctcp" || kind == "ctcp-reply", "unexpected kind");
  require(ev.Name() == kind + "." + irc::ircutil::ToLower(ev.Verb()), "name is not kind.verb");
  require(ev.Verb().find(' ') == std::string::npos, "verb holds a space");
  for (const auto& a : ev.Args) require(a.find(' ') == std::string::npos, "argument holds a space");
  require(ev.Nick.find(' ') == std::string::npos && ev.Nick.find('!') == std::string::npos, "bad nick");
  require(ev.User.find('@') == std::string::npos && ev.Host.find('@') == std::string::npos, "bad user or host");
  for (const auto& [k, v] : ev.Tags)
    require(k.find(';') == std::string::npos && k.find(' ') == std::string::npos, "bad tag key");
  // The text counts as the argument after the last one: with two entries in Args, Arg(2) is the
  // text, while Arg(-1) is empty.
  require(ev.Arg(-1).empty() && ev.Arg(static_cast<int>(ev.Args.size())) == ev.Text, "Arg out of range");
  // The CTCP kinds are left out because their text is taken from between delimiters, so the line
  // may go on after it.
  if (kind == "packet" && !ev.Text.empty()) {
    require(line.ends_with(ev.Text), "trailing text is not the end of the line");
  }

  static irc::testing::JsonChecker checker;
  // Both the compact form and the indented one must be valid JSON.
  for (int indent : {0, 2}) {
    std::string out;
    require(ev.MarshalJSON(out, indent), "MarshalJSON failed");
    if (!checker.Check(out)) {
      std::fprintf(stderr, "%s\n%s\n", checker.Error().c_str(), out.c_str());
      require(false, "invalid JSON");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view first = input.substr(0, nl);
  // Only the first line feed splits the input; later ones stay in the second line.
  std::string_view second = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);

  irc::Event reused;
  irc::Error err = irc::ParsePacket(first, reused);
  check(first, reused, err);

  // A new event given the same line must match the first result, which separates a parser that
  // varies from one that mishandles reuse.
  irc::Event again;
  irc::Error err2 = irc::ParsePacket(first, again);
  require(err == err2, "parsing is not deterministic");
  if (!err) require(same(reused, again), "parsing is not deterministic");

  // Testing nl rather than second keeps an empty second line in play: "X\n" parses "" into the
  // used event and must get ErrEmptyLine.
  if (nl != std::string_view::npos) {
    irc::Event fresh;
    // Here reused still holds whatever the first line left, even from a failed parse, and fresh
    // shows what the second line gives on its own.
    irc::Error e1 = irc::ParsePacket(second, reused);
    irc::Error e2 = irc::ParsePacket(second, fresh);
    require(e1 == e2, "a reused event parses differently");
    check(second, reused, e1);
    if (!e1) require(same(reused, fresh), "a reused event keeps state from the previous line");
  }
  return 0;
}
