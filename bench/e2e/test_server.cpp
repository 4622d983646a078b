// Starts a throw-away test server for the end-to-end benchmarks and prints
// "ADDRESS TLSADDRESS CAFILE" on standard output; the server stops when
// standard input ends.
//
//   test_server [inspircd|ngircd|hybrid]
#include "irc/testing/test_server.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  try {
    irc::testing::TestServerOptions opts;
    opts.Tls = true;
    opts.Motd.clear();
    auto server = irc::testing::StartTestServer(argc > 1 ? argv[1] : "inspircd", opts);
    std::printf("%s %s %s\n", server->Address().c_str(), server->TlsAddress().c_str(), server->CaFile().c_str());
    std::fflush(stdout);
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
