#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "irc/isupport/isupport.hpp"
#include "irc/list/list.hpp"

namespace irc {

namespace json {
class Writer;
}

// A serialisable snapshot of one target. A target's own State() leaves ID
// empty; the client fills it from its registry.
struct TargetState {
  std::string ID;                 // the ID the client registered the target under
  std::string Kind;               // "status", "channel" or "query"
  std::string Name;               // the target's name at the time of the snapshot
  std::vector<list::User> Users;  // "users" is left out when empty

  // Writes {"id", "kind", "name", "users"} as one object.
  void WriteJSON(json::Writer& w) const;
};

// A self-contained snapshot of the whole client.
struct ClientState {
  std::string ID;                             // the client's own ID, as Client::ID()
  std::string Nick;                           // the current nick, as Client::Nick()
  std::string User;                           // the user name others see (from WHO or CHGHOST); empty until known
  std::string Host;                           // the host others see (from WHO, CHGHOST or 396); empty until known
  std::optional<std::string> Account;         // "account", only when a login is configured
  bool Connected = false;                     // a connection is stored, as Client::Connected()
  bool Ready = false;                         // written under the key "quit"
  std::shared_ptr<isupport::State> ISupport;  // a copy of the ISUPPORT store; never null from Client::State
  std::vector<std::string> Caps;              // enabled capabilities, sorted
  std::vector<TargetState> Targets;           // every registered target, status first

  // Writes {"id", "nick", "user", "host", "account", "connected", "quit",
  // "isupport", "caps", "targets"} as one object, in that order.
  void WriteJSON(json::Writer& w) const;
  // Compact with indent 0, else laid out with that many spaces per level.
  bool MarshalJSON(std::string& out, int indent = 0) const;
};

}  // namespace irc
