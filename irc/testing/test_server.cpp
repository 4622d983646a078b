/*
 * Runs real IRC servers as child processes of a test, each with its own temporary directory, ports
 * and log files. A derived constructor calls launch, which picks ports, has writeConfig put them
 * into the configuration and calls Start; Start forks the program through StartProcess, and
 * waitReady polls until the ports accept. The state these steps share is pid: above zero it names
 * a child not yet reaped, and Start does nothing until it is back at -1. StartProcess and
 * StopProcess need no TestServer and work on any command.
 */
#include "irc/testing/test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "irc/testing/hybrid.hpp"
#include "irc/testing/inspircd.hpp"
#include "irc/testing/ngircd.hpp"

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
  // addr goes in with port 0, and getsockname overwrites it with the port the kernel picked, still
  // in network byte order.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may change errno, so the cause is saved before it.
    int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("finding a free port: ") + std::strerror(e));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Opens one TCP connection and drops it at once, which shows that something listens on the port
// but tests neither TLS nor IRC. Failing to make a socket counts as not listening, so waitReady
// just polls again.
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

// Each digit carries 4 random bits, so the 24 digits of the operator password hold 96.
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

Account nobody() {
  // The entry lives in static storage that a later look-up may overwrite, so only its two ids are
  // copied out.
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) throw std::runtime_error("no user \"nobody\" to run the server as");
  return {pw->pw_uid, pw->pw_gid};
}

void chownTree(const std::string& dir, Account a) {
  ::chown(dir.c_str(), a.uid, a.gid);
  // lchown changes a symbolic link itself, so a link in the directory does not pass the ownership
  // on to a file elsewhere.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) ::lchown(e.path().c_str(), a.uid, a.gid);
}

}  // namespace

// A file that cannot be opened reads as an empty string, without an error. LogText therefore shows
// an empty section for a log that does not exist, while FillServerTemplate treats the empty result
// as a failure.
std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("writing " + path + " failed");
}

// Copies the text between keys from `at`, the first character not yet copied. With "a@b @PORT@"
// and PORT given as 6667, the first pair of signs encloses "b ", which is no key, so "a@" is
// copied and the search resumes at "b"; the second sign can then open PORT, and the result is "a@b
// 6667".
std::string FillServerTemplate(const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& values) {
  const std::string path = std::string(IRC_SOURCE_DIR) + "/testdata/servers/" + name;
  std::string in = ReadTextFile(path);
  if (in.empty()) throw std::runtime_error("server template " + path + " is missing or empty");
  std::string out;
  std::size_t at = 0;
  for (auto open = in.find('@'); open != std::string::npos; open = in.find('@', at)) {
    auto close = in.find('@', open + 1);
    // A last @ without a partner is ordinary text, copied with the rest after the loop.
    if (close == std::string::npos) break;
    const std::string key = in.substr(open + 1, close - open - 1);
    const std::string* value = nullptr;
    // The search does not stop at a match, so the last of several entries with the same key wins.
    for (const auto& [k, v] : values)
      if (k == key) value = &v;
    // An @ that does not open a KEY (an e-mail address, say) stays as it is.
    bool isKey = !key.empty() && key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
    if (!isKey) {
      out.append(in, at, open + 1 - at);
      at = open + 1;
      continue;
    }
    if (!value) throw std::runtime_error(path + ": no value for @" + key + "@");
    out.append(in, at, open - at);
    out += *value;
    at = close + 1;
  }
  out.append(in, at);
  return out;
}

// Only prepares the directory, password and certificates. The server cannot be launched from here,
// because writeConfig and command are pure virtual until the derived constructor runs.
TestServer::TestServer(std::string k, TestServerOptions o) : opts(std::move(o)), kind(std::move(k)) {
  dir = MakeTempDir("irc-" + kind + "-");
  outFile = dir + "/stdout.log";
  operPassword = randomHex(24);
  if (opts.Tls) {
    CertificateOptions co;
    co.Dir = dir;
    certs = MakeCertificates(co);
  }
}

TestServer::~TestServer() {
  // The server has to be gone before its directory is removed, or it could still write there.
  Stop();
  // IRC_TEST_KEEP_DIRS keeps the configuration and logs for a post-mortem.
  if (!std::getenv("IRC_TEST_KEEP_DIRS")) {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

void TestServer::launch() {
  // Another process may take a port between our probe and the server's bind;
  // then try again with new ones.
  for (int attempt = 1;; attempt++) {
    port = freePort();
    tlsPort = opts.Tls ? freePort() : 0;
    while (opts.Tls && tlsPort == port) tlsPort = freePort();
    writeConfig();
    if (!opts.Motd.empty()) {
      std::string motd;
      for (const auto& l : opts.Motd) motd += l + "\n";
      WriteTextFile(dir + "/motd.txt", motd);
    }
    try {
      Start();
      return;
    } catch (const std::exception&) {
      bool failedToBind = bindFailed(ReadTextFile(outFile));
      for (const auto& f : logFiles) failedToBind = failedToBind || bindFailed(ReadTextFile(f));
      // Resets pid as well as ending the child; with pid above zero the next Start would return
      // without starting anything.
      Stop();
      // Any failure other than a bind error is passed on at once, and a bind error on the third
      // attempt.
      if (!failedToBind || attempt == 3) throw;
    }
  }
}

std::uint16_t FreeLoopbackPort() { return freePort(); }

std::string TestServer::Address() const { return host + ":" + std::to_string(port); }

std::string TestServer::TlsAddress() const { return host + ":" + std::to_string(tlsPort); }

std::string TestServer::LogText() const {
  std::string s;
  for (const auto& f : logFiles) s += "--- " + f + "\n" + ReadTextFile(f);
  return s + "--- " + outFile + "\n" + ReadTextFile(outFile);
}

void TestServer::Start() {
  if (pid > 0) return;
  const bool dropRoot = refusesRoot() && ::geteuid() == 0;
  Account as{0, 0};
  if (dropRoot) {
    as = nobody();
    // Hands over the files written as root, and is repeated at each start so that files added
    // since are covered too.
    chownTree(dir, as);
  }
  pid = StartProcess(command(), dir, outFile, dropRoot ? &as : nullptr);
  waitReady();
}

// Each round looks for an exited child first, so that a crash is reported with its status instead
// of as a timeout. On a timeout the child is left running with pid set, for launch or the
// destructor to stop.
void TestServer::waitReady() {
  auto deadline = std::chrono::steady_clock::now() + opts.StartTimeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child has been reaped and its number may be reused, so StopProcess must not signal it.
      pid = -1;
      throw std::runtime_error(kind + " " + describeStatus(status) + " while starting\n" + LogText());
    }
    if (bindFailed(ReadTextFile(outFile))) throw std::runtime_error(kind + " could not bind its ports\n" + LogText());
    if (accepts(port) && (!opts.Tls || accepts(tlsPort))) return;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(kind + " did not accept connections on " + Address() + " in time\n" + LogText());
    std::this_thread::sleep_for(20ms);
  }
}

pid_t StartProcess(std::vector<std::string> args, const std::string& dir, const std::string& outFile,
                   const Account* as) {
  // Everything the child needs is made before fork: a test process has
  // threads, so the child may only make async-signal-safe calls.
  std::vector<char*> argv;
  // These pointers refer to the strings in args, a by-value parameter that stays alive and
  // unchanged through the fork.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("opening " + outFile + ": " + std::strerror(errno));
  // On a first start the file is created here, after chownTree has run, so it needs its own change
  // of owner.
  if (as) ::fchown(out, as->uid, as->gid);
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
    // The credentials change first: changing them clears the parent-death
    // signal (which is also why this is done here and not by setpriv).
    if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0)) ::_exit(126);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent id
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    // A server that crashes on its way out leaves no core file behind.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (::chdir(dirC) != 0) ::_exit(127);
    // The descriptors made by dup2 lack the close-on-exec flag, so they survive execv while the
    // originals are closed by it.
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  if (devnull >= 0) ::close(devnull);
  // A failed chdir or execv is not reported here: the child exits with 127, which waitReady finds
  // when it reaps it.
  return child;
}

void StopProcess(pid_t& pid) {
  // More than a shortcut: kill with 0 or -1 would signal a whole process group or every process it
  // may reach.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // Zero means still running; the child's pid or an error ends the loop.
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

void TestServer::Stop() { StopProcess(pid); }

void TestServer::Restart() {
  Stop();
  Start();
}

std::unique_ptr<TestServer> StartTestServer(std::string_view kind, TestServerOptions opts) {
  if (kind == "inspircd") {
    InspIRCdOptions o;
    // Assigns just the common base part, so the options specific to InspIRCd keep their defaults.
    static_cast<TestServerOptions&>(o) = std::move(opts);
    return std::make_unique<InspIRCd>(std::move(o));
  }
  if (kind == "ngircd") return std::make_unique<NgIRCd>(std::move(opts));
  if (kind == "hybrid") return std::make_unique<Hybrid>(std::move(opts));
  throw std::invalid_argument("unknown kind of test server \"" + std::string(kind) + "\"");
}

// Keep in step with StartTestServer, which throws for a name it does not handle. ZNC is in neither
// and is constructed directly.
const std::vector<std::string>& TestServerKinds() {
  static const std::vector<std::string> kinds = {"inspircd", "ngircd", "hybrid"};
  return kinds;
}

}  // namespace irc::testing
