/*
 * Takes each kind of real server through registration, certificate checks, a restart, pings and an
 * operator log-in. RawClient does the talking: Send blocks, while ReadUntil only queues a read
 * that goes on inside the caller's io.run_for. A test therefore sends, calls ReadUntil, runs the
 * context and then looks at the flag and the collected lines. run_for returns as soon as no read
 * is left, so the 15 seconds are a limit and not a delay.
 */
#include "irc/testing/test_server.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace irc::testing {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A raw IRC connection that records every line it reads.
template <typename Stream>
struct RawClient {
  Stream stream;
  // Bytes received but not yet split into lines; one read may bring in more than one line.
  std::string buf;
  std::vector<std::string> lines;
  bool closed = false;

  template <typename... Args>
  explicit RawClient(Args&&... args) : stream(std::forward<Args>(args)...) {}

  void Send(const std::string& text) { asio::write(stream, asio::buffer(text)); }

  // Reads lines until one of them contains want, the peer closes, or the
  // context's run_for in the caller ends.
  void ReadUntil(std::string want, bool* found) {
    // n counts up to and including the line end, and what follows stays in buf. With "A\r\nB" in
    // buf, n is 3, the line is "A" and "B" waits for the next read. The handler keeps this and
    // found as bare pointers, so both must outlive the run.
    asio::async_read_until(stream, asio::dynamic_buffer(buf), "\r\n",
                           [this, want, found](asio::error_code ec, std::size_t n) {
                             if (ec) {
                               closed = true;
                               return;
                             }
                             lines.push_back(buf.substr(0, n - 2));
                             buf.erase(0, n);
                             if (lines.back().find(want) != std::string::npos) {
                               *found = true;
                               return;
                             }
                             // Queues the next read and returns, so a long series of lines does
                             // not deepen the stack.
                             ReadUntil(want, found);
                           });
  }

  // Looks at the second word only: ":irc.test 001 plain :Hi" has 001, while the same digits later
  // in a line do not count. The added space keeps a longer word from matching.
  bool Has(const std::string& numeric) const {
    for (const auto& l : lines) {
      std::size_t sp = l.find(' ');
      if (sp != std::string::npos && l.compare(sp + 1, numeric.size() + 1, numeric + " ") == 0) return true;
    }
    return false;
  }
};

tcp::endpoint endpoint(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

TestServerOptions withTls() {
  TestServerOptions o;
  o.Tls = true;
  return o;
}

// Each test runs on every kind of server.
class TestServerTest : public ::testing::TestWithParam<std::string> {};

std::string registration(const std::string& nick) {
  return "NICK " + nick + "\r\nUSER " + nick + " 8 * :Test User\r\n";
}

std::string dump(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

std::shared_ptr<asio::ssl::context> tlsContext(const std::string& caFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // No default paths are loaded, so this file is the only source of trust and a certificate from
  // another CA must fail.
  ctx->load_verify_file(caFile);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

using TlsStream = asio::ssl::stream<tcp::socket>;

// Connects and shakes hands, verifying the certificate for name; returns the
// handshake's error.
asio::error_code tlsConnect(TlsStream& s, std::uint16_t port, const std::string& name) {
  // A refused connection throws here; only the handshake's result is returned.
  s.next_layer().connect(endpoint(port));
  // This sends the name to the server in the handshake; the callback set next is what compares it
  // with the certificate.
  SSL_set_tlsext_host_name(s.native_handle(), name.c_str());
  s.set_verify_callback(asio::ssl::host_name_verification(name));
  asio::error_code ec;
  s.handshake(asio::ssl::stream_base::client, ec);
  return ec;
}

// The welcome (001) and the end of the MOTD (376, or 422 without one), on
// plain text and on TLS at once, since each registration takes InspIRCd
// about a second.
TEST_P(TestServerTest, RegistersOverPlainTextAndTls) {
  auto started = StartTestServer(GetParam(), withTls());
  TestServer& server = *started;
  EXPECT_EQ(server.Kind(), GetParam());
  ASSERT_NE(server.Port(), 0);
  ASSERT_NE(server.TlsPort(), 0);
  EXPECT_EQ(server.Address(), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(server.TlsAddress(), "127.0.0.1:" + std::to_string(server.TlsPort()));

  asio::io_context io;
  RawClient<tcp::socket> plain(io);
  plain.stream.connect(endpoint(server.Port()));
  auto ctx = tlsContext(server.CaFile());
  RawClient<TlsStream> tls(io, *ctx);
  ASSERT_FALSE(tlsConnect(tls.stream, server.TlsPort(), "localhost"));

  plain.Send(registration("plain"));
  tls.Send(registration("secure"));
  bool plainDone = false, tlsDone = false;
  plain.ReadUntil(" 376 ", &plainDone);
  tls.ReadUntil(" 376 ", &tlsDone);
  io.run_for(15s);

  EXPECT_TRUE(plain.Has("001")) << dump(plain.lines) << server.LogText();
  EXPECT_TRUE(plain.Has("376") || plain.Has("422")) << dump(plain.lines);
  EXPECT_TRUE(tls.Has("001")) << dump(tls.lines) << server.LogText();
  EXPECT_TRUE(tls.Has("376") || tls.Has("422")) << dump(tls.lines);
}

TEST_P(TestServerTest, TlsCertificateVerifiesOnlyForItsNamesAndCa) {
  auto started = StartTestServer(GetParam(), withTls());
  TestServer& server = *started;
  asio::io_context io;
  // Each failing case changes one thing from the first, so its failure can be put down to the CA
  // or to the name alone.
  struct Case {
    std::string ca, name;
    bool ok;
  } cases[] = {
      {server.CaFile(), "localhost", true},
      {server.Certs().OtherCaFile, "localhost", false},  // unknown CA
      {server.CaFile(), "irc.example.org", false},       // name not in the certificate
  };
  for (const auto& c : cases) {
    auto ctx = tlsContext(c.ca);
    TlsStream s(io, *ctx);
    asio::error_code ec = tlsConnect(s, server.TlsPort(), c.name);
    EXPECT_EQ(!ec, c.ok) << c.ca << " " << c.name << ": " << ec.message();
  }
}

// A restart drops every client and the server comes back on the same port.
TEST_P(TestServerTest, RestartDropsClientsAndKeepsThePort) {
  auto started = StartTestServer(GetParam());
  TestServer& server = *started;
  auto port = server.Port();
  asio::io_context io;
  RawClient<tcp::socket> before(io);
  before.stream.connect(endpoint(port));

  server.Restart();
  EXPECT_EQ(server.Port(), port);
  bool unused = false;
  // No line is expected to hold this text, so the read ends only when the connection does, which
  // sets closed.
  before.ReadUntil("\x01never", &unused);
  RawClient<tcp::socket> after(io);
  after.stream.connect(endpoint(port));
  after.Send(registration("tester"));
  bool done = false;
  after.ReadUntil(" 376 ", &done);
  io.run_for(15s);
  EXPECT_TRUE(before.closed);
  EXPECT_TRUE(done) << dump(after.lines) << server.LogText();
}

// A short pingfreq makes the server probe a silent client within seconds.
TEST_P(TestServerTest, PingFreqIsApplied) {
  TestServerOptions o;
  o.PingFreq = 2;
  o.Motd.clear();
  auto started = StartTestServer(GetParam(), o);
  TestServer& server = *started;
  asio::io_context io;
  RawClient<tcp::socket> c(io);
  c.stream.connect(endpoint(server.Port()));
  c.Send(registration("tester"));
  bool pinged = false;
  // The read passes over the registration replies on its way to the PING, so lines also holds the
  // 422 checked below.
  c.ReadUntil("PING ", &pinged);
  io.run_for(15s);
  EXPECT_TRUE(c.Has("422")) << dump(c.lines);  // no MOTD
  EXPECT_TRUE(pinged) << dump(c.lines);
}

// An operator may log in with the account the server was made with.
TEST_P(TestServerTest, OperatorAccountWorks) {
  auto started = StartTestServer(GetParam());
  TestServer& server = *started;
  asio::io_context io;
  RawClient<tcp::socket> c(io);
  c.stream.connect(endpoint(server.Port()));
  c.Send(registration("boss"));
  bool welcomed = false, opered = false;
  c.ReadUntil(" 001 ", &welcomed);
  io.run_for(15s);
  ASSERT_TRUE(welcomed) << dump(c.lines);
  c.Send("OPER " + server.OperName() + " " + server.OperPassword() + "\r\n");
  c.ReadUntil(" 381 ", &opered);
  // The first run_for stopped the context when it ran out of work; without restart the next one
  // would return at once.
  io.restart();
  io.run_for(15s);
  EXPECT_TRUE(opered) << dump(c.lines) << server.LogText();
}

TEST(TestServerKinds, UnknownKindIsRefused) { EXPECT_THROW(StartTestServer("nonesuch"), std::invalid_argument); }

// The kind becomes the end of the test's name, as in
// Servers/TestServerTest.PingFreqIsApplied/ngircd, so a new kind may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Servers, TestServerTest, ::testing::ValuesIn(TestServerKinds()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace irc::testing
