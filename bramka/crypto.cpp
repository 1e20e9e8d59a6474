/*
 * Derives, formats and checks stored passwords, and supplies secure random bytes and integers.
 * hash_password turns 16 random bytes into hex, uses that hex text itself as the salt and joins it
 * to the derived hash with "$"; verify_password splits the text there and derives again. Both take
 * their cost from one atomic count that tests can lower. The count is not written into the stored
 * text, so a hash verifies only under the count that made it.
 */
#include "bramka/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <limits>
#include <stdexcept>

namespace kolvarine::bramka {

namespace {

// Zero means no override, so iterations() falls back to ITER; negative values are stored as zero.
std::atomic<int> g_test_iterations{0};

int iterations() {
  const int n = g_test_iterations.load(std::memory_order_relaxed);
  return n > 0 ? n : ITER;
}

}  // namespace

void set_iterations_for_tests(int n) { g_test_iterations.store(n > 0 ? n : 0); }

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading through unsigned char keeps bytes of 0x80 and above from becoming negative indexes;
  // 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

// The range must hold 1 to 256 values, because a draw uses one byte; with a wider range limit
// would be 0 and the loop would never end.
int random_int(int low, int high) {
  const unsigned span = static_cast<unsigned>(high - low) + 1;
  // Rejection sampling keeps the draw uniform: only values below the largest multiple of span.
  const unsigned limit = 256u - (256u % span);
  for (;;) {
    for (unsigned char c : random_bytes(16)) {
      // For 1 to 9, span is 9 and limit 252: byte 250 gives 1 + 250 % 9 = 8, while 252 to 255 are
      // dropped because they would favour 1 to 4.
      if (c < limit) return low + static_cast<int>(c % span);
    }
  }
}

std::string pbkdf2_sha256_hex(std::string_view password, std::string_view salt, int iterations,
                              std::size_t key_length) {
  // OpenSSL takes these lengths as int, so larger sizes are refused before the casts below could
  // change them.
  constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  if (password.size() > kMax || salt.size() > kMax || key_length > kMax) {
    throw std::runtime_error("PBKDF2 input too long");
  }
  std::string key(key_length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    throw std::runtime_error("PBKDF2-HMAC-SHA-256 failed");
  }
  return hex_lower(key);
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  unsigned int la = 0;
  unsigned int lb = 0;
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1) {
    return false;
  }
  return CRYPTO_memcmp(da, db, sizeof da) == 0 && a.size() == b.size();
}

std::string hash_password(std::string_view password) {
  const std::string salt = hex_lower(random_bytes(16));
  return salt + "$" + pbkdf2_sha256_hex(password, salt, iterations());
}

bool verify_password(std::string_view stored, std::string_view password) noexcept {
  try {
    const auto sep = stored.find('$');
    if (sep == std::string_view::npos) return false;
    const std::string_view salt = stored.substr(0, sep);
    const std::string_view expected = stored.substr(sep + 1);
    const std::string actual = pbkdf2_sha256_hex(password, salt, iterations());
    // The length of a stored hash is no secret; the content comparison is constant-time.
    if (expected.size() != actual.size()) return false;
    return CRYPTO_memcmp(expected.data(), actual.data(), actual.size()) == 0;
  } catch (...) {
    // The function is noexcept, so an exception from the derivation or an allocation has to end
    // here or the process would terminate.
    return false;
  }
}

}  // namespace kolvarine::bramka
