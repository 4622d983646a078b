/*
 * Runs the client side of a SASL login over IRC AUTHENTICATE lines. SaslSession collects the
 * pieces of a server challenge in a SaslChallenge, hands the decoded bytes to its SaslMechanism
 * and splits the raw reply into base64 lines. The first complete challenge calls Start and each
 * later one Step; a failure latches, and after its one abort line the session sends nothing more.
 * PLAIN and EXTERNAL answer once, while SCRAM-SHA-256 moves through states that fix the order of
 * its messages and ends well only when the server's signature matched.
 */
#include "irc/protocol/sasl_session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <cstring>

namespace irc::detail {

namespace {

constexpr char base64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t pieceSize = 400;

// Returns the 6-bit index into base64Chars, or -1 for other characters, '=' included, so padding
// has to be cut off before the lookup. For example 'b' gives 1 + 26 = 27.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  return true;
}

// Overwrites a secret before its memory is released.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// A reply counts as failed when its Failure is non-empty, so fail needs a non-empty text, while
// send may carry an empty payload.
SaslReply send(std::string payload) { return {std::move(payload), {}}; }
SaslReply fail(std::string text) { return {{}, std::move(text)}; }

const char* const unexpectedChallenge = "unexpected SASL challenge";

// The whole exchange is one message, so any Step is a failure. Finish is not overridden, as there
// is no proof from the server to wait for.
class Plain final : public SaslMechanism {
 public:
  Plain(std::string u, std::string p) : user(std::move(u)), password(std::move(p)) {}
  ~Plain() override { wipe(password); }
  std::string_view Name() const override { return "PLAIN"; }
  SaslReply Start() override {
    // authzid (empty) NUL authcid NUL password
    std::string msg;
    msg.reserve(user.size() + password.size() + 2);
    msg += '\0';
    msg += user;
    msg += '\0';
    msg += password;
    return send(std::move(msg));
  }
  SaslReply Step(std::string_view) override { return fail(unexpectedChallenge); }

 private:
  std::string user;
  std::string password;
};

class External final : public SaslMechanism {
 public:
  std::string_view Name() const override { return "EXTERNAL"; }
  // An empty authorization identity: the server takes the certificate's.
  SaslReply Start() override { return send({}); }
  SaslReply Step(std::string_view) override { return fail(unexpectedChallenge); }
};

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest hmac(const unsigned char* key, std::size_t keyLen, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, int(keyLen), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
       &len);
  return out;
}

std::string_view bytes(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// The saslname of RFC 5802: ',' and '=' escaped.
std::string saslName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ',')
      out += "=2C";
    else if (c == '=')
      out += "=3D";
    else
      out += c;
  }
  return out;
}

// The value of attribute key in a SCRAM message ("r=...,s=...,i=..."), or
// nullopt when absent.
std::optional<std::string_view> attribute(std::string_view msg, char key) {
  // The first match wins. Only the leading key and '=' are cut, so '=' signs at the end of a
  // base64 value survive.
  while (!msg.empty()) {
    std::size_t comma = msg.find(',');
    std::string_view part = msg.substr(0, comma);
    if (part.size() >= 2 && part[0] == key && part[1] == '=') return part.substr(2);
    if (comma == std::string_view::npos) break;
    msg.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

// Goes from Initial through SentFirst and SentFinal to Verified. Start accepts only Initial and
// Step only the two Sent states, so a failed exchange cannot be resumed. A Step after Verified
// also ends in Failed, and Finish then reports a failure.
class ScramSha256 final : public SaslMechanism {
 public:
  // RFC 7677 asks for at least 4096 iterations; the upper bound keeps a
  // hostile server from stalling the event loop in the key derivation.
  static constexpr std::uint64_t maxIterations = 1000000;

  ScramSha256(std::string u, std::string p, std::string n)
      : user(std::move(u)), password(std::move(p)), nonce(std::move(n)) {}
  ~ScramSha256() override {
    wipe(password);
    OPENSSL_cleanse(serverSignature.data(), serverSignature.size());
  }

  std::string_view Name() const override { return "SCRAM-SHA-256"; }

  SaslReply Start() override {
    if (state != State::Initial) return failWith(unexpectedChallenge);
    // makeNonce returns an empty string when the generator fails; the exchange stops here, before
    // a client message is built.
    if (nonce.empty()) return failWith("SCRAM: no random nonce");
    state = State::SentFirst;
    // Kept without the GS2 header, because serverFirst needs exactly this text as the first part
    // of authMessage.
    clientFirstBare = "n=" + saslName(user) + ",r=" + nonce;
    // No channel binding: the GS2 header "n,,".
    return send("n,," + clientFirstBare);
  }

  SaslReply Step(std::string_view challenge) override {
    switch (state) {
      case State::SentFirst:
        return serverFirst(challenge);
      case State::SentFinal:
        return serverFinal(challenge);
      default:
        state = State::Failed;
        return fail(unexpectedChallenge);
    }
  }

  // Reports a failure in every state but Verified, so a success numeric that arrives before the
  // server's proof is not taken as success.
  std::string Finish() const override {
    return state == State::Verified ? std::string() : std::string(signatureMismatch);
  }

 private:
  enum class State { Initial, SentFirst, SentFinal, Verified, Failed };
  static constexpr const char* signatureMismatch = "server signature mismatch";

  SaslReply failWith(std::string text) {
    state = State::Failed;
    return fail(std::move(text));
  }

  SaslReply serverFirst(std::string_view msg) {
    // Checked first: an error message without r, s and i would otherwise be reported as malformed.
    if (auto e = attribute(msg, 'e')) return failWith("SCRAM error: " + std::string(*e));
    // A mandatory extension we do not know ("m=") must fail the exchange.
    if (msg.substr(0, 2) == "m=") return failWith("SCRAM: unsupported mandatory extension");
    auto r = attribute(msg, 'r');
    auto s = attribute(msg, 's');
    auto i = attribute(msg, 'i');
    if (!r || !s || !i) return failWith("SCRAM: malformed server-first-message");
    // The server's nonce must start with ours and add at least one character. With client nonce
    // "abc", "abcX" passes, while "abc" and "abX" fail.
    if (r->size() <= nonce.size() || r->substr(0, nonce.size()) != nonce)
      return failWith("SCRAM: server nonce does not extend the client's");
    auto salt = Base64Decode(*s);
    if (!salt || salt->empty()) return failWith("SCRAM: malformed salt");
    std::uint64_t iterations = 0;
    auto [end, ec] = std::from_chars(i->data(), i->data() + i->size(), iterations);
    // Refuses text that is not wholly a number ("4k" stops at 'k'), overflow, zero and values
    // above the limit, which also keeps the cast to int below lossless.
    if (ec != std::errc() || end != i->data() + i->size() || iterations == 0 || iterations > maxIterations)
      return failWith("SCRAM: unacceptable iteration count");

    Digest salted{};
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt->data()),
                          int(salt->size()), int(iterations), EVP_sha256(), int(salted.size()), salted.data()) != 1)
      return failWith("SCRAM: key derivation failed");

    // "biws" is base64 of the GS2 header "n,,".
    std::string finalNoProof = "c=biws,r=" + std::string(*r);
    // Both sides sign this text, so it must match byte for byte: the server's message goes in as
    // received, and the final message without its proof.
    std::string authMessage;
    authMessage.reserve(clientFirstBare.size() + msg.size() + finalNoProof.size() + 2);
    authMessage.append(clientFirstBare).append(1, ',').append(msg).append(1, ',').append(finalNoProof);

    // The proof is clientKey XOR clientSignature. A server that holds only storedKey can compute
    // the signature, XOR it out of the proof and compare the hash of the result, so the password
    // itself is not sent.
    Digest clientKey = hmac(salted.data(), salted.size(), "Client Key");
    Digest storedKey{};
    SHA256(clientKey.data(), clientKey.size(), storedKey.data());
    Digest clientSignature = hmac(storedKey.data(), storedKey.size(), authMessage);
    Digest proof{};
    for (std::size_t k = 0; k < proof.size(); k++) proof[k] = clientKey[k] ^ clientSignature[k];
    Digest serverKey = hmac(salted.data(), salted.size(), "Server Key");
    // Kept for serverFinal, since the salted password it comes from is erased below.
    serverSignature = hmac(serverKey.data(), serverKey.size(), authMessage);

    for (Digest* d : {&salted, &clientKey, &storedKey, &clientSignature, &serverKey})
      OPENSSL_cleanse(d->data(), d->size());
    std::string out = finalNoProof + ",p=" + Base64Encode(bytes(proof));
    OPENSSL_cleanse(proof.data(), proof.size());
    state = State::SentFinal;
    return send(std::move(out));
  }

  SaslReply serverFinal(std::string_view msg) {
    if (auto e = attribute(msg, 'e')) return failWith("SCRAM error: " + std::string(*e));
    auto v = attribute(msg, 'v');
    auto got = v ? Base64Decode(*v) : std::nullopt;
    // The size is tested first because CRYPTO_memcmp reads 32 bytes from both sides. A missing or
    // undecodable v ends in the same failure as a wrong one.
    if (!got || got->size() != serverSignature.size() ||
        CRYPTO_memcmp(got->data(), serverSignature.data(), serverSignature.size()) != 0)
      return failWith(signatureMismatch);
    state = State::Verified;
    // The server's additional data is answered with an empty response.
    return send({});
  }

  std::string user;
  std::string password;
  std::string nonce;
  std::string clientFirstBare;
  Digest serverSignature{};
  State state = State::Initial;
};

// 18 random bytes make 24 base64 characters, all printable and none a ','.
std::string makeNonce(const SaslRandom& random) {
  std::array<unsigned char, 18> raw{};
  if (random) {
    // Three draws fill the 18 bytes, each giving its low 48 bits, lowest byte first:
    // 0x0123456789abcdef gives ef cd ab 89 67 45. The step of 6 must divide the array size, or
    // raw[k + j] would run past the end.
    for (std::size_t k = 0; k < raw.size(); k += 6) {
      std::uint64_t v = random();
      for (std::size_t j = 0; j < 6; j++) raw[k + j] = static_cast<unsigned char>(v >> (8 * j));
    }
  } else if (RAND_bytes(raw.data(), int(raw.size())) != 1) {
    // Without OpenSSL's generator there is no sound nonce; the exchange then
    // fails at the server rather than going on with a guessable one.
    return {};
  }
  return Base64Encode({reinterpret_cast<const char*>(raw.data()), raw.size()});
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += base64Chars[v >> 18];
    out += base64Chars[(v >> 12) & 63];
    out += base64Chars[(v >> 6) & 63];
    out += base64Chars[v & 63];
  }
  if (std::size_t rest = data.size() - i) {
    // Missing bytes count as zero. "fo" gives v = 0x666f00, whose 6-bit groups 25, 38 and 60 are
    // 'Z', 'm' and '8', hence "Zm8=".
    std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += base64Chars[v >> 18];
    out += base64Chars[(v >> 12) & 63];
    out += rest == 2 ? base64Chars[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  std::string_view body = text.substr(0, text.size() - pad);
  // With padding the whole must be a multiple of 4; one leftover character
  // never encodes a byte.
  if ((pad && text.size() % 4 != 0) || body.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(body.size() * 3 / 4);
  // The lowest bits of acc, as many as bits says, are still to be written; older ones shift out at
  // the top. "Zg" gives 12 bits: one byte is written and the last 4 bits are dropped.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = base64Value(static_cast<unsigned char>(c));
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::vector<std::string> AuthenticateLines(std::string_view payload) {
  std::string encoded = Base64Encode(payload);
  std::vector<std::string> lines;
  lines.reserve(encoded.size() / pieceSize + 1);
  for (std::size_t i = 0; i < encoded.size(); i += pieceSize)
    lines.push_back("AUTHENTICATE " + encoded.substr(i, pieceSize));
  // Also true for an encoded length of 0. A 299-byte payload pads to 400 characters, so it needs
  // the closing "+" as well.
  if (encoded.size() % pieceSize == 0) lines.emplace_back("AUTHENTICATE +");
  wipe(encoded);
  return lines;
}

// The limit is tested before the append: 40 full pieces make 16000 characters, and a 41st would
// exceed 16384, so it is Invalid. encoded is empty between challenges, which tells the next call
// to drop the old payload.
SaslChallenge::Status SaslChallenge::Add(std::string_view param) {
  if (encoded.empty()) payload.clear();
  if (param == "+") {
    // Ends the challenge: an empty one, or one whose last piece was exactly 400.
  } else if (param.empty() || param.size() > pieceSize || encoded.size() + param.size() > MaxEncodedSize) {
    encoded.clear();
    return Status::Invalid;
  } else {
    encoded.append(param);
    if (param.size() == pieceSize) return Status::Incomplete;
  }
  auto decoded = Base64Decode(encoded);
  // Cleared before the result is looked at, so the next Add starts afresh after success and
  // failure alike.
  encoded.clear();
  if (!decoded) return Status::Invalid;
  payload = std::move(*decoded);
  return Status::Complete;
}

bool SaslMechanismOffered(std::string_view capValue, std::string_view mechanism) {
  if (capValue.empty()) return true;
  while (true) {
    std::size_t comma = capValue.find(',');
    // Whole names are compared, so "SCRAM-SHA-256-PLUS" does not match "SCRAM-SHA-256". Without a
    // comma, npos makes substr take the rest.
    if (equalFold(capValue.substr(0, comma), mechanism)) return true;
    if (comma == std::string_view::npos) return false;
    capValue.remove_prefix(comma + 1);
  }
}

std::string_view SaslMechanismName(std::string_view name) {
  for (std::string_view known : {"PLAIN", "SCRAM-SHA-256", "EXTERNAL"})
    if (equalFold(name, known)) return known;
  return {};
}

std::unique_ptr<SaslMechanism> NewSaslPlain(std::string user, std::string password) {
  return std::make_unique<Plain>(std::move(user), std::move(password));
}

std::unique_ptr<SaslMechanism> NewSaslExternal() { return std::make_unique<External>(); }

std::unique_ptr<SaslMechanism> NewSaslScramSha256(std::string user, std::string password, SaslRandom random) {
  return std::make_unique<ScramSha256>(std::move(user), std::move(password), makeNonce(random));
}

std::unique_ptr<SaslMechanism> NewSaslScramSha256WithNonce(std::string user, std::string password, std::string nonce) {
  return std::make_unique<ScramSha256>(std::move(user), std::move(password), std::move(nonce));
}

std::unique_ptr<SaslMechanism> NewSaslMechanism(std::string_view name, std::string user, std::string password,
                                                SaslRandom random) {
  std::string_view canonical = SaslMechanismName(name);
  if (canonical == "PLAIN") return NewSaslPlain(std::move(user), std::move(password));
  if (canonical == "EXTERNAL") return NewSaslExternal();
  if (canonical == "SCRAM-SHA-256") return NewSaslScramSha256(std::move(user), std::move(password), std::move(random));
  return nullptr;
}

// mechanism must not be null, as the methods dereference it untested; NewSaslMechanism returns
// null for an unsupported name.
SaslSession::SaslSession(std::unique_ptr<SaslMechanism> mechanism) : mech(std::move(mechanism)) {}

std::string SaslSession::FirstLine() const { return "AUTHENTICATE " + std::string(mech->Name()); }

// An Output with neither lines nor failure means nothing is to be sent: the challenge is still
// incomplete, or the session failed earlier.
SaslSession::Output SaslSession::OnAuthenticate(std::string_view param) {
  Output out;
  if (failed) return out;
  switch (challenge.Add(param)) {
    case SaslChallenge::Status::Incomplete:
      return out;
    case SaslChallenge::Status::Invalid:
      out.Failure = "invalid SASL challenge";
      break;
    case SaslChallenge::Status::Complete: {
      // The first challenge is the server's empty go-ahead for the initial
      // response of these client-first mechanisms.
      SaslReply r = started ? mech->Step(challenge.Payload()) : mech->Start();
      started = true;
      if (!r.Failed()) {
        out.Lines = AuthenticateLines(r.Payload);
        // Wiped once encoded, because for PLAIN it holds the password.
        wipe(r.Payload);
        return out;
      }
      out.Failure = std::move(r.Failure);
      break;
    }
  }
  failed = true;
  out.Lines = {"AUTHENTICATE *"};
  return out;
}

std::string SaslSession::OnSuccess() const {
  if (failed) return "SASL exchange failed";
  return mech->Finish();
}

}  // namespace irc::detail
