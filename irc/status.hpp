#pragma once

#include "irc/target.hpp"

namespace irc {

// The server itself: the one target every client has, registered first and
// never removed. Events that concern no other target are shown here.
class Status final : public Target {
 public:
  void Handle(Event& event, Client& client) override;
  std::string_view Kind() const override { return "status"; }
  std::string Name() const override { return "Status"; }
  // Kind "status" and name "Status"; the status target keeps no other state.
  TargetState State() const override;
};

}  // namespace irc
