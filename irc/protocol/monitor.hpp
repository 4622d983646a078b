#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace irc::detail {

// The nicks the client watches with MONITOR (extensions/monitor.md) and which
// of them the server last said were online. Lines go out only once the
// server's ISUPPORT is known (Start) and again on every connection; nicks
// compare without regard to letter case. No socket: it hands back the lines
// to send and the texts of "error.monitor" events.
class MonitorSet {
 public:
  // What a call asks the client to do.
  struct Effects {
    std::vector<std::string> lines;    // to send, in order
    std::vector<std::string> refused;  // left out: the server's limit is reached
    std::string error;                 // the text of one "error.monitor" event; empty: none
  };

  // Adds nicks (repeats and nicks in the set already are skipped). Once
  // started, the new ones go out at once, as many as the server's limit
  // allows; the rest are refused: left out of the set and named in error.
  Effects Add(const std::vector<std::string>& nicks);
  // Removes nicks; once started, "MONITOR - ..." for those that went out.
  Effects Remove(const std::vector<std::string>& nicks);

  // The server's ISUPPORT is complete (registration ended): supported says
  // whether it has MONITOR, limit its value (0: no limit). The whole set goes
  // out, packed in as few lines of at most maxLine bytes as it can; without
  // MONITOR nothing goes out, and error says so once per connection.
  Effects Start(bool supported, std::size_t limit, std::size_t maxLine = 510);
  // The connection ended: nothing is known online; the set stays for the next.
  void Disconnected();

  // RPL_MONONLINE (730): "nick!user@host,..." came online.
  void Online(std::string_view targets);
  // RPL_MONOFFLINE (731): "nick,..." went offline.
  void Offline(std::string_view targets);
  // ERR_MONLISTFULL (734): the server refused "nick,...": they leave the set
  // (never tried again); the text "MONITOR list full: a,b" when any did.
  std::string ListFull(std::string_view targets);

  // The monitored nicks, in the order they were added.
  std::vector<std::string> Nicks() const;
  // The monitored nicks that are online, in the order they were added.
  std::vector<std::string> OnlineNicks() const;
  bool Started() const { return started; }

 private:
  struct Entry {
    std::string nick;
    std::string folded;
    bool online = false;
  };
  Entry* find(std::string_view nick);
  std::vector<std::string> pack(char sign, const std::vector<std::string>& nicks) const;

  std::vector<Entry> entries;
  bool started = false;    // ISUPPORT known on this connection
  bool supported = false;  // the server has MONITOR
  bool toldUnsupported = false;
  std::size_t limit = 0;
  std::size_t maxLine = 510;
};

}  // namespace irc::detail
