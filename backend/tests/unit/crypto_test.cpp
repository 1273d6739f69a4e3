// The shared crypto helpers: base64url in its one spelling, random tokens, UUIDv4, SHA-256.
#include "framework/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace zentill {
namespace {

TEST(Crypto, Base64UrlRoundTripsAndRefusesOtherSpellings) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The last case covers the two characters that differ from plain base64: fb ff bf splits into
  // the six-bit values 62, 63, 62, 63, written "-_-_".
  const Case cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
                        {std::string("\xfb\xff\xbf", 3), "-_-_"}};
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::base64url_encode(c.bytes), c.text);
    EXPECT_EQ(crypto::base64url_decode(c.text), c.bytes);
  }
  // "Zh" carries the same first eight bits as "Zg", the letter f, but its last four bits are 0001
  // instead of zero. Accepting it would give one value two spellings.
  EXPECT_EQ(crypto::base64url_decode("Zh"), std::nullopt) << "left-over bits set";
  EXPECT_EQ(crypto::base64url_decode("Zg=="), std::nullopt);
  EXPECT_EQ(crypto::base64url_decode("Z+8/"), std::nullopt);
  // A fifth character adds six bits, too few for another byte.
  EXPECT_EQ(crypto::base64url_decode("Zm9vY"), std::nullopt);
}

TEST(Crypto, TokensAndUuidsHaveTheirShapeAndDiffer) {
  std::set<std::string> seen;
  // 24 bytes make 32 characters without padding.
  const std::regex token("[A-Za-z0-9_-]{32}");
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    const std::string t = crypto::random_token(24);
    EXPECT_TRUE(std::regex_match(t, token)) << t;
    const std::string u = crypto::uuid4();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    seen.insert(t);
    seen.insert(u);
  }
  // Two values per round over 200 rounds; a repeat would leave the set smaller.
  EXPECT_EQ(seen.size(), 400u);
}

TEST(Crypto, Sha256KnownDigests) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256("abc").size(), 32u);
}

TEST(Crypto, EqualSecrets) {
  // The strings with an explicit length contain a null byte and differ only after it, so the
  // comparison mustn't stop there.
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"mgr-abc", "mgr-abc", true}, {"mgr-abc", "mgr-abd", false}, {"mgr-abc", "mgr-ab", false},
      {"", "", true},               {"", "x", false},              {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::equal_secrets(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace zentill
