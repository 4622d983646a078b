// A channel's user list under a random sequence of operations decoded from
// the input, against a model of its membership. After every operation:
//  - the members are those of the model, each under a distinct lower-cased
//    nick, and every lookup by nick finds its member (the index matches);
//  - PrefixedNick is the highest prefix followed by the nick;
//  - Patch and MessageFrom update the first member in display order whose
//    nick folds alike, found by a walk over all members;
//  - whenever the list has sorted itself since the last change that may
//    leave it unsorted (autosort off, the update step of a NAMES token, a new
//    PREFIX), its order equals a full sort: highest mode by IsModeHigher,
//    then lower-cased nick bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "irc/ircutil/casemap.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/list/list.hpp"

namespace {

using irc::ircutil::ToLower;

// Stops at the first disagreement, since later steps would build on a list that no longer matches
// the model.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "userlist_fuzz: %s\n", what);
    std::abort();
  }
}

// Case variants make the nicks collide, and the empty and the malformed one try the edges. One
// literal is split because a hex escape takes every hex digit after it, and the "e" would be read
// as part of it.
const char* const nickPool[] = {"alice", "Alice", "ALICE", "bob", "Bob", "carol", "dave", "erin", "zed",
                                "\xCE\xA3\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82",  // Σίσυφος
                                "\xCF\x83\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82",  // σίσυφος
                                ("stra\xC3\x9F"
                                 "e"),
                                "STRASSE", "\xC4\xB0stanbul", "istanbul", "x", "", "\xFF\xFEodd", "a_b", "[x]",
                                // Different members whose nicks all fold to "ss".
                                "ss", "\xC3\x9F", "\xC5\xBFs", "s\xC5\xBF", "\xE1\xBA\x9E"};
// The values include a reversed ranking, a mode longer than one byte, an empty value and one with
// more modes than prefixes.
const char* const prefixValues[] = {"(ov)@+", "(qaohv)~&@%+", "(vo)+@",  "(ohv)@%+", "(\xE2\x98\x83o)*@",
                                    "",       "(ov)@",        "(yqo)!~@"};
// 'n' is in none of the prefixValues, so it is never a permission mode here and must be refused or
// filtered out.
const char32_t modePool[] = {'q', 'a', 'o', 'h', 'v', 'y', 'n', 0x2603};
// 'x' is a prefix in none of the values; in a NAMES token it ends the prefixes and starts the
// nick.
const char32_t prefixPool[] = {'~', '&', '@', '%', '+', '!', '*', 'x'};

std::string pickNick(FuzzedDataProvider& in) {
  // One nick in sixteen is random. The small pool supplies the rest, so that operations often hit
  // a member that exists.
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return in.ConsumeRandomLengthString(8);
  return nickPool[in.ConsumeIntegralInRange<std::size_t>(0, std::size(nickPool) - 1)];
}

// Draws up to three characters in random order, possibly the same one twice, so a member may be
// given "oo". n is the size of the pool.
std::string pickChars(FuzzedDataProvider& in, const char32_t* pool, std::size_t n) {
  std::string out;
  int count = in.ConsumeIntegralInRange<int>(0, 3);
  for (int k = 0; k < count; ++k) irc::ircutil::AppendUTF8(out, pool[in.ConsumeIntegralInRange<std::size_t>(0, n - 1)]);
  return out;
}

// Holds references, so the store and the list must outlive it. Each operation brings model and
// mayBeUnsorted up to date before check runs.
struct Checker {
  irc::isupport::ISupport& is;
  irc::list::List& list;
  std::map<std::string, std::string> model;  // lower-cased nick -> nick
  // While this is set only the order goes unchecked; membership, lookups and prefixed nicks are
  // still tested.
  bool mayBeUnsorted = false;

  void check() {
    auto users = list.Users();
    require(users.size() == list.Size(), "Size disagrees with Users");
    std::map<std::string, std::string> seen;
    for (const auto& u : users) {
      // The second part of emplace's result is false when the key was there already, which reveals
      // two members such as "bob" and "Bob".
      require(seen.emplace(ToLower(u.Nick), u.Nick).second, "two members share a lower-cased nick");
      auto found = list.User(u.Nick);
      require(found && found->Nick == u.Nick, "the index does not find a member");
      require(list.Has(u.Nick), "Has does not find a member");
      auto first = irc::ircutil::DecodeFirst(u.Prefixes);
      // The first prefix is cut by its decoded size, as it may take several bytes. Prefixes "@+"
      // with the nick "bob" must give "@bob", and no prefixes the bare nick.
      require(u.PrefixedNick == u.Prefixes.substr(0, first.size) + u.Nick, "PrefixedNick is stale");
      require(list.PrefixedNick(u.Nick) == u.PrefixedNick, "PrefixedNick lookup disagrees");
    }
    // Both sides map the lower-cased nick to its spelling, so a lost member, an extra one and a
    // wrong spelling all show up.
    require(seen == model, "the members are not the model's");
    if (mayBeUnsorted) return;
    for (std::size_t k = 0; k + 1 < users.size(); ++k) {
      const auto& a = users[k];
      const auto& b = users[k + 1];
      char32_t ha = a.HighestMode(), hb = b.HighestMode();
      require(!is.IsModeHigher(hb, ha), "a lower rank before a higher one");
      // When neither mode is higher the two rank alike and the nicks decide. The comparison can be
      // strict because no two members share a lower-cased nick.
      if (!is.IsModeHigher(ha, hb)) require(ToLower(a.Nick) < ToLower(b.Nick), "nicks of one rank out of order");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  irc::isupport::ISupport is;
  // The first PREFIX is set before the list is built, so the list starts with a ranking in place.
  is.Set("PREFIX", prefixValues[in.ConsumeIntegralInRange<std::size_t>(0, std::size(prefixValues) - 1)]);
  irc::list::List list(is);
  Checker c{is, list, {}, false};
  // Mirrors the list's own setting, which is expected to be on at the start.
  bool autosort = true;
  // After an operation that sorts, the order is whole again exactly when
  // autosort is on.
  auto sorted = [&] { c.mayBeUnsorted = !autosort; };

  // Stops when the input is used up, since the provider would then go on returning fixed values,
  // and after 120 steps in any case.
  for (int step = 0; step < 120 && in.remaining_bytes() > 0; ++step) {
    // Cases 2 and 3 share one body, so mode changes come up twice as often as other operations; a
    // separate bool picks adding or removing.
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: {  // Insert
        irc::list::User u;
        u.Nick = pickNick(in);
        u.User = in.ConsumeBool() ? "u" : "";
        u.Host = in.ConsumeBool() ? "h.example" : "";
        u.Account = in.ConsumeBool() ? "acct" : "";
        u.Away = in.ConsumeBool() ? "gone" : "";
        // Modes and prefixes are drawn independently, so they need not match each other or the
        // current PREFIX.
        u.Modes = pickChars(in, modePool, std::size(modePool));
        u.Prefixes = pickChars(in, prefixPool, std::size(prefixPool));
        // Worked out before the call: an empty nick is refused, and so is "Bob" while "bob" is a
        // member.
        bool expect = !u.Nick.empty() && !c.model.count(ToLower(u.Nick));
        bool got = list.Insert(u);
        require(got == expect, "Insert answered wrongly");
        if (got) {
          c.model.emplace(ToLower(u.Nick), u.Nick);
          sorted();
          auto m = list.User(u.Nick);
          require(m && m->User == u.User && m->Host == u.Host && m->Account == u.Account && m->Away == u.Away,
                  "Insert lost a field");
          // Modes unknown to the current PREFIX must be filtered out on the way in.
          for (char32_t mode : irc::ircutil::DecodeUTF8(m->Modes))
            require(is.IsPermissionMode(mode), "Insert kept a stranger mode");
        }
        break;
      }
      case 1: {  // InsertFromNamesToken
        std::string prefixes = pickChars(in, prefixPool, std::size(prefixPool));
        std::string nick = pickNick(in);
        std::string token = prefixes + nick + (in.ConsumeBool() ? "!u@h" : "");
        // The nick the list will see: the token without its leading prefixes, up to "!".
        std::string_view rest(token);
        std::string tokenPrefixes, tokenModes;
        // Takes the token apart independently of the list. With "(ov)@+", "@+bob!u@h" gives the
        // prefixes "@+", the modes "ov" and the nick "bob". The first character that is no prefix
        // ends the loop.
        while (!rest.empty()) {
          auto f = irc::ircutil::DecodeFirst(rest);
          char32_t mode = is.Mode(f.c);
          if (mode == 0) break;
          tokenPrefixes.append(rest.substr(0, f.size));
          irc::ircutil::AppendUTF8(tokenModes, mode);
          rest.remove_prefix(f.size);
        }
        std::string parsed(rest.substr(0, rest.find('!')));
        bool expect = !parsed.empty() && !c.model.count(ToLower(parsed));
        // True means that a member was added. A token for an existing member answers false, even
        // when it updates that member.
        bool got = list.InsertFromNamesToken(token);
        require(got == expect, "InsertFromNamesToken answered wrongly");
        if (got) {
          c.model.emplace(ToLower(parsed), parsed);
          sorted();
        } else if (auto m = list.User(parsed); m && m->Nick == parsed) {
          // The token's modes replace the old ones entirely. This is checked only when the
          // spelling matches exactly, not when the nicks are equal just after lower-casing.
          require(m->Prefixes == tokenPrefixes && m->Modes == tokenModes, "a NAMES token did not update the modes");
          // The update does not sort, even with autosort on, so a changed rank may leave the
          // member in the wrong place.
          c.mayBeUnsorted = true;
        }
        break;
      }
      case 2:
      case 3: {  // AddMode, RemoveMode
        bool add = in.ConsumeBool();
        std::string nick = pickNick(in);
        char32_t mode = modePool[in.ConsumeIntegralInRange<std::size_t>(0, std::size(modePool) - 1)];
        // Taken before the change, so that the old modes can be compared with the new ones.
        auto before = list.User(nick);
        // The answer depends only on the mode and the membership: adding a mode already held, or
        // removing one not held, still answers true.
        bool expect = is.IsPermissionMode(mode) && c.model.count(ToLower(nick));
        bool got = add ? list.AddMode(nick, mode) : list.RemoveMode(nick, mode);
        require(got == expect, "AddMode or RemoveMode answered wrongly");
        if (got) {
          auto after = list.User(nick);
          require(after.has_value(), "the member vanished");
          std::u32string modes = irc::ircutil::DecodeUTF8(after->Modes);
          std::u32string old = irc::ircutil::DecodeUTF8(before->Modes);
          auto count = [&](const std::u32string& s) { return std::count(s.begin(), s.end(), mode); };
          if (add)
            require(count(modes) >= 1, "AddMode did not add");
          else
            require(count(modes) == std::max<long>(0, count(old) - 1), "RemoveMode did not remove one");
          // The list sorts only when the highest mode changed. Otherwise the flag must keep its
          // value, as an earlier disorder is still there.
          if (before->HighestMode() != after->HighestMode()) sorted();
        }
        break;
      }
      case 4: {  // Rename
        std::string from = pickNick(in), to = pickNick(in);
        auto it = c.model.find(ToLower(from));
        // A member may be renamed to its own nick or to another casing of it, such as "bob" to
        // "Bob", although that key is taken. An empty new nick or another member's is refused.
        bool expect = it != c.model.end() &&
                      (from == to || (!to.empty() && (!c.model.count(ToLower(to)) || ToLower(to) == ToLower(from))));
        bool got = list.Rename(from, to);
        require(got == expect, "Rename answered wrongly");
        if (got && from != to) {
          // The old entry goes first: when only the casing changes the key is the same, and
          // emplace would keep the old spelling.
          c.model.erase(it);
          c.model.emplace(ToLower(to), to);
          sorted();
        }
        break;
      }
      case 5: {  // Remove
        std::string nick = pickNick(in);
        // The erase count gives the expected answer and updates the model in one step. Removing a
        // member cannot disturb the order of the others, so the flag is left alone.
        bool expect = c.model.erase(ToLower(nick)) > 0;
        require(list.Remove(nick) == expect, "Remove answered wrongly");
        require(!list.Has(nick), "a removed member is still found");
        break;
      }
      case 6: {  // Patch, or MessageFrom, which patches only the account
        std::string nick = pickNick(in);
        bool viaMessage = in.ConsumeBool();
        irc::list::UserPatch p;
        p.User = in.ConsumeBool() ? "pu" : "";
        p.Host = in.ConsumeBool() ? "ph" : "";
        p.Account = in.ConsumeBool() ? "pa" : "";
        p.ClearAccount = in.ConsumeBool();
        p.Away = in.ConsumeBool() ? "pw" : "";
        p.ClearAway = in.ConsumeBool();
        // Everything but the account returns to its default, so the expectation below serves both
        // calls.
        if (viaMessage) p = {.Account = p.Account};
        auto before = list.Users();
        // The size stands for no match, an index the loops below never reach.
        std::size_t target = before.size();
        for (std::size_t k = 0; k < before.size(); ++k) {
          // Folding matches more than lower-casing does, so several members can match one nick,
          // and the first in display order is the one to be patched.
          if (irc::ircutil::EqualFold(before[k].Nick, nick)) {
            target = k;
            break;
          }
        }
        if (viaMessage) {
          auto want = list.PrefixedNick(nick);
          // A marker value: when no member is found, MessageFrom must leave the output string as
          // it was.
          std::string got = "unset";
          require(list.MessageFrom(nick, p.Account, got) == want.has_value(), "MessageFrom answered wrongly");
          require(got == want.value_or("unset"), "MessageFrom gave another prefixed nick");
        } else {
          require(list.Patch(nick, p) == (target < before.size()), "Patch answered wrongly");
        }
        auto after = list.Users();
        require(after.size() == before.size(), "Patch changed the membership");
        for (std::size_t k = 0; k < after.size(); ++k) {
          // A patch never sorts or changes modes, so members can be compared index by index.
          require(after[k].Nick == before[k].Nick && after[k].Modes == before[k].Modes, "Patch moved a member");
          auto want = before[k];
          if (k == target) {
            // An empty account means no change unless ClearAccount is set, and a given account
            // wins over the flag. Away follows the same rule.
            if (!p.Account.empty() || p.ClearAccount) want.Account = p.Account;
            if (!p.Away.empty() || p.ClearAway) want.Away = p.Away;
            // User and host have no clearing flag, so an empty value leaves the old one.
            if (!p.User.empty()) want.User = p.User;
            if (!p.Host.empty()) want.Host = p.Host;
          }
          require(after[k].User == want.User && after[k].Host == want.Host && after[k].Account == want.Account &&
                      after[k].Away == want.Away,
                  "Patch changed the wrong fields or member");
        }
        break;
      }
      case 7: {  // SetAutoSort: sorts, except when turning off what is already off
        bool on = in.ConsumeBool();
        list.SetAutoSort(on);
        // Needs the previous setting, so autosort is updated only afterwards. Going from off to
        // off sorts nothing and keeps the flag.
        if (on || autosort) c.mayBeUnsorted = false;
        autosort = on;
        break;
      }
      case 8:  // a new PREFIX from the server
        // The new value can change how modes rank while the list stays as it was, so the order may
        // be wrong until the next sort.
        is.Set("PREFIX", prefixValues[in.ConsumeIntegralInRange<std::size_t>(0, std::size(prefixValues) - 1)]);
        c.mayBeUnsorted = true;
        break;
      case 9:
        // Clears in one of eight such steps, so that the list usually has time to grow.
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
          list.Clear();
          c.model.clear();
        }
        break;
    }
    // Runs even when the operation was refused, which shows that a refusal changed nothing in the
    // membership.
    c.check();
  }
  return 0;
}
