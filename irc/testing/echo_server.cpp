/*
 * Accepts loopback TCP clients and answers a small set of IRC commands, with all socket work on
 * one background thread. Each accepted socket goes to a Conn, which cuts the input into lines,
 * queues the replies and then reads again. Pending handlers hold the Conn by shared_ptr, so it
 * lives until its last read or write is done or the context is destroyed. The counters are atomic
 * because that thread changes them while callers read them.
 */
#include "irc/testing/echo_server.hpp"

#include <asio.hpp>
#include <atomic>
#include <deque>
#include <string_view>
#include <thread>

namespace irc::testing {

using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view serverName = "echo.test";

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, std::atomic<std::size_t>& open) : socket(std::move(s)), open(open) { ++open; }
  ~Conn() { --open; }

  void Start() { read(); }

 private:
  void read() {
    socket.async_read_some(asio::buffer(buf), [self = shared_from_this()](std::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->received.append(self->buf, n);
      std::size_t start = 0;
      for (std::size_t nl; (nl = self->received.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(self->received.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        self->handle(line);
      }
      // The views given to handle() point into received, so it is trimmed only after the loop. An
      // unfinished line stays: after "PING a\nPI" one line is handled and "PI" waits for the next
      // read.
      self->received.erase(0, start);
      if (!self->closed) self->read();
    });
  }

  // Cuts rest at its first space: "JOIN #a key" gives "JOIN" and leaves "#a key". Without a space
  // the whole text is the word and rest becomes empty.
  static std::string_view word(std::string_view& rest) {
    const auto sp = rest.find(' ');
    std::string_view w = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    return w;
  }

  void handle(std::string_view line) {
    std::string_view rest = line;
    const std::string_view verb = word(rest);
    if (verb == "CAP" && rest.starts_with("LS")) {
      send(":" + std::string(serverName) + " CAP * LS :");
    } else if (verb == "NICK") {
      nick = std::string(word(rest));
    } else if (verb == "USER" && !nick.empty() && !registered) {
      // USER is answered once, and only after a NICK, because the replies carry the nick.
      registered = true;
      const std::string s(serverName);
      send(":" + s + " 001 " + nick + " :Welcome " + nick);
      send(":" + s + " 005 " + nick + " CHANTYPES=# PREFIX=(ov)@+ CHANMODES=beI,k,l,imnpst :are supported");
      send(":" + s + " 422 " + nick + " :MOTD File is missing");
    } else if (verb == "PING") {
      send(":" + std::string(serverName) + " PONG " + std::string(serverName) + " " + std::string(rest));
    } else if (verb == "JOIN") {
      send(":" + nick + "!u@echo.test JOIN " + std::string(word(rest)));
    } else if (verb == "PRIVMSG") {
      // Dropping the target leaves the text with its leading colon, so ":hi" goes back as it came.
      word(rest);  // the target
      send(":echo!e@echo.test PRIVMSG " + nick + " " + std::string(rest));
    } else if (verb == "QUIT") {
      send("ERROR :Closing link");
      // The write handler closes the socket once the queue is empty, so the ERROR line still goes
      // out.
      quitting = true;
    }
  }

  void send(std::string line) {
    line += "\r\n";
    writes.push_back(std::move(line));
    // Only one async_write may run on the socket at a time. If the queue already held a line, the
    // running write's handler will get to this one.
    if (writes.size() == 1) write();
  }

  void write() {
    asio::async_write(socket, asio::buffer(writes.front()),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->writes.pop_front();
                        if (!self->writes.empty()) return self->write();
                        if (self->quitting) self->close();
                      });
  }

  void close() {
    // A failed read and a failed write can both end here, since closing the socket makes the other
    // pending operation fail too.
    if (closed) return;
    closed = true;
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  tcp::socket socket;
  std::atomic<std::size_t>& open;
  char buf[4096];
  std::string received;
  std::deque<std::string> writes;
  std::string nick;
  bool registered = false;
  bool quitting = false;
  bool closed = false;
};

}  // namespace

struct EchoServer::Impl {
  // Before the context, whose end destroys the connections that count on it.
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](std::error_code ec, tcp::socket s) {
      if (ec) return;  // closed
      ++accepted;
      std::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Conn>(std::move(s), open)->Start();
      accept();
    });
  }
};

EchoServer::EchoServer() : impl(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, which Port() reads back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen(1024);
  // The first accept is pending before the thread starts, as run() returns at once when it has no
  // work.
  impl->accept();
  impl->thread = std::thread([io = &impl->io] { io->run(); });
}

EchoServer::~EchoServer() {
  // Stopping the context destroys the connections with the handlers that hold them.
  impl->io.stop();
  impl->thread.join();
}

unsigned short EchoServer::Port() const { return impl->acceptor.local_endpoint().port(); }

std::string EchoServer::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

std::size_t EchoServer::Accepted() const { return impl->accepted.load(); }

std::size_t EchoServer::Open() const { return impl->open.load(); }

}  // namespace irc::testing
