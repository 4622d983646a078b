#pragma once

// The client side of RFC 6455 with the IRCv3 WebSocket binding, as a value
// fed bytes: the opening handshake (request and the check of the server's
// answer) and the frames after it. No socket here; the connection writes what
// these produce and feeds them what it reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace irc::wire {

// The subprotocols offered, most preferred first. Binary messages carry any
// IRC line byte for byte; text ones only UTF-8. InspIRCd 3 knows only its own
// two names.
inline constexpr std::array<std::string_view, 4> WebSocketSubprotocols = {"binary.ircv3.net", "text.ircv3.net",
                                                                          "binary.inspircd.org", "text.inspircd.org"};

// The base64 of a handshake's 16 random bytes (RFC 6455 4.1, Sec-WebSocket-Key).
std::string WebSocketKey(const std::array<std::uint8_t, 16>& nonce);
// The Sec-WebSocket-Accept a server must answer key with: base64(SHA-1(key + GUID)).
std::string WebSocketAccept(std::string_view key);

struct WebSocketRequest {
  std::string host;    // the Host header: the address's host, and its port when not the scheme's
  std::string path;    // the request target, starting with "/"
  std::string origin;  // the Origin header; empty: none
  std::string key;     // WebSocketKey of fresh random bytes
};
// The opening handshake's GET request, headers and the empty line.
std::string WriteWebSocketRequest(const WebSocketRequest& request);

// Reads the server's answer to the opening handshake: "101" with Upgrade,
// Connection, the Sec-WebSocket-Accept of our key and, when present, one of
// the subprotocols offered. Failures read "websocket: ...".
class WebSocketHandshake {
 public:
  enum class State { Reading, Open, Failed };
  static constexpr std::size_t maxAnswer = 16 * 1024;

  explicit WebSocketHandshake(std::string key) : key(std::move(key)) {}

  // Feeds bytes read. Once Open, Rest() holds what came after the answer:
  // the first frames.
  State Feed(std::string_view data);
  State Current() const { return state; }
  const std::string& Failure() const { return failure; }
  // The subprotocol the server chose; empty when it named none.
  const std::string& Subprotocol() const { return subprotocol; }
  std::string_view Rest() const { return std::string_view(buffer).substr(headerEnd); }

 private:
  State fail(std::string why);
  State check(std::string_view head);

  std::string key;
  std::string buffer;
  std::size_t headerEnd = 0;
  State state = State::Reading;
  std::string failure;
  std::string subprotocol;
};

// What a connection's frames deliver.
class WebSocketSink {
 public:
  virtual ~WebSocketSink() = default;
  // One IRC line of a message, without its line end (a message with line
  // breaks inside is cut at each LF; a CR before it is left to the caller).
  virtual void Line(std::string_view line) = 0;
  // A message over the bound was dropped whole.
  virtual void TooLong() = 0;
};

// The frames of one open connection. Ours are masked with keys from the
// random source (RFC 6455 5.3: unpredictable to the network); the server's
// must not be. Ping is answered with pong, close with close; fragmented
// messages are put together within the bound.
class WebSocketCodec {
 public:
  enum class Result { Open, Closed, Failed };
  enum Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

  // text: whether messages go out as text (a "text.*" subprotocol).
  // maxMessage: the longest message taken, without a line end.
  WebSocketCodec(bool text, std::size_t maxMessage, std::function<std::uint32_t()> maskKey);

  // Appends the frame of one line (given without CR LF) to out.
  void WriteLine(std::string_view line, std::string& out);
  // Appends a close frame with a status code to out (once only).
  void WriteClose(std::uint16_t code, std::string& out);

  // Feeds bytes read: lines go to the sink, the answers the protocol needs
  // (pong, close) are appended to replies. Closed once the server's close has
  // come (and been answered); Failed, with Failure(), when it broke the
  // protocol (a close with 1002 is then in replies). Nothing is fed after
  // either.
  Result Feed(std::string_view data, WebSocketSink& sink, std::string& replies);
  const std::string& Failure() const { return failure; }
  // The status code of the server's close; 1005 when it gave none.
  std::uint16_t CloseCode() const { return closeCode; }
  // Bytes held between reads (a frame's header, a message in pieces).
  std::size_t Held() const { return header.size() + message.size() + control.size(); }

 private:
  void writeFrame(std::uint8_t opcode, std::string_view payload, std::string& out);
  Result fail(std::string why, std::string& replies);
  // Parses a header from header/data; false when more bytes are needed.
  bool takeHeader(std::string_view& data);
  void deliver(std::string_view payload, WebSocketSink& sink);
  Result endControl(std::string& replies);

  const bool text;
  const std::size_t maxMessage;
  std::function<std::uint32_t()> maskKey;

  std::string header;  // a frame header split between reads
  // The frame being read.
  bool inFrame = false;
  bool fin = false;
  std::uint8_t opcode = 0;
  std::uint64_t remaining = 0;  // payload bytes still to come
  // The message being put together.
  bool inMessage = false;   // a data frame without FIN came
  bool discarding = false;  // the message is over the bound
  std::string message;      // its payload so far
  std::string control;      // a control frame's payload
  bool closeSent = false;
  bool ended = false;
  std::uint16_t closeCode = 1005;
  std::string failure;
};

}  // namespace irc::wire
