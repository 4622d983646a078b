#include "irc/protocol/nick_chain.hpp"

#include <cstdio>
#include <utility>

#include "irc/ircutil/ascii.hpp"

namespace irc::detail {

void NickChain::Sent(std::string nick, bool isRandom) {
  last = std::move(nick);
  random = isRandom;
}

bool NickChain::refusedBefore(std::string_view nick) const {
  for (const auto& r : refused)
    if (ircutil::EqualFoldASCII(r, nick)) return true;
  return false;
}

std::optional<std::string> NickChain::AfterRefusal(std::string_view name, const std::string& nick,
                                                   const std::vector<std::string>& alternatives) {
  // A refusal of what we sent: the nick itself in any letter case, or the
  // server's cut of it.
  const bool same = ircutil::EqualFoldASCII(name, last);
  const bool cut = !same && !name.empty() && name.size() < last.size() &&
                   ircutil::EqualFoldASCII(name, std::string_view(last).substr(0, name.size()));
  if (!same && !cut) {
    // A nick we did not just send: the chain by name, as ever.
    refused.emplace_back(name);
    const std::string* previous = &nick;
    for (const auto& alt : alternatives) {
      if (name == *previous) return alt;
      previous = &alt;
    }
    return std::nullopt;
  }
  // Once the chain is used up, each refusal brings a fresh random nick.
  if (random) return std::nullopt;
  if (cut) nickLength = name.size();
  refused.push_back(last);
  refused.emplace_back(name);
  // Empty nicks and those refused already are passed over.
  auto candidate = [&](const std::string& n) -> std::optional<std::string> {
    std::string c = nickLength ? n.substr(0, nickLength) : n;
    if (c.empty() || refusedBefore(c)) return std::nullopt;
    return c;
  };
  if (auto c = candidate(nick)) return c;
  for (const auto& alt : alternatives)
    if (auto c = candidate(alt)) return c;
  return std::nullopt;
}

std::string NickChain::RandomNick(const std::string& nick, std::uint64_t draw) const {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%05d", static_cast<int>(draw % 99999));
  const std::size_t n = 5;
  std::string base = nick;
  if (nickLength && base.size() + n > nickLength) base.resize(nickLength > n ? nickLength - n : 0);
  return base + digits;
}

}  // namespace irc::detail
