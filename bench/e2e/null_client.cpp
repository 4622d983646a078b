// The cheapest possible client, as the physical limit of the loopback
// benchmarks: it connects, registers, reads everything, answers PING and
// nothing else. It keeps no state and parses only far enough to find PINGs.
//
//   null_client HOST:PORT [NICK]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A write may accept only part of the data, so this loops over the rest; any error, an interrupted
// call included, returns false.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: null_client HOST:PORT [NICK]\n");
    return 2;
  }
  std::string addr = argv[1];
  std::string nick = argc > 2 ? argv[2] : "bench";
  // The last colon separates the port; inet_pton below takes only a numeric IPv4 address, not a
  // host name.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return 2;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return 2;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("null_client: connect");
    return 1;
  }
  // NICK and USER go out at once, without waiting for the server to speak.
  if (!writeAll(fd, "NICK " + nick + "\r\nUSER " + nick + " 0 * :" + nick + "\r\n")) return 1;

  std::vector<char> buf(1 << 20);
  std::size_t have = 0;
  for (;;) {
    // Finished lines are removed after each read, so a full buffer holds one incomplete line.
    // Without growing it, read would be asked for zero bytes and its 0 would pass for end of
    // stream.
    if (have == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    const char* p = buf.data();
    const char* end = p + have;
    for (const char* nl; (nl = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; p = nl + 1) {
      std::string_view line(p, nl - p);
      if (line.starts_with("PING ")) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string pong = "PONG ";
        // Skipping the five bytes of "PING " keeps the colon, so "PING :warmup-0" is answered with
        // "PONG :warmup-0".
        pong.append(line.substr(5));
        pong += "\r\n";
        if (!writeAll(fd, pong)) return 1;
      }
    }
    // What follows the last newline is an unfinished line; it moves to the front, where the next
    // read appends to it. The ranges may overlap, hence memmove.
    have = static_cast<std::size_t>(end - p);
    std::memmove(buf.data(), p, have);
  }
  ::close(fd);
  return 0;
}
