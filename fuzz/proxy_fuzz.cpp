// The proxy handshakes (SOCKS5, HTTP CONNECT) and the proxy URL parser, as a
// hostile proxy or a careless user might feed them.
//
// The first byte chooses the proxy's kind, whether it has a login and the
// reads' size; the rest is the proxy's bytes, and also a proxy URL. Checked:
// a failure starts "proxy: " and holds neither credential; once done, the
// bytes kept are the input's end; the URL parser's errors never show the
// login.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "irc/wire/proxy.hpp"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "proxy_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  irc::wire::ProxyURL proxy;
  proxy.kind = data[0] & 1 ? irc::wire::ProxyURL::Kind::Http : irc::wire::ProxyURL::Kind::Socks5;
  proxy.host = "p";
  proxy.port = 1;
  if (data[0] & 2) {
    proxy.user = "Zuser9";
    proxy.password = "Qsecret7";
  }
  const std::size_t step = 1 + (data[0] >> 2);
  auto h = irc::wire::NewProxyHandshake(proxy, data[0] & 0x80 ? "2001:db8::1" : "irc.example", 6697);
  h->Start();
  std::string_view rest = in;
  auto state = irc::wire::ProxyHandshake::State::Reading;
  while (!rest.empty() && state == irc::wire::ProxyHandshake::State::Reading) {
    std::string out;
    state = h->Feed(rest.substr(0, step), out);
    rest.remove_prefix(std::min(step, rest.size()));
  }
  // What the proxy itself sends may be shown; a credential is ours only when
  // the proxy did not send it.
  const bool echoed = in.find("Qsecret7") != std::string_view::npos || in.find("Zuser9") != std::string_view::npos;
  if (state == irc::wire::ProxyHandshake::State::Failed && !echoed) {
    require(h->Failure().find("Qsecret7") == std::string::npos && h->Failure().find("Zuser9") == std::string::npos,
            "a credential in the failure");
  }
  if (state == irc::wire::ProxyHandshake::State::Failed)
    require(h->Failure().starts_with("proxy: "), "failure without its prefix");
  if (state == irc::wire::ProxyHandshake::State::Done) {
    const std::string kept = std::string(h->Rest()) + std::string(rest);
    require(in.ends_with(kept), "the bytes kept are not the input's end");
  }

  // The password, unless the input repeats it where the host goes.
  if (in.find("Qsecret7") != std::string_view::npos) return 0;
  irc::wire::ProxyURL parsed;
  const std::string text = "socks5://Zuser9:Qsecret7@" + std::string(in);
  if (irc::Error err = irc::wire::ParseProxyURL(text, parsed)) {
    require(err.Message().find("Qsecret7") == std::string::npos, "the password in a URL error");
  } else {
    require(
        parsed.Redacted().find("Qsecret7") == std::string::npos || parsed.host.find("Qsecret7") != std::string::npos,
        "the password in the redacted URL");
  }
  return 0;
}
