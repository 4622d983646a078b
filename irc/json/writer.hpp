#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace irc::json {

// Appends s to out as the body of a JSON string (without the quotes), with this
// client's escaping: "<", ">" and "&" as \u003c, \u003e and \u0026 (so output is
// safe to embed in HTML), U+2028 and U+2029 escaped, control bytes other than
// \t \n \r as \u00XX, and every byte that is not valid UTF-8 as \ufffd.
void AppendEscaped(std::string& out, std::string_view s);

// The length of the run of s from i on that AppendEscaped copies unchanged
// (printable ASCII other than the quote, the backslash, "<", ">" and "&").
std::size_t PlainPrefix(std::string_view s, std::size_t i = 0);

// A streaming writer of JSON text into a caller's string. With indent > 0 the
// output is laid out like a pretty printer: each member on its own line,
// `indent` spaces per level, empty arrays and objects kept as [] and {}.
// Callers are trusted to nest calls correctly; keys are written in call order.
class Writer {
 public:
  explicit Writer(std::string& output, int indentWidth = 0) : out(output), indent(indentWidth) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Bool(bool b);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Null();

  // Shorthands for a key followed by a value.
  void Field(std::string_view key, std::string_view s) { Key(key); String(s); }
  void Field(std::string_view key, const char* s) { Key(key); String(s); }
  void Field(std::string_view key, bool b) { Key(key); Bool(b); }

 private:
  void beforeValue();
  void newline(std::size_t depth);
  void open(char c);
  void close(char c);

  std::string& out;
  int indent;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> stack;
  bool afterKey = false;
};

}  // namespace irc::json
