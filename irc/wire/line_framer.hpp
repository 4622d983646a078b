#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace irc::detail {

// Cuts the bytes a connection reads into lines. RFC 1459 ends a message with
// CR LF; servers that send a bare LF are read alike, so a line ends at each
// LF and a CR just before it is left to the caller. Lines are handed over in
// place where they lie whole in one read; only a line split between reads is
// carried over, in a buffer that keeps its storage.
//
// A line longer than the bound (counted without its line end) is dropped
// whole, however many reads it spans, and reported once at its end; nothing
// of it is held beyond the bound.
class LineFramer {
 public:
  explicit LineFramer(std::size_t maxLine) : maxLine(maxLine) {}

  // Feeds one read: onLine(std::string_view) for each complete line (CR
  // included), onTooLong() for each line over the bound. Stops, keeping
  // nothing of the rest, once stopped() is true (a reaction closed the
  // connection).
  template <class OnLine, class OnTooLong, class Stopped>
  void Feed(std::string_view data, OnLine&& onLine, OnTooLong&& onTooLong, Stopped&& stopped) {
    while (!data.empty() && !stopped()) {
      const auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        carry(data);
        break;
      }
      const std::string_view piece = data.substr(0, nl);
      data.remove_prefix(nl + 1);
      if (discarding) {
        discarding = false;
        onTooLong();
        continue;
      }
      std::size_t length = partial.size() + piece.size();
      if (length > 0 && (piece.empty() ? partial.back() : piece.back()) == '\r') --length;
      if (length > maxLine) {
        partial.clear();
        onTooLong();
        continue;
      }
      if (partial.empty()) {
        onLine(piece);
      } else {
        partial.append(piece);
        onLine(std::string_view(partial));
        partial.clear();
      }
    }
    // An idle connection keeps no large carry-over buffer.
    if (partial.empty() && partial.capacity() > 1024) partial.shrink_to_fit();
  }

  // Bytes of an unfinished line held for the next read.
  std::size_t Carried() const { return partial.size(); }

 private:
  // The start of a line that the next read goes on with.
  void carry(std::string_view data) {
    if (discarding) return;
    // The line's end may still be a CR: one byte beyond the bound is allowed.
    if (partial.size() + data.size() > maxLine + 1) {
      partial.clear();
      partial.shrink_to_fit();
      discarding = true;
      return;
    }
    partial.append(data);
  }

  const std::size_t maxLine;
  std::string partial;      // an unfinished line carried over from the last read
  bool discarding = false;  // inside a line already found too long
};

}  // namespace irc::detail
