#include "irc/protocol/reconnect.hpp"

#include <algorithm>

namespace irc::detail {

std::string ReconnectWait::Text() const {
  return "in " + std::to_string(Delay.count()) + "ms, attempt " + std::to_string(Attempt);
}

ReconnectBackoff::ReconnectBackoff(std::chrono::milliseconds min, std::chrono::milliseconds max)
    : min(std::max(min, std::chrono::milliseconds(1))), max(std::max(max, this->min)), next(this->min) {}

ReconnectWait ReconnectBackoff::Next(std::uint64_t draw) {
  using u128 = unsigned __int128;
  // The top 32 of the draw's 63 bits are plenty for the jitter and keep the
  // arithmetic exact: capped * (0.8 + 0.4 * r / 2^32), rounded half up, is
  // (capped * (8 * 2^32 + 4 * r) + 5 * 2^32) / (10 * 2^32), and the product
  // stays below 2^63 * 12 * 2^32.
  constexpr u128 span = u128(1) << 32;
  const u128 r = (draw >> 31) & std::uint64_t(span - 1);
  const u128 capped = u128(next.count());
  const u128 delay = (capped * (8 * span + 4 * r) + 5 * span) / (10 * span);
  const auto largest = u128(std::chrono::milliseconds::max().count());
  next = next > max / 2 ? max : std::min(next * 2, max);
  return {std::chrono::milliseconds(std::int64_t(std::min(delay, largest))), ++attempts};
}

void ReconnectBackoff::Reset() {
  next = min;
  attempts = 0;
}

}  // namespace irc::detail
