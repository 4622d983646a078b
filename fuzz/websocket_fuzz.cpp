// The WebSocket handshake's answer and the frames after it, as a hostile
// server might send them, cut into reads at sizes the input chooses.
//
// The first byte chooses the reads' size and whether the input starts with
// the handshake's answer; the rest is the server's bytes. Checked: every line
// is within the bound and holds no LF; what the codec holds between reads
// stays within one frame header, one control payload and the bound; its
// answers are whole masked client frames; once closed or failed it stays so.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "irc/wire/websocket.hpp"

namespace {

constexpr std::size_t bound = 512;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "websocket_fuzz: %s\n", what);
    std::abort();
  }
}

struct Sink : irc::wire::WebSocketSink {
  void Line(std::string_view line) override {
    require(line.find('\n') == std::string_view::npos, "LF in a line");
    require(line.size() <= bound + 1, "line over the bound");
  }
  void TooLong() override {}
};

// Whether bytes are whole masked frames of the client.
bool wholeClientFrames(std::string_view b) {
  while (!b.empty()) {
    if (b.size() < 2 || !(b[1] & 0x80)) return false;
    const std::size_t n = static_cast<unsigned char>(b[1]) & 0x7F;
    if (n >= 126 || b.size() < 6 + n) return false;  // answers are control frames
    b.remove_prefix(6 + n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + (data[0] & 0x3F);
  const bool handshake = data[0] & 0x40;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string frames;
  if (handshake) {
    irc::wire::WebSocketHandshake h("dGhlIHNhbXBsZSBub25jZQ==");
    auto state = irc::wire::WebSocketHandshake::State::Reading;
    while (!in.empty() && state == irc::wire::WebSocketHandshake::State::Reading) {
      state = h.Feed(in.substr(0, step));
      in.remove_prefix(std::min(step, in.size()));
    }
    if (state != irc::wire::WebSocketHandshake::State::Open) {
      require(state == irc::wire::WebSocketHandshake::State::Reading || h.Failure().starts_with("websocket: "),
              "failure without its prefix");
      return 0;
    }
    frames.assign(h.Rest());
    frames.append(in);
    in = frames;
  }

  irc::wire::WebSocketCodec codec(data[0] & 0x80, bound, [] { return 0x5A5A5A5Au; });
  Sink sink;
  auto result = irc::wire::WebSocketCodec::Result::Open;
  while (!in.empty()) {
    std::string replies;
    const auto before = result;
    result = codec.Feed(in.substr(0, step), sink, replies);
    in.remove_prefix(std::min(step, in.size()));
    require(wholeClientFrames(replies), "answers are not whole client frames");
    if (before != irc::wire::WebSocketCodec::Result::Open)
      require(result == before && replies.empty(), "fed after the end");
    require(codec.Held() <= 14 + 125 + bound + 2, "holds more than the bound");
  }
  return 0;
}
