#include "irc/wire/address.hpp"

#include <fmt/format.h>

namespace irc::detail {

Error SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error::New(fmt::format("address {}: missing port in address", address));
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return Error::New(fmt::format("address {}: missing ']' in address", address));
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return Error::New(fmt::format("address {}: too many colons in address", address));
  }
  host.assign(h);
  port.assign(address.substr(colon + 1));
  if (port.empty()) return Error::New(fmt::format("address {}: missing port in address", address));
  return {};
}

}  // namespace irc::detail
