#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace irc {

namespace detail {
struct TagAccess;
}

// The tags of an event: texts by key, in ascending key order, each key once.
// Kept in one small sorted array rather than a node per tag, and an event
// parsed again into the same map reuses the entries' storage, so the usual
// few tags of a line cost no allocation. Used like a std::map, except that
// adding or erasing a tag invalidates every iterator and reference.
//
// The parser hands over a line's tag section as written; it is split and
// unescaped when the map is first used, so a line whose tags nobody reads
// costs a copy of the section. Reading is safe from several threads at once,
// as for a std::map.
class TagMap {
 public:
  using value_type = std::pair<std::string, std::string>;  // key and value; do not change the key
  using iterator = value_type*;                            // contiguous, in key order
  using const_iterator = const value_type*;                // contiguous, in key order

  TagMap() = default;
  // The tags given; a repeated key keeps its last value.
  TagMap(std::initializer_list<value_type> items) {
    for (const auto& [k, v] : items) insert_or_assign(k, v);
  }
  // A copy of other's tags.
  TagMap(const TagMap& other) { *this = other; }
  // Takes other's tags and storage; other is left empty.
  TagMap(TagMap&& other) noexcept
      : slots(std::move(other.slots)), used(other.used), raw(std::move(other.raw)), state(other.state.load()) {
    other.used = 0;
    other.state.store(settled, std::memory_order_relaxed);
  }
  // Replaces the tags with other's, reusing this map's storage.
  TagMap& operator=(const TagMap& other) {
    if (this == &other) return *this;
    // Tags not read yet are copied as written.
    if (other.unread()) {
      raw.assign(other.raw);
      used = 0;
      state.store(pending, std::memory_order_relaxed);
      return *this;
    }
    settle();
    resize(other.used);
    for (std::size_t i = 0; i < used; ++i) {
      slots[i].first.assign(other.slots[i].first);
      slots[i].second.assign(other.slots[i].second);
    }
    return *this;
  }
  // Swaps storage with other, which is left empty.
  TagMap& operator=(TagMap&& other) noexcept {
    slots.swap(other.slots);
    std::swap(used, other.used);
    raw.swap(other.raw);
    state.store(other.state.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.used = 0;
    other.state.store(settled, std::memory_order_relaxed);
    return *this;
  }

  // The first tag in key order.
  iterator begin() {
    settle();
    return slots.data();
  }
  // Past the last tag.
  iterator end() {
    settle();
    return slots.data() + used;
  }
  // The first tag in key order.
  const_iterator begin() const {
    settle();
    return slots.data();
  }
  // Past the last tag.
  const_iterator end() const {
    settle();
    return slots.data() + used;
  }
  // The number of tags.
  std::size_t size() const {
    settle();
    return used;
  }
  // Whether there is no tag.
  bool empty() const { return size() == 0; }
  // Forgets every tag; the storage stays for the next use.
  void clear() {
    used = 0;
    state.store(settled, std::memory_order_relaxed);
  }

  // The tag with key, or end().
  iterator find(std::string_view key) {
    settle();
    iterator it = lowerBound(key);
    return it != live() && it->first == key ? it : live();
  }
  // The tag with key, or end().
  const_iterator find(std::string_view key) const { return const_cast<TagMap*>(this)->find(key); }
  // 1 when key is present, else 0.
  std::size_t count(std::string_view key) const { return find(key) != end() ? 1 : 0; }
  // Whether key is present.
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The value of key; throws std::out_of_range when it is absent.
  const std::string& at(std::string_view key) const {
    const_iterator it = find(key);
    if (it == end()) throw std::out_of_range("TagMap::at");
    return it->second;
  }
  // The value of key, added empty when absent.
  std::string& operator[](std::string_view key) { return slot(key)->second; }
  // Sets a tag, replacing the value of a key already present.
  std::pair<iterator, bool> insert_or_assign(std::string_view key, std::string_view value) {
    settle();
    const std::size_t before = used;
    iterator it = slot(key);
    it->second.assign(value);
    return {it, used != before};
  }
  // Adds a tag unless the key is present.
  std::pair<iterator, bool> emplace(std::string_view key, std::string_view value) {
    settle();
    iterator it = lowerBound(key);
    if (it != live() && it->first == key) return {it, false};
    it = insertAt(std::size_t(it - begin()), key);
    it->second.assign(value);
    return {it, true};
  }
  // Removes key's tag; answers how many were removed (0 or 1).
  std::size_t erase(std::string_view key) {
    iterator it = find(key);
    if (it == live()) return 0;
    erase(it);
    return 1;
  }
  // Removes the tag at it; answers the position of the tag that followed.
  iterator erase(iterator it) {
    // The freed entry moves behind the live ones, keeping its storage.
    std::rotate(it, it + 1, live());
    --used;
    return it;
  }

  // Appends a tag whose key sorts after every key present (the parser's path).
  std::string& AppendSorted(std::string_view key) {
    settle();
    resize(used + 1);
    value_type& v = slots[used - 1];
    // clear and append: assign's overlap checks cost more than the copy.
    v.first.clear();
    v.first.append(key);
    return v.second;
  }
  // The largest text capacity held, live entries and spare ones alike.
  std::size_t LargestCapacity() const {
    std::size_t most = raw.capacity();
    for (const auto& [k, v] : slots) most = std::max({most, k.capacity(), v.capacity()});
    return most;
  }
  // The entries held, live and spare: the storage kept for reuse.
  std::size_t Slots() const { return slots.size(); }

  friend bool operator==(const TagMap& a, const TagMap& b) {
    a.settle();
    b.settle();
    return a.used == b.used && std::equal(a.slots.data(), a.slots.data() + a.used, b.slots.data());
  }

 private:
  friend struct detail::TagAccess;
  enum : std::uint8_t { settled, pending, busy };

  // Splits and unescapes the written tags on first use.
  void settle() const {
    if (state.load(std::memory_order_acquire) != settled) [[unlikely]]
      settleWritten();
  }
  void settleWritten() const;
  bool unread() const;
  // Past the last tag, once settled.
  iterator live() { return slots.data() + used; }

  iterator lowerBound(std::string_view key) {
    // Linear for the usual handful of tags: cheaper than bisecting.
    iterator it = slots.data();
    const iterator last = live();
    while (it != last && std::string_view(it->first) < key) ++it;
    return it;
  }
  iterator slot(std::string_view key) {
    settle();
    iterator it = lowerBound(key);
    if (it != live() && it->first == key) return it;
    return insertAt(std::size_t(it - slots.data()), key);
  }
  iterator insertAt(std::size_t pos, std::string_view key) {
    resize(used + 1);
    // The new (spare) last entry rotates into place.
    std::rotate(slots.data() + pos, live() - 1, live());
    slots[pos].first.assign(key);
    slots[pos].second.clear();
    return slots.data() + pos;
  }
  void resize(std::size_t n) {
    if (slots.size() < n) slots.resize(n);
    used = n;
  }

  // Settling fills these in from const accessors.
  mutable std::vector<value_type> slots;  // [0, used) live, the rest spare
  mutable std::size_t used = 0;
  mutable std::string raw;  // the tag section as written, while pending
  mutable std::atomic<std::uint8_t> state{settled};
};

}  // namespace irc
