#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace irc::detail {

// A FIFO on a circular buffer that grows by doubling and never shrinks on
// its own, so a queue in steady use allocates nothing per item.
template <class T>
class Ring {
 public:
  bool Empty() const { return count == 0; }
  std::size_t Size() const { return count; }

  void Push(T item) {
    if (count == slots.size()) grow();
    slots[(head + count) & (slots.size() - 1)] = std::move(item);
    ++count;
  }

  T Pop() {
    T item = std::move(slots[head]);
    head = (head + 1) & (slots.size() - 1);
    --count;
    return item;
  }

  void Clear() {
    while (count > 0) Pop();
  }

 private:
  void grow() {
    std::vector<T> bigger(slots.empty() ? 16 : slots.size() * 2);
    for (std::size_t i = 0; i < count; ++i) bigger[i] = std::move(slots[(head + i) & (slots.size() - 1)]);
    slots = std::move(bigger);
    head = 0;
  }

  std::vector<T> slots;  // a power of two in size
  std::size_t head = 0;
  std::size_t count = 0;
};

}  // namespace irc::detail
