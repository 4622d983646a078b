/*
 * Drives the member list through its public calls and reads it back as copies, comparing nicks in
 * display order or the fields of one member. PREFIX goes into the ISUPPORT store before a list is
 * filled, because the store decides which mode characters count and how they rank. Where two
 * routes should agree, such as one bulk call against single tokens, or one sort against placement,
 * two lists are built alike and compared. The folding cases replay one fill first against Patch,
 * then against MessageFrom. The last test runs a writer and a reader on one list at the same time.
 */
#include "irc/list/list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "irc/ircutil/casemap.hpp"

namespace irc::list {
namespace {

// Users() answers in display order, so comparing this vector checks the sort as well as the
// membership.
std::vector<std::string> nicks(const List& l) {
  std::vector<std::string> out;
  for (const auto& u : l.Users()) out.push_back(u.Nick);
  return out;
}

// Gives tests one string that covers a member's written fields, so two users can be compared
// without naming them one by one. An empty user, host, account or away shows as a missing key.
std::string toJSON(const User& u) {
  std::string out;
  json::Writer w(out);
  u.WriteJSON(w);
  return out;
}

class ListTest : public ::testing::Test {
 protected:
  // Runs after both members are constructed, so the list exists before PREFIX is set. That is
  // enough, because the tests insert members later.
  ListTest() { is.Set("PREFIX", "(ov)@+"); }
  // Must stay declared before list: the list keeps a reference to it, and members are destroyed in
  // reverse order of declaration.
  isupport::ISupport is;
  List list{is};
};

// The cases share one list, so their nicks must differ; the size check at the end relies on it.
TEST_F(ListTest, NamesTokenShapes) {
  // User and host are taken when the token has one "!" followed by one "@". With a missing or
  // repeated separator (erin, fay, gus) the nick still ends at the first "!" and both fields stay
  // empty. A new member's modes are put in rank order: "+@carol" is stored as "ov" and "@+".
  struct {
    std::string token, nick, user, host, modes, prefixes, prefixed;
  } cases[] = {
      {"@alice", "alice", "", "", "o", "@", "@alice"},
      {"bob", "bob", "", "", "", "", "bob"},
      {"+@carol", "carol", "", "", "ov", "@+", "@carol"},
      {"@dave!d@h", "dave", "d", "h", "o", "@", "@dave"},
      {"erin!e", "erin", "", "", "", "", "erin"},
      {"fay!f@h@x", "fay", "", "", "", "", "fay"},
      {"gus!g!x@h", "gus", "", "", "", "", "gus"},
      {"+hal!~h@host.example", "hal", "~h", "host.example", "v", "+", "+hal"},
      {"%ivy", "%ivy", "", "", "", "", "%ivy"},  // not a prefix of this server
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_TRUE(list.InsertFromNamesToken(c.token));
    auto u = list.User(c.nick);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Nick, c.nick);
    EXPECT_EQ(u->User, c.user);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Modes, c.modes);
    EXPECT_EQ(u->Prefixes, c.prefixes);
    EXPECT_EQ(u->PrefixedNick, c.prefixed);
    EXPECT_EQ(list.PrefixedNick(c.nick), c.prefixed);
  }
  // Once its prefix is stripped "@" leaves an empty nick, so nothing is added and the size below
  // still equals the number of cases.
  EXPECT_FALSE(list.InsertFromNamesToken("@"));
  EXPECT_FALSE(list.InsertFromNamesToken(""));
  EXPECT_EQ(list.Size(), std::size(cases));
}

TEST_F(ListTest, NamesTokenUpdatesExistingMember) {
  ASSERT_TRUE(list.Insert({.Nick = "alice", .User = "a", .Host = "h", .Account = "acc", .Away = "gone", .Modes = "o"}));
  // False means that an existing member was updated. The token replaces the modes instead of
  // merging with them, so "o" becomes "v" and not "ov", and the fields a bare token does not carry
  // survive.
  EXPECT_FALSE(list.InsertFromNamesToken("+alice"));
  auto u = list.User("alice");
  EXPECT_EQ(u->Modes, "v");
  EXPECT_EQ(u->Prefixes, "+");
  EXPECT_EQ(u->PrefixedNick, "+alice");
  EXPECT_EQ(u->User, "a");
  EXPECT_EQ(u->Host, "h");
  EXPECT_EQ(u->Account, "acc");
  EXPECT_EQ(u->Away, "gone");
  // The token's order is kept as it came; a token without prefixes clears them.
  EXPECT_FALSE(list.InsertFromNamesToken("+@alice"));
  EXPECT_EQ(list.User("alice")->Modes, "vo");
  EXPECT_EQ(list.User("alice")->PrefixedNick, "+alice");
  EXPECT_FALSE(list.InsertFromNamesToken("alice"));
  EXPECT_EQ(list.User("alice")->Modes, "");
  // Only an exact nick updates.
  EXPECT_FALSE(list.InsertFromNamesToken("@ALICE"));
  EXPECT_EQ(list.User("alice")->Modes, "");
}

// A NAMES reply's member list in one call reads as its tokens one by one:
// empty pieces skipped, members present updated, the new ones counted.
TEST_F(ListTest, NamesTokensAtOnceMatchOneByOne) {
  // Three tokens add a member: bob, carol and dave. The first alice gives op to the member already
  // there and the last one takes it away again; the lone "@" has no nick, and the doubled and
  // trailing spaces give empty pieces.
  const std::string names = "@alice  +bob carol!~c@host.example @ +@dave alice  ";
  List single(is);
  ASSERT_TRUE(single.Insert({.Nick = "alice", .Account = "acc"}));
  ASSERT_TRUE(list.Insert({.Nick = "alice", .Account = "acc"}));
  std::size_t added = 0;
  for (std::string_view rest = names; !rest.empty();) {
    const auto sp = rest.find(' ');
    // A space at position 0 means an empty piece, which is skipped. When no space is left, substr
    // with npos takes the rest of the text.
    if (sp != 0 && single.InsertFromNamesToken(rest.substr(0, sp))) ++added;
    // Has to come before remove_prefix: npos + 1 wraps to 0, which would leave rest as it is and
    // loop forever.
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  EXPECT_EQ(list.InsertFromNamesTokens(names), added);
  EXPECT_EQ(added, 3u);
  std::vector<std::string> want, got;
  for (const auto& u : single.Users()) want.push_back(toJSON(u));
  for (const auto& u : list.Users()) got.push_back(toJSON(u));
  EXPECT_EQ(got, want);
  EXPECT_EQ(list.InsertFromNamesTokens(""), 0u);
}

// Modes that PREFIX does not list are dropped and the others sorted by rank. Prefixes shorter than
// the remaining modes are rebuilt from them: "ox" without prefixes gives "o" and "@". When no mode
// remains the prefixes go as well, as for d and e.
TEST_F(ListTest, InsertPreparesModes) {
  struct {
    std::string nick, modes, prefixes, wantModes, wantPrefixes;
  } cases[] = {
      {"a", "vo", "", "ov", "@+"}, {"b", "vo", "+@", "ov", "@+"}, {"c", "ox", "", "o", "@"}, {"d", "", "@", "", ""},
      {"e", "x", "@", "", ""},     {"f", "o", "+@", "o", "@+"},  // prefixes kept when not shorter, only sorted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick);
    ASSERT_TRUE(list.Insert({.Nick = c.nick, .Modes = c.modes, .Prefixes = c.prefixes, .PrefixedNick = "junk"}));
    auto u = list.User(c.nick);
    EXPECT_EQ(u->Modes, c.wantModes);
    EXPECT_EQ(u->Prefixes, c.wantPrefixes);
    // The prefixes here are ASCII, so one byte is the whole highest prefix. "junk" must be gone:
    // the list computes this field itself and ignores the caller's value.
    EXPECT_EQ(u->PrefixedNick, c.wantPrefixes.substr(0, c.wantPrefixes.empty() ? 0 : 1) + c.nick);
  }
  // Differs from "a" in letter case only, so it is refused and neither the stored spelling nor the
  // modes change.
  EXPECT_FALSE(list.Insert({.Nick = "A", .Modes = "o"}));
  EXPECT_EQ(list.User("a")->Nick, "a");
  EXPECT_FALSE(list.Insert({.Nick = ""}));
}

// Ann and zed share the op rank and are ordered by nick; amy has voice, and bob, without a mode,
// comes last.
TEST_F(ListTest, SortOrder) {
  for (auto t : {"bob", "@zed", "+amy", "@Ann"}) list.InsertFromNamesToken(t);
  EXPECT_EQ(nicks(list), (std::vector<std::string>{"Ann", "zed", "amy", "bob"}));

  // Filled with autosort off the list keeps arrival order until it is turned on.
  List names(is);
  names.SetAutoSort(false);
  for (auto t : {"bob", "@zed", "+amy", "@Ann"}) names.InsertFromNamesToken(t);
  EXPECT_EQ(nicks(names), (std::vector<std::string>{"bob", "zed", "amy", "Ann"}));
  // Each line of a NAMES reply turns sorting off again: that must not sort
  // (a large reply would cost one full sort per line).
  names.SetAutoSort(false);
  names.InsertFromNamesToken("+abe");
  EXPECT_EQ(nicks(names), (std::vector<std::string>{"bob", "zed", "amy", "Ann", "abe"}));
  names.SetAutoSort(true);
  EXPECT_EQ(nicks(names), (std::vector<std::string>{"Ann", "zed", "abe", "amy", "bob"}));
}

// One sort of the whole list (autosort turned on after a fill) and placement
// member by member must agree, also where keys share long heads, where one key
// is the head of another and where bytes are not ASCII.
TEST_F(ListTest, SortOnceMatchesPlacement) {
  // The three ops agree in their first eight bytes, "abcdefgh", once lower-cased, so the ninth
  // decides: "2", then "a", then "i". Among those without a mode "abcdefg" precedes "abcdefga1",
  // since a key that is the head of another sorts first.
  const std::vector<std::string> tokens = {"abcdefgh",
                                           "abcdefg",
                                           "+abcdefgz",
                                           "abcdefga1",
                                           "abc",
                                           "@ABCDEFGHI",
                                           "@abcdefgh2",
                                           "\xC3\xA9mile",
                                           "\xC3\x89mil",
                                           "zz",
                                           "+abcdefg0",
                                           "+\xE2\x84\xAA"
                                           "elvin",
                                           "a",
                                           "@abcdefgha"};
  List once(is);
  once.SetAutoSort(false);
  // Here list places each arrival in order, while once merely collects them until its single sort
  // below.
  for (const auto& t : tokens) {
    list.InsertFromNamesToken(t);
    once.InsertFromNamesToken(t);
  }
  once.SetAutoSort(true);
  const std::vector<std::string> want = {"abcdefgh2",
                                         "abcdefgha",
                                         "ABCDEFGHI",
                                         "abcdefg0",
                                         "abcdefgz",
                                         "\xE2\x84\xAA"
                                         "elvin",
                                         "a",
                                         "abc",
                                         "abcdefg",
                                         "abcdefga1",
                                         "abcdefgh",
                                         "zz",
                                         "\xC3\x89mil",
                                         "\xC3\xA9mile"};
  EXPECT_EQ(nicks(list), want);
  EXPECT_EQ(nicks(once), want);
}

// A PREFIX with more modes than the sort's packed keys can rank.
TEST(List, SortWithHundredsOfModes) {
  // Three hundred modes give ranks 0 to 299, and the members below sit on both sides of 255.
  std::u32string modes, prefixes;
  for (char32_t i = 0; i < 300; ++i) {
    modes.push_back(0x100 + i);
    prefixes.push_back(0x400 + i);
  }
  isupport::ISupport is;
  is.Set("PREFIX", "(" + ircutil::EncodeUTF8(modes) + ")" + ircutil::EncodeUTF8(prefixes));
  List list(is);
  list.SetAutoSort(false);
  auto mode = [&](std::size_t rank) { return ircutil::EncodeUTF8(modes.substr(rank, 1)); };
  list.Insert({.Nick = "none"});
  list.Insert({.Nick = "r299", .Modes = mode(299)});
  list.Insert({.Nick = "r255b", .Modes = mode(255)});
  list.Insert({.Nick = "r254", .Modes = mode(254)});
  list.Insert({.Nick = "r255a", .Modes = mode(255)});
  list.Insert({.Nick = "r0", .Modes = mode(0)});
  list.Insert({.Nick = "r253", .Modes = mode(253)});
  list.SetAutoSort(true);
  // "none" has the lowest nick of them, yet must come last: having no mode ranks below even rank
  // 299. The two members of rank 255 tie and are ordered by nick.
  EXPECT_EQ(nicks(list), (std::vector<std::string>{"r0", "r253", "r254", "r255a", "r255b", "r299", "none"}));
}

TEST_F(ListTest, Modes) {
  for (auto t : {"bob", "@zed", "+amy", "@Ann"}) list.InsertFromNamesToken(t);
  EXPECT_TRUE(list.AddMode("bob", U'o'));
  auto bob = list.User("bob");
  EXPECT_EQ(bob->Modes, "o");
  EXPECT_EQ(bob->Prefixes, "@");
  EXPECT_EQ(bob->PrefixedNick, "@bob");
  // Gaining op moves bob from the end to between Ann and zed.
  EXPECT_EQ(nicks(list), (std::vector<std::string>{"Ann", "bob", "zed", "amy"}));
  // The answer says that the mode and the member exist, not that something changed; the mode is
  // not stored twice.
  EXPECT_TRUE(list.AddMode("BOB", U'o'));
  EXPECT_EQ(list.User("bob")->Modes, "o");
  EXPECT_FALSE(list.AddMode("bob", U'n'));
  EXPECT_FALSE(list.AddMode("nobody", U'o'));

  EXPECT_TRUE(list.AddMode("amy", U'o'));
  // The new "o" goes in front of the "v" already held, because the modes stay in rank order.
  EXPECT_EQ(list.User("amy")->Modes, "ov");
  EXPECT_EQ(list.User("amy")->Prefixes, "@+");
  // Needs lower-cased keys: "amy" precedes "ann", whereas comparing the raw bytes would put the
  // capital A first.
  EXPECT_EQ(nicks(list), (std::vector<std::string>{"amy", "Ann", "bob", "zed"}));
  EXPECT_TRUE(list.RemoveMode("Amy", U'o'));
  EXPECT_EQ(list.User("amy")->Modes, "v");
  EXPECT_EQ(list.User("amy")->Prefixes, "+");
  EXPECT_EQ(list.User("amy")->PrefixedNick, "+amy");
  EXPECT_EQ(nicks(list), (std::vector<std::string>{"Ann", "bob", "zed", "amy"}));
  EXPECT_TRUE(list.RemoveMode("amy", U'o'));  // did not have it
  EXPECT_FALSE(list.RemoveMode("amy", U'n'));
  EXPECT_FALSE(list.RemoveMode("nobody", U'v'));
  EXPECT_TRUE(list.RemoveMode("amy", U'v'));
  EXPECT_EQ(list.User("amy")->PrefixedNick, "amy");
  EXPECT_EQ(nicks(list), (std::vector<std::string>{"Ann", "bob", "zed", "amy"}));
}

TEST_F(ListTest, RenameAndRemove) {
  for (auto t : {"bob", "@zed", "+amy", "@Ann"}) list.InsertFromNamesToken(t);
  EXPECT_TRUE(list.Rename("BOB", "aaron"));
  EXPECT_FALSE(list.Has("bob"));
  // The lowest nick still comes last, because rank is compared before nick and aaron has no mode.
  EXPECT_EQ(nicks(list), (std::vector<std::string>{"Ann", "zed", "amy", "aaron"}));
  EXPECT_TRUE(list.Rename("aaron", "robert"));
  EXPECT_TRUE(list.Rename("robert", "robert"));
  // "ZED" belongs to zed in another letter case, so the rename is refused and robert keeps his
  // nick.
  EXPECT_FALSE(list.Rename("robert", "ZED"));
  EXPECT_FALSE(list.Rename("nobody", "x"));
  EXPECT_EQ(nicks(list), (std::vector<std::string>{"Ann", "zed", "amy", "robert"}));
  // A change of letter case only applies.
  EXPECT_TRUE(list.Rename("zed", "Zed"));
  EXPECT_EQ(list.User("zed")->Nick, "Zed");
  EXPECT_EQ(list.User("zed")->PrefixedNick, "@Zed");

  EXPECT_TRUE(list.Remove("ZED"));
  EXPECT_FALSE(list.Remove("zed"));
  EXPECT_EQ(nicks(list), (std::vector<std::string>{"Ann", "amy", "robert"}));
  // Removal keeps the order even when autosort is off.
  list.SetAutoSort(false);
  // With sorting off the newcomer goes to the end, although "aa" would sort ahead of both "amy"
  // and "robert".
  list.Insert({.Nick = "aa"});
  EXPECT_TRUE(list.Remove("amy"));
  EXPECT_EQ(nicks(list), (std::vector<std::string>{"Ann", "robert", "aa"}));
}

TEST_F(ListTest, UnicodeNicks) {
  ASSERT_TRUE(list.Insert({.Nick = "Ärger"}));
  EXPECT_TRUE(list.Has("äRGER"));
  EXPECT_FALSE(list.Insert({.Nick = "ärger"}));
  EXPECT_TRUE(list.Rename("ÄRGER", "Öl"));
  EXPECT_EQ(list.User("öl")->Nick, "Öl");
  // Patch matches by case folding, so "STRASSE" finds "Straße".
  ASSERT_TRUE(list.Insert({.Nick = "Straße"}));
  EXPECT_TRUE(list.Patch("STRASSE", {.Account = "s"}));
  EXPECT_EQ(list.User("straße")->Account, "s");
  // Lookups compare lower-cased nicks, and lower-casing leaves "ß" alone; folding turns it into
  // "ss". That is why Patch above finds this member and Has does not.
  EXPECT_FALSE(list.Has("strasse"));
}

TEST_F(ListTest, Patch) {
  ASSERT_TRUE(list.Insert({.Nick = "alice", .User = "a", .Host = "h", .Account = "acc", .Away = "gone"}));
  // The steps build on each other: each row lists the fields after its patch was applied to the
  // result of the rows before. The empty patch changes nothing and still answers true, because the
  // member exists.
  struct {
    UserPatch patch;
    std::string user, host, account, away;
  } steps[] = {
      {{}, "a", "h", "acc", "gone"},
      {{.ClearAway = true}, "a", "h", "acc", ""},
      {{.Away = "back soon"}, "a", "h", "acc", "back soon"},
      {{.User = "u2", .Host = "h2"}, "u2", "h2", "acc", "back soon"},
      {{.Account = "other"}, "u2", "h2", "other", "back soon"},
      {{.ClearAccount = true}, "u2", "h2", "", "back soon"},
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(list.Patch("ALICE", s.patch));
    auto u = list.User("alice");
    EXPECT_EQ(u->User, s.user);
    EXPECT_EQ(u->Host, s.host);
    EXPECT_EQ(u->Account, s.account);
    EXPECT_EQ(u->Away, s.away);
    EXPECT_EQ(u->IsAway(), !s.away.empty());
  }
  EXPECT_FALSE(list.Patch("nobody", {.Account = "x"}));
}

TEST_F(ListTest, PatchTakesFirstInDisplayOrder) {
  // "ß" and "ss" are different members whose nicks fold alike.
  ASSERT_TRUE(list.Insert({.Nick = "ss"}));
  ASSERT_TRUE(list.Insert({.Nick = "ß", .Modes = "v"}));
  // "SS" lower-cases to "ss", which is the other member's exact key. The voiced "ß" still gets the
  // account, since it stands earlier in display order.
  EXPECT_TRUE(list.Patch("SS", {.Account = "first"}));
  EXPECT_EQ(list.User("ß")->Account, "first");
  EXPECT_EQ(list.User("ss")->Account, "");
  // Without voice both have the same rank and "ss" sorts first by its bytes (0x73 before 0xC3), so
  // the next patch goes to the other member.
  EXPECT_TRUE(list.RemoveMode("ß", U'v'));
  EXPECT_TRUE(list.Patch("SS", {.Account = "again"}));
  EXPECT_EQ(list.User("ss")->Account, "again");
}

TEST_F(ListTest, UserLookups) {
  list.InsertFromNamesToken("@alice!a@h");
  auto u = list.User("ALICE");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Nick, "alice");
  EXPECT_EQ(u->HighestMode(), U'o');
  EXPECT_FALSE(list.User("bob"));
  EXPECT_FALSE(list.PrefixedNick("bob"));
  EXPECT_FALSE(list.Has("bob"));
  // No shared_ptr owns this list, so the view does not keep it alive. It is a local, and ends
  // before the fixture that holds the list.
  Immutable view = list.Immutable();
  EXPECT_EQ(view.User("Alice")->Host, "h");
  EXPECT_EQ(view.PrefixedNick("alice"), "@alice");
  EXPECT_TRUE(view.Has("alice"));
  EXPECT_EQ(view.Users().size(), 1u);
  EXPECT_EQ(view.Size(), 1u);
  // Copies are independent of the list.
  list.Patch("alice", {.Host = "new"});
  EXPECT_EQ(u->Host, "h");
  // The view follows the list: it is no snapshot.
  ASSERT_TRUE(list.Insert({.Nick = "bob"}));
  EXPECT_EQ(view.Size(), 2u);
  list.Clear();
  EXPECT_EQ(list.Size(), 0u);
  EXPECT_EQ(view.Size(), 0u);
  EXPECT_FALSE(view.Has("alice"));
  // Clear must empty the nick lookup along with the display order, or this insert would be refused
  // as a duplicate.
  EXPECT_TRUE(list.Insert({.Nick = "alice"}));
}

// Patch finds the member by case folding: the first in display order among
// those whose nicks fold alike, after every kind of change to the list.
struct FoldCase {
  const char* name;
  // When false, members stay in arrival order, and the first in display order is the first
  // inserted.
  bool autosort;
  std::vector<User> members;  // inserted in this order
  // A change made after the fill and before the patch; nullptr for none.
  std::function<void(List&)> then;
  const char* sender;
  const char* patched;  // "" when nobody matches
};

class PatchByFolding : public ::testing::TestWithParam<FoldCase> {
 protected:
  PatchByFolding() { is.Set("PREFIX", "(ov)@+"); }
  // Sets sorting before inserting, so that the order develops under the case's own setting. A
  // failed ASSERT in here ends Fill alone, not the test that called it.
  void Fill(List& l) {
    const auto& c = GetParam();
    l.SetAutoSort(c.autosort);
    for (const auto& u : c.members) ASSERT_TRUE(l.Insert(u)) << u.Nick;
    if (c.then) c.then(l);
  }
  // The nick of the one member holding account "x", "" when none does.
  static std::string patchedNick(const List& l) {
    // No case gives a member the account "x" beforehand, so whoever holds it was patched by the
    // test.
    std::string out;
    for (const auto& u : l.Users()) {
      if (u.Account != "x") continue;
      EXPECT_EQ(out, "") << "two members patched";
      out = u.Nick;
    }
    return out;
  }
  isupport::ISupport is;
};

TEST_P(PatchByFolding, FirstMatchInDisplayOrder) {
  const auto& c = GetParam();
  List list(is);
  Fill(list);
  // An empty expected nick means that nobody matches, and Patch must then answer false.
  EXPECT_EQ(list.Patch(c.sender, {.Account = "x"}), *c.patched != '\0');
  EXPECT_EQ(patchedNick(list), c.patched);
}

// The two halves of MessageFrom match differently. For the sender "STRASSE" and the member
// "Straße" the prefixed nick is looked up by lower-casing and not found, so the answer is false,
// yet the account is stored through folding.
TEST_P(PatchByFolding, MessageFromDoesWhatPrefixedNickAndPatchDo) {
  const auto& c = GetParam();
  List viaMessage(is);
  Fill(viaMessage);
  // Shows that the output string is left untouched when the sender is not found.
  std::string prefixed = "stale";
  bool member = viaMessage.MessageFrom(c.sender, "x", prefixed);
  List viaTwo(is);
  Fill(viaTwo);
  auto want = viaTwo.PrefixedNick(c.sender);
  viaTwo.Patch(c.sender, {.Account = "x"});
  EXPECT_EQ(member, want.has_value());
  EXPECT_EQ(prefixed, want.value_or("stale"));
  EXPECT_EQ(patchedNick(viaMessage), c.patched);
  // Without an account only the prefixed nick is read.
  std::string again;
  viaMessage.MessageFrom(c.sender, "", again);
  EXPECT_EQ(again, want.value_or(""));
}

// At equal rank the bytes order these as "ss" (0x73), "ß" (0xC3), then "ſs" (0xC5). SameRankByNick
// and UnsortedByArrival insert them in the reverse order, so sorting alone decides which one is
// patched.
const char* const sharpS = "\xC3\x9F";       // ß, folds to "ss"
const char* const longSSmall = "\xC5\xBFs";  // ſs, folds to "ss"

INSTANTIATE_TEST_SUITE_P(
    Cases, PatchByFolding,
    ::testing::Values(
        FoldCase{"Ascii", true, {{.Nick = "alice"}, {.Nick = "bob"}}, nullptr, "ALICE", "alice"},
        FoldCase{"UnusualMember",
                 true,
                 {{.Nick = "Stra\xC3\x9F"
                           "e"},
                  {.Nick = "bob"}},
                 nullptr,
                 "STRASSE",
                 "Stra\xC3\x9F"
                 "e"},
        FoldCase{"UnusualSenderFindsPlainMember",
                 true,
                 {{.Nick = "strasse"}},
                 nullptr,
                 "Stra\xC3\x9F"
                 "e",
                 "strasse"},
        FoldCase{"HigherRankFirst",
                 true,
                 {{.Nick = "ss"}, {.Nick = sharpS, .Modes = "v"}, {.Nick = longSSmall}},
                 nullptr,
                 "SS",
                 sharpS},
        FoldCase{"SameRankByNick", true, {{.Nick = longSSmall}, {.Nick = sharpS}, {.Nick = "ss"}}, nullptr, "SS", "ss"},
        FoldCase{"UnsortedByArrival",
                 false,
                 {{.Nick = longSSmall}, {.Nick = sharpS}, {.Nick = "ss"}},
                 nullptr,
                 "SS",
                 longSSmall},
        FoldCase{"RenamedOntoUnusual", true, {{.Nick = "bob"}}, [](List& l) { l.Rename("bob", sharpS); }, "SS", sharpS},
        FoldCase{"RenamedAway", true, {{.Nick = sharpS}}, [](List& l) { l.Rename(sharpS, "bob"); }, "SS", ""},
        FoldCase{"Removed", true, {{.Nick = sharpS}, {.Nick = "ss"}}, [](List& l) { l.Remove(sharpS); }, "SS", "ss"},
        FoldCase{"ModeChangeKeepsIt",
                 true,
                 {{.Nick = sharpS}, {.Nick = "b"}},
                 [](List& l) {
                   // The sender "ss" can reach this member through its folded nick alone, so that
                   // link must survive both the mode change and the patch.
                   l.AddMode(sharpS, U'o');
                   l.Patch(sharpS, {.Host = "h"});
                 },
                 "ss",
                 sharpS},
        FoldCase{"Cleared",
                 true,
                 {{.Nick = sharpS}},
                 [](List& l) {
                   // The folded nick of the removed member must be forgotten as well: "SS" has to
                   // reach the new "ss" and no record from before the Clear.
                   l.Clear();
                   l.Insert({.Nick = "ss"});
                 },
                 "SS",
                 "ss"},
        FoldCase{"Stranger", true, {{.Nick = sharpS}}, nullptr, "zed", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A PREFIX of thousands of modes and a NAMES whose members carry several
// prefixes each; the order is the one a plain sort gives.
TEST(List, NamesUnderThousandsOfModes) {
  // The two character ranges below do not overlap, and 3000 modes are more than the 2000 members
  // use as their highest.
  constexpr std::size_t n = 3000, members = 2000;
  std::u32string modes, prefixes;
  for (std::size_t k = 0; k < n; ++k) {
    modes.push_back(static_cast<char32_t>(0x4E00 + k));
    prefixes.push_back(static_cast<char32_t>(0xAC00 + k));
  }
  isupport::ISupport is;
  is.Set("PREFIX", "(" + ircutil::EncodeUTF8(modes) + ")" + ircutil::EncodeUTF8(prefixes));
  List list(is);
  std::vector<std::pair<std::size_t, std::string>> want;  // highest rank, nick
  list.SetAutoSort(false);
  for (std::size_t k = 0; k < members; ++k) {
    // Both multipliers share no factor with 3000, so neither a nor b repeats among the members.
    // For k = 3 they are 2757 and 2187: the second prefix is then the higher one, and the list
    // must find it. For k = 0 both are 0, and the token repeats one prefix.
    std::size_t a = (k * 7919) % n, b = (k * 104729) % n;
    std::string nick = "m" + std::to_string(k);
    list.InsertFromNamesToken(ircutil::EncodeUTF8(std::u32string{prefixes[a], prefixes[b]}) + nick);
    // Pairs compare by rank and then by nick, which is the list's own order, as these nicks are
    // lower-case ASCII.
    want.emplace_back(std::min(a, b), nick);
  }
  list.SetAutoSort(true);
  // m1 had ranks 1919 and 2729. With rank 0 it ties with m0, which no other member does, and so
  // comes second by nick.
  ASSERT_TRUE(list.AddMode("m1", modes[0]));
  want[1].first = 0;
  std::sort(want.begin(), want.end());
  auto got = list.Users();
  ASSERT_EQ(got.size(), members);
  for (std::size_t k = 0; k < members; ++k) ASSERT_EQ(got[k].Nick, want[k].second) << k;
  // These mode characters take three bytes each in UTF-8, so three bytes are the first mode.
  EXPECT_EQ(list.User("m1")->Modes.substr(0, 3), ircutil::EncodeUTF8(modes.substr(0, 1)));
}

TEST(User, JSON) {
  // The prefixed nick is given by hand, since a User outside a list does not compute it. Modes and
  // prefixes are written even when empty, unlike the four optional fields.
  User u{.Nick = "bob", .Modes = "", .Prefixes = "", .PrefixedNick = "bob"};
  EXPECT_EQ(toJSON(u), R"({"nick":"bob","modes":"","prefixes":"","prefixedNick":"bob"})");
  User full{.Nick = "al<i>",
            .User = "a",
            .Host = "h",
            .Account = "acc",
            .Away = "out",
            .Modes = "ov",
            .Prefixes = "@+",
            .PrefixedNick = "@al<i>"};
  EXPECT_EQ(toJSON(full), R"({"nick":"al\u003ci\u003e","user":"a","host":"h","account":"acc","away":"out",)"
                          R"("modes":"ov","prefixes":"@+","prefixedNick":"@al\u003ci\u003e"})");
  EXPECT_EQ(User{}.HighestMode(), 0u);
  EXPECT_FALSE(User{}.IsAway());
}

TEST(List, PrefixChangeKeepsOrderConsistent) {
  isupport::ISupport is;
  is.Set("PREFIX", "(ov)@+");
  List list(is);
  for (auto t : {"@b", "+a", "c", "@d", "+e"}) list.InsertFromNamesToken(t);
  EXPECT_EQ(nicks(list), (std::vector<std::string>{"b", "d", "a", "e", "c"}));
  // Voice now outranks op; o and v are both unranked under the new PREFIX.
  is.Set("PREFIX", "(qv)~+");
  // The insert makes the list rank its present members anew. Now q has rank 0 and v rank 1, while
  // o is unranked but still above no mode: f, then a and e, then b and d, then c.
  list.Insert({.Nick = "f", .Modes = "q"});
  EXPECT_EQ(nicks(list), (std::vector<std::string>{"f", "a", "e", "b", "d", "c"}));
  is.Set("PREFIX", "(xy)!?");
  // This member has no mode, so it stays behind the five with unranked modes although "0" sorts
  // before their nicks.
  list.Insert({.Nick = "0"});
  // Unranked modes share one rank above no mode, ordered by nick.
  EXPECT_EQ(nicks(list), (std::vector<std::string>{"a", "b", "d", "e", "f", "0", "c"}));
}

TEST(List, ConcurrentReadersAndWriters) {
  isupport::ISupport is;
  is.Set("PREFIX", "(ov)@+");
  List list(is);
  // Declared after the store and the list, so its destructor joins the thread before either is
  // destroyed, even when an assertion leaves the test early.
  std::jthread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      // Two hundred nicks come round again and again, so tokens hit present members as well as
      // ones removed on an earlier pass.
      std::string n = std::to_string(i % 200);
      n.insert(n.begin(), 'n');
      std::string token = "+";
      token += n;
      list.InsertFromNamesToken(token);
      list.AddMode(n, U'o');
      if (i % 3 == 0) list.Remove(n);
      // Swaps the ranks of op and voice while the reader runs: i = 0 sets "(vo)+@" and i = 500
      // sets "(ov)@+". Both know "+", so the tokens read the same throughout.
      if (i % 500 == 0) is.Set("PREFIX", i % 1000 ? "(ov)@+" : "(vo)+@");
    }
  });
  for (int i = 0; i < 300; ++i) {
    // The copies are examined after the call has returned, while the writer goes on; an empty nick
    // would mean that a member was seen half made.
    auto users = list.Users();
    for (const auto& u : users) ASSERT_FALSE(u.Nick.empty());
    list.Has("n1");
  }
}

}  // namespace
}  // namespace irc::list
