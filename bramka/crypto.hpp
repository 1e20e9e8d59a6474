// Password hashing and the small crypto helpers of the accounts module (OpenSSL). Internal to
// bramka: the account operations and the tests use it, no other module does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kolvarine::bramka {

// Iteration count of the PBKDF2-HMAC-SHA-256 derivation of stored passwords.
inline constexpr int ITER = 260000;

// Stored password text: 32 lower-case hex digits of a random salt, "$", 64 lower-case hex
// digits of PBKDF2-HMAC-SHA-256(password bytes, salt text bytes, ITER, 32). Throws
// std::runtime_error when the random source or the derivation fails.
std::string hash_password(std::string_view password);

// True exactly when `password` derived under the salt text of `stored` (before its first "$")
// gives the hash text after it; compared in constant time. Never throws: any problem is false.
bool verify_password(std::string_view stored, std::string_view password) noexcept;

// Lower-case hex of PBKDF2-HMAC-SHA-256 over the given bytes. Throws std::runtime_error.
std::string pbkdf2_sha256_hex(std::string_view password, std::string_view salt, int iterations,
                              std::size_t key_length = 32);

// `count` bytes from the operating system's secure random source. Throws std::runtime_error.
std::string random_bytes(std::size_t count);

// A uniformly drawn integer in [low, high] from the secure random source.
int random_int(int low, int high);

std::string hex_lower(std::string_view bytes);

// Equality that takes the same time wherever the first difference lies (lengths may differ:
// both sides are compared through their SHA-256 digests).
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// Lowers the iteration count of hash_password and verify_password for tests that only need
// some valid hash (0 restores ITER). Never called by the system itself.
void set_iterations_for_tests(int iterations);

}  // namespace kolvarine::bramka
