// Long messages and actions typed into a real client reach a second, raw
// client on each real server whole, in lines that fit the protocol's limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/handlers/input.hpp"
#include "irc/handlers/mroleplay.hpp"
#include "irc/testing/live_client.hpp"
#include "irc/testing/raw_irc_client.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;

Config cutterConfig() {
  Config config;
  config.Nick = "cutter";
  config.User = "cutter";
  config.SendRate = 50;
  return config;
}

class Cutting : public testing::ServerTest {
 protected:
  void SetUp() override {
    StartServer();
    // The raw watcher and the client register at once: each registration
    // takes InspIRCd about a second.
    watcher = std::make_unique<testing::RawIrcClient>(server->Port(), "watcher");
    live.client->AddHandler(handlers::Input);
    live.client->AddHandler(handlers::MRoleplay);
    ASSERT_FALSE(live.client->Connect(server->Address(), false));

    ASSERT_TRUE(watcher->Registered()) << server->LogText();
    watcher->Send("JOIN #cut");
    ASSERT_TRUE(watcher->WaitFor(" 366 watcher #cut "));

    ASSERT_TRUE(live.Await("hook.ready")) << server->LogText();
    // The WHO reply makes the overhead exact.
    ASSERT_TRUE(live.KnowsHost());
    live.client->EmitInput("/join #cut", nullptr);
    ASSERT_TRUE(live.Await("packet.join"));
    channel = live.client->Channel("#cut");
    ASSERT_TRUE(channel);
    ASSERT_TRUE(watcher->WaitFor(" JOIN "));
  }

  // The texts of the messages from the client that reach the watcher until
  // they add up to want bytes (not counting separators). Each relayed line,
  // with its line end, must fit in 512 bytes.
  std::vector<std::string> relayed(std::string_view prefix, std::size_t want, std::size_t separator) {
    std::vector<std::string> pieces;
    std::size_t got = 0;
    while (got < want) {
      auto line = watcher->ReadLine();
      if (!line) break;
      if (!line->starts_with(":cutter!")) continue;
      const std::size_t at = line->find(prefix);
      if (at == std::string::npos) continue;
      EXPECT_LE(line->size() + 2, 512u) << *line;
      lineSizes.push_back(line->size() + 2);
      pieces.push_back(line->substr(at + prefix.size()));
      got += pieces.back().size() + (pieces.size() > 1 ? separator : 0);
    }
    return pieces;
  }

  void expectWordsArriveWhole() {
    const std::string text = words(2000);
    live.client->EmitInput(text, channel);
    const auto pieces = relayed(" PRIVMSG #cut :", text.size(), 1);
    ASSERT_GT(pieces.size(), 3u);
    std::string joined;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) joined += ' ';
      joined += pieces[k];
    }
    EXPECT_EQ(joined.size(), text.size());
    EXPECT_TRUE(joined == text);  // not printed: 2,000 bytes
    // At most the longest word and its space are left over.
    expectFull(12);
  }

  // Every relayed line but the last uses the room to within the given slack:
  // the client's overhead matches what the server adds.
  void expectFull(std::size_t slack) {
    for (std::size_t k = 0; k + 1 < lineSizes.size(); ++k) EXPECT_GE(lineSizes[k], 512 - slack) << k;
  }

  static std::string words(std::size_t size) {
    static const char* const vocabulary[] = {"lorem",       "ipsum",      "dolor", "sit", "amet",
                                             "consectetur", "adipiscing", "elit",  "sed", "do"};
    std::string text;
    for (std::size_t k = 0; text.size() < size; ++k) {
      if (!text.empty()) text += ' ';
      text += vocabulary[k % std::size(vocabulary)];
    }
    return text;
  }

  std::unique_ptr<testing::RawIrcClient> watcher;
  testing::LiveClient live{cutterConfig()};
  std::shared_ptr<Channel> channel;
  std::vector<std::size_t> lineSizes;  // of the relayed lines, with their line end
};

TEST_P(Cutting, LongMessageArrivesWholeSplitAtSpaces) { expectWordsArriveWhole(); }

// No spaces: the cut falls between characters, never inside one.
TEST_P(Cutting, LongTextWithoutSpacesIsSplitBetweenCharacters) {
  std::string text;
  for (int k = 0; text.size() < 2000; ++k) text += k % 3 == 0 ? "\xE2\x82\xAC" : k % 3 == 1 ? "\xC3\xA9" : "x";
  live.client->EmitInput(text, channel);
  const auto pieces = relayed(" PRIVMSG #cut :", text.size(), 0);
  ASSERT_GT(pieces.size(), 3u);
  std::string joined;
  for (const auto& piece : pieces) {
    ASSERT_FALSE(piece.empty());
    // A piece neither begins with a continuation byte nor ends in a lead
    // byte whose continuation went to the next one.
    EXPECT_NE(static_cast<unsigned char>(piece.front()) & 0xC0, 0x80);
    const auto last = static_cast<unsigned char>(piece.back());
    EXPECT_FALSE(last >= 0xC0) << "ends in a lead byte";
    if (last == 0xA9) {
      EXPECT_EQ(static_cast<unsigned char>(piece[piece.size() - 2]), 0xC3);
    }
    if (last == 0xAC) {
      EXPECT_EQ(static_cast<unsigned char>(piece[piece.size() - 2]), 0x82);
    }
    joined += piece;
  }
  EXPECT_EQ(joined, text);
  // At most one three-byte character is left over.
  expectFull(2);
}

// With echo-message the server shows the action back; without it the client
// shows it itself ("echo.action"), never both.
TEST_P(Cutting, ActionIsShownOnce) {
  live.client->EmitInput("/me waves at everyone", channel);
  ASSERT_TRUE(watcher->WaitFor(":cutter!"));
  if (live.client->CapEnabled("echo-message")) {
    auto echoed = live.Await("ctcp.action");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->Nick, "cutter");
    EXPECT_EQ(echoed->Text, "waves at everyone");
    EXPECT_FALSE(live.Seen("echo.action", 0ms));
  } else {
    auto echoed = live.Seen("echo.action", 5s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->Text, "waves at everyone");
    EXPECT_EQ(echoed->Arg(0), "#cut");
    EXPECT_FALSE(live.Seen("ctcp.action", 0ms));
  }
}

IRC_SERVERS(Cutting, "inspircd", "ngircd", "hybrid");

// After the server changes the displayed host (396, here for user mode +x)
// the cutting counts the new host: a long message still arrives whole.
class CloakedCutting : public Cutting {};

TEST_P(CloakedCutting, LongMessageAfterACloakArrivesWhole) {
  ASSERT_FALSE(live.client->Send("MODE cutter +x"));
  auto cloak = live.Seen("packet.396", 3s);
  if (!cloak) GTEST_SKIP() << "the server does not cloak on +x";
  EXPECT_EQ(live.client->Host(), cloak->Arg(1));
  expectWordsArriveWhole();
}

// InspIRCd loads no cloaking module here, and ircd-hybrid has no +x for
// users: they skip.
IRC_SERVERS(CloakedCutting, "inspircd", "ngircd", "hybrid");

}  // namespace
}  // namespace irc
