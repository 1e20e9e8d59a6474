// The session signing secret in the application directory's .secret_key.
#include "bramka/bramka.hpp"
#include "bramka/crypto.hpp"
#include "lib/platform/files.hpp"
#include "lib/utf8.hpp"

#include <fstream>
#include <sstream>

namespace kolvarine::bramka {

namespace {

constexpr std::size_t kMinSecretChars = 32;

// The usable secret of the file, or nothing: a missing, unreadable, non-UTF-8 or too short
// file all count as no secret.
std::optional<std::string> read_secret(const std::filesystem::path& path) {
  try {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    const std::string text = bytes.str();
    if (!utf8::is_valid(text)) return std::nullopt;
    std::string secret = utf8::trim(text);
    if (utf8::length(secret) < kMinSecretChars) return std::nullopt;
    return secret;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string load_or_create_secret_key(const std::filesystem::path& base_dir) {
  const auto path = base_dir / SECRET_KEY_FILE;
  if (auto secret = read_secret(path)) return *secret;
  std::string secret = hex_lower(random_bytes(32));
  try {
    platform::write_private_file(path, secret);
  } catch (const std::exception&) {
    // Still usable by this process; the next start makes another one.
  }
  return secret;
}

}  // namespace kolvarine::bramka
