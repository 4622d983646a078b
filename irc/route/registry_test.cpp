// The registry on its own, without a client or a socket.
#include "irc/route/registry.hpp"

#include <gtest/gtest.h>

#include "irc/isupport/isupport.hpp"
#include "irc/status.hpp"

namespace irc::detail {
namespace {

// An embedder's target whose name may change behind the registry's back.
class Foreign final : public irc::Target {
 public:
  explicit Foreign(std::string n) : name(std::move(n)) {}
  void Handle(Event&, Client&) override {}
  // The same kind as a real channel without being an irc::Channel, so a lookup by kind can match
  // it while FindChannel must pass it over.
  std::string_view Kind() const override { return "channel"; }
  std::string Name() const override { return name; }
  TargetState State() const override { return {}; }
  // Public so that a test can rename the target after Add without telling the registry.
  std::string name;
};

struct RegistryTest : ::testing::Test {
  std::shared_ptr<irc::Channel> Channel(const std::string& name) {
    return std::make_shared<irc::Channel>(name, isupport);
  }
  std::shared_ptr<irc::Query> Query(const std::string& nick) {
    list::User u;
    u.Nick = nick;
    return std::make_shared<irc::Query>(u);
  }
  isupport::ISupport isupport;
  Registry r;
};

TEST_F(RegistryTest, AddFindRemoveKeepTheOrderAndTheErrors) {
  auto status = std::make_shared<irc::Status>();
  auto a = Channel("#a"), b = Channel("#b"), c = Channel("#c");
  EXPECT_FALSE(r.Add(status).second);
  // No ID is passed, so the registry makes one of 24 characters. The order is now status, a, b, c.
  for (auto& ch : {a, b, c}) EXPECT_EQ(r.Add(ch).first.size(), 24u);
  EXPECT_EQ(r.Add(a).second, ErrTargetAlreadyAdded);
  // A different object under a taken kind and name is a conflict; the same pointer again, as
  // above, is already added.
  EXPECT_EQ(r.Add(Channel("#b")).second, ErrTargetConflict);
  EXPECT_EQ(r.Add(nullptr).second, ErrTargetNotFound);

  // Copied before the removal, because ID returns a reference and a has no ID once it is removed.
  const std::string idOfA = r.ID(a.get());
  EXPECT_EQ(r.Remove(a).first, idOfA);
  EXPECT_EQ(r.Remove(a).second, ErrTargetNotFound);
  // The last target moved into the gap.
  ASSERT_EQ(r.Targets().size(), 3u);
  // Removing a from place 1 of four puts c, formerly at place 3, there; status and b keep places 0
  // and 2.
  EXPECT_EQ(r.Targets()[0], status);
  EXPECT_EQ(r.Targets()[1], c);
  EXPECT_EQ(r.Targets()[2], b);
  EXPECT_EQ(r.Find("channel", "#a"), nullptr);
  EXPECT_EQ(*r.Find("channel", "#c"), c);
  EXPECT_EQ(r.ID(a.get()), "");
  // Places and the set of channels follow, without a walk of the list.
  for (std::size_t i = 0; i < r.Targets().size(); ++i) EXPECT_EQ(r.Position(r.Targets()[i].get()), i);
  EXPECT_EQ(r.Position(a.get()), std::string::npos);
  EXPECT_EQ(r.Channels(), (std::unordered_set<TargetPtr>{b, c}));
  EXPECT_FALSE(r.Remove(b).second);  // the last one: nothing moves
  EXPECT_EQ(r.Position(c.get()), 1u);
  EXPECT_EQ(r.Channels(), (std::unordered_set<TargetPtr>{c}));
}

TEST_F(RegistryTest, ChannelsUnderTheServersCasemapping) {
  auto ch = Channel("#Chan[x]");
  r.Add(ch);
  // The mapping changes between rows on one registry, so names folded for an earlier row must not
  // answer a later one: "#chan{x}" matches under rfc1459, where {} and [] are case pairs, but not
  // under ascii, which folds letters only. The first row matches exactly, before any folding.
  const struct {
    std::string_view name, casemapping;
    bool found;
  } cases[] = {
      {"#Chan[x]", "", true},
      {"#chan[x]", "rfc1459", true},
      {"#CHAN{X}", "rfc1459", true},
      {"#chan{x}", "ascii", false},
      {"#chan[x]", "ascii", true},
      {"#other", "rfc1459", false},
      {"#chan{x}", "strict-rfc1459", true},
  };
  for (const auto& c : cases) {
    const TargetPtr* t = r.FindChannelFolded(c.name, c.casemapping);
    EXPECT_EQ(t != nullptr, c.found) << c.name << " " << c.casemapping;
  }
  // Exact lookups stay exact.
  EXPECT_EQ(r.FindChannel("#chan[x]"), nullptr);
  // The lookups above may have cached the channel by its folded name, so removal must reach that
  // cache too.
  r.Remove(ch);
  EXPECT_EQ(r.FindChannelFolded("#chan[x]", "rfc1459"), nullptr);
}

TEST_F(RegistryTest, QueriesAndForeignTargets) {
  auto q = Query("bob");
  r.Add(q);
  EXPECT_EQ(r.Queries(), 1u);
  EXPECT_EQ(*r.Find("query", "bob"), q);
  // The kind is part of the key, so a query's nick does not answer for a channel.
  EXPECT_EQ(r.Find("channel", "bob"), nullptr);

  // An embedder's "channel" is found by its current name, never as a Channel.
  auto f = std::make_shared<Foreign>("#f");
  r.Add(f);
  EXPECT_EQ(r.Foreign(), 1u);
  EXPECT_TRUE(r.Channels().empty()) << "a foreign channel is none of ours";
  f->name = "#g";
  EXPECT_EQ(*r.Find("channel", "#g"), f);
  EXPECT_EQ(r.FindChannel("#g"), nullptr);
  // Removal goes by the pointer, so it works although the name is no longer the one added.
  EXPECT_FALSE(r.Remove(f).second);
  EXPECT_FALSE(r.Remove(q).second);
  EXPECT_EQ(r.Queries(), 0u);
}

}  // namespace
}  // namespace irc::detail
