/*
 * Turns a typed line into an "input" event: a slash command gives its lower-cased word as the
 * verb, while other lines become the verb "text" unchanged.
 */
#include "irc/event.hpp"
#include "irc/ircutil/casemap.hpp"

namespace irc {

namespace {

// Lower-cases a command word, leaving the common all-ASCII word to a plain
// loop.
std::string lowerVerb(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    // A multi-byte letter cannot be lowered byte by byte, so the whole word is converted afresh.
    if (static_cast<unsigned char>(c) >= 0x80) return ircutil::ToLower(word);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace

Event ParseInput(std::string_view line) {
  if (line.empty() || line.front() != '/') {
    Event e = NewEvent("input", "text");
    e.Text = line;
    return e;
  }
  std::string_view rest = line.substr(1);
  std::string_view word = rest;
  std::string_view text;
  if (auto sp = rest.find(' '); sp != std::string_view::npos) {
    word = rest.substr(0, sp);
    // Just one space is dropped: "/me  x" leaves " x".
    text = rest.substr(sp + 1);
  }
  Event e = NewEvent("input", lowerVerb(word));
  e.Text = text;
  return e;
}

}  // namespace irc
