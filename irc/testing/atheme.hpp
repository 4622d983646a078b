#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "irc/testing/certs.hpp"
#include "irc/testing/inspircd.hpp"
#include "irc/testing/raw_irc_client.hpp"

namespace irc::testing {

struct AthemeOptions {
  // The server's options; the fixture adds its link, modules and TLS port.
  InspIRCdOptions Server;
  std::string Binary = "/usr/bin/atheme-services";
  // How long services may take to link and burst.
  std::chrono::milliseconds LinkTimeout{30000};
};

// Atheme services linked to a throw-away InspIRCd, for SASL against a real
// stack: the server loads sasl, services_account, sslinfo and spanningtree,
// and listens with TLS on TlsPort() where it asks for client certificates
// (their SHA-256 fingerprints reach services, for EXTERNAL); Atheme runs
// NickServ and SaslServ (PLAIN and EXTERNAL) on a fresh database. The
// constructor returns once services are linked and the server offers sasl,
// and throws std::runtime_error with both logs otherwise.
//
// Like InspIRCd, services die with the thread that started them; the
// directory is removed unless IRC_TEST_KEEP_DIRS is set.
class AthemeStack {
 public:
  explicit AthemeStack(AthemeOptions opts = {});
  ~AthemeStack();
  AthemeStack(const AthemeStack&) = delete;
  AthemeStack& operator=(const AthemeStack&) = delete;

  InspIRCd& Server() { return *server; }
  const std::string& Host() const { return server->Host(); }
  std::uint16_t Port() const { return server->Port(); }
  // TLS with client certificates requested; signed by Certs().CaFile.
  std::uint16_t TlsPort() const { return tlsPort; }
  const Certificates& Certs() const { return certs; }
  // The mechanisms the server advertises ("PLAIN,EXTERNAL").
  const std::string& Mechanisms() const { return mechanisms; }

  // Registers account with password through NickServ over a raw client, and
  // throws std::runtime_error with NickServ's answer when it refuses.
  void RegisterAccount(const std::string& account, const std::string& password);
  // Identifies to account and adds the certificate fingerprint (SHA-256 hex,
  // lower case) to it with NickServ CERT ADD; throws on refusal.
  void AddCertificate(const std::string& account, const std::string& password, const std::string& fingerprint);

  // Both logs: the server's and the services'.
  std::string LogText() const;

 private:
  void startServices();
  void stopServices();
  void waitLinked();
  // Sends text to NickServ from a registered raw client and returns the
  // first NickServ line that contains one of the expected words, or all it
  // said when none does within a few seconds.
  std::string nickServ(RawIrcClient& c, const std::string& text, const std::vector<std::string>& expect);

  AthemeOptions opts;
  std::string dir;
  Certificates certs;
  std::uint16_t linkPort = 0;
  std::uint16_t tlsPort = 0;
  std::string linkPassword;
  std::string mechanisms;
  std::unique_ptr<InspIRCd> server;
  pid_t pid = -1;
  int nextNick = 0;
};

}  // namespace irc::testing
