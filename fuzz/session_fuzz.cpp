// A whole client session fed a byte stream from a server, with no socket.
//
// The first input byte chooses the configuration (bit 0: the connection's
// own opening lines first, bit 1: CTCP replies, bit 2: a SASL login, bit 3:
// nick alternatives and a limit on queries); the rest is what the server
// sends, cut into lines by the connection's own framer. The client's clock
// moves one second after every line, so that queued lines and deadlines
// come due. After every line:
//   - every line the client sent is one IRC line: no CR, LF or NUL inside,
//     at most 510 bytes after its tags and 4094 bytes of tags;
//   - what the client holds grows with what it was sent: its targets number
//     at most one per line, their members at most one per byte, and it
//     sends at most a few bytes for every byte it read;
//   - the registry and the targets agree: the status target comes first,
//     IDs are unique, each channel and query is found again under its own
//     name as that very object, and each channel the client is in lists the
//     client itself (once it has a nick: before its welcome it has none; a
//     second welcome under another nick is left out, see below).
// AddressSanitizer and UBSan watch everything meanwhile.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/core.hpp"
#include "irc/query.hpp"
#include "irc/testing/fake_clock.hpp"
#include "irc/wire/line_framer.hpp"

namespace {

constexpr std::size_t maxLineBytes = 510;  // after the tags, without CR LF
constexpr std::size_t maxTagBytes = 4094;  // without the "@" and the space

void require(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) {
    std::fprintf(stderr, "session_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
  }
}

struct Session {
  explicit Session(std::uint8_t flags) {
    irc::Config cfg;
    cfg.Nick = "Test";
    cfg.User = "test";
    cfg.RealName = "...";
    cfg.CTCPReplies = flags & 2;
    if (flags & 4) {
      cfg.SASLUser = "test";
      cfg.SASLPassword = "secret";
    }
    if (flags & 8) {
      cfg.Alternatives = {"Test_", "Test__"};
      cfg.MaxQueries = 3;
    }
    irc::Hooks hooks;
    hooks.clock = clock;
    hooks.engine = Engine();
    hooks.random = [n = std::uint64_t{0}]() mutable { return ++n; };
    client = irc::New(irc::Context::Background(), std::move(cfg), hooks);
    client->AddHandler([this](irc::Event& e, irc::Client&) {
      if (e.Name() != "packet.001" || e.Args.empty()) return;
      std::lock_guard lk(mutex);
      if (!welcomedAs.empty() && welcomedAs != e.Args[0]) renamedByWelcome = true;
      welcomedAs = e.Args[0];
    });
    Core().SetWire([this](std::string_view line) {
      std::lock_guard lk(mutex);
      sent.emplace_back(line);
    });
    if (flags & 1) client->Emit(irc::NewEvent("client", "connect"));
  }
  ~Session() {
    client->Destroy();
    client.reset();
  }

  static std::shared_ptr<irc::Engine> Engine() {
    static const auto engine = irc::Engine::New(1);
    return engine;
  }
  irc::detail::Core& Core() { return irc::detail::ClientAccess::Core(*client); }

  // Handles one line, then lets a second pass.
  void Feed(std::string_view line) {
    Core().Feed(line);
    bytesIn += line.size() + 2;
    ++linesIn;
    check();
    clock->Advance(std::chrono::seconds(1));
  }

  // The lines timers sent are checked once the strand has run them: Feed of
  // nothing is refused by the parser and only waits for the strand.
  void Settle() {
    Core().Feed("");
    check();
  }

  void check() {
    std::vector<std::string> lines;
    bool renamed;
    {
      std::lock_guard lk(mutex);
      lines.swap(sent);
      renamed = renamedByWelcome;
    }
    for (const auto& l : lines) checkLine(l);

    // Sent a few times what it read: its registration, a PONG per PING,
    // a rejoin, replies, with room for the SASL and CAP exchanges.
    require(bytesOut <= 4 * bytesIn + 8192, "the client sent far more than it read");

    const irc::ClientState st = client->State();
    require(!st.Targets.empty() && st.Targets[0].Kind == "status", "the status target is not first");
    require(st.Targets.size() <= linesIn + 1, "more targets than lines");
    std::set<std::string> ids;
    std::size_t members = 0;
    const std::string self = client->Nick();
    for (std::size_t k = 0; k < st.Targets.size(); ++k) {
      const auto& t = st.Targets[k];
      require(!t.ID.empty() && ids.insert(t.ID).second, "a target ID is empty or used twice", t.ID);
      members += t.Users.size();
      if (t.Kind == "status") {
        require(k == 0, "a second status target");
      } else if (t.Kind == "channel") {
        auto ch = client->Channel(t.Name);
        require(ch != nullptr, "a channel of the registry is not found by its name", t.Name);
        require(ch->Name() == t.Name, "a channel is found under another name", t.Name);
        require(client->Target("channel", t.Name) == ch, "Target and Channel disagree", t.Name);
        // Before its welcome the client knows no nick of its own; a second
        // welcome under another nick renames the client but not its place
        // in its channels.
        if (!self.empty() && !renamed && ch->Joined() && !ch->Parted())
          require(ch->UserList().Has(self), "a channel the client is in does not list the client", t.Name);
      } else if (t.Kind == "query") {
        auto q = client->Query(t.Name);
        require(q != nullptr, "a query of the registry is not found by its name", t.Name);
        require(q->Name() == t.Name, "a query is found under another name", t.Name);
        require(client->Target("query", t.Name) == q, "Target and Query disagree", t.Name);
      } else {
        require(false, "a target of an unknown kind", t.Kind);
      }
    }
    require(members <= bytesIn, "more members than bytes read");
  }

  void checkLine(std::string_view l) {
    bytesOut += l.size() + 2;
    require(l.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos, "a sent line holds CR, LF or NUL",
            l);
    require(!l.empty(), "an empty line was sent");
    std::string_view rest = l;
    if (rest.front() == '@') {
      const auto sp = rest.find(' ');
      require(sp != std::string_view::npos, "a sent line is only tags", l);
      require(sp - 1 <= maxTagBytes, "a sent line's tags are too long", l);
      rest.remove_prefix(sp + 1);
    }
    require(rest.size() <= maxLineBytes, "a sent line is longer than 510 bytes", l);
    require(!rest.empty() && rest.front() != ' ', "a sent line has no command", l);
  }

  std::shared_ptr<irc::testing::FakeClock> clock = std::make_shared<irc::testing::FakeClock>();
  std::mutex mutex;
  std::vector<std::string> sent;  // guarded by mutex: the wire is called on the strand
  std::string welcomedAs;         // guarded by mutex: the nick of the last 001
  bool renamedByWelcome = false;  // guarded by mutex
  std::shared_ptr<irc::Client> client;
  std::size_t bytesIn = 0, bytesOut = 0, linesIn = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Session s(data[0]);
  irc::detail::LineFramer framer(64 * 1024);
  std::vector<std::string> lines;
  framer.Feed(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
      [&](std::string_view line) { lines.emplace_back(line); }, [] {}, [] { return false; });
  for (const auto& l : lines) s.Feed(l);
  s.Settle();
  return 0;
}
