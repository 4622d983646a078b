#include "irc/client.hpp"

namespace irc {

// A CTCP message is the verb and its text between two 0x01 bytes, inside a
// PRIVMSG for a request and a NOTICE for a reply, so that a reply never
// triggers an automatic answer in turn.
void Client::SendCTCP(std::string_view verb, std::string_view targetName, bool reply, std::string_view text) {
  SendQueuedf("%s %s :\001%s %s\001", reply ? "NOTICE" : "PRIVMSG", targetName, verb, text);
}

}  // namespace irc
