// Where a connection comes from and goes through, against real components
// started here on free ports with configurations of their own: microsocks
// (SOCKS5) and tinyproxy (HTTP CONNECT) in front of InspIRCd, InspIRCd's
// m_cgiirc for WEBIRC and m_websocket (plain and TLS), a source address, and
// wrenshell's -bind and -proxy.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/inspircd.hpp"
#include "irc/testing/live_client.hpp"
#include "irc/testing/process.hpp"
#include "irc/testing/raw_peer.hpp"
#include "irc/testing/test_server.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;

Config Tester() {
  Config cfg;
  cfg.Nick = "Tester";
  cfg.User = "tester";
  return cfg;
}

// The host InspIRCd's welcome names us with: "... Network Tester!tester@HOST".
std::string WelcomedHost(testing::LiveClient& live) {
  auto welcome = live.Await("packet.001");
  if (!welcome) return {};
  const auto at = welcome->Text.rfind('@');
  return at == std::string::npos ? std::string() : welcome->Text.substr(at + 1);
}

// microsocks on a free port, with a login.
struct Socks5Proxy {
  Socks5Proxy()
      : port(testing::FreeLoopbackPort()),
        process({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "me", "-P", "s3cret"}) {
    EXPECT_TRUE(testing::WaitListening(port)) << process.Stderr();
  }
  std::string URL(const std::string& login = "me:s3cret") const {
    return "socks5://" + login + "@127.0.0.1:" + std::to_string(port);
  }
  unsigned short port;
  testing::Process process;
};

// tinyproxy on a free port, with a login, letting CONNECT reach only ports.
struct HttpProxy {
  explicit HttpProxy(const testing::TestServer& server, std::vector<std::uint16_t> ports)
      : port(testing::FreeLoopbackPort()), config(server.Dir() + "/tinyproxy-" + std::to_string(port) + ".conf") {
    std::ofstream c(config);
    c << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\nAllow 127.0.0.1\n"
      << "BasicAuth me s3cret\nLogLevel Info\n";
    for (auto p : ports) c << "ConnectPort " << p << "\n";
    c.close();
    process = std::make_unique<testing::Process>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config});
    EXPECT_TRUE(testing::WaitListening(port)) << process->Stderr();
  }
  std::string URL(const std::string& login = "me:s3cret") const {
    return "http://" + login + "@127.0.0.1:" + std::to_string(port);
  }
  unsigned short port;
  std::string config;
  std::unique_ptr<testing::Process> process;
};

TEST(TransportServers, FromASourceAddress) {
  auto server = testing::StartTestServer("inspircd");
  Config cfg = Tester();
  cfg.BindAddress = "127.0.0.2";
  testing::LiveClient live(cfg);
  ASSERT_FALSE(live.client->Connect(server->Address(), false));
  EXPECT_EQ(WelcomedHost(live), "127.0.0.2");
}

TEST(TransportServers, ThroughSocks5AndTlsInsideTheTunnel) {
  testing::TestServerOptions opts;
  opts.Tls = true;
  auto server = testing::StartTestServer("inspircd", opts);
  Socks5Proxy proxy;
  {
    Config cfg = Tester();
    cfg.Proxy = proxy.URL();
    testing::LiveClient live(cfg);
    ASSERT_FALSE(live.client->Connect(server->Address(), false));
    EXPECT_TRUE(live.Await("hook.ready"));
  }
  {
    // Verified against the IRC server's name, not the proxy's.
    Config cfg = Tester();
    cfg.Proxy = proxy.URL();
    cfg.CAFile = server->CaFile();
    testing::LiveClient live(cfg);
    ASSERT_FALSE(live.client->Connect(server->TlsAddress(), true));
    EXPECT_TRUE(live.Await("hook.ready"));
  }
  // A wrong password, and no word of it in the error.
  Config cfg = Tester();
  cfg.Proxy = proxy.URL("me:wrong");
  testing::LiveClient live(cfg);
  Error err = live.client->Connect(server->Address(), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "proxy: authentication failed");
}

TEST(TransportServers, ThroughHttpConnect) {
  testing::TestServerOptions opts;
  opts.Tls = true;
  auto server = testing::StartTestServer("inspircd", opts);
  HttpProxy proxy(*server, {server->Port(), server->TlsPort()});
  {
    Config cfg = Tester();
    cfg.Proxy = proxy.URL();
    cfg.CAFile = server->CaFile();
    testing::LiveClient live(cfg);
    ASSERT_FALSE(live.client->Connect(server->TlsAddress(), true));
    EXPECT_TRUE(live.Await("hook.ready"));
  }
  struct Case {
    std::string login, address, message;
  } cases[] = {
      // tinyproxy's own words for a wrong login.
      {"me:wrong", server->Address(), "proxy: HTTP/1.0 401 Unauthorized"},
      // A port the proxy does not let CONNECT reach.
      {"me:s3cret", "127.0.0.1:1", "proxy: HTTP/1.1 403 Access violation"},
  };
  for (const Case& c : cases) {
    Config cfg = Tester();
    cfg.Proxy = proxy.URL(c.login);
    testing::LiveClient live(cfg);
    Error err = live.client->Connect(c.address, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(err.Message().find("wrong"), std::string::npos);
  }
}

TEST(TransportServers, WebIRCGivesTheServerTheUsersHostAndIP) {
  testing::InspIRCdOptions opts;
  opts.ExtraModules = {"cgiirc"};
  opts.ExtraConfig = "<cgihost type=\"webirc\" password=\"gatepass\" mask=\"127.0.0.1\">";
  testing::InspIRCd server(opts);
  Config cfg = Tester();
  cfg.WebIRCPassword = "gatepass";
  cfg.WebIRCGateway = "testgw";
  cfg.WebIRCHost = "user.example";
  cfg.WebIRCIP = "192.0.2.9";
  testing::LiveClient live(cfg);
  ASSERT_FALSE(live.client->Connect(server.Address(), false));
  // InspIRCd 3 takes the IP and looks its name up itself rather than trust
  // the gateway's; without look-ups here, the IP is the host.
  EXPECT_EQ(WelcomedHost(live), "192.0.2.9");
  ASSERT_TRUE(live.Await("hook.ready"));
  // The server's own view of where we come from, and through which gateway.
  ASSERT_FALSE(live.client->Send("WHOIS Tester"));
  ASSERT_TRUE(live.Await("packet.318"));
  std::string whois;
  for (const auto& e : live.rec.All())
    if (e->Name().starts_with("packet.3")) whois += e->Text + "\n";
  EXPECT_NE(whois.find("192.0.2.9"), std::string::npos) << whois;
  EXPECT_NE(whois.find("testgw"), std::string::npos) << whois;
}

TEST(TransportServers, WebSocketPlainAndTls) {
  const auto wsPort = testing::FreeLoopbackPort();
  auto wssPort = testing::FreeLoopbackPort();
  while (wssPort == wsPort) wssPort = testing::FreeLoopbackPort();
  testing::InspIRCdOptions opts;
  opts.Tls = true;
  opts.ExtraModules = {"sha1", "websocket"};
  opts.ExtraConfig = "<bind address=\"127.0.0.1\" port=\"" + std::to_string(wsPort) +
                     "\" type=\"clients\" hook=\"websocket\">\n"
                     "<bind address=\"127.0.0.1\" port=\"" +
                     std::to_string(wssPort) +
                     "\" type=\"clients\" sslprofile=\"test\" hook=\"websocket\">\n"
                     "<wsorigin allow=\"https://web.example\">";
  testing::InspIRCd server(opts);
  ASSERT_TRUE(testing::WaitListening(wsPort));
  {
    Config cfg = Tester();
    cfg.WebSocketOrigin = "https://web.example";
    testing::LiveClient live(cfg);
    ASSERT_FALSE(live.client->Connect("ws://127.0.0.1:" + std::to_string(wsPort) + "/", false));
    ASSERT_TRUE(live.Await("hook.ready"));
    ASSERT_FALSE(live.client->Send("JOIN #ws"));
    EXPECT_TRUE(live.Await("packet.366"));
  }
  {
    Config cfg = Tester();
    cfg.WebSocketOrigin = "https://web.example";
    cfg.CAFile = server.CaFile();
    testing::LiveClient live(cfg);
    ASSERT_FALSE(live.client->Connect("wss://127.0.0.1:" + std::to_string(wssPort) + "/", true));
    EXPECT_TRUE(live.Await("hook.ready"));
  }
  // An origin the server does not allow.
  Config cfg = Tester();
  cfg.WebSocketOrigin = "https://evil.example";
  testing::LiveClient live(cfg);
  Error err = live.client->Connect("ws://127.0.0.1:" + std::to_string(wsPort) + "/", false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("websocket: ")) << err.Message();
}

TEST(TransportServers, WrenshellBindAndProxy) {
  auto server = testing::StartTestServer("inspircd");
  Socks5Proxy proxy;
  {
    testing::Process shell(
        {WRENSHELL_PATH, "-nick", "Shell", "-server", server->Address(), "-bind", "127.0.0.3", "-proxy", proxy.URL()});
    EXPECT_TRUE(shell.WaitStdout("\"hook.ready\"", 1, 20s)) << shell.Stderr();
    shell.CloseInput();
    shell.Wait();
  }
  testing::Process shell({WRENSHELL_PATH, "-server", server->Address(), "-proxy", proxy.URL("me:wrong")});
  shell.CloseInput();
  EXPECT_EQ(shell.Wait(20s), 0);
  EXPECT_NE(shell.Stderr().find("Failed to connect: proxy: authentication failed"), std::string::npos)
      << shell.Stderr();
  EXPECT_EQ(shell.Stderr().find("wrong"), std::string::npos);
  EXPECT_EQ(shell.Stdout().find("wrong"), std::string::npos);
}

}  // namespace
}  // namespace irc
