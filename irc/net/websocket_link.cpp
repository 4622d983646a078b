// A connection that speaks IRC over WebSocket: the frames read become lines,
// the protocol's answers (pong, close) go out before our own lines.
#include "irc/core.hpp"

namespace irc::detail {

namespace {

class LineSink final : public wire::WebSocketSink {
 public:
  LineSink(Core& core, Link& link, void (Core::*line)(std::string_view), void (Core::*tooLong)())
      : core(core), link(link), line(line), tooLong(tooLong) {}
  // A reaction that closed the connection ends the reading too.
  void Line(std::string_view l) override {
    if (!link.closed) (core.*line)(l);
  }
  void TooLong() override {
    if (!link.closed) (core.*tooLong)();
  }

 private:
  Core& core;
  Link& link;
  void (Core::*line)(std::string_view);
  void (Core::*tooLong)();
};

}  // namespace

void Core::frameWebSocket(const std::shared_ptr<Link>& link, std::string_view data) {
  LineSink sink(*this, *link, &Core::deliverLine, &Core::lineTooLong);
  std::string replies;
  const auto result = link->ws->Feed(data, sink, replies);
  if (result != wire::WebSocketCodec::Result::Open) {
    link->wsEnded = true;
    link->wsEnd = link->ws->Failure();
  }
  if (!replies.empty() && !link->closed) {
    link->out.AppendBytes(replies);
    writeMore(link);
  }
}

void Core::endWebSocket(const std::shared_ptr<Link>& link) {
  if (link->out.Busy() || link != conn) return;
  // A failure reads as what broke; the server's close as the stream's end.
  linkEnded(link, asio::error::eof, link->wsEnd);
}

}  // namespace irc::detail
