/*
 * Exercises cancellation scopes as a tree: an end travels down to descendants, whether they look
 * it up through their parents or are woken as waiters and stop tokens, even while threads create
 * and drop children.
 */
#include "irc/context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace irc {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsDescendantsNotAncestors) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  auto sibling = Context::WithCancel(root);
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());
  child->Cancel();  // idempotent
  root->Cancel();
  EXPECT_TRUE(sibling->Done());
  EXPECT_TRUE(Context::WithCancel(root)->Done()) << "a child of an ended scope starts ended";
}

TEST(Context, WaitAndStopTokenWakeWhenAnAncestorEnds) {
  auto root = Context::Background();
  auto mid = Context::WithCancel(root);
  auto leaf = Context::WithCancel(mid);
  // Attaches leaf and, through it, mid, so that root's cancel can reach this token through the
  // lists of children.
  auto token = leaf->StopToken();
  EXPECT_FALSE(leaf->WaitFor(10ms));
  std::jthread waiter([&] { leaf->Wait(); });
  std::this_thread::sleep_for(10ms);
  root->Cancel();
  waiter.join();
  EXPECT_TRUE(token.stop_requested());
  EXPECT_TRUE(Context::WithCancel(root)->StopToken().stop_requested());
}

TEST(Context, ManyShortLivedChildrenUnderConcurrentCancel) {
  for (int round = 0; round < 20; ++round) {
    auto root = Context::Background();
    std::jthread makers[3];
    for (auto& t : makers)
      t = std::jthread([&] {
        for (int i = 0; i < 300; ++i) {
          auto c = Context::WithCancel(root);
          // A child not yet done attaches here, so its destructor must take it off root's list,
          // possibly while root's cancel is walking it.
          if (i % 3 == 0) c->WaitFor(0ns);
          if (i % 5 == 0) c->Cancel();
        }
      });
    root->Cancel();
  }
}

}  // namespace
}  // namespace irc
