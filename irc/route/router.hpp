#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "irc/channel.hpp"
#include "irc/event.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/route/registry.hpp"
#include "irc/target.hpp"

namespace irc::detail {

// How a routed event reaches a target: the core lets the target handle it
// with the client's facade, and reports what the target throws.
class TargetHandling {
 public:
  virtual void HandleInTarget(const TargetPtr& target, Event& event) = 0;

 protected:
  ~TargetHandling() = default;
};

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

  // Lets the target handle the event (through handling) and attaches it.
  // Null targets are passed over.
  void ToTarget(const TargetPtr& target, Event& event, TargetHandling& handling);
  // The same for the channel of that name, with the sender's prefixed nick;
  // false when the client has no such channel.
  bool ToChannel(std::string_view name, Event& event, TargetHandling& handling);
  // Every target the event's sender concerns: the channels that list who
  // (all channels when who is empty), the query with who, and the status
  // target when the sender is ownNick.
  void ToConcerned(std::string_view who, Event& event, TargetHandling& handling, std::string_view ownNick,
                   const TargetPtr& status);

 private:
  void deliver(const TargetPtr& target, Event& event, TargetHandling& handling);
  void setPrefixedNick(Event& event, const irc::Channel& channel);

  Registry registry;
  std::string casemapping;
  std::string statusPrefixes;
  std::string prefixedBuffer;               // swapped with the render tag, so both keep their storage
  std::vector<TargetPtr> concernedTargets;  // ToConcerned's list, kept for its storage
};

}  // namespace irc::detail
