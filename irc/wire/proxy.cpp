#include "irc/wire/proxy.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <string>

#include "irc/wire/http_head.hpp"

namespace irc::wire {

namespace {

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= in.size() || std::from_chars(in.data() + i + 1, in.data() + i + 3, value, 16).ptr != in.data() + i + 3)
      return false;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return true;
}

// RFC 1928 with the login of RFC 1929.
class Socks5 final : public ProxyHandshake {
 public:
  Socks5(const ProxyURL& proxy, std::string_view host, std::uint16_t port)
      : user(proxy.user), password(proxy.password), host(host), port(port) {}

  std::string Start() override {
    // Version 5; no authentication, and user/password when we have one.
    if (user.empty() && password.empty()) return std::string("\x05\x01\x00", 3);
    return std::string("\x05\x02\x00\x02", 4);
  }

  State Feed(std::string_view data, std::string& out) override {
    if (state != State::Reading) return state;
    buffer.append(data);
    while (state == State::Reading) {
      const std::size_t before = buffer.size();
      step(out);
      if (buffer.size() == before && state == State::Reading) break;
    }
    return state;
  }

 private:
  enum class Phase { Method, Login, Reply };

  std::uint8_t at(std::size_t i) const { return static_cast<std::uint8_t>(buffer[i]); }

  void step(std::string& out) {
    switch (phase) {
      case Phase::Method: {
        if (buffer.size() < 2) return;
        if (at(0) != 5) return (void)fail("not a SOCKS5 proxy");
        const std::uint8_t method = at(1);
        buffer.erase(0, 2);
        if (method == 0) return request(out);
        if (method == 2 && !(user.empty() && password.empty())) {
          if (user.size() > 255 || password.size() > 255) return (void)fail("user or password longer than 255 bytes");
          // RFC 1929 2: version 1, the user and the password with their lengths.
          out.push_back('\x01');
          out.push_back(static_cast<char>(user.size()));
          out.append(user);
          out.push_back(static_cast<char>(password.size()));
          out.append(password);
          phase = Phase::Login;
          return;
        }
        if (method == 0xFF) return (void)fail("no acceptable authentication method");
        return (void)fail(fmt::format("authentication method {:#04x} not offered", method));
      }
      case Phase::Login:
        if (buffer.size() < 2) return;
        if (at(1) != 0) return (void)fail("authentication failed");
        buffer.erase(0, 2);
        return request(out);
      case Phase::Reply: {
        if (buffer.size() < 4) return;
        if (at(0) != 5) return (void)fail("malformed reply");
        std::size_t addr = 0;
        switch (at(3)) {
          case 1:
            addr = 4;
            break;
          case 4:
            addr = 16;
            break;
          case 3:
            if (buffer.size() < 5) return;
            addr = 1 + at(4);
            break;
          default:
            // A refusal may carry any address type; its code is what matters.
            if (at(1) != 0) return (void)fail(std::string(Socks5ReplyText(at(1))));
            return (void)fail("malformed reply");
        }
        if (at(1) != 0) return (void)fail(std::string(Socks5ReplyText(at(1))));
        const std::size_t total = 4 + addr + 2;
        if (buffer.size() < total) return;
        done(std::string_view(buffer).substr(total));
        return;
      }
    }
  }

  void request(std::string& out) {
    // CONNECT, and the address: a name goes to the proxy as it is.
    unsigned char bytes[16];
    const bool v4 = inet_pton(AF_INET, host.c_str(), bytes) == 1;
    const bool v6 = !v4 && inet_pton(AF_INET6, host.c_str(), bytes) == 1;
    if (!v4 && !v6 && (host.empty() || host.size() > 255)) return (void)fail("host name longer than 255 bytes");
    out.append("\x05\x01\x00", 3);
    if (v4) {
      out.push_back('\x01');
      out.append(reinterpret_cast<const char*>(bytes), 4);
    } else if (v6) {
      out.push_back('\x04');
      out.append(reinterpret_cast<const char*>(bytes), 16);
    } else {
      out.push_back('\x03');
      out.push_back(static_cast<char>(host.size()));
      out.append(host);
    }
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
    phase = Phase::Reply;
  }

  std::string user, password, host;
  std::uint16_t port;
  Phase phase = Phase::Method;
  std::string buffer;
};

class HttpConnect final : public ProxyHandshake {
 public:
  static constexpr std::size_t maxAnswer = 16 * 1024;

  HttpConnect(const ProxyURL& proxy, std::string_view host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string_view::npos;
    const std::string authority = v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!proxy.user.empty() || !proxy.password.empty())
      request += "Proxy-Authorization: Basic " + base64(proxy.user + ":" + proxy.password) + "\r\n";
    request += "\r\n";
  }

  std::string Start() override { return std::move(request); }

  State Feed(std::string_view data, std::string&) override {
    if (state != State::Reading) return state;
    const std::size_t before = buffer.size();
    buffer.append(data);
    const std::size_t end = HttpHeadEnd(buffer, before);
    if (end == 0) {
      if (buffer.size() > maxAnswer) return fail("answer too long");
      return state;
    }
    HttpHead head(std::string_view(buffer).substr(0, end));
    if (head.Status() < 0) return fail("malformed answer: " + PrintablePeerText(head.StatusLine()));
    // Any 2xx opens the tunnel (RFC 9110 9.3.6).
    if (head.Status() / 100 != 2) return fail(PrintablePeerText(head.StatusLine()));
    return done(std::string_view(buffer).substr(end));
  }

 private:
  std::string request;
  std::string buffer;
};

}  // namespace

std::string ProxyURL::Redacted() const {
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}:{}", kind == Kind::Socks5 ? "socks5" : "http",
                     user.empty() && password.empty() ? "" : "***@", v6 ? "[" + host + "]" : host, port);
}

Error ParseProxyURL(std::string_view text, ProxyURL& out) {
  out = ProxyURL{};
  std::string_view rest;
  auto bad = [&](std::string_view why) {
    // The URL is shown without whatever came before an '@'.
    std::string shown(text);
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
      const auto scheme = text.find("://");
      shown = std::string(text.substr(0, scheme == std::string_view::npos ? 0 : scheme + 3)) + "***" +
              std::string(text.substr(at));
    }
    return Error::New(fmt::format("proxy {}: {}", shown, why));
  };
  if (text.starts_with("socks5://")) {
    rest = text.substr(9);
  } else if (text.starts_with("socks5h://")) {
    rest = text.substr(10);
  } else if (text.starts_with("http://")) {
    out.kind = ProxyURL::Kind::Http;
    rest = text.substr(7);
  } else {
    return bad("scheme is not socks5:// or http://");
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos || rest.find('?') != std::string_view::npos)
    return bad("a proxy URL has no path");
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view login = rest.substr(0, at);
    const auto colon = login.find(':');
    if (!percentDecode(login.substr(0, colon), out.user) ||
        (colon != std::string_view::npos && !percentDecode(login.substr(colon + 1), out.password)))
      return bad("bad percent escape in the login");
    rest.remove_prefix(at + 1);
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == rest.size()) return bad("missing port");
  std::string_view host = rest.substr(0, colon);
  if (host.starts_with('[')) {
    if (host.size() < 2 || !host.ends_with(']')) return bad("missing ']'");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("an IPv6 address needs brackets");
  }
  if (host.empty()) return bad("missing host");
  const std::string_view port = rest.substr(colon + 1);
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) return bad("bad port");
  out.host.assign(host);
  out.port = static_cast<std::uint16_t>(p);
  return {};
}

std::unique_ptr<ProxyHandshake> NewProxyHandshake(const ProxyURL& proxy, std::string_view host, std::uint16_t port) {
  if (proxy.kind == ProxyURL::Kind::Http) return std::make_unique<HttpConnect>(proxy, host, port);
  return std::make_unique<Socks5>(proxy, host, port);
}

std::string_view Socks5ReplyText(std::uint8_t code) {
  switch (code) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unassigned reply code";
  }
}

}  // namespace irc::wire
