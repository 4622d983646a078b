/*
 * Starts two servers whose configurations each name the other as link peer, then steers the link
 * through one operator connection on the first. Link and Split each send a single command and poll
 * Linked until its answer changes or time runs out. They all read replies from that same
 * connection in order, so calls must not overlap.
 */
#include "irc/testing/inspircd_pair.hpp"

#include <stdexcept>
#include <string>
#include <thread>

namespace irc::testing {

namespace {

constexpr const char* linkPassword = "linkpass";

// Takes o by value, so the caller's options stay unchanged for the second server. One password
// serves as both sendpass and recvpass, which makes the two link blocks match.
InspIRCdOptions withLink(InspIRCdOptions o, const std::string& name, std::uint16_t serverPort, const std::string& peer,
                         std::uint16_t peerPort) {
  o.ServerName = name;
  o.ExtraModules.push_back("spanningtree");
  o.ExtraConfig += "<bind address=\"127.0.0.1\" port=\"" + std::to_string(serverPort) + "\" type=\"servers\">\n" +
                   "<link name=\"" + peer + "\" ipaddr=\"127.0.0.1\" port=\"" + std::to_string(peerPort) +
                   "\" allowmask=\"127.0.0.0/8\" timeout=\"5\" sendpass=\"" + linkPassword + "\" recvpass=\"" +
                   linkPassword + "\">\n";
  return o;
}

}  // namespace

InspIRCdPair::InspIRCdPair(InspIRCdOptions opts) {
  // Both ports are fixed before either server starts, because each configuration holds its peer's
  // port as well as its own.
  const std::uint16_t portA = FreeLoopbackPort();
  std::uint16_t portB = FreeLoopbackPort();
  while (portB == portA) portB = FreeLoopbackPort();
  a = std::make_unique<InspIRCd>(withLink(opts, "a.irc.test", portA, "b.irc.test", portB));
  b = std::make_unique<InspIRCd>(withLink(opts, "b.irc.test", portB, "a.irc.test", portA));
  oper = std::make_unique<RawIrcClient>(a->Port(), "linkoper");
  if (!oper->Registered()) throw std::runtime_error("the link operator did not register\n" + a->LogText());
  oper->Send("OPER " + a->OperName() + " " + a->OperPassword());
  // 381 confirms operator status, which CONNECT and SQUIT need.
  if (!oper->WaitFor(" 381 ")) throw std::runtime_error("OPER on a.irc.test failed\n" + a->LogText());
}

InspIRCdPair::~InspIRCdPair() = default;

bool InspIRCdPair::Linked() {
  oper->Send("LINKS");
  bool seen = false;
  for (;;) {
    auto line = oper->ReadLine(std::chrono::seconds(5));
    if (!line) return false;
    if (line->find(" 364 ") != std::string::npos && line->find(" b.irc.test ") != std::string::npos) seen = true;
    // Reading goes on to 365, the end of the list, even after a match; lines left over would be
    // taken for the next call's answer.
    if (line->find(" 365 ") != std::string::npos) return seen;
  }
}

bool InspIRCdPair::Link(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  oper->Send("CONNECT b.irc.test");
  while (std::chrono::steady_clock::now() < deadline) {
    if (Linked()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool InspIRCdPair::Split(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  oper->Send("SQUIT b.irc.test :split for a test");
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Linked()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace irc::testing
