/*
 * Cuts a dial address into host and port text at its last colon and refuses a numeric port outside
 * 1 to 65535. Every failure comes back as an Error that quotes the address.
 */
#include "irc/wire/address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace irc::detail {

Error SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error::New(fmt::format("address {}: missing port in address", address));
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    // The bracket must close right before the last colon, so "[::1]" is cut to "[:" and fails
    // here.
    if (h.size() < 2 || h.back() != ']') return Error::New(fmt::format("address {}: missing ']' in address", address));
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return Error::New(fmt::format("address {}: too many colons in address", address));
  }
  // Both outputs are already overwritten when a port check below fails.
  host.assign(h);
  port.assign(address.substr(colon + 1));
  if (port.empty()) return Error::New(fmt::format("address {}: missing port in address", address));
  // A number must name a TCP port (the resolver would take it modulo 65,536);
  // other names are services for the resolver to look up.
  std::string_view digits = port;
  const bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits too many for value make from_chars set ec; "0080" passes as 80, and port keeps its
    // zeros.
    if (negative || ec != std::errc() || value < 1 || value > 65535)
      return Error::New(fmt::format("address {}: invalid port {} (not 1-65535)", address, port));
  }
  return {};
}

}  // namespace irc::detail
