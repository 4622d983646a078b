#include "irc/testing/inspircd.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace irc::testing {

namespace {

using namespace std::chrono_literals;

// A port that was free a moment ago: bind port 0 and let the kernel choose.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("finding a free port: ") + std::strerror(e));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string randomHex(int n) {
  std::random_device rd;
  std::string s;
  for (int i = 0; i < n; i++) s += "0123456789abcdef"[rd() % 16];
  return s;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// Every IRCv3 module of this installation except the STS one, which refuses
// to load without a policy and would send clients from plain text to TLS.
std::vector<std::string> ircv3Modules(const std::string& moduleDir) {
  std::vector<std::string> mods;
  if (DIR* d = ::opendir(moduleDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("m_ircv3", 0) != 0 || n.size() < 3 || n.substr(n.size() - 3) != ".so")
        continue;
      n = n.substr(2, n.size() - 5);
      if (n != "ircv3_sts") mods.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(mods.begin(), mods.end());
  if (mods.empty()) mods.push_back("ircv3");
  return mods;
}

}  // namespace

InspIRCd::InspIRCd(InspIRCdOptions o) : opts(std::move(o)) {
  dir = MakeTempDir("irc-inspircd-");
  configFile = dir + "/inspircd.conf";
  logFile = dir + "/ircd.log";
  outFile = dir + "/stdout.log";
  operPassword = randomHex(24);
  if (opts.Tls) {
    CertificateOptions co;
    co.Dir = dir;
    certs = MakeCertificates(co);
  }
  // Another process may take a port between our probe and the server's bind;
  // then try again with new ones.
  for (int attempt = 1;; attempt++) {
    port = freePort();
    tlsPort = opts.Tls ? freePort() : 0;
    while (opts.Tls && tlsPort == port) tlsPort = freePort();
    writeConfig();
    try {
      Start();
      return;
    } catch (const std::exception&) {
      bool bindFailed = readFile(outFile).find("failed to bind") != std::string::npos;
      Stop();
      if (!bindFailed || attempt == 3) throw;
    }
  }
}

InspIRCd::~InspIRCd() {
  Stop();
  // IRC_TEST_KEEP_DIRS keeps the configuration and logs for a post-mortem.
  if (!std::getenv("IRC_TEST_KEEP_DIRS")) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

std::string InspIRCd::Address() const { return host + ":" + std::to_string(port); }

std::string InspIRCd::TlsAddress() const { return host + ":" + std::to_string(tlsPort); }

std::string InspIRCd::LogText() const {
  return "--- " + logFile + "\n" + readFile(logFile) + "--- " + outFile + "\n" +
         readFile(outFile);
}

void InspIRCd::writeConfig() {
  // Without a MOTD file the server answers 422 (no MOTD).
  if (!opts.Motd.empty()) {
    std::ofstream motd(dir + "/motd.txt");
    for (const auto& l : opts.Motd) motd << l << "\n";
  }

  std::ofstream c(configFile);
  // Every path is absolute: the MOTD and include files are read before the
  // <path> settings take effect.
  c << "<path configdir=\"" << dir << "\" datadir=\"" << dir << "\" logdir=\"" << dir
    << "\" moduledir=\"" << opts.ModuleDir << "\">\n"
    << "<server name=\"" << opts.ServerName << "\" description=\"Test server\" network=\""
    << opts.Network << "\">\n"
    << "<admin name=\"Test\" nick=\"test\" email=\"test@localhost\">\n"
    << "<bind address=\"127.0.0.1\" port=\"" << port << "\" type=\"clients\">\n";
  if (opts.Tls) {
    c << "<module name=\"ssl_gnutls\">\n"
      << "<sslprofile name=\"test\" provider=\"gnutls\" certfile=\"" << certs.CertFile
      << "\" keyfile=\"" << certs.KeyFile << "\" hash=\"sha256\" requestclientcert=\"no\">\n"
      << "<bind address=\"127.0.0.1\" port=\"" << tlsPort
      << "\" type=\"clients\" sslprofile=\"test\">\n";
  }
  // No DNS or ident look-ups, and limits that never throttle a test.
  c << "<connect name=\"main\" allow=\"*\" timeout=\"60\" pingfreq=\"" << opts.PingFreq
    << "\" hardsendq=\"16M\" softsendq=\"1M\" recvq=\"1M\" threshold=\"1000000\""
       " commandrate=\"1000000\" fakelag=\"no\" localmax=\"100000\" globalmax=\"100000\""
       " limit=\"100000\" maxchans=\"1000\" resolvehostnames=\"no\" useident=\"no\">\n"
    << "<dns server=\"127.0.0.1\" timeout=\"1\">\n"
    << (opts.Motd.empty() ? "" : "<files motd=\"" + dir + "/motd.txt\">\n")
    << "<pid file=\"" << dir << "/inspircd.pid\">\n"
    << "<log method=\"file\" type=\"* -USERINPUT -USEROUTPUT\" level=\"default\" target=\""
    << logFile << "\">\n"
    << "<channels users=\"1000\" opers=\"1000\">\n"
    << "<class name=\"all\" commands=\"*\" privs=\"*\" usermodes=\"*\" chanmodes=\"*\">\n"
    << "<type name=\"Admin\" classes=\"all\">\n"
    << "<oper name=\"" << operName << "\" password=\"" << operPassword
    << "\" host=\"*@*\" type=\"Admin\">\n";
  std::vector<std::string> mods = {"cap"};
  for (auto& m : ircv3Modules(opts.ModuleDir)) mods.push_back(m);
  for (const char* m : {"namesx", "uhnames", "chghost"}) mods.push_back(m);
  for (auto& m : opts.ExtraModules) mods.push_back(m);
  for (auto& m : mods) c << "<module name=\"" << m << "\">\n";
  c << opts.ExtraConfig << "\n";
  if (!c) throw std::runtime_error("writing " + configFile + " failed");
}

void InspIRCd::Start() {
  if (pid > 0) return;
  // Everything the child needs is made before fork: a test process has
  // threads, so the child may only make async-signal-safe calls.
  std::string configArg = "--config=" + configFile;
  std::vector<char*> argv = {opts.Binary.data(), configArg.data(),
                             const_cast<char*>("--nofork")};
  // Without it the server refuses to run as root and exits with status 8.
  if (::geteuid() == 0) argv.push_back(const_cast<char*>("--runasroot"));
  argv.push_back(nullptr);
  int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("opening " + outFile + ": " + std::strerror(errno));
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = ::getpid();
  const char* dirC = dir.c_str();

  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(out);
    if (devnull >= 0) ::close(devnull);
    throw std::runtime_error(std::string("fork: ") + std::strerror(e));
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // It may crash when stopped with TLS loaded: no core file, and none in
    // the test's working directory.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (::chdir(dirC) != 0) ::_exit(127);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  if (devnull >= 0) ::close(devnull);
  pid = child;
  waitReady();
}

void InspIRCd::waitReady() {
  auto deadline = std::chrono::steady_clock::now() + opts.StartTimeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      throw std::runtime_error("inspircd " + describeStatus(status) + " while starting\n" +
                               LogText());
    }
    if (readFile(outFile).find("failed to bind") != std::string::npos)
      throw std::runtime_error("inspircd could not bind its ports\n" + LogText());
    if (accepts(port) && (!opts.Tls || accepts(tlsPort))) return;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("inspircd did not accept connections on " + Address() +
                               " in time\n" + LogText());
    std::this_thread::sleep_for(20ms);
  }
}

void InspIRCd::Stop() {
  if (pid <= 0) return;
  // With TLS loaded it may crash on its way out (status 139); that is harmless.
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid = -1;
}

void InspIRCd::Restart() {
  Stop();
  Start();
}

}  // namespace irc::testing
