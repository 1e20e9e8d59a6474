#include "bramka/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace kolvarine::bramka;

namespace {

// The real iteration count costs a noticeable fraction of a second per derivation under the
// sanitizers; only the known-answer test needs it.
class Passwords : public ::testing::Test {
 protected:
  static constexpr int kFast = 64;
  void SetUp() override { set_iterations_for_tests(kFast); }
  void TearDown() override { set_iterations_for_tests(0); }
};

}  // namespace

TEST(PasswordHashing, KnownAnswers) {
  // RFC 7914, section 11: PBKDF2-HMAC-SHA256 (P="passwd", S="salt", c=1, dkLen=64).
  EXPECT_EQ(pbkdf2_sha256_hex("passwd", "salt", 1, 64),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // A stored text derived with `openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt iter:260000`
  // over the UTF-8 bytes of the password and the ASCII bytes of the salt text.
  set_iterations_for_tests(0);
  EXPECT_TRUE(verify_password(
      "3f1c2a9be07d4d5e8a6b0c1d2e3f4a5b$20d3d7a7e8018fec76640a62b54af230eb445988f078a7054508ca92e3378f3e",
      "Zażółć gęślą jaźń"));
  EXPECT_EQ(ITER, 260000);
}

TEST_F(Passwords, HashFormatAndFreshSalt) {
  const std::string a = hash_password("tajne-haslo");
  const std::string b = hash_password("tajne-haslo");
  const std::regex format("^[0-9a-f]{32}\\$[0-9a-f]{64}$");
  EXPECT_TRUE(std::regex_match(a, format)) << a;
  EXPECT_TRUE(std::regex_match(b, format)) << b;
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_password(a, "tajne-haslo"));
  EXPECT_TRUE(verify_password(b, "tajne-haslo"));
  EXPECT_FALSE(verify_password(a, "tajne-hasło"));
}

TEST_F(Passwords, MalformedOrAlteredStoredTextsNeverVerify) {
  const std::string salt = "00112233445566778899aabbccddeeff";
  const std::string hash = pbkdf2_sha256_hex("Łódź 2024", salt, kFast);
  const std::string stored = salt + "$" + hash;
  ASSERT_TRUE(verify_password(stored, "Łódź 2024"));
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string stored, password;
  } cases[] = {
      {"", ""},
      {"", "Łódź 2024"},
      {salt + hash, "Łódź 2024"},                        // no "$"
      {salt + "$" + upper, "Łódź 2024"},                 // upper-case digits
      {stored + "$00", "Łódź 2024"},                     // a second "$" belongs to the hash part
      {stored + " ", "Łódź 2024"},                       // surrounding blank
      {salt + "$" + hash.substr(1), "Łódź 2024"},        // shorter
      {salt + "$" + "ż" + hash.substr(2), "Łódź 2024"},  // non-ASCII in the hash part
      {stored, "Łódź 2024 "},                            // trailing blank in the password
      {stored,
       "Lo\xCC\x81"
       "dz\xCC\x81 2024"},  // another normalisation form
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_password(c.stored, c.password)) << c.stored;
}

TEST_F(Passwords, SaltTextIsUsedUnchanged) {
  for (const std::string salt : {"", "nie-hex ż", "ABC"}) {
    const std::string stored = salt + "$" + pbkdf2_sha256_hex("haslo123", salt, kFast);
    EXPECT_TRUE(verify_password(stored, "haslo123")) << salt;
  }
}

TEST(CryptoHelpers, ConstantTimeEqualAndRandomRange) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(constant_time_equal("", ""));
  bool seen[10] = {};
  for (int i = 0; i < 500; ++i) {
    const int v = random_int(1, 9);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 9);
    seen[v] = true;
  }
  for (int v = 1; v <= 9; ++v) EXPECT_TRUE(seen[v]) << v;
}
