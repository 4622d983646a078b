#pragma once

// The head of an HTTP/1.1 answer (status line and header fields), as the
// WebSocket handshake and an HTTP CONNECT proxy send it.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace irc::wire {

// Where the head in data ends (just past its empty line), looking from about
// `from` on (what an earlier call saw); 0 while it has not ended. Lines end
// in CR LF or in a bare LF.
std::size_t HttpHeadEnd(std::string_view data, std::size_t from = 0);

// Case-insensitive comparison of ASCII tokens.
bool HttpTokenEquals(std::string_view a, std::string_view b);
// Whether a comma-separated field value lists token (case-insensitive).
bool HttpListHas(std::string_view value, std::string_view token);

// A peer's text made fit for a message: control bytes as '?', at most 200 bytes.
std::string PrintablePeerText(std::string_view text);

class HttpHead {
 public:
  // head: the bytes up to HttpHeadEnd, viewed, not copied.
  explicit HttpHead(std::string_view head);

  // The status code, or -1 when the status line is not "HTTP/1.x NNN ...".
  int Status() const { return status; }
  // The status line without its line end, for messages.
  std::string_view StatusLine() const { return statusLine; }
  // The first field of that name (case-insensitive), trimmed; empty if none.
  std::string_view Header(std::string_view name) const;

 private:
  int status = -1;
  std::string_view statusLine;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

}  // namespace irc::wire
