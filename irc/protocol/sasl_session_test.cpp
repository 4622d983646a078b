/*
 * Checks the base64 codec, line splitting and challenge reassembly, then the mechanisms, first on
 * their own and then driven through SaslSession. SCRAM is made repeatable in two ways: a fixed
 * nonce, which allows comparison with the exchange published in RFC 7677, and a random function
 * with known draws. The failure cases expect a mechanism or session that has failed to stay
 * failed, even when a valid message follows.
 */
#include "irc/protocol/sasl_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace irc::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Base64, RfcVectorsBothWays) {
  // The last row has an explicit length because its data starts with a NUL. Its bytes 00 ff fe
  // split into 0, 15, 63 and 62, which covers '/' and '+' as well as bytes above 127.
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded), c.plain) << c.encoded;
  }
}

TEST(Base64, DecodeAcceptsMissingPaddingAndRejectsMalformed) {
  EXPECT_EQ(Base64Decode("Zg"), "f");
  EXPECT_EQ(Base64Decode("Zm8"), "fo");
  // "Zg=" and "=" have padding but a length that is no multiple of 4. "Zm9v====" has more than the
  // two '=' that are cut off and "Zg=a" has one inside, so both fail on the character. "Z" and
  // "Zm9vY" leave a single character, whose 6 bits are too few for a byte.
  for (const char* bad : {"Z", "Zg=", "Zg=a", "Z!==", "Zm9v====", " Zm9v", "Zm9v\n", "=", "Zm9vY"})
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
}

TEST(AuthenticateLines, PiecesOf400AndTheLonePlus) {
  EXPECT_THAT(AuthenticateLines(""), ElementsAre("AUTHENTICATE +"));
  EXPECT_THAT(AuthenticateLines("foo"), ElementsAre("AUTHENTICATE Zm9v"));
  // 297 bytes are 99 groups of 3, hence 396 characters. 299 bytes are 99 groups and 2 bytes,
  // padded to 400, and 301 bytes need 404, split into 400 and 4.
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> pieces;  // lengths; 0 is the lone "+"
  } cases[] = {
      {297, {396}},    {299, {400, 0}},  // 400 characters with padding: still exactly 400
      {300, {400, 0}},                   // exactly 400: a lone "+" follows
      {301, {400, 4}}, {600, {400, 400, 0}}, {601, {400, 400, 4}},
  };
  for (const auto& c : cases) {
    auto lines = AuthenticateLines(std::string(c.payload, 'x'));
    ASSERT_EQ(lines.size(), c.pieces.size()) << c.payload;
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); i++) {
      ASSERT_EQ(lines[i].rfind("AUTHENTICATE ", 0), 0u);
      std::string piece = lines[i].substr(13);
      if (c.pieces[i] == 0) {
        EXPECT_EQ(piece, "+");
      } else {
        EXPECT_EQ(piece.size(), c.pieces[i]) << c.payload << " piece " << i;
        joined += piece;
      }
    }
    EXPECT_EQ(Base64Decode(joined), std::string(c.payload, 'x'));
  }
}

TEST(SaslChallenge, ReassemblesPiecesAndRejectsHostileInput) {
  using S = SaslChallenge::Status;
  std::string big(600, 'y');
  std::string enc = Base64Encode(big);  // 800 characters
  SaslChallenge c;
  EXPECT_EQ(c.Add(enc.substr(0, 400)), S::Incomplete);
  EXPECT_EQ(c.Add(enc.substr(400, 400)), S::Incomplete);
  // The 800 characters are two full pieces, so only the "+" shows that the challenge is over.
  EXPECT_EQ(c.Add("+"), S::Complete);
  EXPECT_EQ(c.Payload(), big);

  // The next challenge starts afresh.
  EXPECT_EQ(c.Add("+"), S::Complete);
  EXPECT_EQ(c.Payload(), "");
  // The first 400 characters decode to 300 'y' and "eXl5" to three more; the short piece ends the
  // challenge without a "+".
  EXPECT_EQ(c.Add(enc.substr(0, 400)), S::Incomplete);
  EXPECT_EQ(c.Add("eXl5"), S::Complete);
  EXPECT_EQ(c.Payload(), std::string(300, 'y') + "yyy");

  EXPECT_EQ(c.Add("Zm9v!"), S::Invalid);
  EXPECT_EQ(c.Add(std::string(401, 'A')), S::Invalid);
  // An empty parameter is not the same as "+", which stands for an empty challenge.
  EXPECT_EQ(c.Add(""), S::Invalid);
  // After Invalid the pieces so far are gone.
  EXPECT_EQ(c.Add(enc.substr(0, 400)), S::Incomplete);
  EXPECT_EQ(c.Add("!!!!"), S::Invalid);
  EXPECT_EQ(c.Add("Zm9v"), S::Complete);
  EXPECT_EQ(c.Payload(), "foo");

  // No end of pieces of 400 from a hostile server.
  S last = S::Incomplete;
  // 40 pieces make 16000 characters; the 41st would pass the limit of 16384, so the loop ends well
  // before 100.
  for (int i = 0; i < 100 && last == S::Incomplete; i++) last = c.Add(std::string(400, 'A'));
  EXPECT_EQ(last, S::Invalid);
}

TEST(SaslMechanism, OfferedAndNames) {
  EXPECT_TRUE(SaslMechanismOffered("", "PLAIN"));
  EXPECT_TRUE(SaslMechanismOffered("PLAIN,EXTERNAL", "EXTERNAL"));
  EXPECT_TRUE(SaslMechanismOffered("plain", "PLAIN"));
  EXPECT_FALSE(SaslMechanismOffered("PLAIN,EXTERNAL", "SCRAM-SHA-256"));
  EXPECT_FALSE(SaslMechanismOffered("PLAINX", "PLAIN"));
  EXPECT_FALSE(SaslMechanismOffered("SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"));
  EXPECT_EQ(SaslMechanismName("scram-sha-256"), "SCRAM-SHA-256");
  EXPECT_EQ(SaslMechanismName("External"), "EXTERNAL");
  EXPECT_EQ(SaslMechanismName("DIGEST-MD5"), "");
  EXPECT_EQ(NewSaslMechanism("CRAM-MD5", "u", "p"), nullptr);
  EXPECT_EQ(NewSaslMechanism("plain", "u", "p")->Name(), "PLAIN");
}

TEST(SaslMechanism, PlainAndExternal) {
  auto plain = NewSaslPlain("jilles", "sesame");
  // The length is given because the literal holds NULs: 1 + 6 + 1 + 6 = 14.
  EXPECT_EQ(plain->Start().Payload, std::string("\0jilles\0sesame", 14));
  EXPECT_TRUE(plain->Step("more").Failed());
  // PLAIN keeps the inherited Finish, which has nothing to verify, so the refused Step does not
  // show here.
  EXPECT_EQ(plain->Finish(), "");

  auto ext = NewSaslExternal();
  EXPECT_EQ(ext->Name(), "EXTERNAL");
  auto r = ext->Start();
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(r.Payload, "");
  EXPECT_THAT(AuthenticateLines(r.Payload), ElementsAre("AUTHENTICATE +"));
}

// RFC 7677, section 3.
constexpr const char* rfcNonce = "rOprNGfwEbeRWgbNEkqO";
// The server's nonce is rfcNonce with more characters added, as serverFirst demands; the client's
// final message must repeat it in full.
constexpr const char* rfcServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr const char* rfcClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr const char* rfcServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

TEST(SaslScram, Rfc7677Vector) {
  auto m = NewSaslScramSha256WithNonce("user", "pencil", rfcNonce);
  EXPECT_EQ(m->Name(), "SCRAM-SHA-256");
  EXPECT_EQ(m->Start().Payload, "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  EXPECT_EQ(m->Finish(), "server signature mismatch");  // not yet proven
  auto final = m->Step(rfcServerFirst);
  ASSERT_FALSE(final.Failed()) << final.Failure;
  EXPECT_EQ(final.Payload, rfcClientFinal);
  auto done = m->Step(rfcServerFinal);
  ASSERT_FALSE(done.Failed()) << done.Failure;
  EXPECT_EQ(done.Payload, "");
  EXPECT_EQ(m->Finish(), "");
  // The exchange is over once verified, so one more message is a failure.
  EXPECT_TRUE(m->Step("v=again").Failed());
}

TEST(SaslScram, EscapesUserName) {
  auto m = NewSaslScramSha256WithNonce("a=b,c", "p", "nonce");
  // Unescaped, the comma would end the n attribute early and the server would read a different
  // name.
  EXPECT_EQ(m->Start().Payload, "n,,n=a=3Db=2Cc,r=nonce");
}

TEST(SaslScram, FailuresAndNoSecretInTheirText) {
  // An empty serverFinal marks a case that must fail at the server's first message. "W22Z" decodes
  // to a 3-byte salt, so the iteration rows get past the salt check. 99999999999 fits in 64 bits
  // and is refused by the upper limit. "6rriTRBi23Wp" decodes to 9 bytes, not 32, and so fails on
  // its length.
  struct Case {
    const char* name;
    std::string serverFirst, serverFinal, failure;
  } cases[] = {
      {"forged signature", rfcServerFirst,
       "v=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "server signature mismatch"},
      {"short signature", rfcServerFirst, "v=6rriTRBi23Wp", "server signature mismatch"},
      {"no signature", rfcServerFirst, "x=1", "server signature mismatch"},
      {"server error at the end", rfcServerFirst, "e=invalid-proof", "SCRAM error: invalid-proof"},
      {"server error first", "e=unknown-user", "", "SCRAM error: unknown-user"},
      {"foreign nonce", "r=somebodyelse,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "",
       "SCRAM: server nonce does not extend the client's"},
      {"nonce not extended", "r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "",
       "SCRAM: server nonce does not extend the client's"},
      {"no salt", "r=rOprNGfwEbeRWgbNEkqOxyz,i=4096", "", "SCRAM: malformed server-first-message"},
      {"bad salt", "r=rOprNGfwEbeRWgbNEkqOxyz,s=!!,i=4096", "", "SCRAM: malformed salt"},
      {"zero iterations", "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22Z,i=0", "", "SCRAM: unacceptable iteration count"},
      {"huge iterations", "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22Z,i=99999999999", "", "SCRAM: unacceptable iteration count"},
      {"text iterations", "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22Z,i=4k", "", "SCRAM: unacceptable iteration count"},
      {"mandatory extension", "m=ext,r=rOprNGfwEbeRWgbNEkqOxyz,s=W22Z,i=4096", "",
       "SCRAM: unsupported mandatory extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewSaslScramSha256WithNonce("user", "pencil", rfcNonce);
    m->Start();
    auto r = m->Step(c.serverFirst);
    if (!c.serverFinal.empty()) {
      ASSERT_FALSE(r.Failed()) << r.Failure;
      r = m->Step(c.serverFinal);
    }
    EXPECT_EQ(r.Failure, c.failure);
    EXPECT_THAT(r.Failure, Not(HasSubstr("pencil")));
    EXPECT_NE(m->Finish(), "");
    // Even the genuine signature must not bring a failed exchange back.
    EXPECT_TRUE(m->Step(rfcServerFinal).Failed());
  }
}

TEST(SaslScram, NonceComesFromTheRandomSeam) {
  // n is captured by value, so each call of fixed starts again at the same number and both
  // mechanisms draw the same three values.
  auto fixed = [] {
    std::uint64_t n = 0;
    return SaslRandom([n]() mutable { return 0x0123456789abcdefULL + n++; });
  };
  auto a = NewSaslScramSha256("u", "p", fixed())->Start().Payload;
  auto b = NewSaslScramSha256("u", "p", fixed())->Start().Payload;
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.rfind("n,,n=u,r=", 0), 0u);
  // The prefix "n,,n=u,r=" is 9 characters long. The 18 raw bytes become 24 characters without
  // padding.
  std::string nonce = a.substr(9);
  EXPECT_EQ(nonce.size(), 24u);
  EXPECT_EQ(nonce.find(','), std::string::npos);
  auto c = NewSaslScramSha256("u", "p", [] { return std::uint64_t(42); })->Start().Payload;
  EXPECT_NE(a, c);
  // Without a seam OpenSSL's generator gives a fresh nonce each time.
  EXPECT_NE(NewSaslScramSha256("u", "p")->Start().Payload, NewSaslScramSha256("u", "p")->Start().Payload);
}

TEST(SaslSession, PlainExchange) {
  SaslSession s(NewSaslPlain("user", "pass"));
  EXPECT_EQ(s.FirstLine(), "AUTHENTICATE PLAIN");
  auto out = s.OnAuthenticate("+");
  EXPECT_FALSE(out.Failed());
  EXPECT_THAT(out.Lines, ElementsAre("AUTHENTICATE " + Base64Encode(std::string("\0user\0pass", 10))));
  EXPECT_EQ(s.OnSuccess(), "");
}

TEST(SaslSession, ScramOverSplitChallengesAndLongPayloads) {
  // A long user name makes the client's messages longer than one piece.
  std::string user(400, 'u');
  SaslSession s(NewSaslScramSha256WithNonce(user, "pencil", rfcNonce));
  EXPECT_EQ(s.FirstLine(), "AUTHENTICATE SCRAM-SHA-256");
  auto first = s.OnAuthenticate("+");
  // 5 + 400 + 3 + 20 = 428 bytes become 572 characters, sent as 400 and 172.
  ASSERT_EQ(first.Lines.size(), 2u);
  EXPECT_EQ(first.Lines[0].size(), 13u + 400u);

  // A server-first-message with a long nonce, sent in pieces.
  std::string serverFirst = std::string("r=") + rfcNonce + std::string(600, 'z') + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
  // The message is 656 bytes, so 876 characters: two full pieces, which get no answer yet, and one
  // of 76 that ends the challenge.
  std::string enc = Base64Encode(serverFirst);
  ASSERT_GT(enc.size(), 800u);
  EXPECT_TRUE(s.OnAuthenticate(enc.substr(0, 400)).Lines.empty());
  EXPECT_TRUE(s.OnAuthenticate(enc.substr(400, 400)).Lines.empty());
  auto final = s.OnAuthenticate(enc.substr(800));
  ASSERT_FALSE(final.Failed()) << final.Failure;
  std::string joined;
  for (auto& l : final.Lines) joined += l.substr(13);
  auto decoded = Base64Decode(joined);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rfind("c=biws,r=" + std::string(rfcNonce), 0), 0u);

  // A 903 before the server proved itself is no success.
  EXPECT_EQ(s.OnSuccess(), "server signature mismatch");
}

TEST(SaslSession, FailureAbortsOnce) {
  SaslSession s(NewSaslScramSha256WithNonce("user", "pencil", rfcNonce));
  s.OnAuthenticate("+");
  s.OnAuthenticate(Base64Encode(rfcServerFirst));
  // "AAAA" decodes to 3 bytes, so the signature fails on its length.
  auto out = s.OnAuthenticate(Base64Encode("v=AAAA"));
  EXPECT_EQ(out.Failure, "server signature mismatch");
  EXPECT_THAT(out.Lines, ElementsAre("AUTHENTICATE *"));
  // After the abort the session stays silent and sends no second "AUTHENTICATE *".
  EXPECT_TRUE(s.OnAuthenticate("+").Lines.empty());
  EXPECT_NE(s.OnSuccess(), "");

  SaslSession bad(NewSaslPlain("u", "p"));
  // The space is no base64 character, so the challenge is refused before Start is called.
  auto o = bad.OnAuthenticate("not base64!");
  EXPECT_EQ(o.Failure, "invalid SASL challenge");
  EXPECT_THAT(o.Lines, ElementsAre("AUTHENTICATE *"));
}

TEST(SaslSession, ScramRfcVectorThroughTheSession) {
  SaslSession s(NewSaslScramSha256WithNonce("user", "pencil", rfcNonce));
  s.OnAuthenticate("+");
  auto final = s.OnAuthenticate(Base64Encode(rfcServerFirst));
  EXPECT_THAT(final.Lines, ElementsAre("AUTHENTICATE " + Base64Encode(rfcClientFinal)));
  auto ack = s.OnAuthenticate(Base64Encode(rfcServerFinal));
  // The reply to the server's signature has an empty payload, which still needs a line of its own.
  EXPECT_THAT(ack.Lines, ElementsAre("AUTHENTICATE +"));
  EXPECT_EQ(s.OnSuccess(), "");
}

}  // namespace
}  // namespace irc::detail
