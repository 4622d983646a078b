/*
 * Drives the ISUPPORT store by feeding raw parameter strings to Set and checking what comes back:
 * the prefix ranking, the argument rules, the snapshots and their JSON. Fixture tests start from
 * one small set of parameters, while the rest build their own store because they depend on which
 * parameters are absent or on the order of the Set calls. Several tests hold a State or Ranks
 * across later writes, since both must stay as they were taken.
 */
#include "irc/isupport/isupport.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "irc/ircutil/casemap.hpp"

namespace irc::isupport {
namespace {

using namespace std::string_literals;

std::string toJSON(const State& s) {
  std::string out;
  json::Writer w(out);
  s.WriteJSON(w);
  return out;
}

class ISupportTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test that calls Reset leaves the others
  // untouched.
  void SetUp() override {
    is.Set("PREFIX", "(ov)@+");
    is.Set("CHANMODES", "beI,k,l,imnpst");
    is.Set("CHANTYPES", "#&");
  }
  ISupport is;
};

TEST_F(ISupportTest, PrefixQueries) {
  EXPECT_EQ(is.Mode(U'@'), U'o');
  EXPECT_EQ(is.Mode(U'+'), U'v');
  EXPECT_EQ(is.Mode(U'%'), 0u);
  EXPECT_EQ(is.Prefix(U'v'), U'+');
  EXPECT_EQ(is.Prefix(U'x'), 0u);
  // Prefixes follows the order it is given, so "vo" yields "+@"; only the Sort calls reorder by
  // rank.
  EXPECT_EQ(is.Prefixes(U"vo"), U"+@");
  EXPECT_EQ(is.Prefixes("vxo"), "+@");
  EXPECT_EQ(is.SortModes(U"vov"), U"ovv");
  EXPECT_EQ(is.SortModes("xo"), "o");
  EXPECT_EQ(is.SortPrefixes("+@"), "@+");
  EXPECT_TRUE(is.IsPermissionMode(U'o'));
  EXPECT_FALSE(is.IsPermissionMode(U'n'));
  // Zero is the answer for an unknown prefix, so it must not itself pass as a permission mode.
  EXPECT_FALSE(is.IsPermissionMode(0));
}

// The ranks here are o = 0, v = 1, any unknown mode Unranked and 0 NoMode. Equal ranks are never
// higher, which is why x against y is false both ways while x still beats 0.
TEST_F(ISupportTest, IsModeHigher) {
  struct {
    char32_t current, other;
    bool higher;
  } cases[] = {
      {U'o', U'v', true}, {U'v', U'o', false}, {U'o', U'o', false}, {U'v', 0, true},     {0, U'v', false},
      {U'x', 0, true},    {U'x', U'y', false}, {U'o', U'x', true},  {U'x', U'o', false}, {0, 0, false},
  };
  auto ranks = is.Ranks();
  for (const auto& c : cases) {
    // The cast makes a failure print the mode as a character; C++20 deletes stream output of
    // char32_t to a narrow stream.
    EXPECT_EQ(is.IsModeHigher(c.current, c.other), c.higher) << char(c.current) << " " << char(c.other);
    EXPECT_EQ(ranks->IsModeHigher(c.current, c.other), c.higher);
  }
}

// The position of the CHANMODES group decides: b and k (groups one and two) take an argument both
// ways, l (three) only when set, n (four) never. The permission modes o and v come from PREFIX and
// take one both ways; Z is in neither list.
TEST_F(ISupportTest, ModeTakesArgument) {
  struct {
    char32_t flag;
    bool plus, takes;
  } cases[] = {
      {U'b', true, true}, {U'b', false, true},  {U'k', true, true},  {U'k', false, true},
      {U'l', true, true}, {U'l', false, false}, {U'n', true, false}, {U'n', false, false},
      {U'o', true, true}, {U'o', false, true},  {U'v', false, true}, {U'Z', true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is.ModeTakesArgument(c.flag, c.plus), c.takes) << char(c.flag) << c.plus;
  }
  // Without CHANMODES only the permission modes take arguments; a short
  // CHANMODES answers from the groups it has.
  ISupport bare;
  bare.Set("PREFIX", "(ov)@+");
  EXPECT_TRUE(bare.ModeTakesArgument(U'o', false));
  EXPECT_FALSE(bare.ModeTakesArgument(U'b', true));
  bare.Set("CHANMODES", "b");
  EXPECT_TRUE(bare.ModeTakesArgument(U'b', false));
  EXPECT_FALSE(bare.ModeTakesArgument(U'l', true));
}

TEST_F(ISupportTest, IsChannel) {
  EXPECT_TRUE(is.IsChannel("#lobby"));
  EXPECT_TRUE(is.IsChannel("&local"));
  EXPECT_FALSE(is.IsChannel("nick"));
  EXPECT_FALSE(is.IsChannel(""));
  ISupport fresh;
  // No default CHANTYPES stands in for a missing one, so even "#lobby" is no channel before the
  // parameter arrives.
  EXPECT_FALSE(fresh.IsChannel("#lobby"));
  is.Reset();
  EXPECT_FALSE(is.IsChannel("#lobby"));
}

TEST(ISupport, SetParsing) {
  ISupport is;
  is.Set("prefix", "(qaohv)~&@%+");
  State s = is.State();
  ASSERT_TRUE(s.Raw);
  EXPECT_EQ(s.Raw->at("PREFIX"), "(qaohv)~&@%+");
  EXPECT_EQ(s.ModeOrder, U"qaohv");
  EXPECT_EQ(s.PrefixOrder, U"~&@%+");
  EXPECT_EQ(*s.PrefixMap, (PrefixMapType{{U'~', U'q'}, {U'&', U'a'}, {U'@', U'o'}, {U'%', U'h'}, {U'+', U'v'}}));

  struct {
    std::string value;
    std::vector<std::string> groups;
  } chanmodes[] = {
      {"beI,k,l,imnpst", {"beI", "k", "l", "imnpst"}},
      {"b,k,l,", {"b", "k", "l", ""}},
      {"", {""}},
      {"b,,l,m,XY", {"b", "", "l", "m", "XY"}},
  };
  // One store serves all rows, so each Set must replace the previous groups. Cutting at every
  // comma gives one piece more than there are commas: "" yields one empty group and "b,k,l,"
  // yields four.
  for (const auto& c : chanmodes) {
    is.Set("CHANMODES", c.value);
    EXPECT_EQ(*is.State().ChannelModes, c.groups) << c.value;
  }

  is.Set("NAMESX", "");
  // The leading dash stays part of the key: this is stored as a parameter of its own.
  is.Set("-EXCEPTS", "");
  is.Set("network", "One");
  is.Set("NETWORK", "Two");
  s = is.State();
  EXPECT_EQ(s.Raw->at("NAMESX"), "");
  EXPECT_EQ(s.Raw->at("-EXCEPTS"), "");
  EXPECT_EQ(s.Raw->at("NETWORK"), "Two");
  // Upper-casing covers more than ASCII: ß becomes SS, so the key is found as STRASSE.
  is.Set("straße", "x");
  EXPECT_EQ(is.State().Raw->count("STRASSE"), 1u);
}

TEST(ISupport, UnpairablePrefixKeepsRanking) {
  ISupport is;
  is.Set("PREFIX", "(ov)@+");
  auto before = is.Ranks();
  // The three failures are no parentheses at all, no closing one, and three modes for two
  // prefixes.
  for (std::string bad : {"", "(ov", "(ohv)@+"}) {
    is.Set("PREFIX", bad);
    EXPECT_EQ(is.State().Raw->at("PREFIX"), bad);
    EXPECT_EQ(is.State().ModeOrder, U"ov") << bad;
    EXPECT_EQ(is.Mode(U'@'), U'o');
    // Comparing pointers shows that the ranking object was kept, not rebuilt with equal contents.
    EXPECT_EQ(is.Ranks(), before);
  }
  // A prefix character given twice: the later pair wins.
  is.Set("PREFIX", "(ov)@@");
  EXPECT_EQ(is.Mode(U'@'), U'v');
  // An empty pairing is valid: no permission modes at all.
  is.Set("PREFIX", "()");
  EXPECT_FALSE(is.IsPermissionMode(U'o'));
  // Unlike the unpairable values above, "()" replaces the ranking, leaving a map that is present
  // but empty.
  EXPECT_EQ(is.State().PrefixMap->size(), 0u);
}

TEST(ISupport, TheStoreIsBoundedAndKeepsWhatItHolds) {
  ISupport is;
  is.Set("PREFIX", "(ov)@+");
  // Counting starts at 1 because PREFIX already holds one place: 1 + 1023 keys make exactly
  // MaxKeys.
  for (std::size_t i = 1; i < ISupport::MaxKeys; ++i) ASSERT_TRUE(is.Set("K" + std::to_string(i), "v")) << i;
  EXPECT_EQ(is.State().Raw->size(), ISupport::MaxKeys);
  // Full: a new key is refused, a known one still takes a new value.
  EXPECT_FALSE(is.Set("CHANMODES", "b,k,l,imnpst"));
  EXPECT_EQ(is.State().Raw->count("CHANMODES"), 0u);
  // A refused Set must leave the derived values alone too, not just Raw.
  EXPECT_EQ(is.State().ChannelModes, nullptr);
  EXPECT_TRUE(is.Set("k1", "w"));
  EXPECT_EQ(is.State().Raw->at("K1"), "w");
  EXPECT_TRUE(is.Set("PREFIX", "(qov)~@+"));
  EXPECT_EQ(is.Mode(U'~'), U'q');
  EXPECT_EQ(is.State().Raw->size(), ISupport::MaxKeys);
  // The bytes are bounded too, and a refused value leaves the old one.
  const std::string big(ISupport::MaxBytes / 2, 'x');
  EXPECT_TRUE(is.Set("K2", big));
  // Two halves of MaxBytes reach the limit by themselves, and the keys and other values push the
  // sum over it.
  EXPECT_FALSE(is.Set("K3", big));
  EXPECT_EQ(is.State().Raw->at("K3"), "v");
  // Replacing a value must give back its old bytes, otherwise the next Set would still be refused.
  EXPECT_TRUE(is.Set("K2", ""));
  EXPECT_TRUE(is.Set("K3", big));
  // Reset empties the store and its count.
  is.Reset();
  // The same Set was refused above when all keys were taken, so success here shows that Reset
  // freed them.
  EXPECT_TRUE(is.Set("CHANMODES", "b,k,l,imnpst"));
  EXPECT_NE(is.State().ChannelModes, nullptr);
}

// Repeated and unpaired characters in PREFIX: a mode ranks at its first
// place, a prefix given twice maps to its later mode, a mode with two
// prefixes answers the lower code point, and extra prefixes only sort.
TEST(ISupport, RankingWithRepeatsAndExtras) {
  // In the first row o holds places 0 and 1, so v ranks 2, and o answers '+' (U+002B) because it
  // is below '@' (U+0040). In the second, '@' ends up on v, leaving o without a prefix, and the
  // extra '+' has no mode but still sorts last.
  struct {
    const char* prefix;
    std::u32string modes;  // asked of Rank, Prefix, IsPermissionMode
    std::vector<std::uint32_t> ranks;
    // The s suffix in the rows keeps embedded zeros: taken as a plain pointer, U"\0@" would end at
    // once and lose the '@' as well.
    std::u32string prefixOf;  // Prefix of each of modes
    std::u32string prefixes;  // asked of Mode
    std::u32string modeOf;    // Mode of each of prefixes
    std::u32string sortModesIn, sortModesOut, sortPrefixesIn, sortPrefixesOut;
  } cases[] = {
      {"(oov)@+%", U"ovx", {0, 2, Ranks::Unranked}, U"+%\0"s, U"@+%!", U"oov\0"s, U"vxoov", U"oovv", U"%!@+", U"@+%"},
      {"(ov)@@+", U"ov", {0, 1}, U"\0@"s, U"@+", U"v\0"s, U"vo", U"ov", U"+@+", U"@++"},
      {"(ovo)@+!", U"ov", {0, 1}, U"!+", U"@+!", U"ovo", U"oovv", U"oovv", U"!+@", U"@+!"},
      {"(\u2603o)*@", U"o\u2603", {1, 0}, U"@*", U"*@", U"\u2603o", U"o\u2603", U"\u2603o", U"@*", U"*@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    ISupport is;
    is.Set("PREFIX", c.prefix);
    auto ranks = is.Ranks();
    for (std::size_t k = 0; k < c.modes.size(); ++k) {
      EXPECT_EQ(ranks->Rank(c.modes[k]), c.ranks[k]) << k;
      EXPECT_EQ(ranks->Prefix(c.modes[k]), c.prefixOf[k]) << k;
      EXPECT_EQ(is.Prefix(c.modes[k]), c.prefixOf[k]) << k;
      EXPECT_EQ(is.IsPermissionMode(c.modes[k]), c.ranks[k] != Ranks::Unranked) << k;
    }
    for (std::size_t k = 0; k < c.prefixes.size(); ++k) EXPECT_EQ(is.Mode(c.prefixes[k]), c.modeOf[k]) << k;
    EXPECT_EQ(is.SortModes(c.sortModesIn), c.sortModesOut);
    EXPECT_EQ(is.SortPrefixes(c.sortPrefixesIn), c.sortPrefixesOut);
  }
}

// Every answer of a PREFIX of 10,000 modes, in time linear in its size.
TEST(ISupport, WidePrefix) {
  // With this count the modes end at U+750F and the prefixes at U+D30F, so the ranges do not
  // overlap and stay below the surrogates, which UTF-8 cannot encode. At three bytes a character
  // the value is 60,002 bytes, well under MaxBytes.
  constexpr char32_t n = 10000;
  std::u32string modes, prefixes;
  for (char32_t k = 0; k < n; ++k) {
    modes.push_back(0x4E00 + k);
    prefixes.push_back(0xAC00 + k);
  }
  ISupport is;
  is.Set("PREFIX", "(" + ircutil::EncodeUTF8(modes) + ")" + ircutil::EncodeUTF8(prefixes));
  auto ranks = is.Ranks();
  for (char32_t k = 0; k < n; ++k) {
    ASSERT_EQ(ranks->Rank(modes[k]), k);
    ASSERT_EQ(ranks->Prefix(modes[k]), prefixes[k]);
    ASSERT_EQ(ranks->Mode(prefixes[k]), modes[k]);
    ASSERT_TRUE(ranks->IsPermissionMode(modes[k]));
  }
  std::u32string reversed(modes.rbegin(), modes.rend());
  EXPECT_EQ(ranks->SortModes(reversed), modes);
  EXPECT_EQ(ranks->SortPrefixes(std::u32string(prefixes.rbegin(), prefixes.rend())), prefixes);
  EXPECT_EQ(ranks->Prefixes(modes), prefixes);
  EXPECT_EQ(is.SortModes(ircutil::EncodeUTF8(reversed)), ircutil::EncodeUTF8(modes));
}

TEST(ISupport, NonASCIIModes) {
  ISupport is;
  is.Set("PREFIX", "(Yov)★@+");
  // The star takes three bytes in UTF-8, so this holds only if modes and prefixes are paired by
  // code point.
  EXPECT_EQ(is.Mode(U'★'), U'Y');
  EXPECT_EQ(is.Prefixes("vY"), "+★");
  EXPECT_EQ(is.SortPrefixes("+★@"), "★@+");
}

TEST(ISupport, JSON) {
  ISupport is;
  EXPECT_EQ(toJSON(is.State()), R"({"raw":{},"prefixMap":null,"modeOrder":"","prefixOrder":"","channelModes":null})");
  State empty;
  // A bare State has no Raw and writes null, whereas a new or reset store writes an empty object.
  EXPECT_EQ(toJSON(empty), R"({"raw":null,"prefixMap":null,"modeOrder":"","prefixOrder":"","channelModes":null})");

  is.Set("PREFIX", "(qov)~@+");
  is.Set("CHANMODES", "b,k,l,<>");
  is.Set("NETWORK", "a&b");
  // The prefixMap keys are sorted as text, so "126" comes before "43"; the values are the modes'
  // code points, such as 113 for q.
  EXPECT_EQ(toJSON(is.State()), R"({"raw":{"CHANMODES":"b,k,l,\u003c\u003e","NETWORK":"a\u0026b","PREFIX":"(qov)~@+"},)"
                                R"("prefixMap":{"126":113,"43":118,"64":111},"modeOrder":"qov","prefixOrder":"~@+",)"
                                R"("channelModes":["b","k","l","\u003c\u003e"]})");

  is.Reset();
  EXPECT_EQ(toJSON(is.State()), R"({"raw":{},"prefixMap":null,"modeOrder":"","prefixOrder":"","channelModes":null})");
  EXPECT_FALSE(is.IsPermissionMode(U'o'));
  EXPECT_EQ(is.Mode(U'@'), 0u);
}

TEST(ISupport, SnapshotIndependence) {
  ISupport is;
  is.Set("PREFIX", "(ov)@+");
  is.Set("NETWORK", "Old");
  State snap = is.State();
  auto ranks = is.Ranks();
  is.Set("PREFIX", "(qo)~@");
  is.Set("NETWORK", "New");
  is.Set("CHANMODES", "b");
  EXPECT_EQ(snap.Raw->at("NETWORK"), "Old");
  EXPECT_EQ(snap.Raw->at("PREFIX"), "(ov)@+");
  EXPECT_EQ(snap.ModeOrder, U"ov");
  EXPECT_EQ(snap.PrefixMap->at(U'+'), U'v');
  EXPECT_FALSE(snap.ChannelModes);
  EXPECT_EQ(ranks->Mode(U'+'), U'v');
  EXPECT_NE(is.Ranks(), ranks);
  // Copies share the derived values rather than duplicating them.
  State again = is.State();
  EXPECT_EQ(again.PrefixMap, is.State().PrefixMap);
  is.Reset();
  // The snapshot keeps its own PREFIX, NETWORK and CHANMODES entries, and its shared pointer keeps
  // the map alive after the store lets go.
  EXPECT_EQ(again.Raw->size(), 3u);
  EXPECT_EQ(again.PrefixMap->size(), 2u);
}

TEST(ISupport, ConcurrentReadersSeeOnePrefix) {
  ISupport is;
  is.Set("PREFIX", "(ov)@+");
  // Declared after the store, the thread is destroyed first: jthread requests a stop and joins, so
  // the writer never outlives the store even when an ASSERT returns early.
  std::jthread writer([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested() && i < 20000; ++i) is.Set("PREFIX", i % 2 ? "(ov)@+" : "(qa)~&");
  });
  for (int i = 0; i < 20000; ++i) {
    State s = is.State();
    ASSERT_EQ(s.ModeOrder.size(), 2u);
    // The two rankings share no characters, so a State mixing them would look up a prefix its map
    // lacks, and at would throw.
    ASSERT_EQ(s.PrefixMap->at(s.PrefixOrder[0]), s.ModeOrder[0]);
  }
}

}  // namespace
}  // namespace irc::isupport
