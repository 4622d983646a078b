/*
 * Checks proxy URL parsing and the two proxy handshakes with strings in place of a socket. The URL
 * tests compare the parsed parts, or the exact error text, with a table. The handshake tests
 * describe a conversation as an Exchange, and RunExchanges plays it: parse the URL, build the
 * handshake, take the bytes of Start, then Feed one read after another and compare what is sent
 * back. SOCKS5 and HTTP CONNECT share that runner, so both are held to the same interface and must
 * both keep the password out of failure text.
 */
#include "irc/wire/proxy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace irc::wire {
namespace {

using namespace std::string_literals;
using S = ProxyHandshake::State;

// The rows also pin what changes on the way in: socks5h gives the same kind as socks5, a trailing
// slash is dropped, and "p%40ss" is decoded to "p@ss". A login splits at its first colon, so
// "a:b:c" is user "a" with password "b:c". The brackets around an IPv6 host are left out of host
// but come back in the redacted form.
TEST(ProxyURL, Parses) {
  struct Case {
    std::string text;
    ProxyURL::Kind kind;
    std::string host;
    int port;
    std::string user, password, redacted;
  } cases[] = {
      {"socks5://127.0.0.1:1080", ProxyURL::Kind::Socks5, "127.0.0.1", 1080, "", "", "socks5://127.0.0.1:1080"},
      {"socks5h://proxy.example:9050/", ProxyURL::Kind::Socks5, "proxy.example", 9050, "", "",
       "socks5://proxy.example:9050"},
      {"http://u:p%40ss@[::1]:3128", ProxyURL::Kind::Http, "::1", 3128, "u", "p@ss", "http://***@[::1]:3128"},
      {"socks5://only@h:1", ProxyURL::Kind::Socks5, "h", 1, "only", "", "socks5://***@h:1"},
      {"socks5://a:b:c@h:1", ProxyURL::Kind::Socks5, "h", 1, "a", "b:c", "socks5://***@h:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProxyURL u;
    // An Error tests true when it holds a failure, so false means the URL parsed. ASSERT ends the
    // test here rather than compare the fields of a failed parse.
    ASSERT_FALSE(ParseProxyURL(c.text, u));
    EXPECT_EQ(u.kind, c.kind);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.Redacted(), c.redacted);
  }
}

// The message quotes the URL with its login masked, even when the URL is refused. Ports 0 and
// 99999 lie on either side of the valid range, 1 to 65535. In the last row the bad escape sits in
// the user name, and the whole login is still masked.
TEST(ProxyURL, RefusesWithoutTheLogin) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://h:1", "proxy ftp://h:1: scheme is not socks5:// or http://"},
      {"socks5://h", "proxy socks5://h: missing port"},
      {"socks5://user:secret@h", "proxy socks5://***@h: missing port"},
      {"http://user:secret@h:0", "proxy http://***@h:0: bad port"},
      {"http://h:99999", "proxy http://h:99999: bad port"},
      {"http://h:80/path", "proxy http://h:80/path: a proxy URL has no path"},
      {"socks5://::1:1080", "proxy socks5://::1:1080: an IPv6 address needs brackets"},
      {"socks5://[::1:1080", "proxy socks5://[::1:1080: missing ']'"},
      {"socks5://:1080", "proxy socks5://:1080: missing host"},
      {"socks5://us%zzer:secret@h:1", "proxy socks5://***@h:1: bad percent escape in the login"},
  };
  for (const auto& [text, message] : cases) {
    ProxyURL u;
    Error err = ParseProxyURL(text, u);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), message);
    // Independent of the table: a row whose expected message contained the password would still
    // fail here.
    EXPECT_EQ(err.Message().find("secret"), std::string::npos);
  }
}

// One scripted conversation. Reads and answers pair up by index; a row may list fewer answers than
// reads, and the reads left over must then send nothing.
struct Exchange {
  const char* name;
  std::string url;
  std::string host;
  std::string start;                 // the first bytes sent
  std::vector<std::string> reads;    // the proxy's bytes
  std::vector<std::string> answers;  // what we send after each read
  // Compared after the last read only, not after the ones before it.
  S state;
  std::string detail;  // the bytes after the answer, or the failure
};

void RunExchanges(const std::vector<Exchange>& cases) {
  for (const Exchange& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyURL u;
    ASSERT_FALSE(ParseProxyURL(c.url, u));
    // The target port is the same for every row: 6697 is 0x1a29 (26 * 256 + 41), hence the
    // "\x1a\x29" that ends the SOCKS5 requests.
    auto h = NewProxyHandshake(u, c.host, 6697);
    EXPECT_EQ(h->Start(), c.start);
    S s = S::Reading;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      // A fresh string for each read, so that the comparison sees only what this read caused to be
      // sent.
      std::string out;
      s = h->Feed(c.reads[i], out);
      EXPECT_EQ(out, i < c.answers.size() ? c.answers[i] : "") << "after read " << i;
    }
    EXPECT_EQ(s, c.state);
    // The final state decides what detail means. After Done it holds bytes that arrived behind the
    // proxy's answer and already belong to the IRC connection, such as ":irc NOTICE"; losing them
    // would lose the server's first line.
    EXPECT_EQ(s == S::Failed ? h->Failure() : std::string(h->Rest()), c.detail);
    EXPECT_EQ(h->Failure().find("secret"), std::string::npos);
  }
}

// These strings hold zero bytes, so they need the s suffix: "\x05\x01\x00"s has three bytes, while
// a plain literal turned into a std::string would stop before the zero.
TEST(Socks5, Handshakes) {
  // Version 5, command 1 (connect), a reserved zero, address type 3 (a name), the length 0x0b for
  // the 11 bytes of "irc.example", then the port.
  const std::string connectName = "\x05\x01\x00\x03\x0birc.example\x1a\x29"s;
  const std::string okV4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s;
  // Read boundaries must not matter. When the method choice, login result and reply come in one
  // read, the login and the connect request leave together as one answer; byte by byte, the
  // request leaves after the second read. A failure code is reported from the first four bytes,
  // without waiting for an address. A 256-byte name is refused only once the method is agreed,
  // since its length has to fit one byte.
  RunExchanges({
      {"no login, the name to the proxy",
       "socks5://p:1",
       "irc.example",
       "\x05\x01\x00"s,
       {"\x05\x00"s, okV4 + ":irc NOTICE"},
       {connectName, ""},
       S::Done,
       ":irc NOTICE"},
      {"IPv4 literal",
       "socks5://p:1",
       "192.0.2.7",
       "\x05\x01\x00"s,
       {"\x05\x00"s, okV4},
       {"\x05\x01\x00\x01\xc0\x00\x02\x07\x1a\x29"s},
       S::Done,
       ""},
      {"IPv6 literal, a reply with a name",
       "socks5://p:1",
       "2001:db8::1",
       "\x05\x01\x00"s,
       {"\x05\x00"s, "\x05\x00\x00\x03\x01x\x00\x01"s},
       {"\x05\x01\x00\x04\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\x1a\x29"s},
       S::Done,
       ""},
      {"login",
       "socks5://me:secret@p:1",
       "irc.example",
       "\x05\x02\x00\x02"s,
       {"\x05\x02"s, "\x01\x00"s, okV4},
       {"\x01\x02me\x06secret"s, connectName},
       S::Done,
       ""},
      {"all in one read",
       "socks5://me:secret@p:1",
       "irc.example",
       "\x05\x02\x00\x02"s,
       {"\x05\x02\x01\x00"s + okV4 + "x"},
       {"\x01\x02me\x06secret"s + connectName},
       S::Done,
       "x"},
      {"byte by byte",
       "socks5://p:1",
       "irc.example",
       "\x05\x01\x00"s,
       {"\x05"s, "\x00"s, "\x05"s, "\x00"s, "\x00"s, "\x01"s, "\x7f\x00\x00"s, "\x01\x04"s, "\x38"s},
       {"", connectName},
       S::Done,
       ""},
      {"login refused",
       "socks5://me:secret@p:1",
       "h",
       "\x05\x02\x00\x02"s,
       {"\x05\x02"s, "\x01\x01"s},
       {"\x01\x02me\x06secret"s},
       S::Failed,
       "proxy: authentication failed"},
      {"no method",
       "socks5://p:1",
       "h",
       "\x05\x01\x00"s,
       {"\x05\xff"s},
       {},
       S::Failed,
       "proxy: no acceptable authentication method"},
      {"a login asked without one",
       "socks5://p:1",
       "h",
       "\x05\x01\x00"s,
       {"\x05\x02"s},
       {},
       S::Failed,
       "proxy: authentication method 0x02 not offered"},
      {"not SOCKS5",
       "socks5://p:1",
       "h",
       "\x05\x01\x00"s,
       {"HTTP/1.1 400"s},
       {},
       S::Failed,
       "proxy: not a SOCKS5 proxy"},
      {"ruleset",
       "socks5://p:1",
       "h",
       "\x05\x01\x00"s,
       {"\x05\x00"s, "\x05\x02\x00\x01\0\0\0\0\0\0"s},
       {"\x05\x01\x00\x03\x01h\x1a\x29"s},
       S::Failed,
       "proxy: connection not allowed by ruleset"},
      {"host unreachable, no address",
       "socks5://p:1",
       "h",
       "\x05\x01\x00"s,
       {"\x05\x00"s, "\x05\x04\x00\x00"s},
       {"\x05\x01\x00\x03\x01h\x1a\x29"s},
       S::Failed,
       "proxy: host unreachable"},
      {"unassigned code",
       "socks5://p:1",
       "h",
       "\x05\x01\x00"s,
       {"\x05\x00"s, "\x05\x42\x00\x01"s},
       {"\x05\x01\x00\x03\x01h\x1a\x29"s},
       S::Failed,
       "proxy: unassigned reply code"},
      {"malformed reply",
       "socks5://p:1",
       "h",
       "\x05\x01\x00"s,
       {"\x05\x00"s, "\x05\x00\x00\x09"s},
       {"\x05\x01\x00\x03\x01h\x1a\x29"s},
       S::Failed,
       "proxy: malformed reply"},
      {"incomplete",
       "socks5://p:1",
       "h",
       "\x05\x01\x00"s,
       {"\x05\x00"s, "\x05\x00\x00\x01\x7f"s},
       {"\x05\x01\x00\x03\x01h\x1a\x29"s},
       S::Reading,
       ""},
      {"name too long",
       "socks5://p:1",
       std::string(256, 'n'),
       "\x05\x01\x00"s,
       {"\x05\x00"s},
       {},
       S::Failed,
       "proxy: host name longer than 255 bytes"},
  });
  // Only a difference from the text for 0 is checked; the table above pins the wording for codes
  // 2, 4 and 0x42.
  for (std::uint8_t code = 1; code <= 8; ++code) EXPECT_NE(Socks5ReplyText(code), Socks5ReplyText(0));
}

// Start sends the whole request, so answers stays empty and each Feed must leave out empty.
TEST(HttpConnect, Handshakes) {
  // The target appears in both the request line and the Host header; an IPv6 literal gets brackets
  // in both.
  const std::string request = "CONNECT irc.example:6697 HTTP/1.1\r\nHost: irc.example:6697\r\n\r\n";
  // Success is a 2xx status followed by a blank line, with bare LF accepted and the status itself
  // allowed to split across reads ("2", "04"). A refusal reports the status line but not the body.
  // In the "not HTTP" row the control byte 0x05 is shown as "?" while 0xff is kept. An answer of
  // 20,000 header bytes without a blank line fails instead of being awaited further.
  RunExchanges({
      {"open",
       "http://p:1",
       "irc.example",
       request,
       {"HTTP/1.1 200 Connection established\r\n\r\n:irc 001"},
       {},
       S::Done,
       ":irc 001"},
      {"in pieces, any 2xx, headers",
       "http://p:1",
       "irc.example",
       request,
       {"HTTP/1.0 2", "04 OK\r\nVia: x\r\n", "\r", "\n"},
       {},
       S::Done,
       ""},
      {"login and IPv6",
       "http://me:secret@p:1",
       "::1",
       "CONNECT [::1]:6697 HTTP/1.1\r\nHost: [::1]:6697\r\nProxy-Authorization: Basic bWU6c2VjcmV0\r\n\r\n",
       {"HTTP/1.1 200 OK\n\n"},
       {},
       S::Done,
       ""},
      {"refused",
       "http://me:secret@p:1",
       "irc.example",
       "CONNECT irc.example:6697 HTTP/1.1\r\nHost: irc.example:6697\r\nProxy-Authorization: Basic bWU6c2VjcmV0\r\n\r\n",
       {"HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!"},
       {},
       S::Failed,
       "proxy: HTTP/1.1 403 Forbidden"},
      {"login wanted",
       "http://p:1",
       "irc.example",
       request,
       {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"},
       {},
       S::Failed,
       "proxy: HTTP/1.1 407 Proxy Authentication Required"},
      {"not HTTP",
       "http://p:1",
       "irc.example",
       request,
       {"\x05\xff\r\n\r\n"s},
       {},
       S::Failed,
       "proxy: malformed answer: ?\xff"},
      {"endless",
       "http://p:1",
       "irc.example",
       request,
       {"HTTP/1.1 200 OK\r\n" + std::string(20000, 'x')},
       {},
       S::Failed,
       "proxy: answer too long"},
  });
}

}  // namespace
}  // namespace irc::wire
