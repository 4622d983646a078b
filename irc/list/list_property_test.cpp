// Random sequences of list operations checked against a plain model: a vector
// that is fully re-sorted whenever the list is meant to sort itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "irc/ircutil/casemap.hpp"
#include "irc/list/list.hpp"

namespace irc::list {
namespace {

using ircutil::ToLower;

// Keeps members in one vector whose order is the display order. It reads ranks from the same
// ISupport as the list under test, and a changed PREFIX moves nobody until an operation calls
// sort.
class Model {
 public:
  explicit Model(isupport::ISupport& is) : is(is) {}

  // Takes its argument by value, so the normalising below stays invisible to the caller;
  // InsertFromNamesToken relies on this to store a present member's modes in token order.
  bool Insert(User u) {
    if (u.Nick.empty()) return false;
    if (!u.Modes.empty()) {
      u.Modes = is.SortModes(u.Modes);
      // With fewer prefixes than modes, the prefixes are derived afresh: under "(ov)@+", Modes
      // "vo" with no prefixes become "ov" and "@+". Otherwise the given ones are only sorted.
      u.Prefixes = ircutil::DecodeUTF8(u.Prefixes).size() < ircutil::DecodeUTF8(u.Modes).size()
                       ? is.Prefixes(u.Modes)
                       : is.SortPrefixes(u.Prefixes);
    }
    if (u.Modes.empty()) u.Prefixes.clear();
    u.updatePrefixedNick();
    if (find(u.Nick)) return false;
    users.push_back(u);
    if (autosort) sort();
    return true;
  }

  // For "@+bob!u@h" the loop stops at i = 2 with Modes "ov", leaving nick "bob", user "u" and host
  // "h".
  bool InsertFromNamesToken(std::string_view token) {
    User u;
    std::size_t i = 0;
    while (i < token.size()) {
      // The cast keeps a byte of 0x80 or above, such as the first of "ß", from being sign-extended
      // where char is signed.
      char32_t m = is.Mode(static_cast<unsigned char>(token[i]));
      if (!m) break;
      u.Prefixes += token[i];
      u.Modes += static_cast<char>(m);
      ++i;
    }
    std::string name(token.substr(i));
    auto bang = name.find('!');
    u.Nick = name.substr(0, bang);
    if (bang != std::string::npos) {
      std::string rest = name.substr(bang + 1);
      auto at = rest.find('@');
      // User and host are taken only if the rest has exactly one '@' and no further '!'; otherwise
      // both stay empty.
      if (at != std::string::npos && rest.find('@', at + 1) == std::string::npos &&
          rest.find('!') == std::string::npos) {
        u.User = rest.substr(0, at);
        u.Host = rest.substr(at + 1);
      }
    }
    if (Insert(u)) return true;
    for (auto& m : users) {
      // The comparison is exact, while Insert refuses any letter case: a token for "Eve" leaves a
      // present "eve" untouched. Nothing is sorted here, so the member keeps its place even if its
      // rank changed.
      if (m.Nick == u.Nick) {
        m.Modes = u.Modes;
        m.Prefixes = u.Prefixes;
        m.updatePrefixedNick();
        break;
      }
    }
    return false;
  }

  bool ChangeMode(const std::string& nick, char32_t mode, bool add) {
    if (!is.IsPermissionMode(mode)) return false;
    User* u = find(nick);
    if (!u) return false;
    auto at = u->Modes.find(static_cast<char>(mode));
    // Adding a mode already held, or removing one not held, succeeds without touching the order.
    if (add == (at != std::string::npos)) return true;
    char32_t highest = u->HighestMode();
    if (add) {
      u->Modes = is.SortModes(u->Modes + static_cast<char>(mode));
      u->Prefixes = is.Prefixes(u->Modes);
    } else {
      // Removal cuts out one character and its prefix, so the rest keep their order, whereas
      // adding rebuilds both strings. Taking v from "ov" leaves the highest mode at o and causes
      // no sort; taking o does.
      u->Modes.erase(at, 1);
      if (char32_t p = is.Prefix(mode)) {
        auto pa = u->Prefixes.find(static_cast<char>(p));
        if (pa != std::string::npos) u->Prefixes.erase(pa, 1);
      }
    }
    u->updatePrefixedNick();
    if (autosort && u->HighestMode() != highest) sort();
    return true;
  }

  bool Rename(const std::string& from, const std::string& to) {
    User* u = find(from);
    if (!u) return false;
    // An identical name returns before the sort below, which could otherwise move other members
    // after a PREFIX change.
    if (from == to) return true;
    User* t = find(to);
    // For bob to Bob, find returns the same member, so t equals u and the rename goes ahead.
    if ((t && t != u) || to.empty()) return false;
    u->Nick = to;
    u->updatePrefixedNick();
    if (autosort) sort();
    return true;
  }

  bool Remove(const std::string& nick) {
    User* u = find(nick);
    if (!u) return false;
    users.erase(users.begin() + (u - users.data()));
    return true;
  }

  bool Patch(const std::string& nick, const UserPatch& p) {
    for (auto& u : users) {
      // Matching uses EqualFold, not the ToLower of find, so two separate members may both match;
      // the earlier in display order takes the patch.
      if (!ircutil::EqualFold(u.Nick, nick)) continue;
      // A non-empty text wins over its Clear flag; the flag alone assigns the empty string.
      if (!p.Account.empty() || p.ClearAccount) u.Account = p.Account;
      if (!p.Away.empty() || p.ClearAway) u.Away = p.Away;
      if (!p.User.empty()) u.User = p.User;
      if (!p.Host.empty()) u.Host = p.Host;
      return true;
    }
    return false;
  }

  // Turning sorting off while it is already off leaves the order alone.
  void SetAutoSort(bool on) {
    if (!on && !autosort) return;
    autosort = on;
    sort();
  }

  std::vector<User> users;

 private:
  // The pointer refers into users, so it is good only until the vector is next changed or sorted.
  User* find(const std::string& nick) {
    for (auto& u : users) {
      if (ToLower(u.Nick) == ToLower(nick)) return &u;
    }
    return nullptr;
  }

  // Highest mode by IsModeHigher; two modes that neither outranks fall
  // through to the nick, like two members of one rank.
  void sort() {
    std::sort(users.begin(), users.end(), [&](const User& a, const User& b) {
      char32_t ha = a.HighestMode(), hb = b.HighestMode();
      if (ha != hb) {
        if (is.IsModeHigher(ha, hb)) return true;
        if (is.IsModeHigher(hb, ha)) return false;
      }
      // Nicks are unique after ToLower, so this never ties, and the instability of std::sort
      // cannot show.
      return ToLower(a.Nick) < ToLower(b.Nick);
    });
  }

  isupport::ISupport& is;
  bool autosort = true;
};

void expectSame(const List& list, const Model& model, int step) {
  auto got = list.Users();
  ASSERT_EQ(got.size(), model.users.size()) << "step " << step;
  ASSERT_EQ(list.Size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const User& g = got[i];
    const User& w = model.users[i];
    ASSERT_EQ(g.Nick, w.Nick) << "step " << step << " at " << i;
    ASSERT_EQ(g.Modes, w.Modes) << "step " << step << " " << g.Nick;
    ASSERT_EQ(g.Prefixes, w.Prefixes) << "step " << step << " " << g.Nick;
    ASSERT_EQ(g.PrefixedNick, w.PrefixedNick);
    ASSERT_EQ(g.Account, w.Account);
    ASSERT_EQ(g.Host, w.Host);
    // The index finds every member under any letter case.
    auto found = list.User(ircutil::ToUpperSimple(g.Nick));
    // The upper-casing must map character by character: expanding "ß" to "SS" would look up
    // another nick of the pool.
    ASSERT_TRUE(found) << g.Nick;
    ASSERT_EQ(found->Nick, g.Nick);
  }
}

class ListProperty : public ::testing::TestWithParam<unsigned> {};

TEST_P(ListProperty, MatchesModel) {
  std::mt19937 rng(GetParam());
  // Returns a copy, which lets callers pass a temporary vector. An empty vector would make size()
  // - 1 wrap round.
  auto pick = [&](auto const& v) { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
  // A small pool makes collisions frequent, with several nicks differing only in letter case or
  // folding, such as "Dd" and "dD".
  const std::vector<std::string> pool = {"a", "B",     "c",     "Dd", "dD",           "eve", "Eve", "ss", "SS", "ß",
                                         "ẞ", "Ärger", "ärger", "k",  "\xE2\x84\xAA", "zed", "Zoe", "m1", "m2", "q"};
  // A character that the current PREFIX does not list becomes part of the nick: under "(ov)@+",
  // "~eve" is a member named "~eve".
  const std::vector<std::string> prefixes = {"", "", "@", "+", "@+", "+@", "~", "%", "~@"};
  const std::vector<std::string> prefixValues = {"(ov)@+", "(qov)~@+", "(vo)+@", "(ohv)@%+", "(x)~"};
  // No PREFIX value above lists n, so that mode must be refused at every step.
  const std::vector<char32_t> modes = {U'o', U'v', U'q', U'h', U'x', U'n'};

  isupport::ISupport is;
  is.Set("PREFIX", "(ov)@+");
  List list(is);
  Model model(is);
  for (int step = 0; step < 3000; ++step) {
    int op = std::uniform_int_distribution<int>(0, 99)(rng);
    std::string nick = pick(pool);
    if (op < 25) {
      std::string token = pick(prefixes) + nick + (op % 2 ? "!u@h" : "");
      ASSERT_EQ(list.InsertFromNamesToken(token), model.InsertFromNamesToken(token)) << token;
    } else if (op < 35) {
      // The step number in Host tells records apart, so a refused insert that overwrote the
      // present member would be noticed.
      User u{.Nick = nick,
             .Host = "h" + std::to_string(step),
             .Modes = pick(std::vector<std::string>{"", "o", "vo", "x"})};
      ASSERT_EQ(list.Insert(u), model.Insert(u)) << nick;
    } else if (op < 55) {
      char32_t m = pick(modes);
      bool add = op % 2;
      ASSERT_EQ(add ? list.AddMode(nick, m) : list.RemoveMode(nick, m), model.ChangeMode(nick, m, add)) << nick;
    } else if (op < 68) {
      std::string to = pick(pool);
      ASSERT_EQ(list.Rename(nick, to), model.Rename(nick, to)) << nick << "->" << to;
    } else if (op < 80) {
      ASSERT_EQ(list.Remove(nick), model.Remove(nick)) << nick;
    } else if (op < 90) {
      UserPatch p{.Host = op % 3 ? "" : "ph", .Account = "acc" + std::to_string(step % 5), .ClearAccount = op % 4 == 0};
      ASSERT_EQ(list.Patch(nick, p), model.Patch(nick, p)) << nick;
    } else if (op < 96) {
      bool on = op % 2;
      list.SetAutoSort(on);
      model.SetAutoSort(on);
    } else {
      // The comparison that follows also proves that a new PREFIX alone neither reorders members
      // nor rewrites their stored prefixes.
      is.Set("PREFIX", pick(prefixValues));
    }
    expectSame(list, model, step);
    // A fatal assertion inside expectSame returns only from that helper, so the loop has to stop
    // itself.
    if (HasFatalFailure()) return;
  }
}

// Thousands of members, so that the index grows, wraps its probe runs and
// closes the holes that removals and renames leave; a set of lower-cased
// nicks is the model.
TEST_P(ListProperty, IndexAtScaleMatchesSet) {
  std::mt19937 rng(GetParam());
  std::vector<std::string> pool;
  for (int i = 0; i < 6000; ++i) {
    std::string n;
    // The bound is drawn anew on each pass, giving one to four characters with short runs
    // favoured: four come up with chance 3/4 * 2/4 * 1/4 = 3/32.
    for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) n += "aBcDeF_["[rng() % 8];
    n += std::to_string(i % 2500);
    pool.push_back(n);
  }
  isupport::ISupport is;
  is.Set("PREFIX", "(ov)@+");
  List list(is);
  std::set<std::string> present;
  auto pick = [&] { return pool[rng() % pool.size()]; };
  for (int step = 0; step < 40000; ++step) {
    std::string nick = pick();
    std::string key = ToLower(nick);
    int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      bool added = list.InsertFromNamesToken((op == 0 ? "@" : "") + nick);
      ASSERT_EQ(added, present.insert(key).second) << nick;
    } else if (op < 7) {
      ASSERT_EQ(list.Remove(nick), present.erase(key) == 1) << nick;
    } else if (op < 9) {
      std::string to = pick();
      std::string toKey = ToLower(to);
      bool want = present.count(key) && (nick == to || key == toKey || !present.count(toKey));
      ASSERT_EQ(list.Rename(nick, to), want) << nick << "->" << to;
      if (want) {
        // Erasing first matters when both keys are equal; the other order would drop the member
        // from the set.
        present.erase(key);
        present.insert(toKey);
      }
    } else {
      if (step % 2)
        list.AddMode(nick, U'o');
      else
        list.RemoveMode(nick, U'o');
    }
    if (step % 5000 == 4999) {
      // NAMES tokens for present members change modes without moving them;
      // this sorts once.
      list.SetAutoSort(true);
      auto users = list.Users();
      ASSERT_EQ(users.size(), present.size());
      for (std::size_t i = 1; i < users.size(); ++i) {
        // The only mode given out here is o, so non-empty Modes means rank o, which sorts first.
        // The strict nick comparison also rules out duplicates.
        bool opA = !users[i - 1].Modes.empty(), opB = !users[i].Modes.empty();
        ASSERT_TRUE(opA > opB || (opA == opB && ToLower(users[i - 1].Nick) < ToLower(users[i].Nick))) << i;
      }
      // Absent nicks are looked up too, so both a member lost from the index and a removed one
      // still found would fail.
      for (const auto& n : pool) ASSERT_EQ(list.Has(n), present.count(ToLower(n)) == 1) << n;
    }
  }
  list.Clear();
  EXPECT_EQ(list.Size(), 0u);
  EXPECT_FALSE(list.Has(pool[0]));
  EXPECT_TRUE(list.InsertFromNamesToken(pool[0]));
}

// Each seed runs both tests. The first draws through uniform_int_distribution, whose results
// differ between standard libraries, so its sequence for a seed repeats only within one library.
INSTANTIATE_TEST_SUITE_P(Seeds, ListProperty, ::testing::Values(1u, 7u, 42u, 1234u, 99991u));

}  // namespace
}  // namespace irc::list
