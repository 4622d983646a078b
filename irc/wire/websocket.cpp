/*
 * Builds and checks the client's opening handshake, then writes and reads frames, all on strings
 * that the caller carries to and from its connection. The handshake gathers bytes until the HTTP
 * head is complete and judges it once; what follows the head stays in its buffer for the codec.
 * The codec's Feed works in two steps, a frame's header and then its payload, and keeps its place
 * in members so that a read may end at any byte. Data payloads reach the sink as lines, while
 * pongs and closes are appended to replies, which the caller has to send.
 */
#include "irc/wire/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "irc/wire/http_head.hpp"

namespace irc::wire {

namespace {

// RFC 6455 1.3: the GUID the server appends to our key.
constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Each group of 3 bytes, the last one padded, becomes 4 characters: a 16-byte nonce gives 24, a
// 20-byte SHA-1 digest 28. EVP_EncodeBlock also writes a NUL, which lands on the string's own
// terminator and is not counted in len.
std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace

std::string WebSocketKey(const std::array<std::uint8_t, 16>& nonce) { return base64(nonce.data(), nonce.size()); }

// The key is hashed in its base64 text form, not as the 16 bytes behind it, so pass the very
// string sent in the request.
std::string WebSocketAccept(std::string_view key) {
  std::string text(key);
  text.append(acceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

std::string WriteWebSocketRequest(const WebSocketRequest& r) {
  std::string out;
  out.reserve(256);
  out.append("GET ").append(r.path.empty() ? "/" : r.path).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(r.host).append("\r\n");
  out.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
  out.append("Sec-WebSocket-Key: ").append(r.key).append("\r\n");
  out.append("Sec-WebSocket-Version: 13\r\n");
  // Offered in array order, which is the order of preference. check() looks the server's choice up
  // in the same array, so a new entry there is both offered and accepted.
  out.append("Sec-WebSocket-Protocol: ");
  for (std::size_t i = 0; i < WebSocketSubprotocols.size(); ++i) {
    if (i) out.append(", ");
    out.append(WebSocketSubprotocols[i]);
  }
  out.append("\r\n");
  if (!r.origin.empty()) out.append("Origin: ").append(r.origin).append("\r\n");
  out.append("\r\n");
  return out;
}

// ---------------------------------------------------------------------------
// The opening handshake's answer.

WebSocketHandshake::State WebSocketHandshake::fail(std::string why) {
  state = State::Failed;
  failure = "websocket: " + std::move(why);
  return state;
}

// Bytes fed after Open or Failed are not kept, so frames read later belong to the codec. The
// length limit is tested only while the head is unfinished; frames that arrive behind a complete
// head do not count against it.
WebSocketHandshake::State WebSocketHandshake::Feed(std::string_view data) {
  if (state != State::Reading) return state;
  const std::size_t before = buffer.size();
  buffer.append(data);
  const std::size_t end = HttpHeadEnd(buffer, before);
  if (end == 0) {
    if (buffer.size() > maxAnswer) return fail("answer too long");
    return state;
  }
  headerEnd = end;
  return check(std::string_view(buffer).substr(0, end));
}

// The status comes first so that a refusal is reported in the server's words and not as a missing
// header. Upgrade and Connection are matched without regard to case, but the accept value must be
// equal byte for byte, since case matters in base64.
WebSocketHandshake::State WebSocketHandshake::check(std::string_view head) {
  HttpHead h(head);
  // Anything but 101 is a refusal the user should read as the server said it.
  if (h.Status() != 101) return fail(PrintablePeerText(h.StatusLine()));
  if (!HttpTokenEquals(h.Header("Upgrade"), "websocket")) return fail("no Upgrade: websocket in the answer");
  if (!HttpListHas(h.Header("Connection"), "upgrade")) return fail("no Connection: Upgrade in the answer");
  if (h.Header("Sec-WebSocket-Accept") != WebSocketAccept(key)) return fail("wrong Sec-WebSocket-Accept");
  // We offered no extension, so none may be in use (RFC 6455 4.1).
  if (!h.Header("Sec-WebSocket-Extensions").empty()) return fail("extension not offered");
  const std::string_view proto = h.Header("Sec-WebSocket-Protocol");
  if (!proto.empty()) {
    if (std::find(WebSocketSubprotocols.begin(), WebSocketSubprotocols.end(), proto) == WebSocketSubprotocols.end())
      return fail("subprotocol not offered: " + std::string(proto));
    subprotocol.assign(proto);
  }
  state = State::Open;
  return state;
}

// ---------------------------------------------------------------------------
// Frames.

WebSocketCodec::WebSocketCodec(bool text, std::size_t maxMessage, std::function<std::uint32_t()> maskKey)
    : text(text), maxMessage(maxMessage), maskKey(std::move(maskKey)) {}

// The length takes the shortest of three forms: 5 bytes give 0x85, 300 bytes give 0xFE 0x01 0x2C,
// and from 65536 on 0xFF is followed by eight bytes, high byte first. The top bit of that second
// byte marks the frame as masked.
void WebSocketCodec::writeFrame(std::uint8_t op, std::string_view payload, std::string& out) {
  const std::uint64_t n = payload.size();
  out.push_back(static_cast<char>(0x80 | op));  // FIN: ours are never fragmented
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  const std::uint32_t key = maskKey();
  const unsigned char mask[4] = {static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
                                 static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
  out.append(reinterpret_cast<const char*>(mask), 4);
  // out may already hold earlier frames, so masking starts at this payload's offset. The mask
  // index restarts at 0 for each frame.
  const std::size_t at = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) out[at + i] = static_cast<char>(out[at + i] ^ mask[i & 3]);
}

void WebSocketCodec::WriteLine(std::string_view line, std::string& out) { writeFrame(text ? Text : Binary, line, out); }

// The code goes out high byte first: 1000 is 0x03 0xE8. closeSent makes later calls do nothing,
// whether they come from the caller, fail() or endControl().
void WebSocketCodec::WriteClose(std::uint16_t code, std::string& out) {
  if (closeSent) return;
  closeSent = true;
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  writeFrame(Close, std::string_view(payload, 2), out);
}

// Setting ended makes later Feed calls return at once, and the non-empty failure is what lets them
// tell Failed from Closed. If our close has already gone out, no 1002 is added.
WebSocketCodec::Result WebSocketCodec::fail(std::string why, std::string& replies) {
  ended = true;
  failure = "websocket: " + std::move(why);
  WriteClose(1002, replies);  // protocol error
  return Result::Failed;
}

// May copy payload bytes into header at first, then gives them back by trimming to need. With 1
// byte held and 20 new ones, 13 are copied; a two-byte header then takes only 1 from data and the
// other 19 stay.
bool WebSocketCodec::takeHeader(std::string_view& data) {
  // At most 14 bytes: two, eight of length, four of mask.
  const std::size_t had = header.size();
  header.append(data.substr(0, std::min<std::size_t>(data.size(), 14 - had)));
  const auto* b = reinterpret_cast<const unsigned char*>(header.data());
  std::size_t need = 2;
  if (header.size() >= 2) {
    const unsigned len7 = b[1] & 0x7F;
    need += len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    if (b[1] & 0x80) need += 4;
  }
  if (header.size() < need) {
    data.remove_prefix(data.size());
    return false;
  }
  data.remove_prefix(need - had);
  header.resize(need);
  return true;
}

void WebSocketCodec::deliver(std::string_view payload, WebSocketSink& sink) {
  // One line per message; a server that adds a line end or puts several lines
  // in one message is read alike. The bound holds for each line, without its
  // line end: a message within the frame bound may still hold a longer one.
  const auto hand = [&](std::string_view line) {
    // Counts as 1 when a CR ends the line, so that CR is left out of the length but still handed
    // on.
    const std::size_t cr = !line.empty() && line.back() == '\r';
    if (line.size() - cr > maxMessage)
      sink.TooLong();
    else
      sink.Line(line);
  };
  // An LF at the very end leaves nothing to loop over and adds no empty line, but an LF right
  // after another yields an empty one. An empty message yields no line at all.
  while (!payload.empty()) {
    const auto nl = payload.find('\n');
    if (nl == std::string_view::npos) {
      hand(payload);
      return;
    }
    hand(payload.substr(0, nl));
    payload.remove_prefix(nl + 1);
  }
}

WebSocketCodec::Result WebSocketCodec::endControl(std::string& replies) {
  if (opcode == Ping) {
    // Once our close is sent no further frame may follow it, so a late ping gets no pong.
    if (!closeSent) writeFrame(Pong, control, replies);
  } else if (opcode == Close) {
    if (control.size() == 1) return fail("close frame of one byte", replies);
    // 1005 means "no code given" and must not be sent in a frame, which is why the answer then
    // carries 1000.
    std::uint16_t code = 1005;
    if (control.size() >= 2)
      code = static_cast<std::uint16_t>(static_cast<unsigned char>(control[0]) << 8 |
                                        static_cast<unsigned char>(control[1]));
    closeCode = code;
    // RFC 6455 5.5.1: the close is answered with a close, its code echoed.
    WriteClose(code == 1005 ? 1000 : code, replies);
    ended = true;
    return Result::Closed;
  }
  control.clear();
  return Result::Open;
}

WebSocketCodec::Result WebSocketCodec::Feed(std::string_view data, WebSocketSink& sink, std::string& replies) {
  if (ended) return failure.empty() ? Result::Closed : Result::Failed;
  while (!data.empty()) {
    if (!inFrame) {
      if (!takeHeader(data)) break;
      const auto* b = reinterpret_cast<const unsigned char*>(header.data());
      fin = b[0] & 0x80;
      opcode = b[0] & 0x0F;
      if (b[0] & 0x70) return fail("reserved bits set", replies);
      if (b[1] & 0x80) return fail("masked frame from the server", replies);
      const unsigned len7 = b[1] & 0x7F;
      std::uint64_t n = len7;
      if (len7 == 126) {
        n = std::uint64_t{b[2]} << 8 | b[3];
      } else if (len7 == 127) {
        n = 0;
        for (int i = 0; i < 8; ++i) n = n << 8 | b[2 + i];
        if (n >> 63) return fail("frame length out of range", replies);
      }
      // Cleared only after the length is decoded, because b points into this string.
      header.clear();
      const bool isControl = opcode & 0x08;
      if (isControl) {
        if (opcode != Close && opcode != Ping && opcode != Pong) return fail("unknown opcode", replies);
        if (!fin) return fail("fragmented control frame", replies);
        if (n > 125) return fail("control frame too long", replies);
        control.clear();
      } else if (opcode == Continuation) {
        if (!inMessage) return fail("continuation without a message", replies);
      } else if (opcode == Text || opcode == Binary) {
        if (inMessage) return fail("new message inside a fragmented one", replies);
        inMessage = true;
        discarding = false;
        message.clear();
      } else {
        return fail("unknown opcode", replies);
      }
      // A frame with no payload goes on to the steps below in the same pass, so it is finished
      // even when data is now empty.
      inFrame = true;
      remaining = n;
    }

    const bool isControl = opcode & 0x08;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, data.size()));
    const std::string_view piece = data.substr(0, take);
    data.remove_prefix(take);
    remaining -= take;
    if (isControl) {
      control.append(piece);
    } else if (!discarding) {
      // A whole message in one read is handed over in place.
      if (fin && remaining == 0 && message.empty() && piece.size() <= maxMessage + 2) {
        // This path skips the shared ending below, so it has to reset the frame and message state
        // itself.
        inFrame = false;
        inMessage = false;
        deliver(piece, sink);
        continue;
      }
      // A line end may follow the bound's bytes.
      if (message.size() + piece.size() > maxMessage + 2) {
        // The rest of the message is still read and counted down, but not stored, until its last
        // frame reports it once. With a bound of 512, two fragments of 300 bytes pass the limit of
        // 514 at the second.
        discarding = true;
        message.clear();
        message.shrink_to_fit();
      } else {
        message.append(piece);
      }
    }
    if (remaining > 0) break;
    inFrame = false;
    if (isControl) {
      if (Result r = endControl(replies); r != Result::Open) return r;
      continue;
    }
    // inMessage stays set here so that the next data frame must be a continuation. Control frames
    // may come between, as they use their own buffer.
    if (!fin) continue;
    inMessage = false;
    if (discarding) {
      discarding = false;
      sink.TooLong();
    } else {
      deliver(message, sink);
      message.clear();
    }
    // An idle connection keeps no large message buffer.
    if (message.capacity() > 1024) message.shrink_to_fit();
  }
  return Result::Open;
}

}  // namespace irc::wire
