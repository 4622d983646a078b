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
  std::string ID;
  std::string Kind;
  std::string Name;
  std::vector<list::User> Users;  // "users" is left out when empty

  void WriteJSON(json::Writer& w) const;
};

// A self-contained snapshot of the whole client.
struct ClientState {
  std::string ID;
  std::string Nick;
  std::string User;
  std::string Host;
  std::optional<std::string> Account;  // "account", only when a login is configured
  bool Connected = false;
  bool Ready = false;  // written under the key "quit"
  std::shared_ptr<isupport::State> ISupport;
  std::vector<std::string> Caps;  // enabled capabilities, sorted
  std::vector<TargetState> Targets;

  void WriteJSON(json::Writer& w) const;
  // Compact with indent 0, else laid out with that many spaces per level.
  bool MarshalJSON(std::string& out, int indent = 0) const;
};

}  // namespace irc
