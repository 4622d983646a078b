#include "irc/channel.hpp"

#include <optional>
#include <string_view>

#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/route/modes.hpp"
#include "irc/wire/event_access.hpp"
#include "irc/wire/tag_access.hpp"

namespace irc {

namespace {

bool loggedOut(std::string_view account) { return account.empty() || account == "*"; }

// RPL_NAMREPLY's member list: "[prefix]<nick>{ [prefix]<nick>}". Empty
// pieces (doubled or trailing spaces) name nobody and are skipped.
// The change to one member that an AWAY, ACCOUNT or CHGHOST line tells, or
// nothing for other events.
std::optional<list::UserPatch> memberChange(std::string_view name, const Event& event) {
  list::UserPatch patch;
  if (name == "packet.away") {
    // away-notify: "AWAY :<message>" when going away, "AWAY" when back.
    patch.Away = event.Arg(0);
    patch.ClearAway = patch.Away.empty();
  } else if (name == "packet.account") {
    if (loggedOut(event.Arg(0)))
      patch.ClearAccount = true;
    else
      patch.Account = event.Arg(0);
  } else if (name == "packet.chghost") {
    patch.User = event.Arg(0);
    patch.Host = event.Arg(1);
  } else {
    return std::nullopt;
  }
  return patch;
}

}  // namespace

Channel::Channel(std::string name, isupport::ISupport& isupport)
    : name(std::move(name)), userlist(list::List::New(isupport)) {}

void Channel::Handle(Event& event, Client& client) {
  // A view: its comparisons look at the size before the bytes.
  const std::string_view ev = event.Name();
  list::List& users = *userlist;

  // Messages come first: they are by far the most frequent channel events.
  if (ev == "packet.privmsg" || ev == "ctcp.action") {
    // The router already recorded the account as it took the prefixed nick.
    if (detail::EventAccess::SenderLookedUp(event)) return;
    if (auto account = detail::TagAccess::Peek(event.Tags, "account"); account && !account->empty()) {
      list::UserPatch patch;
      patch.Account = std::string(*account);
      users.Patch(event.Nick, patch);
    }
  } else if (ev == "packet.353") {
    // RPL_NAMREPLY: "<client> <symbol> <channel> :<members>", read by
    // position so that a one-member reply sent without the colon reads the same.
    users.SetAutoSort(false);
    users.InsertFromNamesTokens(event.Arg(3));
  } else if (ev == "packet.366") {
    users.SetAutoSort(true);
  } else if (ev == "packet.join") {
    list::User& user = joiner;
    user.Nick = event.Nick;
    user.User = event.User;
    user.Host = event.Host;
    // extended-join: "JOIN <channel> <account> :<realname>", "*" when logged out.
    if (!loggedOut(event.Arg(1)))
      user.Account = event.Arg(1);
    else
      user.Account.clear();
    users.Insert(user);
  } else if (ev == "packet.part" || ev == "packet.quit") {
    users.Remove(event.Nick);
  } else if (ev == "packet.kick") {
    users.Remove(event.Arg(1));
  } else if (ev == "packet.nick") {
    users.Rename(event.Nick, event.Arg(0));
  } else if (ev == "packet.mode") {
    handleMode(event, client.ISupport());
  } else if (auto patch = memberChange(ev, event)) {
    users.Patch(event.Nick, *patch);
  }
}

// "MODE <channel> <modes> <args>...": the permission modes change the members.
void Channel::handleMode(const Event& event, isupport::ISupport& isupport) {
  detail::WalkModes(event, 1, isupport, [&](char32_t mode, bool adding, std::string_view arg) {
    if (!isupport.IsPermissionMode(mode)) return;
    if (adding)
      userlist->AddMode(arg, mode);
    else
      userlist->RemoveMode(arg, mode);
  });
}

TargetState Channel::State() const {
  TargetState s;
  s.Kind = "channel";
  s.Name = name;
  s.Users = userlist->Users();
  return s;
}

list::Immutable Channel::UserList() const { return userlist->Immutable(); }

}  // namespace irc
