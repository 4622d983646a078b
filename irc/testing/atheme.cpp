/*
 * Runs an IRC server and Atheme services as a linked pair for tests, then acts as an IRC client to
 * set up accounts on them. The constructor picks two ports, writes the link into both
 * configurations, starts the server, then the services, and polls the server until it advertises
 * SASL mechanisms. Both sides share the generated directory, link password and link port, so these
 * must be fixed before either process starts. The account methods each open their own raw
 * connection, register a nick and judge the outcome by the text of NickServ's reply.
 */
#include "irc/testing/atheme.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "irc/testing/test_server.hpp"

namespace irc::testing {

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A loopback port that nothing listened on a moment ago.
std::uint16_t unusedPort() {
  // Binding to port 0 lets the kernel choose. The acceptor closes on return, so the port is free
  // again but not reserved.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// Tells whether something listens on the loopback port, by connecting once and closing again; a
// refusal comes back as an error code, not an exception.
bool accepting(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  asio::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

// A file that can't be opened reads as empty text, so LogText works before the services have
// written a log.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Letters and digits only, so the password can stand inside the quoted strings of both
// configurations without escaping.
std::string freshSecret() {
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 20; i++) s += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
  return s;
}

}  // namespace

AthemeStack::AthemeStack(AthemeOptions o) : opts(std::move(o)) {
  dir = MakeTempDir("irc-atheme-");
  CertificateOptions co;
  // The certificates go into the fixture's own directory and are removed along with it.
  co.Dir = dir;
  certs = MakeCertificates(co);
  linkPassword = freshSecret();

  // Another process may take one of our ports between the probe and the
  // server's bind; then try again with new ones.
  for (int attempt = 1;; attempt++) {
    // Each probe frees its port before the next one runs, so the second may return the same
    // number; the loop below draws again until they differ.
    linkPort = unusedPort();
    tlsPort = unusedPort();
    while (tlsPort == linkPort) tlsPort = unusedPort();
    // A fresh copy for each attempt keeps the modules and ports of a failed one from piling up in
    // the next configuration.
    InspIRCdOptions so = opts.Server;
    for (const char* m : {"spanningtree", "services_account", "sasl", "sslinfo", "ssl_gnutls"})
      so.ExtraModules.push_back(m);
    std::ostringstream c;
    c << "<bind address=\"127.0.0.1\" port=\"" << linkPort << "\" type=\"servers\">\n"
      << "<link name=\"services.test\" ipaddr=\"127.0.0.1\" port=\"" << linkPort
      << "\" allowmask=\"127.0.0.0/8\" sendpass=\"" << linkPassword << "\" recvpass=\"" << linkPassword << "\">\n"
      << "<uline server=\"services.test\" silent=\"yes\">\n"
      << "<sasl target=\"services.test\" requiressl=\"no\">\n"
      // Client certificates are asked for on this port only, and their
      // fingerprints (SHA-256, as services store them) go to services.
      << "<sslprofile name=\"clientcerts\" provider=\"gnutls\" certfile=\"" << certs.CertFile << "\" keyfile=\""
      << certs.KeyFile << "\" hash=\"sha256\" requestclientcert=\"yes\">\n"
      << "<bind address=\"127.0.0.1\" port=\"" << tlsPort << "\" type=\"clients\" sslprofile=\"clientcerts\">\n"
      << so.ExtraConfig;
    // The caller's extra configuration was streamed last, so it follows the fixture's own tags
    // instead of being replaced by them.
    so.ExtraConfig = c.str();
    try {
      server = std::make_unique<InspIRCd>(so);
      // The TLS port gets its own wait, bounded by StartTimeout counted from here, after the
      // server object has been built.
      auto until = std::chrono::steady_clock::now() + so.StartTimeout;
      while (!accepting(tlsPort)) {
        if (std::chrono::steady_clock::now() > until)
          throw std::runtime_error("the server's TLS port " + std::to_string(tlsPort) +
                                   " does not accept connections\n" + server->LogText());
        std::this_thread::sleep_for(20ms);
      }
      break;
    } catch (const std::exception& e) {
      // The failed server is destroyed before the next attempt builds another. Only an error whose
      // text mentions "bind" is retried, and the third attempt passes on even that one.
      server.reset();
      if (attempt == 3 || std::string(e.what()).find("bind") == std::string::npos) throw;
    }
  }
  startServices();
  try {
    waitLinked();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the services started just above must
    // be stopped here.
    stopServices();
    throw;
  }
}

AthemeStack::~AthemeStack() {
  // Services go first, while their uplink still runs; the directory is removed only after both
  // processes have been told to end.
  stopServices();
  server.reset();
  if (!std::getenv("IRC_TEST_KEEP_DIRS")) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

std::string AthemeStack::LogText() const {
  // The server part is left out when no server is held.
  return (server ? server->LogText() : std::string()) + "--- " + dir + "/atheme.log\n" + fileText(dir + "/atheme.log") +
         "--- " + dir + "/atheme.out\n" + fileText(dir + "/atheme.out");
}

void AthemeStack::startServices() {
  std::string conf = dir + "/atheme.conf";
  {
    // The inner scope closes the stream, which flushes the file before atheme-services is started
    // to read it.
    std::ofstream c(conf);
    c << "loadmodule \"modules/protocol/inspircd\";\n"
         "loadmodule \"modules/backend/opensex\";\n"
         "loadmodule \"modules/crypto/pbkdf2v2\";\n";
    for (const char* m : {"nickserv/main", "nickserv/identify", "nickserv/register", "nickserv/cert", "nickserv/help",
                          "saslserv/main", "saslserv/plain", "saslserv/external"})
      c << "loadmodule \"modules/" << m << "\";\n";
    c << "serverinfo {\n"
         "  name = \"services.test\"; desc = \"Test services\"; numeric = \"00A\";\n"
         "  recontime = 1; netname = \""
      << opts.Server.Network
      << "\"; hidehostsuffix = \"users.test\";\n"
         "  adminname = \"Test\"; adminemail = \"test@localhost\";\n"
         "  registeremail = \"noreply@localhost\"; mta = \"/bin/true\";\n"
         "  loglevel = { error; info; admin; network; register; };\n"
         "  maxlogins = 1000; maxusers = 1000; mdlimit = 30; emaillimit = 1000;\n"
         "  emailtime = 1; auth = none; casemapping = rfc1459;\n"
         "};\n"
         "uplink \""
      << opts.Server.ServerName << "\" {\n  host = \"127.0.0.1\"; port = " << linkPort << ";\n  send_password = \""
      << linkPassword << "\"; receive_password = \"" << linkPassword
      << "\";\n};\n"
         "nickserv {\n  nick = \"NickServ\"; user = \"NickServ\"; host = \"services.test\";\n"
         "  real = \"Nickname Services\"; maxnicks = 5; expire = 30;\n};\n"
         "saslserv {\n  nick = \"SaslServ\"; user = \"SaslServ\"; host = \"services.test\";\n"
         "  real = \"SASL Authentication Agent\";\n};\n"
         // No flood or rate limits: tests register and log in quickly.
         "general {\n  flood_msgs = 0; flood_time = 10; ratelimit_uses = 100000;\n"
         "  ratelimit_period = 1; kline_time = 7; commit_interval = 5;\n"
         "  default_clone_allowed = 100000; default_clone_warn = 100000;\n"
         "  uplink_sendq_limit = 1048576; language = \"en\";\n};\n";
    if (!c) throw std::runtime_error("writing " + conf + " failed");
  }

  // With -n Atheme stays in the foreground, so pid is the services process itself, which
  // waitLinked polls and stopServices ends.
  pid = StartProcess({opts.Binary, "-n", "-c", conf, "-D", dir, "-l", dir + "/atheme.log", "-p", dir + "/atheme.pid"},
                     dir, dir + "/atheme.out");
}

void AthemeStack::stopServices() { StopProcess(pid); }

void AthemeStack::waitLinked() {
  // The server offers sasl only while its services are linked, with their
  // mechanisms as the value once they have finished their burst.
  auto deadline = std::chrono::steady_clock::now() + opts.LinkTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG makes this return 0 at once while the services run. When it returns pid the child
    // has been reaped and the number may be reused, so pid is reset to -1 before throwing.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      throw std::runtime_error("atheme-services ended while starting\n" + LogText());
    }
    RawIrcClient c(Host(), Port());
    // Version 302 asks the server to list capabilities with their values; without it sasl would
    // come without its mechanisms.
    c.Send("CAP LS 302");
    auto ls = c.ReadUntil("CAP * LS", 5s);
    c.Send("QUIT");
    if (ls) {
      auto at = ls->find(" sasl=");
      if (at != std::string::npos) {
        // Skips the 6 characters of " sasl=" and cuts at the next space: " sasl=PLAIN,EXTERNAL
        // server-time" gives "PLAIN,EXTERNAL". With no space after it, the rest of the line is
        // taken.
        std::string value = ls->substr(at + 6);
        mechanisms = value.substr(0, value.find(' '));
        // An empty value keeps the loop polling, so a normal return means that mechanisms is
        // filled.
        if (!mechanisms.empty()) return;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("services did not link in time\n" + LogText());
}

std::string AthemeStack::nickServ(RawIrcClient& c, const std::string& text, const std::vector<std::string>& expect) {
  c.Send("PRIVMSG NickServ :" + text);
  // NickServ may say more (failed logins since the last one, hints); only
  // the expected answer ends the wait. On refusal everything it said is
  // returned for the message.
  std::string said;
  // One deadline covers the whole exchange: each read gets only the time that is left, so a
  // talkative NickServ can't stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line =
        c.ReadUntil(":NickServ!",
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!line) break;
    for (const auto& e : expect)
      if (line->find(e) != std::string::npos) return *line;
    said += (said.empty() ? "" : "\n") + *line;
  }
  // Nothing here marks a refusal, so callers search the result for the expected words again; an
  // empty result means NickServ said nothing.
  return said;
}

namespace {

// Completes IRC registration, which the server confirms with numeric 001. The user name is cut to
// 10 characters, while the nick is sent whole.
void registerRaw(RawIrcClient& c, const std::string& nick) {
  c.Send("NICK " + nick);
  c.Send("USER " + nick.substr(0, 10) + " 0 * :Atheme fixture");
  if (!c.ReadUntil(" 001 ", 20s)) throw std::runtime_error("the fixture's client " + nick + " did not register");
}

}  // namespace

void AthemeStack::RegisterAccount(const std::string& account, const std::string& password) {
  RawIrcClient c(Host(), Port());
  // REGISTER takes a password and an address but no account name: NickServ uses the current nick,
  // so the client must connect under the account's name.
  registerRaw(c, account);
  std::string reply = nickServ(c, "REGISTER " + password + " " + account + "@example.com", {"is now registered"});
  c.Send("QUIT");
  if (reply.find("is now registered") == std::string::npos)
    throw std::runtime_error("NickServ REGISTER " + account + ": " + (reply.empty() ? "no answer" : reply) + "\n" +
                             LogText());
}

void AthemeStack::AddCertificate(const std::string& account, const std::string& password,
                                 const std::string& fingerprint) {
  RawIrcClient c(Host(), Port());
  // A counter gives each call its own nick (certfix0, certfix1 and so on), so a connection left
  // from an earlier call doesn't clash. IDENTIFY names the account explicitly, so the nick needn't
  // match it.
  registerRaw(c, "certfix" + std::to_string(nextNick++));
  std::string id = nickServ(c, "IDENTIFY " + account + " " + password, {"now identified"});
  if (id.find("now identified") == std::string::npos)
    throw std::runtime_error("NickServ IDENTIFY " + account + ": " + (id.empty() ? "no answer" : id));
  // CERT ADD applies to the account the client is logged in to, so it has to follow a successful
  // IDENTIFY.
  std::string added = nickServ(c, "CERT ADD " + fingerprint, {"Added"});
  c.Send("QUIT");
  if (added.find("Added") == std::string::npos)
    throw std::runtime_error("NickServ CERT ADD: " + (added.empty() ? "no answer" : added));
}

}  // namespace irc::testing
