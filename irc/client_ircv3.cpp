// The client's IRCv3 calls beyond the library's own capabilities; the
// workings are in protocol_ircv3.cpp.
#include "irc/client.hpp"
#include "irc/core.hpp"

namespace irc {

// The line and its callback are taken by value and moved on, so handing them to the core makes no
// further copy here.
void Client::request(std::string line, RequestDone done) { core->Request(std::move(line), std::move(done)); }

Error Client::SendTagged(const TagMap& tags, std::string_view line) { return core->SendTagged(tags, line); }

// TAGMSG has no text part, so the state travels in the tag alone. It is passed on as given,
// without a check against known states.
Error Client::SendTyping(std::string_view targetName, std::string_view state) {
  return SendTagged({{"+typing", std::string(state)}}, "TAGMSG " + std::string(targetName));
}

// The text follows " :" so that it may contain spaces. The msgid goes in raw, because escaping tag
// values is left to SendTagged; escaping here too would do it twice.
Error Client::SendReply(std::string_view targetName, std::string_view msgid, std::string_view text) {
  std::string line = "PRIVMSG ";
  line.append(targetName).append(" :").append(text);
  return SendTagged({{"+draft/reply", std::string(msgid)}}, line);
}

std::vector<Client::Batch> Client::Batches(std::string_view ref) const { return core->OpenBatches(ref); }

std::vector<std::string> Client::Monitor(const std::vector<std::string>& nicks) { return core->Monitor(nicks); }

void Client::Unmonitor(const std::vector<std::string>& nicks) { core->Unmonitor(nicks); }

std::vector<std::string> Client::Online() const { return core->Online(); }

}  // namespace irc
