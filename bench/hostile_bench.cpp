// What a hostile server costs the client: a real client connected over
// loopback to a scripted server that writes the lines of one scenario.
//
//   hostile_bench                    every scenario at full size and at a quarter
//   hostile_bench SCENARIO [SIZE]    one scenario, one size, in this process
//
// Without arguments each run happens in a child process of its own, so that
// its peak memory is its own. Columns: the scenario, its size, the time from
// the first line written to the last one handled, the growth of the resident
// size at its peak, the heap the client still holds afterwards per item, and
// the time against the quarter-size run (4 is linear, 16 quadratic).
//
// Scenarios:
//   senders   SIZE private senders, each a new query (default 200,000)
//   joins     SIZE channels the server joins the client to (default 50,000)
//   accounts  a channel of SIZE members with nicks that case-fold unlike
//             their lower case (ß...), then SIZE messages tagged with accounts
//             (default 20,000)
//   prefix    a PREFIX of SIZE modes, then NAMES of 2/3 SIZE members carrying
//             them (default 3,000 modes, 2,000 members)
//   caps      SIZE capability listings that repeat every name (default 1,000)
//   caplist   SIZE lines of an endless CAP LS listing, 15 distinct valued
//             capabilities each (default 100,000)
//   capack    SIZE CAP ACK lines of 15 names never requested (default 100,000)
//   isupport  SIZE 005 lines of 15 distinct keys (default 100,000)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "irc/client.hpp"
#include "irc/testing/script_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using irc::testing::ScriptServer;

long statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

std::size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A client registered as "Bench" with a scripted server, and the server's
// side of the conversation.
class Session {
 public:
  explicit Session(std::string_view isupport = "CHANTYPES=# PREFIX=(ov)@+ CHANMODES=beI,k,l,imnpst") {
    irc::Config config;
    config.Nick = "Bench";
    config.User = "bench";
    config.RealName = "hostile bench";
    client = irc::New(irc::Context::Background(), config);
    if (client->Connect(server.Address(), false) || !server.Accept() || !server.Register("Bench", isupport) ||
        !server.ExpectLine("WHO Bench")) {
      std::fprintf(stderr, "registration failed\n");
      std::exit(1);
    }
    sync();
  }
  ~Session() { client->Destroy(); }

  // Writes lines in batches; each batch is handled before the next is
  // written, so the server never holds more than one.
  void Feed(std::size_t n, const std::function<void(std::string&, std::size_t)>& line) {
    constexpr std::size_t batch = 5000;
    std::string buf;
    for (std::size_t i = 0; i < n; ++i) {
      line(buf, i);
      buf += "\r\n";
      if ((i + 1) % batch == 0 || buf.size() > (1u << 20) || i + 1 == n) {
        sync(buf);
        buf.clear();
      }
    }
  }

  // Writes lines (with a PING in the same write, so that no small write waits
  // for an acknowledgement) and waits until the client has handled them.
  void sync(std::string lines = {}) {
    const std::string mark = std::to_string(++syncs);
    server.Send(lines + "PING :" + mark + "\r\n");
    for (;;) {
      auto line = server.ReadLine(std::chrono::seconds(600));
      if (!line) {
        std::fprintf(stderr, "no answer to PING %s\n", mark.c_str());
        std::exit(1);
      }
      if (*line == "PONG :" + mark) return;
      linesOut++;
      bytesOut += line->size() + 2;
    }
  }

  ScriptServer server;
  std::shared_ptr<irc::Client> client;
  std::size_t linesOut = 0;  // lines from the client other than PONGs
  std::size_t bytesOut = 0;
  int syncs = 0;
};

struct Result {
  double seconds = 0;
  std::size_t items = 0;
  std::string note;
  std::size_t heap = 0;  // in use at the end, while the client still holds everything
};

Result done(Clock::time_point start, std::size_t items, std::string note = {}) {
  return {std::chrono::duration<double>(Clock::now() - start).count(), items, std::move(note), heapInUse()};
}

Result senders(std::size_t n) {
  Session s;
  const auto start = Clock::now();
  s.Feed(n, [](std::string& out, std::size_t i) { out += ":s" + std::to_string(i) + "!u@h.test PRIVMSG Bench :hi"; });
  return done(start, n);
}

Result joins(std::size_t n) {
  Session s;
  const auto start = Clock::now();
  s.Feed(n, [](std::string& out, std::size_t i) { out += ":Bench!bench@h.test JOIN #c" + std::to_string(i); });
  return done(start, n);
}

std::string foldingNick(std::size_t i) {
  return "Stra\xC3\x9F"
         "e" +
         std::to_string(i);
}  // "Straße<i>"

Result accounts(std::size_t n) {
  Session s;
  s.sync(":Bench!bench@h.test JOIN #big\r\n");
  const auto start = Clock::now();
  constexpr std::size_t perLine = 40;
  s.Feed((n + perLine - 1) / perLine, [n](std::string& out, std::size_t line) {
    out += ":irc.test 353 Bench = #big :";
    for (std::size_t i = line * perLine; i < std::min(n, (line + 1) * perLine); ++i) out += foldingNick(i) + " ";
  });
  s.sync(":irc.test 366 Bench #big :End of /NAMES list\r\n");
  const auto filled = Clock::now();
  // Messages from members spread over the list, each with an account.
  s.Feed(n, [n](std::string& out, std::size_t i) {
    const std::size_t who = (i * 7919) % n;
    out += "@account=acct" + std::to_string(who) + " :" + foldingNick(who) + "!u@h.test PRIVMSG #big :hello";
  });
  char note[96];
  std::snprintf(note, sizeof note, "NAMES %.3f s, messages %.3f s",
                std::chrono::duration<double>(filled - start).count(),
                std::chrono::duration<double>(Clock::now() - filled).count());
  return done(start, n, note);
}

Result prefix(std::size_t modes) {
  // Mode letters from the CJK block, prefixes from the Hangul syllables.
  std::string letters, symbols;
  for (std::size_t i = 0; i < modes; ++i) {
    appendUTF8(letters, static_cast<char32_t>(0x4E00 + i));
    appendUTF8(symbols, static_cast<char32_t>(0xAC00 + i));
  }
  auto symbol = [&](std::size_t i) { return symbols.substr((i % modes) * 3, 3); };
  Session s("CHANTYPES=# PREFIX=(" + letters + ")" + symbols + " CHANMODES=beI,k,l,imnpst");
  const std::size_t members = modes * 2 / 3;
  s.sync(":Bench!bench@h.test JOIN #p\r\n");
  const auto start = Clock::now();
  constexpr std::size_t perLine = 20;
  s.Feed((members + perLine - 1) / perLine, [&](std::string& out, std::size_t line) {
    out += ":irc.test 353 Bench = #p :";
    for (std::size_t i = line * perLine; i < std::min(members, (line + 1) * perLine); ++i)
      out += symbol(i * 13) + symbol(i * 7 + 1) + "m" + std::to_string(i) + " ";
  });
  s.sync(":irc.test 366 Bench #p :End of /NAMES list\r\n");
  const auto channel = s.client->Channel("#p");
  const auto users = channel ? channel->UserList().Users() : std::vector<irc::list::User>{};
  char note[128];
  std::snprintf(note, sizeof note, "%zu members listed, the first as %s", users.size(),
                users.empty() ? "-" : users.front().PrefixedNick.c_str());
  return done(start, modes, note);
}

Result caps(std::size_t n) {
  Session s;
  std::string offer;
  for (int i = 0; i < 20; ++i)
    offer +=
        "server-time cap-notify multi-prefix userhost-in-names account-notify away-notify extended-join "
        "chghost account-tag echo-message draft/languages=5,en,de sasl=PLAIN,EXTERNAL ";
  const auto start = Clock::now();
  s.Feed(n, [&](std::string& out, std::size_t) { out += ":irc.test CAP Bench LS :" + offer; });
  char note[96];
  std::snprintf(note, sizeof note, "%zu request lines, %zu bytes out", s.linesOut, s.bytesOut);
  return done(start, n, note);
}

// Floods of what the client keeps, each line with distinct names.
Result floodLines(std::size_t n, const std::string& head, const std::string& suffix, const char* item) {
  Session s;
  const auto start = Clock::now();
  s.Feed(n, [&](std::string& out, std::size_t line) {
    out += head;
    for (std::size_t k = 0; k < 15; ++k) out += " " + std::string(item) + std::to_string(line * 15 + k) + suffix;
  });
  return done(start, n);
}

Result caplist(std::size_t n) { return floodLines(n, ":irc.test CAP Bench LS * :", "=value", "cap"); }
Result capack(std::size_t n) { return floodLines(n, ":irc.test CAP Bench ACK :", "", "cap"); }
Result isupport(std::size_t n) { return floodLines(n, ":irc.test 005 Bench", "=value", "KEY"); }

struct Scenario {
  Result (*run)(std::size_t);
  std::size_t size;
  double goalSeconds;  // 0: none
};

const std::map<std::string, Scenario> scenarios{
    {"senders", {senders, 200000, 2.0}}, {"joins", {joins, 50000, 2.0}},      {"accounts", {accounts, 20000, 0}},
    {"prefix", {prefix, 3000, 0}},       {"caps", {caps, 1000, 0}},           {"caplist", {caplist, 100000, 0}},
    {"capack", {capack, 100000, 0}},     {"isupport", {isupport, 100000, 0}},
};

// Runs one scenario here and prints one tab-separated line:
// seconds, peak growth in KiB, heap held per item in bytes, note.
int runOne(const std::string& name, std::size_t size) {
  const auto it = scenarios.find(name);
  if (it == scenarios.end()) {
    std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
    return 2;
  }
  const long rssBefore = statusKiB("VmRSS:");
  const std::size_t heapBefore = heapInUse();
  const Result r = it->second.run(size);
  const long peak = statusKiB("VmHWM:") - rssBefore;
  const double perItem = r.heap > heapBefore ? double(r.heap - heapBefore) / double(r.items) : 0.0;
  std::printf("%.3f\t%ld\t%.0f\t%s\n", r.seconds, peak, perItem, r.note.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    const std::string name = argv[1];
    const auto it = scenarios.find(name);
    const std::size_t size =
        argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : (it != scenarios.end() ? it->second.size : 0);
    return runOne(name, size);
  }
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  std::printf("%-9s %8s %9s %10s %10s %6s  %s\n", "scenario", "size", "seconds", "peak MiB", "heap B/it", "x1/4",
              "notes");
  for (const char* name : {"senders", "joins", "accounts", "prefix", "caps", "caplist", "capack", "isupport"}) {
    const Scenario& sc = scenarios.at(name);
    double quarter = 0;
    for (std::size_t size : {sc.size / 4, sc.size}) {
      const std::string cmd = std::string(self) + " " + name + " " + std::to_string(size);
      FILE* p = popen(cmd.c_str(), "r");
      char buf[512] = {};
      const bool ok = p && std::fgets(buf, sizeof buf, p);
      if (p) pclose(p);
      double seconds = 0, perItem = 0;
      long peak = 0;
      char note[256] = {};
      if (!ok || std::sscanf(buf, "%lf\t%ld\t%lf\t%255[^\n]", &seconds, &peak, &perItem, note) < 3) {
        std::printf("%-9s %8zu  failed\n", name, size);
        continue;
      }
      std::string ratio = "";
      if (size == sc.size && quarter > 0) {
        char r[16];
        std::snprintf(r, sizeof r, "%.1f", seconds / quarter);
        ratio = r;
      }
      std::string goal;
      if (size == sc.size && sc.goalSeconds > 0)
        goal = seconds < sc.goalSeconds ? "  (goal < 2 s: met)" : "  (goal < 2 s: MISSED)";
      std::printf("%-9s %8zu %9.3f %10.1f %10.0f %6s  %s%s\n", name, size, seconds, peak / 1024.0, perItem,
                  ratio.c_str(), note, goal.c_str());
      std::fflush(stdout);
      quarter = seconds;
    }
  }
  return 0;
}
