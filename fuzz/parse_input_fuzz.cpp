// ParseInput on arbitrary typed lines: it never fails, and the verb and text
// are exactly the parts of the line.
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

// The abort is what makes the fuzzer notice a broken rule and save the line.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "parse_input_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  irc::Event ev = irc::ParseInput(line);

  require(ev.Kind() == "input", "kind is not input");
  // For "/Join #a b" the expected verb is "join" and the text "#a b". Just one space separates
  // them, so further spaces belong to the text, and a lone "/" gives an empty verb.
  if (line.starts_with('/')) {
    std::string_view rest = line.substr(1);
    std::size_t sp = rest.find(' ');
    std::string_view word = rest.substr(0, sp);
    // The npos case needs its own branch: npos + 1 wraps to 0 and would yield the whole rest.
    std::string_view text = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    require(ev.Verb() == irc::ircutil::ToLower(word), "verb is not the lower-cased command word");
    require(ev.Text == text, "text is not the rest of the line");
  } else {
    // An empty line also comes here and must give the verb "text" with an empty text.
    require(ev.Verb() == "text", "plain text without verb text");
    require(ev.Text == line, "text is not the whole line");
  }
  require(ev.Name() == "input." + ev.Verb(), "name is not input.verb");
  require(ev.Args.empty() && ev.Nick.empty() && ev.User.empty() && ev.Host.empty() && ev.Tags.empty(),
          "fields that stay empty are set");

  // Static, so one checker serves all inputs of a run.
  static irc::testing::JsonChecker checker;
  std::string out;
  require(ev.MarshalJSON(out, 2), "MarshalJSON failed");
  if (!checker.Check(out)) {
    std::fprintf(stderr, "%s\n%s\n", checker.Error().c_str(), out.c_str());
    require(false, "invalid JSON");
  }
  return 0;
}
