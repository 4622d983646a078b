/*
 * Expands a printf-like format in one pass from left to right. FormatArgs copies plain bytes,
 * reads a directive's zero flag and width, and takes the arguments in order. The argument's own
 * type decides how it is written; for a number the verb picks hexadecimal or decimal.
 */
#include "irc/format.hpp"

namespace irc {

namespace {

void appendNumber(std::string& out, const FormatArg& arg, unsigned base, std::size_t width, bool zero) {
  char digits[24];
  std::size_t n = 0;
  // Digits come out lowest first and are written back in reverse; 24 places hold the 20 decimal
  // digits of the largest value.
  std::uint64_t v = arg.Magnitude();
  do {
    digits[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0);
  const std::size_t length = n + (arg.Negative() ? 1 : 0);
  // Spaces go before the sign, zeros after it: -5 gives "  -5" for "%4d" and "-005" for "%04d".
  if (length < width && !zero) out.append(width - length, ' ');
  if (arg.Negative()) out.push_back('-');
  if (length < width && zero) out.append(width - length, '0');
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

std::string FormatArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    ++i;
    if (format[i] == '%') {
      out.push_back('%');
      continue;
    }
    bool zero = false;
    if (format[i] == '0') {
      zero = true;
      ++i;
    }
    std::size_t width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9')
      width = width * 10 + std::size_t(format[i++] - '0');
    // A format that ends inside a directive, like "%05", writes nothing for it.
    if (i == format.size()) break;
    const char verb = format[i];
    if (next == args.end()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg& arg = *next++;
    if (arg.IsNumber()) {
      appendNumber(out, arg, verb == 'x' ? 16 : 10, width, zero);
    } else {
      if (arg.Text().size() < width) out.append(width - arg.Text().size(), zero ? '0' : ' ');
      out.append(arg.Text());
    }
  }
  return out;
}

}  // namespace irc
