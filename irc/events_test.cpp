// The event names of irc/events.hpp against the library's sources and
// docs/events.md: a name the library makes or compares must have a constant
// and a row in the reference, so a new event cannot go undocumented.
#include "irc/events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "irc/event.hpp"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const fs::path sourceDir = IRC_SOURCE_DIR;

std::set<std::string> allNames() { return {irc::events::All.begin(), irc::events::All.end()}; }

// Each constant's identifier and value as the header writes them.
std::map<std::string, std::string> declaredConstants() {
  const std::string header = readFile(sourceDir / "irc/events.hpp");
  static const std::regex decl(R"re(inline constexpr std::string_view (\w+) = "([^"]*)";)re");
  std::map<std::string, std::string> out;
  for (std::sregex_iterator it(header.begin(), header.end(), decl), end; it != end; ++it) out[(*it)[1]] = (*it)[2];
  return out;
}

// Where each name the library's own sources make or compare appears: a
// NewEvent("kind", "verb"), a NewErrorEvent("code", ...), a quoted
// "kind.verb", or a use of a constant. Tests and test support are left out.
std::map<std::string, std::string> namesInSources() {
  static const std::regex made(R"re(\bNewEvent\(\s*"([a-z-]+)"\s*,\s*"([^"]+)"\s*\))re");
  static const std::regex error(R"re(\bNewErrorEvent\(\s*"([^"]+)")re");
  static const std::regex quoted(
      R"re("((?:packet|ctcp|ctcp-reply|input|client|hook|info|error|echo)\.[A-Za-z0-9_-]+)")re");
  static const std::regex constant(R"re(\bevents::(\w+)\b)re");
  const auto constants = declaredConstants();
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(sourceDir / "irc")) {
    const fs::path& p = entry.path();
    const std::string rel = fs::relative(p, sourceDir).string();
    if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".hpp")) continue;
    if (rel.starts_with("irc/testing/") || rel.ends_with("_test.cpp") || rel == "irc/events.hpp") continue;
    const std::string text = readFile(p);
    auto each = [&](const std::regex& re, auto name) {
      for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.emplace(name(*it), rel);
    };
    each(made, [](const std::smatch& m) { return m[1].str() + "." + m[2].str(); });
    each(error, [](const std::smatch& m) { return "error." + m[1].str(); });
    each(quoted, [](const std::smatch& m) { return m[1].str(); });
    each(constant, [&](const std::smatch& m) {
      auto it = constants.find(m[1]);
      return it != constants.end() ? it->second : "unknown constant events::" + m[1].str();
    });
  }
  return out;
}

// The names in the first column of docs/events.md's tables.
std::set<std::string> namesInReference() {
  // The tables under "## Reference"; the page's other tables name capabilities.
  const std::string page = readFile(sourceDir / "docs/events.md");
  const std::string doc = page.substr(std::min(page.find("\n## Reference"), page.size()));
  static const std::regex row(R"(^\| (`[^|]*`) \|)", std::regex::multiline);
  static const std::regex name("`([^`]+)`");
  std::set<std::string> out;
  for (std::sregex_iterator it(doc.begin(), doc.end(), row), end; it != end; ++it) {
    const std::string cell = (*it)[1];
    for (std::sregex_iterator n(cell.begin(), cell.end(), name); n != end; ++n) out.insert((*n)[1]);
  }
  return out;
}

TEST(EventNames, ConstantsAreUniqueAndNamedAfterTheirValue) {
  const auto constants = declaredConstants();
  EXPECT_EQ(constants.size(), irc::events::All.size()) << "All lists every constant once";
  EXPECT_EQ(allNames().size(), irc::events::All.size()) << "a name twice in All";
  static const std::regex form(R"([a-z]+(-[a-z]+)?\.[a-z0-9-]+)");
  for (const auto& [id, value] : constants) {
    EXPECT_TRUE(std::regex_match(value, form)) << id << " = " << value;
    EXPECT_TRUE(allNames().contains(value)) << id << " is not in All";
    // PacketPrivmsg is "packet.privmsg", CTCPClientInfo "ctcp.clientinfo".
    std::string folded, plain;
    for (char c : id) folded += char(std::tolower(static_cast<unsigned char>(c)));
    for (char c : value)
      if (c != '.' && c != '-') plain += c;
    EXPECT_EQ(folded, plain) << id << " does not match its value " << value;
  }
}

TEST(EventNames, EveryNameTheLibraryMakesOrComparesHasAConstantAndAReferenceRow) {
  const auto inSources = namesInSources();
  const auto constants = allNames();
  const auto reference = namesInReference();
  std::set<std::string> kinds;
  for (const auto& [name, file] : inSources) {
    kinds.insert(name.substr(0, name.find('.')));
    EXPECT_TRUE(constants.contains(name)) << name << " (" << file << ") has no constant in irc/events.hpp";
    EXPECT_TRUE(reference.contains(name)) << name << " (" << file << ") has no row in docs/events.md";
  }
  // The scan still sees how the library makes and compares names: every
  // kind of event it makes turns up.
  EXPECT_THAT(kinds, ::testing::IsSupersetOf({"client", "hook", "info", "error", "echo", "packet", "ctcp", "input"}));
}

TEST(EventNames, TheReferenceAndTheConstantsNameTheSameEvents) {
  const auto reference = namesInReference();
  const auto constants = allNames();
  for (const auto& name : constants) EXPECT_TRUE(reference.contains(name)) << name << " is not in docs/events.md";
  for (const auto& name : reference)
    EXPECT_TRUE(constants.contains(name)) << name << " is in docs/events.md but not a constant";
}

// The constants go where a name does.
TEST(EventNames, ConstantsMakeAndMatchEvents) {
  irc::Event e = irc::NewEvent(irc::events::PacketPrivmsg);
  EXPECT_EQ(e.Kind(), "packet");
  EXPECT_EQ(e.Verb(), "privmsg");
  EXPECT_EQ(e.Name(), irc::events::PacketPrivmsg);
  EXPECT_TRUE(e.IsEither({irc::events::CTCPAction, irc::events::PacketPrivmsg}));
  EXPECT_FALSE(e.IsEither({irc::events::PacketNotice}));

  struct Case {
    std::string_view name, kind, verb, made;
  } cases[] = {
      {"ctcp-reply.version", "ctcp-reply", "version", "ctcp-reply.version"},
      {"mine.a.b", "mine", "a.b", "mine.a.b"},  // split at the first full stop
      {"bare", "bare", "", "bare."},
      {".x", "", "x", ".x"},
  };
  for (const auto& c : cases) {
    irc::Event made = irc::NewEvent(c.name);
    EXPECT_EQ(made.Kind(), c.kind) << c.name;
    EXPECT_EQ(made.Verb(), c.verb) << c.name;
    EXPECT_EQ(made.Name(), c.made) << c.name;
  }
}

}  // namespace
