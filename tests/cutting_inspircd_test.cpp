// Long messages and actions typed into a real client reach a second, raw
// client on a real InspIRCd whole, in lines that fit the protocol's limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "irc/client.hpp"
#include "irc/handlers/input.hpp"
#include "irc/handlers/mroleplay.hpp"
#include "irc/testing/event_recorder.hpp"
#include "irc/testing/inspircd.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::InspIRCd;

// A raw connection to the server, read line by line with a timeout.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket(io) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  void Send(const std::string& text) { asio::write(socket, asio::buffer(text)); }

  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 20s) {
    if (auto line = take()) return line;
    bool done = false;
    asio::error_code error;
    asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n", [&](asio::error_code ec, std::size_t) {
      done = true;
      error = ec;
    });
    io.restart();
    io.run_for(timeout);
    if (!done) {
      socket.cancel();
      io.restart();
      io.run();
      return std::nullopt;
    }
    if (error) return std::nullopt;
    return take();
  }

  // Reads until a line contains want; false on timeout.
  bool ReadUntil(std::string_view want) {
    while (auto line = ReadLine())
      if (line->find(want) != std::string::npos) return true;
    return false;
  }

 private:
  std::optional<std::string> take() {
    const std::size_t end = buf.find("\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string line = buf.substr(0, end);
    buf.erase(0, end + 2);
    return line;
  }

  asio::io_context io;
  tcp::socket socket;
  std::string buf;
};

class CuttingInspIRCdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The raw watcher and the client register at once: each registration
    // takes the server about a second.
    watcher = std::make_unique<RawClient>(server.Port());
    watcher->Send("NICK watcher\r\nUSER watcher 8 * :Watcher\r\n");

    Config config;
    config.Nick = "cutter";
    config.User = "cutter";
    config.SendRate = 50;
    client = New(Context::Background(), config);
    client->AddHandler(handlers::Input);
    client->AddHandler(handlers::MRoleplay);
    client->AddHandler(recorder.Handle());
    ASSERT_FALSE(client->Connect(server.Address(), false));

    ASSERT_TRUE(watcher->ReadUntil(" 001 watcher ")) << server.LogText();
    watcher->Send("JOIN #cut\r\n");
    ASSERT_TRUE(watcher->ReadUntil(" 366 watcher #cut "));

    ASSERT_TRUE(recorder.Next("hook.ready", 20s)) << server.LogText();
    // The WHO reply makes the overhead exact.
    for (int i = 0; i < 200 && client->Host().empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(client->Host().empty());
    client->EmitInput("/join #cut", nullptr);
    ASSERT_TRUE(recorder.Next("packet.join"));
    channel = client->Channel("#cut");
    ASSERT_TRUE(channel);
    ASSERT_TRUE(watcher->ReadUntil(" JOIN "));
  }

  void TearDown() override {
    if (client) client->Destroy();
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

  InspIRCd server;
  std::unique_ptr<RawClient> watcher;
  testing::EventRecorder recorder;
  std::shared_ptr<Client> client;
  std::shared_ptr<Channel> channel;
  std::vector<std::size_t> lineSizes;  // of the relayed lines, with their line end
};

// Every relayed line but the last uses the room to within the given slack:
// the client's overhead matches what the server adds.
void expectFull(const std::vector<std::size_t>& sizes, std::size_t slack) {
  for (std::size_t k = 0; k + 1 < sizes.size(); ++k) EXPECT_GE(sizes[k], 512 - slack) << k;
}

std::string words(std::size_t size) {
  static const char* const vocabulary[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur",
                                           "adipiscing", "elit", "sed", "do"};
  std::string text;
  for (std::size_t k = 0; text.size() < size; ++k) {
    if (!text.empty()) text += ' ';
    text += vocabulary[k % std::size(vocabulary)];
  }
  return text;
}

TEST_F(CuttingInspIRCdTest, LongMessageArrivesWholeSplitAtSpaces) {
  const std::string text = words(2000);
  client->EmitInput(text, channel);
  const auto pieces = relayed(" PRIVMSG #cut :", text.size(), 1);
  ASSERT_GT(pieces.size(), 3u);
  std::string joined;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (k > 0) joined += ' ';
    joined += pieces[k];
  }
  EXPECT_EQ(joined, text);
  // At most the longest word and its space are left over.
  expectFull(lineSizes, 12);
}

// No spaces: the cut falls between characters, never inside one.
TEST_F(CuttingInspIRCdTest, LongTextWithoutSpacesIsSplitBetweenCharacters) {
  std::string text;
  for (int k = 0; text.size() < 2000; ++k) text += k % 3 == 0 ? "\xE2\x82\xAC" : k % 3 == 1 ? "\xC3\xA9" : "x";
  client->EmitInput(text, channel);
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
  expectFull(lineSizes, 2);
}

TEST_F(CuttingInspIRCdTest, ActionWithEchoMessageHasNoLocalEcho) {
  ASSERT_TRUE(client->CapEnabled("echo-message"));
  client->EmitInput("/me waves at everyone", channel);
  ASSERT_TRUE(watcher->ReadUntil(":cutter!"));
  auto echoed = recorder.Next("ctcp.action");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->Nick, "cutter");
  EXPECT_EQ(echoed->Text, "waves at everyone");
  EXPECT_THAT(recorder.Names(), ::testing::Not(::testing::Contains("echo.action")));
}

}  // namespace
}  // namespace irc
