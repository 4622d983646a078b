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
  // A writer that appends to output, which must outlive it; compact with
  // indentWidth 0, else laid out with that many spaces per level.
  explicit Writer(std::string& output, int indentWidth = 0) : out(output), indent(indentWidth) {}

  // Opens an object: "{".
  void BeginObject();
  // Closes the innermost object: "}".
  void EndObject();
  // Opens an array: "[".
  void BeginArray();
  // Closes the innermost array: "]".
  void EndArray();
  // Writes a member's key (escaped as by AppendEscaped); its value follows.
  void Key(std::string_view key);
  // Writes a string value, escaped as by AppendEscaped.
  void String(std::string_view s);
  // Writes true or false.
  void Bool(bool b);
  // Writes a signed integer in decimal.
  void Int(std::int64_t v);
  // Writes an unsigned integer in decimal.
  void Uint(std::uint64_t v);
  // Writes null.
  void Null();

  // Key(key) then String(s).
  void Field(std::string_view key, std::string_view s) {
    Key(key);
    String(s);
  }
  // Key(key) then String(s); s must not be null.
  void Field(std::string_view key, const char* s) {
    Key(key);
    String(s);
  }
  // Key(key) then Bool(b).
  void Field(std::string_view key, bool b) {
    Key(key);
    Bool(b);
  }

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
