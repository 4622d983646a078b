// SASL login during registration, against the scripted loopback server: the
// capability request, the AUTHENTICATE exchange of each mechanism, failures
// and what they do to the connection, and secrets kept out of every output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/json/writer.hpp"
#include "irc/protocol/sasl_session.hpp"
#include "irc/testing/client_harness.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using detail::Base64Decode;
using detail::Base64Encode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* password = "s3cret-Hunter2";

Config loginConfig(std::string mech = "", bool continueOnFailure = false) {
  Config c = testing::TestConfig();
  c.SASLUser = "alice";
  c.SASLPassword = password;
  c.SASLMechanism = std::move(mech);
  c.SASLContinueOnFailure = continueOnFailure;
  return c;
}

std::string stateJSON(const ClientState& s) {
  std::string out;
  EXPECT_TRUE(s.MarshalJSON(out));
  return out;
}

std::string configJSON(const Config& c) {
  std::string out;
  json::Writer w(out);
  c.WriteJSON(w);
  return out;
}

// The parameter of an AUTHENTICATE line the client sent.
std::string authParam(const std::optional<std::string>& line) {
  EXPECT_TRUE(line && line->rfind("AUTHENTICATE ", 0) == 0) << line.value_or("(none)");
  return line ? line->substr(std::min(line->size(), std::size_t(13))) : std::string();
}

struct Login : testing::ClientHarness {
  explicit Login(Config cfg = loginConfig()) : ClientHarness(std::move(cfg)) {}

  // Connects, offers the listing and returns the client's answer to it.
  std::optional<std::string> Offer(const std::string& listing) {
    EXPECT_EQ(Connect(), (std::vector<std::string>{"CAP LS 302", "NICK Test", "USER test 8 * :..."}));
    server.SendLine("CAP * LS :" + listing);
    return server.ReadLine();
  }

  // Offers the listing, acknowledges what the client asks for and expects the
  // AUTHENTICATE line that starts the exchange, with CAP END held back.
  void Begin(const std::string& listing, const std::string& mech) {
    auto req = Offer(listing);
    ASSERT_TRUE(req && req->rfind("CAP REQ :", 0) == 0) << req.value_or("(none)");
    server.SendLine("CAP * ACK :" + req->substr(9));
    EXPECT_EQ(server.ReadLine(), "AUTHENTICATE " + mech);
    EXPECT_EQ(Answers(), std::vector<std::string>{}) << "CAP END waits for the login";
  }

  // The payload of the AUTHENTICATE lines that answer one challenge, with
  // each line, checked against the 400-byte rule.
  std::string ReadPayload(std::vector<std::string>* lines = nullptr) {
    std::string encoded;
    for (;;) {
      auto line = server.ReadLine();
      if (!line) {
        ADD_FAILURE() << "payload cut short";
        return {};
      }
      if (lines) lines->push_back(*line);
      std::string piece = authParam(line);
      if (piece == "+") break;
      EXPECT_LE(piece.size(), 400u);
      encoded += piece;
      if (piece.size() < 400) break;
    }
    auto decoded = Base64Decode(encoded);
    EXPECT_TRUE(decoded) << encoded;
    return decoded.value_or("");
  }

  // Completes registration after the login and waits for readiness.
  void Register() {
    server.SendLine(":irc.test 001 Test :Welcome");
    EXPECT_EQ(server.ReadLine(), "WHO Test");
    server.SendLine(":irc.test 422 Test :MOTD File is missing");
    EXPECT_TRUE(rec.Next("hook.ready"));
  }

  void Succeed(const std::string& account = "alice") {
    server.SendLine(":irc.test 900 Test Test!test@h " + account + " :You are now logged in as " + account);
    server.SendLine(":irc.test 903 Test :SASL authentication successful");
  }
};

TEST(SaslClient, WithoutALoginTheWireAndTheSnapshotStayAsTheyAre) {
  Login h(testing::TestConfig());
  EXPECT_EQ(h.Offer("multi-prefix sasl=PLAIN server-time"), "CAP REQ :multi-prefix server-time");
  h.server.SendLine("CAP * ACK :multi-prefix server-time");
  EXPECT_EQ(h.server.ReadLine(), "CAP END");
  // A 900 seen anyway is not shown: the snapshot keeps its form.
  h.server.SendLine(":irc.test 900 Test Test!test@h alice :You are now logged in as alice");
  h.Register();
  EXPECT_FALSE(h.client->State().Account);
  EXPECT_THAT(stateJSON(h.client->State()), Not(HasSubstr("\"account\"")));
  const auto names = h.rec.Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "info.sasl"), 0);
}

TEST(SaslClient, PlainLogin) {
  struct Case {
    std::string listing, request, goAhead;
  } cases[] = {
      {"server-time sasl multi-prefix", "CAP REQ :server-time multi-prefix sasl", "AUTHENTICATE +"},
      {"sasl=PLAIN,EXTERNAL server-time", "CAP REQ :server-time sasl", "AUTHENTICATE :+"},
      {"sasl=external,plain", "CAP REQ :sasl", "AUTHENTICATE +"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    Login h;
    ASSERT_EQ(h.Offer(c.listing), c.request);
    h.server.SendLine("CAP * ACK :" + c.request.substr(9));
    EXPECT_EQ(h.server.ReadLine(), "AUTHENTICATE PLAIN");
    EXPECT_EQ(h.Answers(), std::vector<std::string>{});
    h.server.SendLine(c.goAhead);
    EXPECT_EQ(h.server.ReadLine(), "AUTHENTICATE " + Base64Encode(std::string("\0alice\0", 7) + password));
    h.Succeed("alice_acct");
    auto ok = h.rec.Next("info.sasl");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Text, "alice_acct");
    EXPECT_EQ(h.server.ReadLine(), "CAP END");
    h.Register();
    ClientState s = h.client->State();
    EXPECT_EQ(s.Account, "alice_acct");
    const std::string js = stateJSON(s);
    EXPECT_THAT(js, HasSubstr("\"host\":\"\",\"account\":\"alice_acct\",\"connected\""));
    // 901: logged out again.
    h.server.SendLine(":irc.test 901 Test Test!test@h :You are now logged out");
    h.server.SendLine("PING :sync");
    EXPECT_EQ(h.server.ReadLine(), "PONG :sync");
    EXPECT_EQ(h.client->State().Account, "");
  }
}

TEST(SaslClient, PayloadsGoInPiecesOf400Bytes) {
  // PLAIN's payload is "\0alice\0" and the password: 7 + n bytes, whose
  // base64 is 4 * ceil((7 + n) / 3) bytes long.
  struct Case {
    std::size_t passwordLength;
    std::vector<std::size_t> pieces;  // 0 stands for a lone "+"
  } cases[] = {
      {2, {12}},       {293, {400, 0}},                          // exactly 400
      {294, {400, 4}}, {443, {400, 200}}, {593, {400, 400, 0}},  // exactly 800
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passwordLength);
    Config cfg = loginConfig();
    cfg.SASLPassword = std::string(c.passwordLength, 'p');
    Login h(cfg);
    h.Begin("sasl", "PLAIN");
    h.server.SendLine("AUTHENTICATE +");
    std::vector<std::string> lines;
    EXPECT_EQ(h.ReadPayload(&lines), std::string("\0alice\0", 7) + cfg.SASLPassword);
    std::vector<std::size_t> sizes;
    for (auto& l : lines) sizes.push_back(l == "AUTHENTICATE +" ? 0 : l.size() - 13);
    EXPECT_EQ(sizes, c.pieces);
    EXPECT_EQ(h.Answers(), std::vector<std::string>{});
  }
}

// The server's half of SCRAM-SHA-256 (RFC 5802, RFC 7677), for the password
// "pencil" with the RFC's salt and iteration count.
class ScramServer {
 public:
  explicit ScramServer(std::string serverNonceTail) : tail(std::move(serverNonceTail)) {}

  // Takes the client-first message and returns the server-first one.
  std::string First(const std::string& clientFirst) {
    EXPECT_EQ(clientFirst.rfind("n,,", 0), 0u) << clientFirst;
    clientFirstBare = clientFirst.substr(3);
    const auto r = clientFirstBare.find(",r=");
    EXPECT_NE(r, std::string::npos);
    nonce = clientFirstBare.substr(r + 3) + tail;
    serverFirst = "r=" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
    return serverFirst;
  }

  // Checks the client's proof; returns the server-final message ("v=...").
  std::string Final(const std::string& clientFinal, bool* proofOk) {
    const auto p = clientFinal.rfind(",p=");
    const std::string withoutProof = clientFinal.substr(0, p);
    EXPECT_EQ(withoutProof, "c=biws,r=" + nonce);
    const std::string auth = clientFirstBare + "," + serverFirst + "," + withoutProof;
    const std::string salt = *Base64Decode("W22ZaJ0SNY7soEsUEjb6gQ==");
    unsigned char salted[32];
    PKCS5_PBKDF2_HMAC("pencil", 6, reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()), 4096,
                      EVP_sha256(), 32, salted);
    const std::string saltedKey(reinterpret_cast<char*>(salted), 32);
    const std::string clientKey = hmac(saltedKey, "Client Key");
    unsigned char stored[32];
    SHA256(reinterpret_cast<const unsigned char*>(clientKey.data()), 32, stored);
    const std::string signature = hmac(std::string(reinterpret_cast<char*>(stored), 32), auth);
    std::string proof = clientKey;
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = char(proof[i] ^ signature[i]);
    *proofOk = p != std::string::npos && clientFinal.substr(p + 3) == Base64Encode(proof);
    return "v=" + Base64Encode(hmac(hmac(saltedKey, "Server Key"), auth));
  }

 private:
  static std::string hmac(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  }

  std::string tail, clientFirstBare, nonce, serverFirst;
};

// Sends a challenge as the server would: 400-byte pieces, "+" after a last
// piece of exactly 400.
void sendChallenge(testing::ScriptServer& server, const std::string& challenge) {
  for (const auto& line : detail::AuthenticateLines(challenge)) server.SendLine(line);
}

TEST(SaslClient, ScramSha256AgainstAServerThatChecksTheProof) {
  struct Case {
    std::string name;
    std::size_t tail;       // server nonce beyond the client's: long ones split the challenge
    std::string final;      // "" for the true server signature
    bool sendFinal = true;  // false: 903 without the server's signature
    std::string failure;    // "" for success
  } cases[] = {
      {"short challenge", 8, "", true, ""},
      {"challenge over two lines", 400, "", true, ""},
      {"challenge of exactly 800 bytes", 0, "", true, ""},
      {"forged server signature", 8, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", true,
       "server signature mismatch"},
      {"903 without the server's signature", 8, "", false, "server signature mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = loginConfig("scram-sha-256");
    cfg.SASLUser = "user";
    cfg.SASLPassword = "pencil";
    Login h(cfg);
    h.Begin("sasl=SCRAM-SHA-256", "SCRAM-SHA-256");
    h.server.SendLine("AUTHENTICATE +");
    const std::string clientFirst = h.ReadPayload();
    ASSERT_THAT(clientFirst, ::testing::StartsWith("n,,n=user,r="));
    // The server-first message is "r=<nonce>,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096":
    // 36 bytes beyond the nonce; pick the tail so that its base64 is 800 bytes.
    std::size_t tail = c.tail;
    if (tail == 0) tail = 600 - 36 - (clientFirst.size() - 12);
    ScramServer scram(std::string(tail, 'x'));
    const std::string first = scram.First(clientFirst);
    if (c.tail == 0) {
      ASSERT_EQ(Base64Encode(first).size(), 800u);
    }
    sendChallenge(h.server, first);
    bool proofOk = false;
    std::string final = scram.Final(h.ReadPayload(), &proofOk);
    EXPECT_TRUE(proofOk) << "the client proved that it knows the password";
    if (!c.final.empty()) final = c.final;
    if (c.sendFinal) {
      sendChallenge(h.server, final);
      if (c.failure.empty()) {
        EXPECT_EQ(h.server.ReadLine(), "AUTHENTICATE +");
      }
    } else {
      h.Succeed("user");
    }
    if (c.failure.empty()) {
      h.Succeed("user");
      auto ok = h.rec.Next("info.sasl");
      ASSERT_TRUE(ok);
      EXPECT_EQ(ok->Text, "user");
      EXPECT_EQ(h.server.ReadLine(), "CAP END");
      continue;
    }
    auto err = h.rec.Next("error.sasl");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text, c.failure);
    if (c.sendFinal) {
      EXPECT_EQ(h.server.ReadLine(), "AUTHENTICATE *");
    }
    EXPECT_EQ(h.server.ReadLine(), "QUIT :SASL authentication failed") << "the QUIT goes out after the abort";
    EXPECT_FALSE(h.rec.Next("info.sasl", 100ms));
  }
}

// How a login fails, and what the client does then: with "disconnect" it
// quits and never reconnects, with "continue" it registers without an account.
TEST(SaslClient, Failures) {
  struct Case {
    std::string name;
    std::string mech;
    std::string listing;
    // Server lines after the go-ahead's answer; empty: the login fails before
    // anything is requested.
    std::vector<std::string> after;
    std::string failure;
    std::string continueRequest;  // the CAP REQ with "continue" when the login fails before it
  } cases[] = {
      {"mechanism not listed",
       "",
       "server-time sasl=EXTERNAL",
       {},
       "SASL mechanism not offered: PLAIN",
       "CAP REQ :server-time"},
      {"SCRAM not listed", "SCRAM-SHA-256", "sasl=PLAIN,EXTERNAL", {}, "SASL mechanism not offered: SCRAM-SHA-256", ""},
      {"no sasl at all",
       "",
       "server-time multi-prefix",
       {},
       "SASL not offered by the server",
       "CAP REQ :server-time multi-prefix"},
      {"904", "", "sasl", {":irc.test 904 Test :SASL authentication failed"}, "SASL authentication failed", ""},
      {"904 with the server's reason",
       "",
       "sasl",
       {":irc.test 904 Test :Invalid account credentials"},
       "Invalid account credentials",
       ""},
      {"902",
       "",
       "sasl",
       {":irc.test 902 Test :You must use a nick assigned to you"},
       "You must use a nick assigned to you",
       ""},
      {"905", "", "sasl", {":irc.test 905 Test :SASL message too long"}, "SASL message too long", ""},
      {"906", "", "sasl", {":irc.test 906 Test :SASL authentication aborted"}, "SASL authentication aborted", ""},
      {"908 then 904",
       "",
       "sasl",
       {":irc.test 908 Test EXTERNAL :are available SASL mechanisms", ":irc.test 904 Test :SASL authentication failed"},
       "are available SASL mechanisms",
       ""},
  };
  for (const bool cont : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (cont ? " (continue)" : " (disconnect)"));
      Config cfg = loginConfig(c.mech, cont);
      cfg.Reconnect = true;
      Login h(cfg);
      auto first = h.Offer(c.listing);
      if (c.after.empty()) {
        auto err = h.rec.Next("error.sasl");
        ASSERT_TRUE(err);
        EXPECT_EQ(err->Text, c.failure);
        if (cont) {
          // Registration goes on without "sasl" in the request.
          if (c.continueRequest.empty()) {
            EXPECT_EQ(first, "CAP END");
          } else {
            EXPECT_EQ(first, c.continueRequest);
            h.server.SendLine("CAP * ACK :" + c.continueRequest.substr(9));
            EXPECT_EQ(h.server.ReadLine(), "CAP END");
          }
        } else {
          EXPECT_EQ(first, "QUIT :SASL authentication failed");
        }
      } else {
        ASSERT_EQ(first, "CAP REQ :sasl");
        h.server.SendLine("CAP * ACK :sasl");
        ASSERT_EQ(h.server.ReadLine(), "AUTHENTICATE PLAIN");
        h.server.SendLine("AUTHENTICATE +");
        h.ReadPayload();
        for (const auto& l : c.after) h.server.SendLine(l);
        auto err = h.rec.Next("error.sasl");
        ASSERT_TRUE(err);
        EXPECT_EQ(err->Text, c.failure);
        EXPECT_EQ(h.server.ReadLine(), cont ? "CAP END" : "QUIT :SASL authentication failed");
      }
      EXPECT_FALSE(h.SawSoFar("info.sasl"));
      if (cont) {
        h.Register();
        EXPECT_EQ(h.client->State().Account, "");
        continue;
      }
      // The client's own ending: the connection closes (at the latest when
      // the wait for the server's close is over), and stays closed.
      h.clock->Advance(3s);
      EXPECT_TRUE(h.rec.Next("client.disconnect", 1s)) << "the connection ends after the QUIT";
      EXPECT_FALSE(h.client->Connected());
      h.clock->Advance(10min);
      EXPECT_FALSE(h.SawSoFar("client.connecting")) << "no reconnection after a failed login";
      auto names = h.rec.Names();
      EXPECT_EQ(std::count(names.begin(), names.end(), "client.reconnecting"), 0);
      EXPECT_FALSE(h.client->Ready());
    }
  }
}

TEST(SaslClient, NakOfSaslFailsAndEndsTheNegotiationOnce) {
  for (const bool cont : {false, true}) {
    SCOPED_TRACE(cont ? "continue" : "disconnect");
    Login h(loginConfig("", cont));
    ASSERT_EQ(h.Offer("sasl"), "CAP REQ :sasl");
    h.server.SendLine("CAP * NAK :sasl");
    auto err = h.rec.Next("error.sasl");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text, "SASL not offered by the server");
    EXPECT_EQ(h.server.ReadLine(), cont ? "CAP END" : "QUIT :SASL authentication failed");
    // Nothing more is negotiated after CAP END (or QUIT).
    if (cont) {
      EXPECT_EQ(h.Answers(), std::vector<std::string>{}) << h.server.Pending();
    } else {
      h.clock->Advance(3s);
      EXPECT_TRUE(h.rec.Next("client.disconnect", 1s));
    }
  }
}

TEST(SaslClient, NoAnswerWithin30SecondsTimesOut) {
  for (const bool cont : {false, true}) {
    SCOPED_TRACE(cont ? "continue" : "disconnect");
    Login h(loginConfig("", cont));
    h.Begin("sasl", "PLAIN");
    h.clock->Advance(29s);
    EXPECT_EQ(h.Answers(), std::vector<std::string>{});
    EXPECT_FALSE(h.SawSoFar("error.sasl"));
    h.clock->Advance(1s);
    auto err = h.rec.Next("error.sasl");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text, "SASL timed out");
    EXPECT_EQ(h.server.ReadLine(), cont ? "CAP END" : "QUIT :SASL authentication failed");
    if (cont) {
      h.Register();
    } else {
      h.clock->Advance(3s);
      EXPECT_TRUE(h.rec.Next("client.disconnect", 1s));
    }
  }
  // A login that finished in time is not timed out later.
  Login h;
  h.Begin("sasl", "PLAIN");
  h.server.SendLine("AUTHENTICATE +");
  h.ReadPayload();
  h.Succeed();
  EXPECT_EQ(h.server.ReadLine(), "CAP END");
  h.Register();
  h.clock->Advance(31s);
  EXPECT_FALSE(h.rec.Next("error.sasl", 100ms));
}

TEST(SaslClient, EveryRegistrationLogsInAgain) {
  Config cfg = loginConfig("", true);
  cfg.Reconnect = true;
  Login h(cfg);
  h.Begin("sasl", "PLAIN");
  h.server.SendLine("AUTHENTICATE +");
  h.ReadPayload();
  h.Succeed();
  EXPECT_EQ(h.server.ReadLine(), "CAP END");
  h.Register();
  EXPECT_EQ(h.client->State().Account, "alice");

  // The server drops the connection; the reconnection logs in again.
  h.server.Close();
  ASSERT_TRUE(h.rec.Next("client.reconnecting"));
  h.clock->Advance(5min);
  ASSERT_TRUE(h.server.Accept());
  EXPECT_EQ(h.server.ReadLines(3), (std::vector<std::string>{"CAP LS 302", "NICK Test", "USER test 8 * :..."}));
  h.server.SendLine("CAP * LS :sasl");
  EXPECT_EQ(h.server.ReadLine(), "CAP REQ :sasl");
  h.server.SendLine("CAP * ACK :sasl");
  EXPECT_EQ(h.server.ReadLine(), "AUTHENTICATE PLAIN");
  h.server.SendLine("AUTHENTICATE +");
  EXPECT_EQ(h.ReadPayload(), std::string("\0alice\0", 7) + password);
  // This time the login fails and registration continues: the account of
  // the earlier connection is not this one's.
  h.server.SendLine(":irc.test 904 Test :SASL authentication failed");
  EXPECT_EQ(h.server.ReadLine(), "CAP END");
  h.Register();
  EXPECT_EQ(h.client->State().Account, "") << "the account of a former connection";
}

TEST(SaslClient, OnlyThisServersListingNamesTheMechanisms) {
  Config cfg = loginConfig("", true);
  cfg.Reconnect = true;
  Login h(cfg);
  // The first server offers only EXTERNAL: no PLAIN login there.
  EXPECT_EQ(h.Offer("sasl=EXTERNAL server-time"), "CAP REQ :server-time");
  auto failed = h.rec.Next("error.sasl");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Text, "SASL mechanism not offered: PLAIN");
  h.server.Close();
  ASSERT_TRUE(h.rec.Next("client.reconnecting"));
  h.clock->Advance(5min);
  ASSERT_TRUE(h.server.Accept());
  EXPECT_EQ(h.server.ReadLines(3), (std::vector<std::string>{"CAP LS 302", "NICK Test", "USER test 8 * :..."}));
  // The next one lists sasl without mechanisms: any may be tried.
  h.server.SendLine("CAP * LS :sasl");
  EXPECT_EQ(h.server.ReadLine(), "CAP REQ :sasl");
  h.server.SendLine("CAP * ACK :sasl");
  EXPECT_EQ(h.server.ReadLine(), "AUTHENTICATE PLAIN");
  EXPECT_EQ(h.client->CapData("sasl"), "EXTERNAL") << "the data of every listing stays";
}

TEST(SaslClient, SecretsAppearInNoEventAndNoSnapshot) {
  std::vector<std::string> sent;  // every AUTHENTICATE payload, in base64 and decoded
  std::vector<std::string> outputs;
  auto collect = [&](Login& h) {
    for (const auto& e : h.rec.All()) {
      std::string js;
      EXPECT_TRUE(e->MarshalJSON(js));
      outputs.push_back(e->Name() + " " + js + " " + e->Text);
    }
    outputs.push_back(stateJSON(h.client->State()));
  };
  const auto note = [&](const std::vector<std::string>& lines) {
    std::string encoded;
    for (const auto& l : lines) {
      const std::string p = l.substr(13);
      if (p == "+") continue;
      sent.push_back(p);
      encoded += p;
    }
    sent.push_back(Base64Decode(encoded).value_or(""));
  };
  {
    // PLAIN, long enough to be cut into pieces, then success.
    Config cfg = loginConfig();
    cfg.SASLPassword = password + std::string(400, 'z');
    Login h(cfg);
    h.Begin("sasl", "PLAIN");
    h.server.SendLine("AUTHENTICATE :+");
    std::vector<std::string> lines;
    h.ReadPayload(&lines);
    note(lines);
    h.Succeed();
    EXPECT_EQ(h.server.ReadLine(), "CAP END");
    h.Register();
    collect(h);
    outputs.push_back(configJSON(cfg));
  }
  {
    // SCRAM that fails at the server's signature.
    Config cfg = loginConfig("SCRAM-SHA-256");
    cfg.SASLUser = "user";
    cfg.SASLPassword = "pencil";
    Login h(cfg);
    h.Begin("sasl", "SCRAM-SHA-256");
    h.server.SendLine("AUTHENTICATE +");
    std::vector<std::string> lines;
    const std::string clientFirst = h.ReadPayload(&lines);
    note(lines);
    ScramServer scram("tail");
    sendChallenge(h.server, scram.First(clientFirst));
    lines.clear();
    bool proofOk = false;
    scram.Final(h.ReadPayload(&lines), &proofOk);
    note(lines);
    sendChallenge(h.server, "v=AAAA");
    ASSERT_TRUE(h.rec.Next("error.sasl"));
    h.rec.Next("client.disconnect", 200ms);
    collect(h);
    outputs.push_back(configJSON(cfg));
  }
  {
    // PLAIN refused by the server.
    Login h(loginConfig("", true));
    h.Begin("sasl", "PLAIN");
    h.server.SendLine("AUTHENTICATE +");
    std::vector<std::string> lines;
    h.ReadPayload(&lines);
    note(lines);
    h.server.SendLine(":irc.test 904 Test :SASL authentication failed");
    ASSERT_TRUE(h.rec.Next("error.sasl"));
    collect(h);
  }
  ASSERT_GE(sent.size(), 6u);
  for (const auto& out : outputs) {
    EXPECT_THAT(out, Not(HasSubstr(password)));
    EXPECT_THAT(out, Not(HasSubstr("pencil")));
    for (const auto& s : sent)
      if (!s.empty()) {
        EXPECT_THAT(out, Not(HasSubstr(s))) << "an AUTHENTICATE payload in an output";
      }
  }
  EXPECT_THAT(configJSON(loginConfig()), HasSubstr("\"saslPassword\":\"***\""));
}

}  // namespace
}  // namespace irc
