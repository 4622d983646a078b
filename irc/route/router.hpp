#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "irc/channel.hpp"
#include "irc/event.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/route/registry.hpp"
#include "irc/target.hpp"

namespace irc {
class Client;
}

namespace irc::detail {

// A client's targets and the routing of events to the targets they concern,
// by the server's case mapping and STATUSMSG prefixes. Runs on the client's
// strand and holds no lock: the core takes its own around the changes of the
// registry, which other threads read.
class Router {
 public:
  Registry& Registered() { return registry; }
  const Registry& Registered() const { return registry; }

  // ISUPPORT CASEMAPPING (empty: rfc1459) and STATUSMSG of the connection.
  const std::string& CaseMapping() const { return casemapping; }
  void SetCaseMapping(std::string_view value) { casemapping.assign(value); }
  void SetStatusPrefixes(std::string_view value) { statusPrefixes.assign(value); }

  // The channel of that name by the case mapping, or null.
  std::shared_ptr<irc::Channel> ChannelNamed(std::string_view name) const;
  // "@#chan" (or "@+#chan") as "#chan": a STATUSMSG recipient is the
  // channel's traffic. Other recipients as they are.
  std::string_view WithoutStatusPrefix(std::string_view recipient, const isupport::ISupport& isupport) const;

  // Lets the target handle the event (given the client facade, when there is
  // one) and attaches it. Null targets are passed over.
  void ToTarget(const TargetPtr& target, Event& event, Client* client);
  // The same for the channel of that name, with the sender's prefixed nick;
  // false when the client has no such channel.
  bool ToChannel(std::string_view name, Event& event, Client* client);
  // Every target the event's sender concerns: the channels that list who
  // (all channels when who is empty), the query with who, and the status
  // target when the sender is ownNick.
  void ToConcerned(std::string_view who, Event& event, Client* client, std::string_view ownNick);

 private:
  void deliver(const TargetPtr& target, Event& event, Client* client);
  void setPrefixedNick(Event& event, const irc::Channel& channel);

  Registry registry;
  std::string casemapping;
  std::string statusPrefixes;
  std::string prefixedBuffer;  // swapped with the render tag, so both keep their storage
};

}  // namespace irc::detail
