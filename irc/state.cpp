/*
 * Turns the snapshot structs into JSON by driving one json::Writer. MarshalJSON sets the writer
 * over the caller's string, ClientState::WriteJSON opens the outer object, and targets and their
 * users then write themselves into that same writer, so the order of the calls is the order of the
 * output.
 */
#include "irc/state.hpp"

#include <mutex>

#include "irc/client.hpp"
#include "irc/json/writer.hpp"

namespace irc {

void TargetState::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("kind", Kind);
  w.Field("name", Name);
  if (!Users.empty()) {
    w.Key("users");
    w.BeginArray();
    for (const auto& u : Users) u.WriteJSON(w);
    w.EndArray();
  }
  w.EndObject();
}

void ClientState::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("nick", Nick);
  w.Field("user", User);
  w.Field("host", Host);
  // Without an account the key is left out rather than written as null.
  if (Account) w.Field("account", *Account);
  w.Field("connected", Connected);
  // The ready flag has always been published under this key; readers of the
  // snapshot depend on it.
  w.Field("quit", Ready);
  w.Key("isupport");
  // The key is already written, so a null store still has to put a value after it.
  if (ISupport) {
    ISupport->WriteJSON(w);
  } else {
    w.Null();
  }
  w.Key("caps");
  w.BeginArray();
  for (const auto& c : Caps) w.String(c);
  w.EndArray();
  w.Key("targets");
  w.BeginArray();
  for (const auto& t : Targets) t.WriteJSON(w);
  w.EndArray();
  w.EndObject();
}

bool ClientState::MarshalJSON(std::string& out, int indent) const {
  json::Writer w(out, indent);
  WriteJSON(w);
  return true;
}

}  // namespace irc
