// Starts a throw-away test server for the end-to-end benchmarks and prints
// "ADDRESS TLSADDRESS CAFILE" on standard output; the server stops when
// standard input ends. A line "restart" restarts it on the same ports and
// prints "restarted".
//
//   test_server [inspircd|ngircd|hybrid]
#include "irc/testing/test_server.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
  try {
    irc::testing::TestServerOptions opts;
    opts.Tls = true;
    opts.Motd.clear();
    auto server = irc::testing::StartTestServer(argc > 1 ? argv[1] : "inspircd", opts);
    std::printf("%s %s %s\n", server->Address().c_str(), server->TlsAddress().c_str(), server->CaFile().c_str());
    std::fflush(stdout);
    std::string line;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (line == "restart") {
        server->Restart();
        std::printf("restarted\n");
        std::fflush(stdout);
      }
      line.clear();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
