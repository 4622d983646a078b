// MONITOR (extensions/monitor.md): "MONITOR + target[,target2]*".
#include "irc/protocol/monitor.hpp"

#include <algorithm>

#include "irc/ircutil/casemap.hpp"

namespace irc::detail {

namespace {

// The pieces are views into s, so the text behind s must outlive them. Empty pieces are dropped:
// "a,,b," gives a and b.
std::vector<std::string_view> splitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto comma = s.find(',');
    if (comma != 0) out.push_back(s.substr(0, comma));
    // This must come before the remove_prefix below: npos + 1 wraps to 0, so nothing would be
    // removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::string joinCommas(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

// A nick in MONITOR's lists: no comma or space, and not empty.
bool usableNick(std::string_view n) { return !n.empty() && n.find_first_of(", \r\n") == std::string_view::npos; }

}  // namespace

// The pointer goes into entries, so it holds only until entries next grows or shrinks.
MonitorSet::Entry* MonitorSet::find(std::string_view nick) {
  const std::string folded = ircutil::CaseFold(nick);
  for (auto& e : entries)
    if (e.folded == folded) return &e;
  return nullptr;
}

// A line opens with head and one nick, and takes more while a comma and the nick still fit in
// maxLine. With maxLine 20, "MONITOR + alice" is 15 bytes and ",bob" makes 19; ",eve" would make
// 23, so eve opens a second line. No nicks give no lines.
std::vector<std::string> MonitorSet::pack(char sign, const std::vector<std::string>& nicks) const {
  const std::string head = std::string("MONITOR ") + sign + ' ';
  std::vector<std::string> lines;
  for (const auto& n : nicks) {
    if (head.size() + n.size() > maxLine) continue;  // could never fit
    if (lines.empty() || lines.back().size() + 1 + n.size() > maxLine) {
      lines.push_back(head + n);
    } else {
      lines.back().append(1, ',').append(n);
    }
  }
  return lines;
}

MonitorSet::Effects MonitorSet::Add(const std::vector<std::string>& nicks) {
  Effects fx;
  std::vector<std::string> added, refused;
  for (const auto& n : nicks) {
    // An accepted nick enters entries before the next one is looked at, so this also catches
    // repeats within one call.
    if (!usableNick(n) || find(n)) continue;
    // Before Start the limit is not known yet, so the set may outgrow it; Start trims it then.
    if (started && supported && limit != 0 && entries.size() >= limit) {
      refused.push_back(n);
      continue;
    }
    entries.push_back({n, ircutil::CaseFold(n), false});
    added.push_back(n);
  }
  if (started && supported) fx.lines = pack('+', added);
  if (!refused.empty()) fx.error = "MONITOR list full: " + joinCommas(refused);
  fx.refused = std::move(refused);
  return fx;
}

MonitorSet::Effects MonitorSet::Remove(const std::vector<std::string>& nicks) {
  Effects fx;
  std::vector<std::string> removed;
  for (const auto& n : nicks) {
    const std::string folded = ircutil::CaseFold(n);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.folded == folded; });
    if (it == entries.end()) continue;
    // The spelling kept in the entry goes out, not the caller's, and it is copied before erase
    // destroys it.
    removed.push_back(it->nick);
    entries.erase(it);
  }
  if (started && supported) fx.lines = pack('-', removed);
  return fx;
}

MonitorSet::Effects MonitorSet::Start(bool hasMonitor, std::size_t maxEntries, std::size_t lineLength) {
  Effects fx;
  // A second end of the MOTD on the same connection: the server has the set.
  if (started && supported == hasMonitor) return fx;
  // These are set before anything is packed, since pack reads maxLine.
  started = true;
  supported = hasMonitor;
  limit = maxEntries;
  maxLine = lineLength;
  if (!supported) {
    if (!entries.empty() && !toldUnsupported) {
      toldUnsupported = true;
      fx.error = "irc: the server does not support MONITOR";
    }
    return fx;
  }
  std::vector<std::string> refused;
  if (limit != 0 && entries.size() > limit) {
    // The nicks added last give way: with limit 2, the set a, b, c keeps a and b. Their names are
    // copied before resize drops them.
    for (std::size_t i = limit; i < entries.size(); ++i) refused.push_back(entries[i].nick);
    entries.resize(limit);
  }
  std::vector<std::string> all;
  for (const auto& e : entries) all.push_back(e.nick);
  fx.lines = pack('+', all);
  if (!refused.empty()) fx.error = "MONITOR list full: " + joinCommas(refused);
  fx.refused = std::move(refused);
  return fx;
}

void MonitorSet::Disconnected() {
  // Clearing started gets the next Start past its early return, so the whole set goes out again.
  // Until then Add and Remove change the set without producing lines.
  started = supported = toldUnsupported = false;
  for (auto& e : entries) e.online = false;
}

void MonitorSet::Online(std::string_view targets) {
  // Only the part before '!' is looked up. Without a '!' find gives npos and substr keeps the
  // whole piece. Nicks outside the set are ignored.
  for (auto t : splitCommas(targets))
    if (Entry* e = find(t.substr(0, t.find('!')))) e->online = true;
}

void MonitorSet::Offline(std::string_view targets) {
  for (auto t : splitCommas(targets))
    if (Entry* e = find(t.substr(0, t.find('!')))) e->online = false;
}

// No "MONITOR -" line is made for these, as the server did not take them. Names not in the set are
// passed over, so a repeated reply gives an empty text.
std::string MonitorSet::ListFull(std::string_view targets) {
  std::vector<std::string> gone;
  for (auto t : splitCommas(targets)) {
    const std::string folded = ircutil::CaseFold(t);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.folded == folded; });
    if (it == entries.end()) continue;
    gone.push_back(it->nick);
    entries.erase(it);
  }
  return gone.empty() ? std::string() : "MONITOR list full: " + joinCommas(gone);
}

std::vector<std::string> MonitorSet::Nicks() const {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.nick);
  return out;
}

std::vector<std::string> MonitorSet::OnlineNicks() const {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.online) out.push_back(e.nick);
  return out;
}

}  // namespace irc::detail
