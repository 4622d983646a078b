/*
 * Plays a server's refusals against NickChain and checks which nick goes out next. A table of
 * cases runs through one loop that reports what was sent, passes in the refused name and compares
 * the answer. A second test checks that random nicks fit the length learned from a cut nick.
 */
#include "irc/protocol/nick_chain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace irc::detail {
namespace {

// One registration: the first nick sent, then for each refusal the name the
// server's reply carries and what goes out next ("<random>" for a random
// nick, which the test then sends as "r<n>").
struct Refusal {
  std::string named;
  std::string next;
};

// The first nick sent is nick itself; the refusals then run in order on one chain, so later ones
// depend on what earlier ones left behind.
struct ChainCase {
  const char* name;
  std::string nick;
  std::vector<std::string> alternatives;
  std::vector<Refusal> refusals;
};

TEST(NickChain, WalksTheChainWhateverNameTheServerGives) {
  const std::vector<ChainCase> cases = {
      {"alternatives in order, then random",
       "wren",
       {"alt1", "alt2"},
       {{"wren", "alt1"}, {"alt1", "alt2"}, {"alt2", "<random>"}, {"r0", "<random>"}}},
      {"the refusal in another letter case", "WREN", {"alt1"}, {{"wren", "alt1"}}},
      {"a cut nick teaches NICKLEN",
       "abcdefghijklmnoXYZ",
       {"alt1", "alt2"},
       {{"abcdefghijklmno", "alt1"}, {"alt1", "alt2"}}},
      {"an alternative cut to a nick refused already is passed over",
       "abcdefghijklmnoXYZ",
       {"abcdefghijklmnoQ", "alt2"},
       {{"abcdefghijklmno", "alt2"}}},
      {"an alternative equal to the nick", "wren", {"wren", "alt2"}, {{"wren", "alt2"}}},
      {"an empty alternative", "wren", {"", "alt2"}, {{"wren", "alt2"}}},
      {"only empty alternatives", "wren", {"", ""}, {{"wren", "<random>"}}},
      {"a name we did not send follows the chain by name", "wren", {"alt1", "alt2"}, {{"alt1", "alt2"}}},
      {"a name unknown to the chain", "wren", {"alt1"}, {{"someone", "<random>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NickChain chain;
    chain.Sent(c.nick, false);
    int randoms = 0;
    for (const auto& r : c.refusals) {
      auto next = chain.AfterRefusal(r.named, c.nick, c.alternatives);
      if (!next) {
        EXPECT_EQ(r.next, "<random>") << "after " << r.named;
        // The chain must be told that this nick is random: a refusal of "r0" then asks for another
        // random one instead of walking the alternatives again.
        chain.Sent("r" + std::to_string(randoms++), true);
        continue;
      }
      EXPECT_EQ(*next, r.next) << "after " << r.named;
      chain.Sent(*next, false);
    }
  }
}

TEST(NickChain, RandomNicksKeepTheirDigitsWithinNickLength) {
  NickChain chain;
  // No length is known yet, so the nick stays whole, and 42 is padded to five digits.
  EXPECT_EQ(chain.RandomNick("wren", 42), "wren00042");
  chain.Sent("abcdefghijklmnoXYZ", false);
  // The refused name is a 15-byte cut of the nick sent, which sets the length. The configured nick
  // cut to 15 is that same refused name, and there are no alternatives, so nothing is left to try.
  ASSERT_EQ(chain.AfterRefusal("abcdefghijklmno", "abcdefghijklmnoXYZ", {}), std::nullopt);
  EXPECT_EQ(chain.NickLength(), 15u);
  const std::string r = chain.RandomNick("abcdefghijklmnoXYZ", 7);
  // Five of the 15 bytes go to the digits, which leaves the first ten letters of the nick.
  EXPECT_EQ(r, "abcdefghij00007");
  EXPECT_EQ(chain.RandomNick("ab", 1), "ab00001") << "short nicks stay whole";
}

}  // namespace
}  // namespace irc::detail
