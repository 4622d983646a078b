#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "irc/event.hpp"
#include "irc/protocol/batches.hpp"
#include "irc/protocol/labels.hpp"
#include "irc/protocol/monitor.hpp"
#include "irc/protocol/msgids.hpp"

namespace irc::detail {

class Timer;

// The client's state for the IRCv3 extensions beyond the library's own
// capabilities (irc/protocol_ircv3.cpp). Strand only, except `monitor`,
// which other threads read under monitorMutex.
struct IRCv3State {
  using RequestDone = std::function<void(Error, std::vector<Event>)>;

  // Whether anything here can act: an extra capability, an option, or a
  // Monitor call. Off, the client reacts to no line here.
  bool on = false;

  // Capabilities in force, as flags: looked at for every line.
  bool batching = false;  // "batch" or "znc.in/batch"
  bool messageTags = false;
  bool setname = false;

  mutable std::mutex batchMutex;  // guards batches for readers on other threads
  Batches batches;
  LabeledRequests requests;
  std::map<std::uint64_t, RequestDone> waiting;  // Request's callbacks by id
  std::uint64_t lastRequest = 0;
  std::unique_ptr<Timer> requestTimer;
  MsgIDs msgids;
  std::vector<std::string> extraCapsListed;  // extra caps of the CAP listing being read

  mutable std::mutex monitorMutex;
  MonitorSet monitor;
};

}  // namespace irc::detail
