#include "irc/testing/flood_peer.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace irc::testing {

namespace {

// Member names are printed with three digits, so 1000 is the most that keeps them at equal width
// (n000 to n999).
constexpr int members = 1000;
constexpr std::size_t linesPerWrite = 256;
constexpr std::string_view messagePrefix = "message ";

// Writes flood line i into out, which has room for LineLength() + 1 bytes.
std::size_t formatLine(char* out, std::uint64_t i) {
  const unsigned who = static_cast<unsigned>((i * 7919u) % members);
  const int n = std::snprintf(out, 512,
                              "@time=2024-05-01T12:%02u:%02u.%03uZ;msgid=%016llx;account=acct%03u "
                              ":n%03u!~user%03u@host-%03u.users.bench.example PRIVMSG #bench "
                              ":message %012llu: the quick brown fox jumps over the lazy dog\r\n",
                              unsigned((i / 60000) % 60), unsigned((i / 1000) % 60), unsigned(i % 1000),
                              static_cast<unsigned long long>(i * 0x9E3779B97F4A7C15ull), who, who, who, who,
                              static_cast<unsigned long long>(i % 1'000'000'000'000ull));
  return static_cast<std::size_t>(n);
}

// Blocks until all the data is handed to the kernel, going on after partial writes. MSG_NOSIGNAL
// turns a closed connection into a false result instead of a SIGPIPE that would end the process.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct FloodPeer::Impl {
  int listener = -1;
  int fd = -1;
  unsigned short port = 0;
  unsigned short peerPort = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> floodBytes{0};
  std::uint64_t preambleBytes = 0;
  std::thread writer;
  std::thread reader;

  void flood() {
    const std::size_t len = LineLength();
    // The extra byte is for the NUL that snprintf puts after the last line. The NUL of each
    // earlier line is overwritten by the line that follows it.
    std::vector<char> chunk(linesPerWrite * len + 1);
    for (std::uint64_t next = 0; !stop.load(std::memory_order_relaxed);) {
      for (std::size_t k = 0; k < linesPerWrite; ++k) formatLine(chunk.data() + k * len, next + k);
      next += linesPerWrite;
      std::string_view data(chunk.data(), linesPerWrite * len);
      while (!data.empty()) {
        // Without blocking, so that the count is right whenever the client stops reading.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (stop.load(std::memory_order_relaxed)) return;
          // The wait is limited to 50 ms so that a stop is noticed even while the client reads
          // nothing.
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 50);
          continue;
        }
        if (n <= 0) return;
        floodBytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        // A send may end in the middle of a line, and the next one goes on from that byte.
        data.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  // The client's lines are read and dropped, so that its writes never block.
  void drain() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }
};

FloodPeer::FloodPeer() : impl(std::make_unique<Impl>()) {
  impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listener < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  // The address was zeroed, so the port is 0 and the system picks one; getsockname then reports
  // which.
  if (::bind(impl->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(impl->listener, 4) < 0 ||
      ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&addr), &alen) < 0)
    throw std::runtime_error("listen: " + std::string(std::strerror(errno)));
  impl->port = ntohs(addr.sin_port);
}

FloodPeer::~FloodPeer() {
  impl->stop = true;
  // Shutting the socket down wakes a reader blocked in recv. The descriptor is closed only after
  // both joins, so neither thread can use a number that has been given to another file.
  if (impl->fd >= 0) ::shutdown(impl->fd, SHUT_RDWR);
  if (impl->writer.joinable()) impl->writer.join();
  if (impl->reader.joinable()) impl->reader.join();
  if (impl->fd >= 0) ::close(impl->fd);
  ::close(impl->listener);
}

std::string FloodPeer::Address() const { return "127.0.0.1:" + std::to_string(impl->port); }

bool FloodPeer::Start(std::string_view nick, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  };
  pollfd p{impl->listener, POLLIN, 0};
  if (::poll(&p, 1, left()) != 1) return false;
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  impl->fd = ::accept4(impl->listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
  if (impl->fd < 0) return false;
  impl->peerPort = ntohs(peer.sin_port);

  std::string received;
  bool sawNick = false, sawUser = false;
  char buf[4096];
  while (!(sawNick && sawUser)) {
    pollfd r{impl->fd, POLLIN, 0};
    if (::poll(&r, 1, left()) != 1) return false;
    const ssize_t n = ::recv(impl->fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = received.find('\n')) != std::string::npos; received.erase(0, nl + 1)) {
      const std::string_view line(received.data(), nl);
      if (line.starts_with("CAP LS")) {
        constexpr std::string_view reply = ":bench.server CAP * LS :\r\n";
        if (!writeAll(impl->fd, reply)) return false;
        impl->preambleBytes += reply.size();
      }
      sawNick = sawNick || line.starts_with("NICK ");
      sawUser = sawUser || line.starts_with("USER ");
    }
  }
  const std::string n(nick);
  std::string setup = ":bench.server 001 " + n + " :Welcome " + n + "\r\n" + ":bench.server 005 " + n +
                      " CHANTYPES=# PREFIX=(ov)@+ CHANMODES=beI,k,l,imnpst :are supported\r\n" + ":bench.server 422 " +
                      n + " :MOTD File is missing\r\n" + ":" + n + "!~" + n + "@client.bench.example JOIN #bench\r\n";
  std::string names;
  auto flushNames = [&] {
    setup += ":bench.server 353 " + n + " = #bench :" + names + "\r\n";
    names.clear();
  };
  names = "@" + n;
  for (int i = 0; i < members; ++i) {
    char tok[16];
    std::snprintf(tok, sizeof tok, " %sn%03d", i % 50 == 0 ? "@" : (i % 10 == 0 ? "+" : ""), i);
    if (names.size() > 400) {
      flushNames();
      names = tok + 1;
    } else {
      names += tok;
    }
  }
  flushNames();
  setup += ":bench.server 366 " + n + " #bench :End of /NAMES list.\r\n";
  if (!writeAll(impl->fd, setup)) return false;
  impl->preambleBytes += setup.size();
  impl->reader = std::thread([this] { impl->drain(); });
  impl->writer = std::thread([this] { impl->flood(); });
  return true;
}

void FloodPeer::Stop() {
  impl->stop = true;
  // The reader keeps running, so the client can still write after the flood has ended.
  if (impl->writer.joinable()) impl->writer.join();
}

std::size_t FloodPeer::LineLength() {
  char line[512];
  // Any index would do, as all lines are equally long.
  return formatLine(line, 0);
}

std::optional<std::uint64_t> FloodPeer::Sequence(std::string_view text) {
  if (!text.starts_with(messagePrefix)) return std::nullopt;
  text.remove_prefix(messagePrefix.size());
  std::uint64_t v = 0;
  // Parsing ends at the first character that is not a digit, so "message 000000000042: the" gives
  // 42. A missing or too large number gives nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

std::uint64_t FloodPeer::FloodBytes() const { return impl->floodBytes.load(); }

std::uint64_t FloodPeer::PreambleBytes() const { return impl->preambleBytes; }

std::optional<std::uint64_t> FloodPeer::ClientBytesRead() const {
  // The client's socket is the one in this process from the client's port to ours.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::optional<std::uint64_t> read;
  while (const dirent* d = ::readdir(dir)) {
    int fd = -1;
    if (std::from_chars(d->d_name, d->d_name + std::strlen(d->d_name), fd).ec != std::errc() || fd == ::dirfd(dir))
      continue;
    sockaddr_in local{}, remote{};
    socklen_t llen = sizeof local, rlen = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) < 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != impl->peerPort || ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen) < 0 ||
        ntohs(remote.sin_port) != impl->port)
      continue;
    // Received first: what arrives meanwhile only adds to the queue, which
    // makes the count smaller, never larger.
    tcp_info info{};
    socklen_t ilen = sizeof info;
    int queued = 0;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &ilen) == 0 &&
        ilen >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received &&
        ::ioctl(fd, SIOCINQ, &queued) == 0)
      read = info.tcpi_bytes_received - static_cast<std::uint64_t>(queued);
    break;
  }
  ::closedir(dir);
  return read;
}

}  // namespace irc::testing
