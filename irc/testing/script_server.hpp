#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace irc::testing {

using namespace std::chrono_literals;

// A scripted IRC server on loopback for protocol tests: it listens on
// 127.0.0.1 on a free port, accepts one client connection at a time, and lets
// the test write raw bytes to the client and read the client's lines.
class ScriptServer {
 public:
  struct TlsFiles {
    std::string certFile;  // server certificate chain (PEM)
    std::string keyFile;   // its private key (PEM)
    // Asks the client for a certificate (any is accepted, none is fine too),
    // so that PeerFingerprint can tell which one it presented.
    bool askClientCertificate = false;
  };

  ScriptServer();                       // plain TCP
  explicit ScriptServer(TlsFiles tls);  // TLS
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::string Address() const;  // "127.0.0.1:port"
  unsigned short Port() const;

  // Waits for the next client connection; false on timeout or a failed TLS
  // handshake. A new Accept replaces the previous connection.
  bool Accept(std::chrono::milliseconds timeout = 5s);
  // The SHA-256 fingerprint (lower-case hex) of the certificate the current
  // TLS client presented; empty when it presented none.
  std::string PeerFingerprint();
  // Writes raw bytes to the client.
  void Send(std::string_view raw);
  // Writes a line followed by "\r\n".
  void SendLine(std::string_view line);
  // The next line from the client without its "\r\n" (or "\n"); nullopt on
  // timeout or end of stream.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 5s);
  // Reads lines until one equals `line` exactly; false on timeout.
  bool ExpectLine(std::string_view line, std::chrono::milliseconds timeout = 5s);
  // Reads n lines; fewer on timeout.
  std::vector<std::string> ReadLines(std::size_t n, std::chrono::milliseconds timeout = 5s);
  // True when the client sends nothing within the window.
  bool Silent(std::chrono::milliseconds window = 200ms);
  // The raw bytes received so far that were not yet returned as lines.
  std::string Pending();
  // Stops reading from the client (so its writes eventually block) or resumes.
  void PauseReading(bool paused);
  // Closes the client connection (the server keeps listening).
  void Close();
  // Registers the client: answers its CAP LS with an empty listing and sends
  // 001 (with nick), 005 (with isupport tokens) and 422 after NICK/USER.
  // Returns false on timeout. Lines read meanwhile are discarded.
  bool Register(std::string_view nick = "Test",
                std::string_view isupport = "CHANTYPES=# PREFIX=(ov)@+ CHANMODES=beI,k,l,imnpst");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace irc::testing
