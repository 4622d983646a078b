/*
 * Builds CTCP reply bodies and limits how often they go out. The two halves share no state: the
 * reply text depends on its arguments alone, while the limiter pairs each Admit with a later Sent.
 */
#include "irc/protocol/ctcp_replies.hpp"

#include <ctime>

namespace irc::detail {

namespace {

// Folds ASCII letters by hand, so the locale plays no part. Only s is folded; upper must already
// be in upper case.
bool equalsUpper(std::string_view s, std::string_view upper) {
  if (s.size() != upper.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

LocalTime LocalTime::Now() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The offset belongs to this very moment, so it follows daylight saving time.
  localtime_r(&t, &tm);
  return {now, std::chrono::seconds(tm.tm_gmtoff)};
}

std::string FormatCTCPTime(const LocalTime& t) {
  using namespace std::chrono;
  static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Shifting before splitting makes the date the local one: 23:30 UTC on 29 February 2024 at +1h
  // becomes 00:30 on 1 March.
  const sys_seconds local = t.Time + t.Offset;
  const sys_days day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(local - day);
  const auto offsetMinutes = duration_cast<minutes>(t.Offset).count();
  // The sign is printed apart from the digits: -9h30m is -570 minutes, so 570 gives 09 and 30,
  // printed as -0930.
  const auto absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d %c%02lld%02lld",
                    weekdays[weekday(day).c_encoding()], unsigned(ymd.day()), months[unsigned(ymd.month()) - 1],
                    int(ymd.year()), int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()),
                    offsetMinutes < 0 ? '-' : '+', (long long)(absMinutes / 60), (long long)(absMinutes % 60));
  return std::string(buf, std::size_t(n));
}

std::optional<std::string> CTCPReply(std::string_view verb, std::string_view argument, std::string_view version,
                                     const std::function<LocalTime()>& now) {
  std::string out;
  if (equalsUpper(verb, "VERSION")) {
    out = "VERSION ";
    out += version.empty() ? DefaultCTCPVersion : version;
  } else if (equalsUpper(verb, "PING")) {
    out = "PING";
    if (!argument.empty()) out.append(" ").append(argument);
  } else if (equalsUpper(verb, "TIME")) {
    out = "TIME " + FormatCTCPTime(now());
  } else if (equalsUpper(verb, "CLIENTINFO")) {
    out = "CLIENTINFO ACTION CLIENTINFO PING TIME VERSION";
  } else {
    return std::nullopt;
  }
  return out;
}

void CTCPReplyLimiter::expire(time_point now) {
  // Replies are appended in time order, so the loop can stop at the first recent one. A sender
  // admitted at 0 ms is still held at 1999 ms and free at 2000 ms.
  while (!replies.empty() && now - replies.front().at >= PerSender) {
    // The set's view points into the front element's string, so it must go before the element
    // does.
    recent.erase(replies.front().sender);
    replies.pop_front();
  }
}

bool CTCPReplyLimiter::Admit(std::string_view sender, time_point now) {
  expire(now);
  if (queued >= MaxQueued || recent.contains(sender)) return false;
  replies.push_back({now, std::string(sender)});
  // Views the stored copy, since the caller's sender may not outlive the call.
  recent.insert(replies.back().sender);
  ++queued;
  return true;
}

void CTCPReplyLimiter::Sent() {
  // Sent may come after QueueCleared has already zeroed the count; the unsigned value must not
  // wrap.
  if (queued > 0) --queued;
}

}  // namespace irc::detail
