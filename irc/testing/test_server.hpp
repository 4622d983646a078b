#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "irc/testing/certs.hpp"

namespace irc::testing {

// What every throw-away server for tests is configured with.
struct TestServerOptions {
  // Also listen with TLS, using a throw-away certificate for localhost,
  // 127.0.0.1 and ::1 signed by a throw-away CA (see CaFile()).
  bool Tls = false;
  // Seconds of silence after which the server pings a client (and drops it
  // when the PING goes unanswered for about as long again).
  int PingFreq = 120;
  std::string ServerName = "irc.test";
  std::string Network = "TestNet";
  // Lines of the message of the day; empty gives the server's "no MOTD" (422).
  std::vector<std::string> Motd = {"Welcome to the test server."};
  // How long to wait for the server's ports to accept connections.
  std::chrono::milliseconds StartTimeout{20000};
};

// A real IRC server for tests, on free loopback ports, with its own
// configuration in a fresh temporary directory: no DNS or ident look-ups,
// flood limits that never throttle a test, an operator account and, with
// Tls, a TLS port. Made by StartTestServer, which returns once the ports
// accept connections and throws std::runtime_error (with the server's log in
// the message) if that does not happen in time. The destructor stops the
// server by its PID.
//
// The server is killed if the thread that started it ends (PR_SET_PDEATHSIG),
// so that a crashed test leaves no server behind: start and Restart() from a
// thread that outlives the object. Run as root, servers that refuse root run
// as "nobody". The directory is removed by the destructor unless
// IRC_TEST_KEEP_DIRS is set in the environment.
class TestServer {
 public:
  virtual ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "inspircd", "ngircd" or "hybrid".
  const std::string& Kind() const { return kind; }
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

  // An operator account (OPER name password) that may KILL and DIE, whose
  // password is made afresh for each server.
  const std::string& OperName() const { return operName; }
  const std::string& OperPassword() const { return operPassword; }

  // The server's own logs and its standard output and error.
  std::string LogText() const;

  // Stops the server (dropping every client connection) and starts it again
  // on the same ports, returning when they accept connections again.
  void Restart();
  // Stops the server, which then refuses connections until Start().
  void Stop();
  void Start();
  bool Running() const { return pid > 0; }

 protected:
  TestServer(std::string kind, TestServerOptions opts);
  // Picks the ports, writes the configuration and starts the server, with
  // new ports when another process took one first. Derived constructors call
  // it last.
  void launch();

  // The server's configuration for the current ports, written into Dir().
  virtual void writeConfig() = 0;
  // The program and its arguments.
  virtual std::vector<std::string> command() const = 0;
  // Whether the server's output says that it could not bind a port.
  virtual bool bindFailed(const std::string& output) const = 0;
  // Whether the server must not run as root.
  virtual bool refusesRoot() const { return false; }

  const TestServerOptions opts;
  std::string dir;
  std::uint16_t port = 0;
  std::uint16_t tlsPort = 0;
  Certificates certs;
  std::string operName = "tester";
  std::string operPassword;
  std::vector<std::string> logFiles;  // shown by LogText beside the output
  std::string outFile;                // standard output and error

 private:
  void waitReady();

  const std::string kind;
  std::string host = "127.0.0.1";
  pid_t pid = -1;
};

// Starts a server of that kind (one of TestServerKinds()); throws
// std::invalid_argument for an unknown kind.
std::unique_ptr<TestServer> StartTestServer(std::string_view kind, TestServerOptions opts = {});
// Every kind of server the tests run against.
const std::vector<std::string>& TestServerKinds();

// A user to run a server as.
struct Account {
  uid_t uid;
  gid_t gid;
};

// Starts a server's process for a test: args run in dir with standard input
// from /dev/null and standard output and error appended to outFile, leaving
// no core file and killed when the test process dies; as `as` when given
// (servers that refuse to run as root). Throws std::runtime_error when it
// cannot start.
pid_t StartProcess(std::vector<std::string> args, const std::string& dir, const std::string& outFile,
                   const Account* as = nullptr);
// Ends a child process: SIGTERM, SIGKILL after five seconds; sets pid to -1.
void StopProcess(pid_t& pid);

// A loopback port that was free a moment ago (for a server's further ports).
std::uint16_t FreeLoopbackPort();

// Helpers for the servers' configuration files.
std::string ReadTextFile(const std::string& path);
// The template testdata/servers/<name> with each @KEY@ replaced by its value;
// throws std::runtime_error for a key the values do not name.
std::string FillServerTemplate(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values);
void WriteTextFile(const std::string& path, const std::string& text);

}  // namespace irc::testing
