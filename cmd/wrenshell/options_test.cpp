// wrenshell's command line, through the program: which command lines are
// refused (message, summary, exit status 2) and which start the client.
#include "cmd/wrenshell/options.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "irc/testing/certs.hpp"

namespace {

using namespace std::chrono_literals;

// status is the exit status, or -1 when the program did not exit by itself, for example after a
// signal. err holds all of standard error, not only its first line.
struct Outcome {
  int status;
  std::string err;
};

// Runs wrenshell with args and an empty standard input, and collects its
// standard error to the end. An unreachable server makes a good command line
// end at once with status 0.
Outcome run(const std::vector<std::string>& args) {
  // The server comes before the case's own arguments, so it is set even when a case makes parsing
  // stop early, as "stop" and "--" do. A case could still override it, since the last value of an
  // option wins.
  std::vector<std::string> argv{WRENSHELL_PATH, "-server", "127.0.0.1:1"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers lead into argv's strings, so they are collected only once argv is complete: the
  // insert above can move the strings. The null entry after them ends the list, as posix_spawn
  // requires.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int err[2];
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added. Reading /dev/null gives the end of
  // input at once, so the client's input loop ends without a line and the program can finish.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Only standard error goes to the pipe. What the program prints on standard output is dropped,
  // so the version text cannot be tested through this function.
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, WRENSHELL_PATH, &actions, nullptr, cargv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to close its copy of the write end. While one is open the pipe has no end, and
  // the loop below would wait forever after the child has gone.
  close(err[1]);
  Outcome r{-1, {}};
  char buf[4096];
  // Reads to the end of the pipe before waiting for the child. The other order could hang: a child
  // with more to say than the pipe holds would block in its write while the parent waits for it to
  // exit. An interrupted read is tried again, another error ends the loop.
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) != 0;)
    if (n > 0)
      r.err.append(buf, std::size_t(n));
    else if (errno != EINTR)
      break;
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which matches neither the 0 nor the 2 that the tests
  // expect.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Without a newline find returns npos, and the whole text is the first line.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The certificates are made once for the whole suite and shared through a static pointer, which is
// set before the first test and deleted after the last. The tests only read the paths in it, so
// their order does not matter.
class WrenshellOptions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs = new irc::testing::Certificates(irc::testing::MakeCertificates()); }
  static void TearDownTestSuite() { delete certs; }
  static irc::testing::Certificates* certs;
};
irc::testing::Certificates* WrenshellOptions::certs = nullptr;

// Each case must end with status 2, its exact message and the summary, so a change of wording in
// options.cpp needs the same change here. Some rows pin the order of the checks:
// "-sasl-mech=external" with only -key is refused for the missing -cert by the mechanism's check,
// not by the one for -key. Others pin limits: "24h0m0.001s" is one millisecond too long, and
// "-reconnect-min=10m" fails against the default maximum.
TEST_F(WrenshellOptions, BadCommandLinesPrintTheProblemAndTheSummary) {
  const std::string cert = certs->CertFile, key = certs->KeyFile;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      // The forms every option shares.
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"---nick=x"}, "bad flag syntax: ---nick=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-nick"}, "flag needs an argument: -nick"},
      {{"-ssl=maybe"}, "invalid boolean value \"maybe\" for -ssl"},
      {{"--reconnect=yes"}, "invalid boolean value \"yes\" for -reconnect"},
      {{"-ctcp-replies=2"}, "invalid boolean value \"2\" for -ctcp-replies"},
      // Durations.
      {{"-reconnect-min"}, "flag needs an argument: -reconnect-min"},
      {{"-reconnect-min", "0"}, "invalid value \"0\" for flag -reconnect-min: the duration must be positive"},
      {{"-reconnect-min=0s"}, "invalid value \"0s\" for flag -reconnect-min: the duration must be positive"},
      {{"-reconnect-min=0m0s"}, "invalid value \"0m0s\" for flag -reconnect-min: the duration must be positive"},
      {{"-reconnect-min", "-1s"}, "invalid value \"-1s\" for flag -reconnect-min: the duration must be positive"},
      {{"-reconnect-max=0.5ms"}, "invalid value \"0.5ms\" for flag -reconnect-max: the duration must be at least 1ms"},
      {{"-reconnect-min=5"}, "invalid value \"5\" for flag -reconnect-min: not a duration (like 500ms, 2s or 1m30s)"},
      {{"-reconnect-min=5sec"},
       "invalid value \"5sec\" for flag -reconnect-min: not a duration (like 500ms, 2s or 1m30s)"},
      {{"-reconnect-min=1d"}, "invalid value \"1d\" for flag -reconnect-min: not a duration (like 500ms, 2s or 1m30s)"},
      {{"-reconnect-min=10us"},
       "invalid value \"10us\" for flag -reconnect-min: not a duration (like 500ms, 2s or 1m30s)"},
      {{"-reconnect-min="}, "invalid value \"\" for flag -reconnect-min: not a duration (like 500ms, 2s or 1m30s)"},
      {{"-reconnect-min=s"}, "invalid value \"s\" for flag -reconnect-min: not a duration (like 500ms, 2s or 1m30s)"},
      {{"-reconnect-min=1m 30s"},
       "invalid value \"1m 30s\" for flag -reconnect-min: not a duration (like 500ms, 2s or 1m30s)"},
      {{"-reconnect-max=+1s"},
       "invalid value \"+1s\" for flag -reconnect-max: not a duration (like 500ms, 2s or 1m30s)"},
      {{"-reconnect-max=9999999999h"},
       "invalid value \"9999999999h\" for flag -reconnect-max: not a duration (like 500ms, 2s or 1m30s)"},
      {{"-reconnect-max=24h0m0.001s"},
       "invalid value \"24h0m0.001s\" for flag -reconnect-max: the duration must be at most 24h"},
      {{"-reconnect-min=1000000h", "-reconnect-max=1000000h"},
       "invalid value \"1000000h\" for flag -reconnect-min: the duration must be at most 24h"},
      {{"-reconnect-min=10m"}, "-reconnect-min 10m is above -reconnect-max 5m"},
      {{"-reconnect-min=2s", "-reconnect-max=1500ms"}, "-reconnect-min 2s is above -reconnect-max 1s500ms"},
      // The login.
      {{"-sasl-user=me", "-sasl-mech=CRAM-MD5"},
       "invalid value \"CRAM-MD5\" for flag -sasl-mech: must be PLAIN, SCRAM-SHA-256 or EXTERNAL"},
      {{"-sasl-mech=SCRAM-SHA-1", "-sasl-user=me"},
       "invalid value \"SCRAM-SHA-1\" for flag -sasl-mech: must be PLAIN, SCRAM-SHA-256 or EXTERNAL"},
      {{"-sasl-mech=EXTERNAL"}, "-sasl-mech EXTERNAL needs -cert"},
      {{"-sasl-mech=external", "-key", key}, "-sasl-mech EXTERNAL needs -cert"},
      {{"-sasl-mech=PLAIN"}, "-sasl-mech PLAIN needs -sasl-user"},
      {{"-sasl-mech=SCRAM-SHA-256", "-sasl-pass=x"}, "-sasl-mech SCRAM-SHA-256 needs -sasl-user"},
      {{"-sasl-user=me", "-sasl-fail=retry"},
       "invalid value \"retry\" for flag -sasl-fail: must be disconnect or continue"},
      {{"-sasl-fail="}, "invalid value \"\" for flag -sasl-fail: must be disconnect or continue"},
      // Files.
      {{"-cert=/nonexistent/c.pem"},
       "invalid value \"/nonexistent/c.pem\" for flag -cert: cannot read /nonexistent/c.pem: No such file or "
       "directory"},
      {{"-cert", cert, "-key=/nonexistent/k.pem"},
       "invalid value \"/nonexistent/k.pem\" for flag -key: cannot read /nonexistent/k.pem: No such file or directory"},
      {{"-ssl-ca", certs->Dir},
       "invalid value \"" + certs->Dir + "\" for flag -ssl-ca: cannot read " + certs->Dir + ": Is a directory"},
      {{"-key", key}, "-key needs -cert"},
      // A certificate whose file holds no key, and no -key.
      {{"-cert", cert}, "invalid value \"" + cert + "\" for flag -cert: no private key in " + cert},
      {{"-sasl-mech=EXTERNAL", "-cert=/nonexistent/c.pem"},
       "invalid value \"/nonexistent/c.pem\" for flag -cert: cannot read /nonexistent/c.pem: No such file or "
       "directory"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    // Names the case by its first two arguments at most. Every case here needs at least one
    // argument, as args[0] is read without a test.
    std::string where = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, 2) << where;
    // Compared in full, not searched for, so a message with anything before or after it fails.
    EXPECT_EQ(firstLine(r.err), c.message) << where;
    // The leading newline makes sure the summary starts on a line of its own. The text also fixes
    // -nick as the first row of the option table.
    EXPECT_NE(r.err.find("\nUsage of wrenshell:\n  -nick string\n"), std::string::npos) << where << "\n" << r.err;
  }
}

// Nothing is expected to answer at the server address, so a command line that passes the checks
// gets as far as Connect, fails there and ends with status 0 on the empty input. The two rows with
// "-nosuch" show where parsing stops: had it been read as an option, the status would be 2.
TEST_F(WrenshellOptions, GoodCommandLinesStartTheClient) {
  const std::string cert = certs->CertFile, key = certs->KeyFile, ca = certs->CaFile;
  const std::vector<std::string> cases[] = {
      {},
      {"-reconnect"},
      {"--reconnect=true", "-reconnect-min=500ms", "-reconnect-max=1m30s"},
      {"-reconnect-min", "1.5s", "-reconnect-max", "1h0m0.5s"},
      {"-reconnect-min=5m"},  // equal to the default maximum
      {"-reconnect-min=1ms", "-reconnect-max=1ms"},
      {"-reconnect=false", "-ctcp-replies"},
      {"-sasl-user", "me", "-sasl-pass", "secret"},
      {"-sasl-user=me", "-sasl-mech=scram-sha-256", "-sasl-fail=continue"},
      {"-sasl-mech", "EXTERNAL", "-cert", cert, "-key", key},
      {"-sasl-mech=EXTERNAL", "-sasl-user=me", "-cert", cert, "-key", key},
      {"-ssl", "-ssl-ca", ca, "-sts-file", certs->Dir + "/sts-not-yet-there"},
      {"-nick=x", "stop", "-nosuch"},  // parsing stops at the first non-option
      {"-nick=x", "--", "-nosuch"},
  };
  for (const auto& args : cases) {
    Outcome r = run(args);
    // The first case has no arguments and runs on the defaults alone, so args[0] must not be read
    // for it.
    std::string where = args.empty() ? "(no options)" : args[0];
    EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
    // Status 0 is not enough, since -version ends with it too. This prefix, written by main, shows
    // that the program went on to connect.
    EXPECT_TRUE(r.err.starts_with("Failed to connect: ")) << where << "\n" << r.err;
  }
}

// Compares the summary as a whole, so a new option, a changed default, another help text or a
// moved row in the table must be repeated here. Booleans and options with an empty default show no
// default.
TEST_F(WrenshellOptions, HelpNamesEveryOptionWithItsDefault) {
  for (const char* help : {"-h", "--help", "-help"}) {
    Outcome r = run({help});
    // Asking for help ends with the same status as a bad command line; only the missing message
    // line tells them apart.
    EXPECT_EQ(r.status, 2) << help;
    // The text starts with the usage line itself, which shows that the empty problem prints
    // nothing, not even a blank line.
    EXPECT_EQ(r.err,
              "Usage of wrenshell:\n"
              "  -nick string\n    \tThe client nick (default \"Test\")\n"
              "  -alts string\n    \tAlternative nicks to use (default \"Test2,Test3,Test4,Test5\")\n"
              "  -user string\n    \tThe client user/ident (default \"test\")\n"
              "  -pass string\n    \tThe server password\n"
              "  -server string\n    \tThe server to connect to (default \"127.0.0.1:6667\")\n"
              "  -ssl\n    \tWhether to connect securely\n"
              "  -reconnect\n    \tReconnect after the connection is lost\n"
              "  -reconnect-min duration\n    \tFirst delay before reconnecting (default 1s)\n"
              "  -reconnect-max duration\n    \tLargest delay before reconnecting (default 5m)\n"
              "  -ctcp-replies\n    \tAnswer CTCP VERSION, PING, TIME and CLIENTINFO\n"
              "  -sasl-user string\n    \tAccount name to log in with (SASL PLAIN or SCRAM-SHA-256)\n"
              "  -sasl-pass string\n    \tIts password\n"
              "  -sasl-mech string\n    \tSASL mechanism: PLAIN, SCRAM-SHA-256 or EXTERNAL (PLAIN when "
              "-sasl-user is set)\n"
              "  -sasl-fail string\n    \tWhat a failed login does: disconnect or continue (register "
              "without an account) (default \"disconnect\")\n"
              "  -cert file\n    \tPEM file with the client certificate (and its key, unless -key is "
              "given)\n"
              "  -key file\n    \tPEM file with the client certificate's private key\n"
              "  -ssl-ca file\n    \tPEM file of CA certificates to trust instead of the system's\n"
              "  -sts-file file\n    \tWhere to keep STS policies; setting it turns STS on\n"
              "  -bind address\n    \tLocal address to connect from (IPv4 or IPv6, with :port or [v6]:port for a "
              "port)\n"
              "  -proxy url\n    \tProxy to connect through: socks5://[user:pass@]host:port or "
              "http://[user:pass@]host:port\n"
              "  -wire-log file\n    \tAppend every line read and written, secrets masked, to this file\n"
              "  -caps list\n    \tFurther IRCv3 capabilities to request when offered, comma-separated\n"
              "  -route-own-messages\n    \tShow our own messages to a nick (echoed, or from the bouncer) in "
              "its query\n"
              "  -monitor list\n    \tNicks to watch with MONITOR, comma-separated\n"
              "  -bot\n    \tMark the client as a bot when the server has bot mode\n"
              "  -version\n    \tPrint the version and exit\n")
        << help;
  }
}

// The parser itself, for what the process cannot show: the values it keeps.
TEST(ParseOptions, KeepsTheValuesAndTheDerivedMechanism) {
  // The arguments and what Options must hold after them. Options that a row does not give keep
  // their defaults, here 1s, 5min and no mechanism.
  struct Case {
    std::vector<std::string> args;
    // The durations as stored, in whole milliseconds: "1.0005s" is 1000.5ms and is cut to 1000ms.
    // The row with "24h" and "1440m" sits on the upper limit with both delays equal, and both are
    // allowed.
    std::chrono::milliseconds min, max;
    // "PLAIN" in the row with only -sasl-user is derived by the checks; "Scram-Sha-256" is stored
    // in upper case.
    std::string mech;
  } cases[] = {
      {{}, 1s, 5min, ""},
      {{"-reconnect-min=1m30s", "-reconnect-max=2h"}, 90s, 2h, ""},
      {{"-reconnect-min=24h", "-reconnect-max=1440m"}, 24h, 24h, ""},
      {{"-reconnect-min=0.25s", "-reconnect-max=1.0005s"}, 250ms, 1000ms, ""},
      {{"-reconnect-min=1s1s1s", "-sasl-user=me"}, 3s, 5min, "PLAIN"},
      {{"-sasl-user=me", "-sasl-mech=Scram-Sha-256"}, 1s, 5min, "SCRAM-SHA-256"},
  };
  // Not const, because the parser takes char* and the pointers lead straight into the strings of
  // the case. The program's name is left out, as ParseCommandLine removes it before calling the
  // parser.
  for (auto& c : cases) {
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    wrenshell::Options opts;
    auto problem = wrenshell::ParseOptions(argv, opts);
    // The message after << is evaluated only when the expectation fails, that is when problem
    // holds a text, so reading it is valid.
    EXPECT_FALSE(problem) << *problem;
    EXPECT_EQ(opts.reconnectMin, c.min);
    EXPECT_EQ(opts.reconnectMax, c.max);
    EXPECT_EQ(opts.saslMech, c.mech);
  }
}

// Writes each duration and reads it back, then tries texts that FormatDuration does not write. 48h
// is among them because the limit of 24h belongs to checkDuration, not to the parser.
TEST(ParseDuration, ReadsBackWhatFormatDurationWrites) {
  for (std::chrono::milliseconds d :
       std::initializer_list<std::chrono::milliseconds>{1ms, 999ms, 1s, 90s, 5min, 3723004ms, 48h})
    EXPECT_EQ(wrenshell::ParseDuration(wrenshell::FormatDuration(d)), d) << wrenshell::FormatDuration(d);
  // 3723004 is 3600000 + 2 * 60000 + 3 * 1000 + 4, so each of the four units appears once.
  EXPECT_EQ(wrenshell::FormatDuration(3723004ms), "1h2m3s4ms");
  EXPECT_EQ(wrenshell::ParseDuration("1.5h"), 90min);
  // No digits are needed before the point: whole stays 0 and the fraction gives 5 / 10 of a
  // second.
  EXPECT_EQ(wrenshell::ParseDuration(".5s"), 500ms);
  EXPECT_EQ(wrenshell::ParseDuration("2562047h"), 2562047h);  // the largest whole hours in 64-bit nanoseconds
  // One hour more than fits is refused as a whole, neither wrapped round nor cut to the largest
  // value.
  EXPECT_EQ(wrenshell::ParseDuration("2562048h"), std::nullopt);
  // A point without a digit on either side is not a number.
  EXPECT_EQ(wrenshell::ParseDuration("."), std::nullopt);
}

}  // namespace
