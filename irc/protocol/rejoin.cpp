#include "irc/protocol/rejoin.hpp"

#include <algorithm>

#include "irc/event.hpp"
#include "irc/ircutil/ircutil.hpp"

namespace irc::detail {

namespace {

constexpr std::size_t lineBudget = ircutil::LineBudget;
constexpr std::string_view joinVerb = "JOIN ";

bool sendableKey(std::string_view key) {
  return !key.empty() && std::none_of(key.begin(), key.end(), [](char c) {
    return c == ' ' || c == ',' || static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
  });
}

// One JOIN line being filled.
class Line {
 public:
  bool Empty() const { return channels.empty(); }
  // The line's length with channel (and key, unless empty) added.
  std::size_t SizeWith(std::string_view channel, std::string_view key) const {
    std::size_t chans = channels.size() + (Empty() ? 0 : 1) + channel.size();
    std::size_t k = keys.size();
    if (!key.empty()) k += (keys.empty() ? 0 : 1) + key.size();
    // The keys are the last parameter: one starting with ':' needs another.
    const bool colon = keys.empty() ? key.starts_with(':') : keys.front() == ':';
    return joinVerb.size() + chans + (k ? 1 + k + colon : 0);
  }
  void Add(std::string_view channel, std::string_view key) {
    if (!Empty()) channels += ',';
    channels += channel;
    if (key.empty()) return;
    if (!keys.empty()) keys += ',';
    keys += key;
  }
  std::string Take() {
    std::string out(joinVerb);
    out += channels;
    if (!keys.empty()) {
      out += ' ';
      if (keys.front() == ':') out += ':';
      out += keys;
    }
    channels.clear();
    keys.clear();
    return out;
  }

 private:
  std::string channels, keys;
};

}  // namespace

std::vector<std::string> RejoinLines(std::span<const ChannelKey> channels) {
  // The key each channel is sent with; a dropped key moves its channel among
  // the unkeyed ones, so the keys of a line stay in step with its channels.
  auto keyOf = [](const ChannelKey& c) {
    return sendableKey(c.Key) && Line().SizeWith(c.Channel, c.Key) <= lineBudget ? std::string_view(c.Key)
                                                                                 : std::string_view();
  };
  std::vector<std::string> lines;
  Line line;
  auto add = [&](std::string_view channel, std::string_view key) {
    // A name no JOIN line can hold (a server's, not one we could have sent)
    // is left out rather than sent over the line's bound.
    if (Line().SizeWith(channel, {}) > lineBudget) return;
    if (!line.Empty() && line.SizeWith(channel, key) > lineBudget) lines.push_back(line.Take());
    line.Add(channel, key);
  };
  for (const auto& c : channels)
    if (auto key = keyOf(c); !key.empty()) add(c.Channel, key);
  for (const auto& c : channels)
    if (keyOf(c).empty()) add(c.Channel, {});
  if (!line.Empty()) lines.push_back(line.Take());
  return lines;
}

std::vector<ChannelKey> SentJoinKeys(std::string_view text) {
  Event e;
  if (ParsePacket(text, e)) return {};
  std::string_view verb = e.Verb();
  if (verb.size() != 4 || !std::equal(verb.begin(), verb.end(), "JOIN", [](char a, char b) {
        return (a >= 'a' && a <= 'z' ? char(a - 'a' + 'A') : a) == b;
      }))
    return {};
  // The parameters with the trailing one, which may hold either list.
  std::vector<std::string_view> params(e.Args.begin(), e.Args.end());
  if (!e.Text.empty()) params.push_back(e.Text);
  if (params.empty() || params[0] == "0") return {};
  std::vector<ChannelKey> out;
  auto split = [](std::string_view s, auto&& each) {
    for (;;) {
      auto comma = s.find(',');
      each(s.substr(0, comma));
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  };
  split(params[0], [&](std::string_view c) { out.push_back({std::string(c), {}}); });
  if (params.size() > 1) {
    std::size_t i = 0;
    split(params[1], [&](std::string_view k) {
      if (i < out.size()) out[i++].Key = std::string(k);
    });
  }
  // Keys go by position, so empty names leave only after the keys are matched.
  std::erase_if(out, [](const ChannelKey& c) { return c.Channel.empty(); });
  return out;
}

}  // namespace irc::detail
