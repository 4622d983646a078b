#pragma once

#include "irc/handlers/commands.hpp"

namespace irc {
class Client;
}

namespace irc::handlers::detail {

// Commands carried out by a client: what the registered handlers wrap the
// client they are called with in. It only borrows the client, for the length
// of one handler call.
class ClientCommands final : public Commands {
 public:
  // Borrows client, which must outlive this object.
  explicit ClientCommands(Client& client) : client(client) {}

  Error Send(std::string_view line) override;
  void SendQueued(std::string line) override;
  void SendCTCP(std::string_view verb, std::string_view targetName, bool reply, std::string_view text) override;
  void EmitNonBlocking(Event event) override;
  int PrivmsgOverhead(std::string_view targetName, bool action) const override;
  bool CapEnabled(std::string_view name) const override;
  std::string Nick() const override;
  std::string User() const override;
  std::string Host() const override;

 private:
  Client& client;
};

}  // namespace irc::handlers::detail
