// The client against a hostile server: over-long lines, floods of empty
// lines, invalid UTF-8 and control bytes, a huge NAMES reply, a server that
// stops reading, and connections cut in the middle of a line or of the TLS
// handshake. After each fault the client must stay up, report the fault as
// its error event, keep its memory bounded and deliver the events that follow
// complete and in order; wrenshell must print valid JSON for every event.
//
// The server is a raw socket server of its own (not the scripted server) so
// that the test can stream a 100 MiB line from a small buffer, and the peak
// resident size of this process is then mostly the client's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/list/list.hpp"
#include "tests/json_check.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* Nick = "hostile";

// Peak and current resident size of this process, in KiB.
long statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}
long peakKiB() { return statusKiB("VmHWM:"); }

void reportMemory(const char* what) {
  std::printf("[ memory   ] %s: VmHWM %.1f MiB, VmRSS %.1f MiB\n", what, peakKiB() / 1024.0,
              statusKiB("VmRSS:") / 1024.0);
  std::fflush(stdout);
}

// A loopback server on raw sockets: blocking writes from the test thread and,
// once started, a reader thread that collects the client's lines.
class RawServer {
 public:
  explicit RawServer(int receiveBuffer = 0) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set on the listener so that the accepted socket advertises a small window.
    if (receiveBuffer > 0) ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 4) != 0) {
      std::perror("RawServer");
      std::abort();
    }
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~RawServer() {
    Close();
    ::close(listener);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

  bool Accept(std::chrono::milliseconds timeout = 5s) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0;
  }

  // Starts collecting the client's lines on a thread of its own.
  void StartReading() {
    reader = std::jthread([this](std::stop_token st) {
      std::string buf;
      char chunk[65536];
      while (!st.stop_requested()) {
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return !paused || st.stop_requested(); });
        }
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::lock_guard lk(mu);
        std::size_t start = 0;
        for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
          std::string line = buf.substr(start, nl - start);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          lines.push_back(std::move(line));
        }
        buf.erase(0, start);
        cv.notify_all();
      }
      std::lock_guard lk(mu);
      eof = true;
      cv.notify_all();
    });
  }

  // Stops reading (after the read in progress, if any) so that the client's
  // writes back up.
  void PauseReading() {
    std::lock_guard lk(mu);
    paused = true;
  }

  // Waits for a client line, after the last one matched, for which pred holds.
  bool WaitLine(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu);
    bool found = false;
    cv.wait_for(lk, timeout, [&] {
      for (; next < lines.size() && !found; ++next) found = pred(lines[next]);
      return found || eof;
    });
    return found;
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Writes `count` bytes of `c`, from a 1 MiB buffer.
  bool WriteRepeated(char c, std::size_t count) {
    std::string block(std::min<std::size_t>(count, 1 << 20), c);
    while (count > 0) {
      std::size_t n = std::min(count, block.size());
      if (!Write(std::string_view(block).substr(0, n))) return false;
      count -= n;
    }
    return true;
  }

  // Answers a CAP LS with an empty listing, waits for NICK and USER, and
  // sends the welcome, the ISUPPORT parameters and the end of the MOTD.
  bool Register() {
    StartReading();
    bool nick = false, user = false;
    bool ok = WaitLine([&](const std::string& l) {
      if (l.rfind("CAP LS", 0) == 0) Write(":srv CAP * LS :\r\n");
      if (l.rfind("NICK ", 0) == 0) nick = true;
      if (l.rfind("USER ", 0) == 0) user = true;
      return nick && user;
    });
    if (!ok) return false;
    std::string nickStr(Nick);
    return Write(":srv 001 " + nickStr + " :Welcome " + nickStr + "!~h@client.example\r\n" + ":srv 005 " + nickStr +
                 " PREFIX=(qaohv)~&@%+ CHANMODES=beI,k,l,imnpst CHANTYPES=#& :are supported\r\n" + ":srv 376 " +
                 nickStr + " :End of /MOTD command.\r\n");
  }

  void Close() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (reader.joinable()) {
      reader.request_stop();
      {
        std::lock_guard lk(mu);
        paused = false;
      }
      cv.notify_all();
      reader.join();
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int Fd() const { return fd; }

 private:
  int listener = -1;
  int fd = -1;
  unsigned short port = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::size_t next = 0;
  bool paused = false;
  bool eof = false;
  std::jthread reader;
};

// Counts every event by name and keeps the name and text of each, except the
// error events for empty lines (a million of them would only cost memory);
// checks that every event's JSON form is valid as it goes.
class Recorder {
 public:
  struct Seen {
    std::string name;
    std::string text;
  };

  irc::Handler Handle() {
    return [this](irc::Event& e, irc::Client&) {
      std::string json;
      bool marshalled = e.MarshalJSON(json, 2);
      bool valid = marshalled && checker.Check(json);
      std::lock_guard lk(mu);
      if (!valid && badJson.empty()) badJson = e.Name() + ": " + (marshalled ? checker.Error() : "no JSON");
      ++counts[e.Name()];
      if (!(e.Name() == "error.parse" && e.Text == "Read failed: irc: empty line"))
        events.push_back({e.Name(), e.Text});
      cv.notify_all();
    };
  }

  // Waits until pred holds for the counts.
  bool WaitFor(const std::function<bool(std::map<std::string, std::size_t>&)>& pred,
               std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return pred(counts); });
  }
  bool WaitCount(const std::string& name, std::size_t n, std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&](auto& c) { return c[name] >= n; }, timeout);
  }
  // Waits for an event with this name and text.
  bool WaitText(const std::string& name, const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu);
    std::size_t k = 0;
    return cv.wait_for(lk, timeout, [&] {
      for (; k < events.size(); ++k)
        if (events[k].name == name && events[k].text == text) return true;
      return false;
    });
  }
  std::size_t Count(const std::string& name) {
    std::lock_guard lk(mu);
    return counts[name];
  }
  std::vector<Seen> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  // The texts of the numbered PRIVMSGs ("msg N") seen since `from` events.
  std::vector<std::string> Numbered(std::size_t from = 0) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (std::size_t k = from; k < events.size(); ++k) {
      if (events[k].name == "packet.privmsg" && events[k].text.rfind("msg ", 0) == 0) out.push_back(events[k].text);
    }
    return out;
  }
  std::size_t Mark() {
    std::lock_guard lk(mu);
    return events.size();
  }
  std::string BadJson() {
    std::lock_guard lk(mu);
    return badJson;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::size_t> counts;
  std::vector<Seen> events;
  std::string badJson;
  irc::testing::JsonChecker checker;  // used on the event loop only
};

std::string numbered(int from, int count, const std::string& target = Nick) {
  std::string out;
  for (int i = from; i < from + count; ++i)
    out += ":peer!p@peer.example PRIVMSG " + target + " :msg " + std::to_string(i) + "\r\n";
  return out;
}

std::vector<std::string> expectedNumbers(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back("msg " + std::to_string(i));
  return out;
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override { startClient(); }

  void TearDown() override {
    EXPECT_EQ(rec.BadJson(), "") << "an event's JSON form is invalid";
    ctx->Cancel();
    client.reset();
    reportMemory(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  void startClient() {
    irc::Config config;
    config.Nick = Nick;
    config.User = "h";
    irc::Hooks hooks;
    hooks.writeTimeout = 200ms;
    ctx = irc::Context::Background();
    client = irc::New(ctx, config, hooks);
    client->AddHandler(rec.Handle());
  }

  // Connects the client to server and registers it.
  void connect(RawServer& s) {
    std::size_t ends = rec.Count("packet.376");
    ASSERT_FALSE(client->Connect(s.Address(), false));
    ASSERT_TRUE(s.Accept());
    ASSERT_TRUE(s.Register());
    ASSERT_TRUE(rec.WaitCount("packet.376", ends + 1));
  }

  // Sends numbered messages and checks that, once the last has arrived, the
  // numbered messages since the mark are exactly those expected, in order.
  void expectNumberedAfter(RawServer& s, std::size_t mark, int from, int count, std::vector<std::string> expected = {},
                           std::chrono::milliseconds timeout = 20s) {
    ASSERT_TRUE(s.Write(numbered(from, count)));
    ASSERT_TRUE(rec.WaitText("packet.privmsg", "msg " + std::to_string(from + count - 1), timeout))
        << "messages after the fault were lost";
    if (expected.empty()) expected = expectedNumbers(from, count);
    EXPECT_EQ(rec.Numbered(mark), expected);
  }

  RawServer server;
  Recorder rec;
  irc::ContextPtr ctx;
  std::shared_ptr<irc::Client> client;
};

TEST_F(HostileTest, LineOfHundredMiBWithoutNewlineIsDroppedAsTooLong) {
  connect(server);
  const long before = peakKiB();
  std::size_t mark = rec.Mark();
  ASSERT_TRUE(server.Write(numbered(1, 10)));
  ASSERT_TRUE(server.WriteRepeated('x', 100u << 20));
  ASSERT_TRUE(server.Write("\r\n"));
  auto all = expectedNumbers(1, 110);
  expectNumberedAfter(server, mark, 11, 100, all);

  std::vector<std::string> errors;
  auto events = rec.Events();
  for (std::size_t k = mark; k < events.size(); ++k) {
    if (events[k].name.rfind("error.", 0) == 0) errors.push_back(events[k].name + " " + events[k].text);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"error.parse Read failed: irc: line too long"});
  EXPECT_TRUE(client->Connected());
  const long grown = peakKiB() - before;
  std::printf("[ memory   ] peak grew by %.1f MiB over a 100 MiB line\n", grown / 1024.0);
  EXPECT_LT(grown, 64 * 1024) << "the client buffered the over-long line";
}

TEST_F(HostileTest, LineLengthBoundIsSixtyFourKiBOfContent) {
  connect(server);
  const std::size_t bound = 64 * 1024;
  std::string head = ":peer!p@peer.example PRIVMSG " + std::string(Nick) + " :";
  std::string fits = head + std::string(bound - head.size(), 'a');
  std::string over = head + std::string(bound + 1 - head.size(), 'b');
  std::size_t parseErrors = rec.Count("error.parse");
  std::size_t mark = rec.Mark();
  // Line ends: CR LF and a bare LF count alike; the bound is on the content.
  ASSERT_TRUE(server.Write(fits + "\r\n" + over + "\r\n" + fits + "\n" + over + "\n"));
  expectNumberedAfter(server, mark, 1, 5);
  EXPECT_EQ(rec.Count("error.parse"), parseErrors + 2);
  std::vector<std::string> seen;
  auto events = rec.Events();
  for (std::size_t k = mark; k < events.size(); ++k) {
    const auto& e = events[k];
    if (e.name == "packet.privmsg" && e.text.rfind("msg ", 0) != 0)
      seen.push_back("privmsg " + std::to_string(e.text.size()));
    if (e.name == "error.parse") seen.push_back(e.text);
  }
  const std::string fitsText = "privmsg " + std::to_string(bound - head.size());
  EXPECT_EQ(seen, (std::vector<std::string>{fitsText, "Read failed: irc: line too long", fitsText,
                                            "Read failed: irc: line too long"}));
}

TEST_F(HostileTest, MillionEmptyLinesAreReportedAndMessagesStayInOrder) {
  connect(server);
  const long before = peakKiB();
  std::size_t mark = rec.Mark();
  std::size_t parseErrors = rec.Count("error.parse");
  ASSERT_TRUE(server.Write(numbered(1, 5)));
  std::string empties;
  for (int i = 0; i < 1'000'000; ++i) empties += (i % 2 == 0) ? "\r\n" : "\n";
  auto t0 = Clock::now();
  ASSERT_TRUE(server.Write(empties));
  expectNumberedAfter(server, mark, 6, 100, expectedNumbers(1, 105), 60s);
  std::printf("[ timing   ] a million empty lines handled in %.2f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
  EXPECT_EQ(rec.Count("error.parse"), parseErrors + 1'000'000);
  EXPECT_EQ(rec.Numbered(mark).size(), 105u);
  EXPECT_TRUE(client->Connected());
  std::printf("[ memory   ] peak grew by %.1f MiB over a million empty lines\n", (peakKiB() - before) / 1024.0);
}

TEST_F(HostileTest, InvalidUtf8AndControlBytesKeepTheClientUp) {
  connect(server);
  std::size_t mark = rec.Mark();
  std::string nasty;
  const std::string bad[] = {
      std::string(":\xff\xfe!\x80@\xc3 PRIVMSG ") + Nick +
          " :\xed\xa0\x80 surrogate \xc0\xaf overlong \xf4\x90\x80\x80",
      std::string("@k\xff=\xfe\\\xc3;\x01=\x02 :peer!p@h PRIVMSG ") + Nick + " :tags",
      std::string(":peer!p@h PRIVMSG ") + Nick + " :" +
          std::string("\x00\x01\x02\x03\x07\x08\x0b\x0c\x0e\x1b\x1f\x7f", 12),
      std::string(":peer!p@h PRIVMSG ") + Nick +
          " :\x01"
          "ACTION \xff\x01",
      std::string(":peer!p@h NOTICE ") + Nick + " :\x01\x01\x01",
      std::string("\x01\x02\x03"),
      std::string(":\x7f"),
      std::string("@"),
      std::string(":a!b PRIVMSG #x :no host"),
      std::string("PRIVMSG \xe2\x80\xa8 :\xe2\x80\xa9 <script>&amp;</script>"),
      std::string(":srv 353 ") + Nick + " = #nowhere :@\xff +\x00 \xc3",
      std::string(":srv 005 ") + Nick + " PREFIX=(\xff\x00)\xfe CHANTYPES=\xc3 :odd",
      std::string("@a=b\rc :peer!p@h PRIVMSG ") + Nick + " :lone\rcarriage\rreturns",
  };
  for (const auto& l : bad) nasty += l + "\r\n";
  ASSERT_TRUE(server.Write(nasty));
  expectNumberedAfter(server, mark, 1, 50);
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(rec.BadJson(), "");
}

TEST_F(HostileTest, NamesReplyOfTwoHundredThousandMembers) {
  connect(server);
  ASSERT_TRUE(server.Write(std::string(":") + Nick + "!~h@client.example JOIN #huge\r\n"));
  const long before = peakKiB();
  constexpr int members = 200'000;
  std::string names;
  std::string line;
  auto flush = [&] {
    names += ":srv 353 " + std::string(Nick) + " = #huge :" + line + "\r\n";
    line.clear();
  };
  for (int i = 0; i < members; ++i) {
    std::string tok;
    if (i % 100 == 0)
      tok += '@';
    else if (i % 10 == 0)
      tok += '+';
    tok += 'm';
    tok += std::to_string(i);
    if (!line.empty() && line.size() + tok.size() + 1 > 400) flush();
    if (!line.empty()) line += ' ';
    line += tok;
  }
  flush();
  names += ":srv 366 " + std::string(Nick) + " #huge :End of /NAMES list.\r\n";
  std::size_t mark = rec.Mark();
  auto t0 = Clock::now();
  ASSERT_TRUE(server.Write(names));
  ASSERT_TRUE(rec.WaitCount("packet.366", 1, 30s)) << "the NAMES reply was not handled within 30 s";
  std::printf("[ timing   ] NAMES of %d members handled in %.2f s\n", members,
              std::chrono::duration<double>(Clock::now() - t0).count());
  expectNumberedAfter(server, mark, 1, 20);
  std::printf("[ memory   ] peak grew by %.1f MiB over %d members\n", (peakKiB() - before) / 1024.0, members);

  auto channel = client->Channel("#huge");
  ASSERT_TRUE(channel);
  auto users = channel->UserList().Users();
  EXPECT_EQ(users.size(), static_cast<std::size_t>(members) + 1);  // and the client itself
  ASSERT_FALSE(users.empty());
  EXPECT_EQ(users.front().Modes, "o");
}

TEST_F(HostileTest, ServerThatStopsReadingMakesWritesHitTheirDeadline) {
  RawServer stalled(16 * 1024);
  connect(stalled);
  stalled.PauseReading();
  const std::string line = "PRIVMSG #nowhere :" + std::string(400, 'z');
  irc::Error err;
  auto t0 = Clock::now();
  for (int i = 0; i < 200'000 && !err; ++i) err = client->Send(line);
  ASSERT_TRUE(err) << "writes never blocked";
  std::printf("[ timing   ] the write deadline hit after %.2f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
  ASSERT_TRUE(rec.WaitCount("error.write", 1));
  ASSERT_TRUE(rec.WaitCount("client.disconnect", 1));
  EXPECT_FALSE(client->Connected());
  EXPECT_FALSE(client->Destroyed());
  stalled.Close();

  // The client connects again and carries on.
  std::size_t mark = rec.Mark();
  connect(server);
  expectNumberedAfter(server, mark, 1, 10);
}

TEST_F(HostileTest, ServerThatClosesInTheMiddleOfALine) {
  connect(server);
  std::size_t mark = rec.Mark();
  ASSERT_TRUE(server.Write(numbered(1, 3) + ":peer!p@peer.example PRIVMSG " + Nick + " :msg 4 is cut he"));
  ASSERT_TRUE(rec.WaitText("packet.privmsg", "msg 3"));
  server.Close();
  ASSERT_TRUE(rec.WaitCount("client.disconnect", 1));
  EXPECT_EQ(rec.Numbered(mark), expectedNumbers(1, 3)) << "the cut line must not become an event";
  std::vector<std::string> reads;
  for (const auto& e : rec.Events())
    if (e.name == "error.read") reads.push_back(e.text);
  EXPECT_EQ(reads, std::vector<std::string>{"Read failed: EOF"});
  EXPECT_FALSE(client->Connected());

  RawServer again;
  std::size_t mark2 = rec.Mark();
  connect(again);
  expectNumberedAfter(again, mark2, 5, 10);
}

// A TLS server that goes away during the handshake: after the ClientHello,
// or halfway into a record of its own.
TEST_F(HostileTest, ServerThatClosesInTheMiddleOfTheTlsHandshake) {
  const std::string halfRecords[] = {
      "",                                                  // nothing: close after the ClientHello
      std::string("\x16\x03\x03\x10\x00\x02\x00\x0f", 8),  // a ServerHello record cut short
  };
  for (const auto& half : halfRecords) {
    RawServer tls;
    std::jthread peer([&] {
      if (!tls.Accept()) return;
      char hello[4096];
      pollfd p{tls.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 5000) > 0) (void)::read(tls.Fd(), hello, sizeof hello);
      if (!half.empty()) tls.Write(half);
      tls.Close();
    });
    auto t0 = Clock::now();
    irc::Error err = client->Connect(tls.Address(), true);
    EXPECT_TRUE(err) << "a cut handshake was taken for a connection";
    if (err) std::printf("[ tls      ] cut handshake (%zu bytes sent): %s\n", half.size(), err.Message().c_str());
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_FALSE(client->Connected());
  }
  std::size_t mark = rec.Mark();
  connect(server);
  expectNumberedAfter(server, mark, 1, 10);
}

// wrenshell as a process against the same kind of server: every event it
// prints must be valid JSON, and the numbered messages must come out in order.
TEST(HostileWrenshell, PrintsValidJsonForEveryEvent) {
  RawServer server;
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  char outPath[] = "/tmp/hostile-wrenshell-XXXXXX";
  int out = ::mkstemp(outPath);
  ASSERT_GE(out, 0);
  std::string address = server.Address();
  std::vector<std::string> args = {WRENSHELL_PATH, "-server", address, "-nick", Nick, "-user", "h"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out);

  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Register());
  std::string hostile;
  hostile += std::string(":\xff\xfe!\x80@\xc3 PRIVMSG ") + Nick + " :\xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80\r\n";
  hostile += std::string(":peer!p@h PRIVMSG ") + Nick + " :" + std::string("\x00\x01\x02\x1b\x1f\x7f", 6) + "\r\n";
  hostile += std::string("@a=\\s\\:\\\\;b=\xff;\x01 :peer!p@h PRIVMSG ") + Nick + " :<b>&amp;\xe2\x80\xa8\r\n";
  hostile += std::string(":peer!p@h PRIVMSG ") + Nick +
             " :\x01"
             "ACTION \xff\x01\r\n";
  for (int i = 0; i < 1000; ++i) hostile += "\r\n";
  hostile += ":peer!p@h PRIVMSG " + std::string(Nick) + " :" + std::string(100 * 1024, 'y') + "\r\n";
  hostile += std::string("\x01\x02\x03\r\n:\x7f\r\n@\r\n");
  hostile += numbered(1, 200);
  hostile += "PING :hostile-done\r\n";
  ASSERT_TRUE(server.Write(hostile));
  bool ponged = server.WaitLine(
      [](const std::string& l) {
        return l.find("PONG") != std::string::npos && l.find("hostile-done") != std::string::npos;
      },
      30s);
  EXPECT_TRUE(ponged) << "wrenshell did not answer the PING";

  ::close(in[1]);  // wrenshell ends at the end of its input
  int status = 0;
  auto deadline = Clock::now() + 10s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "wrenshell did not end at the end of its input";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  server.Close();

  std::ifstream f(outPath, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string printed = ss.str();
  ::unlink(outPath);

  irc::testing::JsonChecker checker;
  std::size_t documents = 0;
  EXPECT_TRUE(checker.CheckStream(printed, documents)) << checker.Error();
  // The registration lines, the hostile lines (one event each, parse errors
  // included), the thousand empty lines, the long line and the messages.
  EXPECT_GE(documents, 1000u + 200u + 8u);
  std::printf("[ wrenshell] %zu JSON documents, %zu bytes\n", documents, printed.size());

  std::size_t pos = 0;
  for (int i = 1; i <= 200; ++i) {
    std::size_t at = printed.find("\"msg " + std::to_string(i) + "\"", pos);
    ASSERT_NE(at, std::string::npos) << "msg " << i << " missing or out of order";
    pos = at;
  }
}

}  // namespace
