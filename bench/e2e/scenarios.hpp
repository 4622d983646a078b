#pragma once
// The scenarios of the end-to-end benchmarks, shared by the loopback flood
// server and the allocation count: the bytes a server sends, an untimed
// set-up and the timed part.

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline constexpr const char* ClientNick = "bench";
inline constexpr const char* ServerName = "bench.server";

// The bytes a scenario sends: an untimed set-up and the timed part. `events`
// counts the lines of the timed part (without the closing PING).
struct Scenario {
  std::string setup;
  std::string timed;
  std::size_t events = 0;
};

inline void appendf(std::string& out, const char* format, auto... args) {
  char buf[1024];
  int n = std::snprintf(buf, sizeof buf, format, args...);
  out.append(buf, static_cast<std::size_t>(n));
}

// NAMES reply lines for the tokens, packed up to about 400 bytes each.
inline void appendNames(std::string& out, const char* channel, const std::vector<std::string>& tokens) {
  std::string line;
  auto flush = [&] {
    appendf(out, ":%s 353 %s = %s :", ServerName, ClientNick, channel);
    out += line;
    out += "\r\n";
    line.clear();
  };
  for (const auto& t : tokens) {
    if (!line.empty() && line.size() + t.size() + 1 > 400) flush();
    if (!line.empty()) line += ' ';
    line += t;
  }
  if (!line.empty()) flush();
  appendf(out, ":%s 366 %s %s :End of /NAMES list.\r\n", ServerName, ClientNick, channel);
}

inline std::size_t countLines(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// 1,000,000 channel messages from 1,000 members with full prefixes, tagged
// (server time, message ID, account) unless `tagged` is false.
inline Scenario makeFlood(bool tagged = true) {
  constexpr int members = 1000;
  constexpr int messages = 1'000'000;
  Scenario s;
  appendf(s.setup, ":%s!~%s@client.bench.example JOIN #bench\r\n", ClientNick, ClientNick);
  std::vector<std::string> tokens;
  tokens.emplace_back(std::string("@") + ClientNick);
  for (int i = 0; i < members; ++i) {
    char tok[32];
    std::snprintf(tok, sizeof tok, "%sn%03d", i % 50 == 0 ? "@" : (i % 10 == 0 ? "+" : ""), i);
    tokens.emplace_back(tok);
  }
  appendNames(s.setup, "#bench", tokens);

  s.timed.reserve(static_cast<std::size_t>(messages) * 190);
  for (int i = 0; i < messages; ++i) {
    const int who = static_cast<int>((static_cast<unsigned>(i) * 7919u) % members);
    if (tagged)
      appendf(s.timed, "@time=2024-05-01T12:%02d:%02d.%03dZ;msgid=%016llx;account=acct%03d ", (i / 60000) % 60,
              (i / 1000) % 60, i % 1000, static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ull, who);
    appendf(s.timed,
            ":n%03d!~user%03d@host-%03d.users.bench.example PRIVMSG #bench "
            ":message %d: the quick brown fox jumps over the lazy dog\r\n",
            who, who, who, i);
  }
  s.events = messages;
  return s;
}

// A 100,000-member NAMES reply, then 20,000 membership changes: joins,
// parts, quits, nick changes and mode changes, 4,000 of each, interleaved.
inline Scenario makeBigChannel() {
  constexpr int members = 100'000;
  constexpr int rounds = 4'000;
  Scenario s;
  appendf(s.timed, ":%s!~%s@client.bench.example JOIN #big\r\n", ClientNick, ClientNick);
  std::vector<std::string> tokens;
  tokens.reserve(members + 1);
  tokens.emplace_back(std::string("@") + ClientNick);
  for (int i = 0; i < members; ++i) {
    char tok[64];
    // Servers with userhost-in-names send full prefixes; every tenth carries one.
    if (i % 10 == 3)
      std::snprintf(tok, sizeof tok, "%su%06d!~u%06d@h%06d.bench.example", i % 100 == 3 ? "@" : "", i, i, i);
    else
      std::snprintf(tok, sizeof tok, "%su%06d", i % 100 == 0 ? "@" : (i % 20 == 0 ? "+" : ""), i);
    tokens.emplace_back(tok);
  }
  appendNames(s.timed, "#big", tokens);
  for (int r = 0; r < rounds; ++r) {
    const int base = r * 5;  // five distinct existing members per round
    appendf(s.timed, ":j%06d!~j%06d@j%06d.bench.example JOIN #big\r\n", r, r, r);
    appendf(s.timed, ":u%06d!~u%06d@h%06d.bench.example PART #big :bye\r\n", base, base, base);
    appendf(s.timed, ":u%06d!~u%06d@h%06d.bench.example QUIT :Quit: gone\r\n", base + 1, base + 1, base + 1);
    appendf(s.timed, ":u%06d!~u%06d@h%06d.bench.example NICK :r%06d\r\n", base + 2, base + 2, base + 2, r);
    appendf(s.timed, ":%s MODE #big %co u%06d\r\n", ServerName, r % 2 == 0 ? '+' : '-', base + 3);
  }
  s.events = countLines(s.timed);
  return s;
}

}  // namespace bench
