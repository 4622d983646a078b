/*
 * Passes the calls of the Commands interface straight on to the borrowed Client, so that handler
 * logic acts on a live connection. Nothing is stored or checked here, and results come back
 * unchanged. The header only forward-declares Client, so these bodies have to stand where its full
 * type is known.
 */
#include "irc/handlers/detail/client_commands.hpp"

#include <utility>

#include "irc/client.hpp"

namespace irc::handlers::detail {

Error ClientCommands::Send(std::string_view line) { return client.Send(line); }
void ClientCommands::SendQueued(std::string line) { client.SendQueued(std::move(line)); }
void ClientCommands::SendCTCP(std::string_view verb, std::string_view targetName, bool reply, std::string_view text) {
  client.SendCTCP(verb, targetName, reply, text);
}
void ClientCommands::EmitNonBlocking(Event event) { client.EmitNonBlocking(std::move(event)); }
int ClientCommands::PrivmsgOverhead(std::string_view targetName, bool action) const {
  return client.PrivmsgOverhead(targetName, action);
}
bool ClientCommands::CapEnabled(std::string_view name) const { return client.CapEnabled(name); }
std::string ClientCommands::Nick() const { return client.Nick(); }
std::string ClientCommands::User() const { return client.User(); }
std::string ClientCommands::Host() const { return client.Host(); }

}  // namespace irc::handlers::detail
