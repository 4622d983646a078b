#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace irc::detail {

// The nicks one registration tries: the configured nick, then the
// alternatives, each once, then random ones (the nick and five digits).
//
// RFC 2812 answers a NICK that is taken or refused with 433 (or 432, 436,
// 437) naming the nick. Servers differ in which nick they name: the one sent,
// in another letter case, or the one sent cut to their NICKLEN (ircd-hybrid
// cuts silently). All of these count as a refusal of the nick sent; a cut
// also teaches the server's NICKLEN, to which later candidates are cut
// before they are sent, so that no two attempts end as the same nick.
class NickChain {
 public:
  // The nick that went out, and whether it was a random one.
  void Sent(std::string nick, bool random);

  // The next nick after the server refused `refused`: a nick of the chain
  // (nick, then alternatives), or nullopt when a random one is to go out.
  std::optional<std::string> AfterRefusal(std::string_view refused, const std::string& nick,
                                          const std::vector<std::string>& alternatives);

  // A random nick from draw: nick and five digits, the nick shortened so the
  // digits survive the server's cut.
  std::string RandomNick(const std::string& nick, std::uint64_t draw) const;

  // The server's NICKLEN as its cuts show; 0 while unknown.
  std::size_t NickLength() const { return nickLength; }

 private:
  bool refusedBefore(std::string_view nick) const;

  std::string last;                  // the nick sent last
  std::vector<std::string> refused;  // nicks refused during this registration
  std::size_t nickLength = 0;
  bool random = false;  // last is a random fallback: the chain is used up
};

}  // namespace irc::detail
