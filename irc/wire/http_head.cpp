#include "irc/wire/http_head.hpp"

namespace irc::wire {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::size_t HttpHeadEnd(std::string_view data, std::size_t from) {
  // The empty line is LF, CR LF after the LF that ended the last field.
  for (std::size_t i = from >= 3 ? from - 3 : 0; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return 0;
}

bool HttpTokenEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool HttpListHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (HttpTokenEquals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

HttpHead::HttpHead(std::string_view head) {
  auto nextLine = [&head] {
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  statusLine = nextLine();
  // "HTTP/1.x NNN" and then a space or the end.
  const std::string_view s = statusLine;
  if (s.size() >= 12 && s.substr(0, 7) == "HTTP/1." && s[8] == ' ' && (s.size() == 12 || s[12] == ' ')) {
    int code = 0;
    bool digits = true;
    for (std::size_t i = 9; i < 12; ++i) {
      if (s[i] < '0' || s[i] > '9') digits = false;
      code = code * 10 + (s[i] - '0');
    }
    if (digits) status = code;
  }
  while (!head.empty()) {
    const std::string_view line = nextLine();
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
}

std::string PrintablePeerText(std::string_view text) {
  std::string out(text.substr(0, 200));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

std::string_view HttpHead::Header(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (HttpTokenEquals(k, name)) return v;
  return {};
}

}  // namespace irc::wire
