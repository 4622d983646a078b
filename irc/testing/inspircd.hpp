#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "irc/testing/certs.hpp"

namespace irc::testing {

struct InspIRCdOptions {
  // Also listen with TLS, using a throw-away certificate for localhost,
  // 127.0.0.1 and ::1 signed by a throw-away CA (see CaFile()).
  bool Tls = false;
  // Seconds of silence after which the server pings a client (and drops it
  // when the PING goes unanswered for as long again).
  int PingFreq = 120;
  std::string ServerName = "irc.test";
  std::string Network = "TestNet";
  // Lines of the message of the day; empty gives the server's "no MOTD" (422).
  std::vector<std::string> Motd = {"Welcome to the test server."};
  // Further modules to load, by short name ("sasl", "monitor", ...).
  std::vector<std::string> ExtraModules;
  // Configuration text appended to the generated file as it is.
  std::string ExtraConfig;
  std::string Binary = "/usr/sbin/inspircd";
  std::string ModuleDir = "/usr/lib/inspircd/modules";
  // How long to wait for the server's ports to accept connections.
  std::chrono::milliseconds StartTimeout{20000};
};

// A throw-away InspIRCd 3 for tests, on free loopback ports, with its own
// configuration in a fresh temporary directory. The constructor returns once
// the ports accept connections and throws std::runtime_error (with the
// server's log in the message) if that does not happen in time. The
// destructor stops the server. Registration completes about a second after a
// client's last registration line: the server's housekeeping runs once a
// second, so tests should register their clients in parallel.
//
// The server is killed if the thread that started it ends (PR_SET_PDEATHSIG),
// so that a crashed test leaves no server behind: construct and Restart()
// from a thread that outlives the object. The directory is removed by the
// destructor unless IRC_TEST_KEEP_DIRS is set in the environment.
class InspIRCd {
 public:
  explicit InspIRCd(InspIRCdOptions opts = {});
  ~InspIRCd();
  InspIRCd(const InspIRCd&) = delete;
  InspIRCd& operator=(const InspIRCd&) = delete;

  const std::string& Host() const { return host; }  // "127.0.0.1"
  std::uint16_t Port() const { return port; }
  std::uint16_t TlsPort() const { return tlsPort; }  // 0 without TLS
  std::string Address() const;                       // "127.0.0.1:port"
  std::string TlsAddress() const;                    // "127.0.0.1:tlsport"
  // The CA that signed the TLS certificate; empty without TLS.
  const std::string& CaFile() const { return certs.CaFile; }
  const Certificates& Certs() const { return certs; }
  const std::string& Dir() const { return dir; }
  const std::string& ServerName() const { return opts.ServerName; }

  // An operator account (OPER name password) with every privilege, whose
  // password is made afresh for each server.
  const std::string& OperName() const { return operName; }
  const std::string& OperPassword() const { return operPassword; }

  // The server's own log and its standard output and error.
  std::string LogText() const;

  // Stops the server (dropping every client connection) and starts it again
  // on the same ports, returning when they accept connections again.
  void Restart();
  // Stops the server, which then refuses connections until Start().
  void Stop();
  void Start();
  bool Running() const { return pid > 0; }

 private:
  void writeConfig();
  void waitReady();

  InspIRCdOptions opts;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::uint16_t tlsPort = 0;
  std::string dir;
  std::string configFile;
  std::string logFile;
  std::string outFile;
  std::string operName = "tester";
  std::string operPassword;
  Certificates certs;
  pid_t pid = -1;
};

}  // namespace irc::testing
