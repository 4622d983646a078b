/*
 * Checks the handshake and the codec through their public calls, on strings alone. Frame() plays
 * the server by building frames, valid or deliberately broken, and ReadClientFrames() unmasks what
 * the client wrote into short text that can be compared. Recorder stands at the sink's end and
 * keeps lines and overlong messages in the order they came. The larger tests are tables of cases,
 * and the one for reading frames runs each case twice, as whole reads and byte by byte, so that
 * both must give the same result.
 */
#include "irc/wire/websocket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace irc::wire {
namespace {

// A server's frame (unmasked unless mask is given).
std::string Frame(std::uint8_t opcode, std::string_view payload, bool fin = true, std::uint8_t rsv = 0,
                  bool mask = false) {
  std::string f;
  // rsv is or-ed in as it stands, so it must already sit in the bits 0x70; 0x40 sets the highest
  // of the three.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | rsv | opcode));
  const std::uint64_t n = payload.size();
  const char m = mask ? '\x80' : 0;
  if (n < 126) {
    f.push_back(static_cast<char>(m | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  // A mask of four zero bytes leaves the payload unchanged under XOR, so it can be appended as it
  // is. The frame still counts as masked, which is all the case needs.
  if (mask) f.append(4, '\0');
  f.append(payload);
  return f;
}

// The client's frames, unmasked, as "opcode:payload" (a close as "8:" and
// its code).
std::vector<std::string> ReadClientFrames(std::string_view bytes) {
  // Expects whole frames back to back. The mask follows the length field, so the payload starts at
  // 6, 8 or 14 bytes depending on the length form.
  std::vector<std::string> out;
  while (bytes.size() >= 2) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_TRUE(b[0] & 0x80) << "FIN";
    EXPECT_TRUE(b[1] & 0x80) << "a client's frames are masked";
    std::uint64_t n = b[1] & 0x7F;
    std::size_t at = 2;
    if (n == 126) {
      n = std::uint64_t{b[2]} << 8 | b[3];
      at = 4;
    } else if (n == 127) {
      n = 0;
      for (int i = 0; i < 8; ++i) n = n << 8 | b[2 + i];
      at = 10;
    }
    const unsigned char* mask = b + at;
    at += 4;
    std::string payload(bytes.substr(at, n));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    // A close's two bytes become a decimal number: 0x03 0xE8 reads as "8:1000", which keeps the
    // expected values legible.
    if ((b[0] & 0x0F) == WebSocketCodec::Close && payload.size() == 2)
      payload = std::to_string((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
    out.push_back(std::to_string(b[0] & 0x0F) + ":" + payload);
    bytes.remove_prefix(at + n);
  }
  // A single byte left over would end the loop without a word, so it is caught here.
  EXPECT_TRUE(bytes.empty());
  return out;
}

// Copies each line, because the view handed over may point into the read or into the codec's
// message buffer, which is cleared afterwards. "<long>" takes its place among the lines, so the
// order is tested too.
struct Recorder : WebSocketSink {
  std::vector<std::string> got;
  void Line(std::string_view line) override { got.emplace_back(line); }
  void TooLong() override { got.emplace_back("<long>"); }
};

// Goes on the wire as 01 02 03 04, high byte first, which lets a test spell out the masked bytes.
std::uint32_t FixedMask() { return 0x01020304; }

TEST(WebSocketHandshake, KeyAndAcceptAsRFC6455) {
  // RFC 6455 1.3's own example.
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Bytes 1 to 16: five groups of three and one byte over, hence 24 characters ending in "==".
  std::array<std::uint8_t, 16> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(WebSocketKey(nonce), "AQIDBAUGBwgJCgsMDQ4PEA==");
}

TEST(WebSocketHandshake, Request) {
  EXPECT_EQ(WriteWebSocketRequest({"irc.example:8097", "/irc?x=1", "https://web.example", "KEY"}),
            "GET /irc?x=1 HTTP/1.1\r\n"
            "Host: irc.example:8097\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: binary.ircv3.net, text.ircv3.net, binary.inspircd.org, text.inspircd.org\r\n"
            "Origin: https://web.example\r\n"
            "\r\n");
  // An empty origin must leave the header out altogether, not send it without a value, so the name
  // itself is searched for.
  EXPECT_EQ(WriteWebSocketRequest({"h", "", "", "K"}).find("Origin"), std::string::npos);
}

TEST(WebSocketHandshake, Answers) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // Stops short of the empty line that ends the head, so a case can add headers before closing it.
  // The "not yet" case feeds it unchanged and must stay in Reading.
  const std::string ok =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  using S = WebSocketHandshake::State;
  // reads are fed one by one to a single handshake. The case in pieces splits the final CR LF CR
  // LF between two reads, and the last read also brings a three-byte frame that must turn up in
  // rest.
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    S state;
    std::string detail;  // the subprotocol, or the failure
    std::string rest = {};
  } cases[] = {
      {"no subprotocol", {ok + "\r\n"}, S::Open, ""},
      {"binary.inspircd.org",
       {ok + "Sec-WebSocket-Protocol: binary.inspircd.org\r\n\r\n"},
       S::Open,
       "binary.inspircd.org"},
      {"text.ircv3.net", {ok + "sec-websocket-protocol:   text.ircv3.net \r\n\r\n"}, S::Open, "text.ircv3.net"},
      {"in pieces, frames after it kept",
       {ok.substr(0, 10), ok.substr(10) + "\r", "\n\x81\x01x"},
       S::Open,
       "",
       "\x81\x01x"},
      {"case and lists in the fields",
       {"HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"},
       S::Open,
       ""},
      {"bare LF lines",
       {"HTTP/1.1 101 OK\nUpgrade: websocket\nConnection: Upgrade\nSec-WebSocket-Accept: "
        "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\n\n"},
       S::Open,
       ""},
      {"not yet", {ok}, S::Reading, ""},
      {"refused",
       {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
       S::Failed,
       "websocket: HTTP/1.1 403 Forbidden"},
      {"control bytes in the status line",
       {"HTTP/1.1 400 \x1b[31mred\r\n\r\n"},
       S::Failed,
       "websocket: HTTP/1.1 400 ?[31mred"},
      {"not HTTP", {"220 smtp ready\r\n\r\n"}, S::Failed, "websocket: 220 smtp ready"},
      {"wrong accept",
       {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n"},
       S::Failed,
       "websocket: wrong Sec-WebSocket-Accept"},
      {"no upgrade",
       {"HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n\r\n"},
       S::Failed,
       "websocket: no Upgrade: websocket in the answer"},
      {"no connection",
       {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n"},
       S::Failed,
       "websocket: no Connection: Upgrade in the answer"},
      {"subprotocol not offered",
       {ok + "Sec-WebSocket-Protocol: chat\r\n\r\n"},
       S::Failed,
       "websocket: subprotocol not offered: chat"},
      {"extension not offered",
       {ok + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n"},
       S::Failed,
       "websocket: extension not offered"},
      {"endless head", {"HTTP/1.1 101 OK\r\n" + std::string(20000, 'x')}, S::Failed, "websocket: answer too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketHandshake h(key);
    S s = S::Reading;
    // Only the state after the last read is compared. The endless head has no empty line and, at
    // 17 + 20000 bytes, exceeds the limit of 16384.
    for (const std::string& r : c.reads) s = h.Feed(r);
    EXPECT_EQ(s, c.state);
    // detail serves both outcomes: the failure text when Failed, otherwise the subprotocol, which
    // is empty while still reading.
    EXPECT_EQ(c.state == S::Failed ? h.Failure() : h.Subprotocol(), c.detail);
    if (c.state == S::Open) {
      EXPECT_EQ(h.Rest(), c.rest);
    }
  }
}

TEST(WebSocketCodec, WritesMaskedFrames) {
  WebSocketCodec binary(false, 512, FixedMask);
  std::string out;
  // Worked by hand with the mask 01 02 03 04: N (4E) becomes O (4F), I (49) becomes K (4B), and
  // the fifth byte, the space, starts again at 01 and becomes "!".
  binary.WriteLine("NICK a", out);
  // 0x82: FIN and binary; 0x86: masked, six bytes; the key; "NICK a" masked.
  EXPECT_EQ(out, std::string("\x82\x86\x01\x02\x03\x04"
                             "O"
                             "K@O!c",
                             12));
  WebSocketCodec text(true, 512, FixedMask);
  out.clear();
  text.WriteLine("NICK a", out);
  // FIN with opcode 1; only this first byte tells a text frame from a binary one with the same
  // line and key.
  EXPECT_EQ(out[0], '\x81');

  // Every length form, and a fresh key for every frame.
  std::uint32_t next = 7;
  // Multiplying by an odd number modulo 2^32 maps different counters to different keys, so no two
  // frames here share one.
  WebSocketCodec counting(false, 1 << 20, [&] { return next++ * 0x9E3779B9u; });
  // The sizes sit on both sides of each change of form: 125 is the last that fits in seven bits,
  // 126 to 65535 use two bytes, and 65536 is the first to need eight.
  for (std::size_t n : {0, 1, 125, 126, 65535, 65536}) {
    SCOPED_TRACE(n);
    out.clear();
    counting.WriteLine(std::string(n, 'q'), out);
    EXPECT_EQ(ReadClientFrames(out), std::vector<std::string>{"2:" + std::string(n, 'q')});
  }
  std::string two;
  counting.WriteLine("A", two);
  counting.WriteLine("A", two);
  // A frame holding one byte is 2 + 4 + 1 = 7 bytes long, so the keys lie at offsets 2 and 9.
  EXPECT_NE(two.substr(2, 4), two.substr(9, 4));
}

TEST(WebSocketCodec, ReadsFrames) {
  using R = WebSocketCodec::Result;
  // Too long for the seven-bit length form, yet within the bound of 512, so it must come through
  // whole.
  const std::string big(300, 'b');
  // The defaults describe a connection that stays open with nothing to answer, so a plain case
  // lists only its reads and lines.
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    std::vector<std::string> replies = {};
    R result = R::Open;
    std::string failure = {};
  } cases[] = {
      {"text", {Frame(1, "PING :a")}, {"PING :a"}},
      {"binary", {Frame(2, "PING :\xff")}, {"PING :\xff"}},
      {"two in one read", {Frame(1, "A") + Frame(2, "B")}, {"A", "B"}},
      {"16-bit length", {Frame(2, big)}, {big}},
      {"64-bit length", {Frame(2, std::string(70000, 'c'))}, {"<long>"}},
      {"a line end and several lines", {Frame(2, "A\r\nB\nC\r\n")}, {"A\r", "B", "C\r"}},
      {"empty message", {Frame(2, "")}, {}},
      {"fragments with a ping between",
       {Frame(2, "PRIV", false), Frame(9, "p"), Frame(0, "MSG", false), Frame(0, " x")},
       {"PRIVMSG x"},
       {"10:p"}},
      {"pong taken silently", {Frame(10, "x"), Frame(1, "A")}, {"A"}},
      {"close answered with its code",
       {Frame(8,
              "\x03\xe8"
              "bye"),
        Frame(1, "late")},
       {},
       {"8:1000"},
       R::Closed},
      {"close without a code", {Frame(8, "")}, {}, {"8:1000"}, R::Closed},
      {"going away echoed", {Frame(1, "A") + Frame(8, "\x03\xe9")}, {"A"}, {"8:1001"}, R::Closed},
      {"over the bound, then one within", {Frame(2, std::string(520, 'x')) + Frame(2, "ok")}, {"<long>", "ok"}},
      // The frame's room for a line end does not lengthen a line without one.
      {"a line over the bound inside the frame bound", {Frame(2, std::string(514, 'x'))}, {"<long>"}},
      {"over the bound in fragments",
       {Frame(2, std::string(300, 'x'), false), Frame(0, std::string(300, 'x')), Frame(1, "ok")},
       {"<long>", "ok"}},
      {"the bound and a line end", {Frame(2, std::string(512, 'y') + "\r\n")}, {std::string(512, 'y') + "\r"}},
      {"masked by the server",
       {Frame(1, "A", true, 0, true)},
       {},
       {"8:1002"},
       R::Failed,
       "websocket: masked frame from the server"},
      {"reserved bit", {Frame(1, "A", true, 0x40)}, {}, {"8:1002"}, R::Failed, "websocket: reserved bits set"},
      {"unknown opcode", {Frame(3, "A")}, {}, {"8:1002"}, R::Failed, "websocket: unknown opcode"},
      {"unknown control opcode", {Frame(11, "A")}, {}, {"8:1002"}, R::Failed, "websocket: unknown opcode"},
      {"fragmented ping", {Frame(9, "A", false)}, {}, {"8:1002"}, R::Failed, "websocket: fragmented control frame"},
      {"long ping", {Frame(9, std::string(126, 'p'))}, {}, {"8:1002"}, R::Failed, "websocket: control frame too long"},
      {"continuation first", {Frame(0, "A")}, {}, {"8:1002"}, R::Failed, "websocket: continuation without a message"},
      {"message inside a message",
       {Frame(1, "A", false) + Frame(1, "B")},
       {},
       {"8:1002"},
       R::Failed,
       "websocket: new message inside a fragmented one"},
      {"close of one byte", {Frame(8, "x")}, {}, {"8:1002"}, R::Failed, "websocket: close frame of one byte"},
      {"length beyond 63 bits",
       {std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10)},
       {},
       {"8:1002"},
       R::Failed,
       "websocket: frame length out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole reads, and the same bytes one at a time.
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(bytewise ? "byte by byte" : "as read");
      // With a bound of 512 the codec holds up to 514 payload bytes, to leave room for CR LF. That
      // is why 514 bytes without a line end, and 512 with one, are both among the cases.
      WebSocketCodec codec(false, 512, FixedMask);
      Recorder sink;
      std::string replies;
      R r = R::Open;
      std::string all;
      for (const std::string& read : c.reads) all += read;
      // Byte by byte, a payload longer than one byte has to be put together in the message buffer,
      // whereas a whole read can be handed over in place. Headers are split at every position as
      // well.
      if (bytewise) {
        for (char b : all)
          if ((r = codec.Feed(std::string_view(&b, 1), sink, replies)) != R::Open) break;
      } else {
        for (const std::string& read : c.reads)
          if ((r = codec.Feed(read, sink, replies)) != R::Open) break;
      }
      // Feeding stops at the first result other than Open, so a frame placed after a close, such
      // as "late", must leave no trace here.
      EXPECT_EQ(sink.got, c.lines);
      EXPECT_EQ(ReadClientFrames(replies), c.replies);
      EXPECT_EQ(r, c.result);
      EXPECT_EQ(codec.Failure(), c.failure);
      // Each open case ends on a complete message, so bytes still held would mean that a header, a
      // message or a control payload was not released.
      if (r == R::Open) {
        EXPECT_EQ(codec.Held(), 0u);
      }
    }
  }
}

// Our close goes first, then a ping and the server's close arrive in one read. Neither may add a
// frame, yet the server's close must still end the connection.
TEST(WebSocketCodec, ClosesOnce) {
  WebSocketCodec codec(false, 512, FixedMask);
  std::string out;
  codec.WriteClose(1000, out);
  Recorder sink;
  // The server's answer to our close is not answered again.
  EXPECT_EQ(codec.Feed(Frame(9, "p") + Frame(8, "\x03\xe8"), sink, out), WebSocketCodec::Result::Closed);
  // The replies were appended to the same string as our own close, so a pong or a second close
  // would show up here.
  EXPECT_EQ(ReadClientFrames(out), std::vector<std::string>{"8:1000"});
  // The server's code is recorded even though its close gets no answer; 0x03 0xE8 is 1000.
  EXPECT_EQ(codec.CloseCode(), 1000);
}

}  // namespace
}  // namespace irc::wire
