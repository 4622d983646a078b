#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace irc {

// One argument of Sprintf: a text or an integer.
class FormatArg {
 public:
  // A text, borrowed: it must outlive the formatting call.
  FormatArg(std::string_view text) : text_(text) {}
  // A text, borrowed: it must outlive the formatting call.
  FormatArg(const std::string& text) : text_(text) {}
  // A NUL-terminated text (not null), borrowed: it must outlive the
  // formatting call.
  FormatArg(const char* text) : text_(text) {}
  // Any integer, kept as sign and magnitude so that every value fits.
  template <std::integral T>
  FormatArg(T number) : isNumber_(true), negative_(number < 0), magnitude_(absolute(number)) {}

  // Whether the argument is an integer rather than a text.
  bool IsNumber() const { return isNumber_; }
  // The text; empty for an integer.
  std::string_view Text() const { return text_; }
  // Whether the integer is below zero.
  bool Negative() const { return negative_; }
  // The integer's absolute value.
  std::uint64_t Magnitude() const { return magnitude_; }

 private:
  template <class T>
  static std::uint64_t absolute(T number) {
    if constexpr (std::is_signed_v<T>) {
      return number < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
    } else {
      return static_cast<std::uint64_t>(number);
    }
  }

  std::string_view text_;
  bool isNumber_ = false;
  bool negative_ = false;
  std::uint64_t magnitude_ = 0;
};

// printf-style formatting of protocol lines: %s (text), %d (decimal), %x
// (lower-case hexadecimal), %% and an optional "0" flag and width ("%05d").
// A missing argument is written as "%!v(MISSING)", a surplus one is ignored.
std::string FormatArgs(std::string_view format, std::initializer_list<FormatArg> args);

// FormatArgs with the arguments given directly: Sprintf("JOIN %s", name).
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatArgs(format, {FormatArg(args)...});
}

}  // namespace irc
