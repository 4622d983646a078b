#pragma once

#include <string>
#include <string_view>

#include "irc/event.hpp"
#include "irc/ircutil/casemap.hpp"
#include "irc/isupport/isupport.hpp"

namespace irc::detail {

// Walks the changes of a mode text, Arg(modesAt) of event ("+o-v alice bob"),
// calling change(mode, adding, argument) for each letter. Every mode that
// takes an argument by ISUPPORT consumes the next one (Arg(modesAt + 1) on),
// whether or not the caller cares for it, so that the modes after it stay
// paired with the right arguments. The direction starts as removing, so a
// text without a sign before its first letter removes.
template <class F>
void WalkModes(const Event& event, int modesAt, const isupport::ISupport& isupport, F&& change) {
  const std::u32string modes = ircutil::DecodeUTF8(event.Arg(modesAt));
  int next = modesAt + 1;
  bool adding = false;
  for (char32_t mode : modes) {
    if (mode == U'+' || mode == U'-') {
      adding = mode == U'+';
      continue;
    }
    std::string_view arg;
    if (isupport.ModeTakesArgument(mode, adding)) arg = event.Arg(next++);
    change(mode, adding, arg);
  }
}

}  // namespace irc::detail
