/*
 * Packs a JSON session into a signed cookie value, unpacks it again, and handles the cookie header
 * text around it. The value is three parts joined by dots: the JSON in base64url, the signing time
 * in decimal, and a base64url HMAC-SHA256 over the first two parts and the dot between them.
 * Decoding checks the signature first, then the age, and parses the JSON last. The payload is
 * signed but not encrypted, so the client can read it. Nothing is kept between calls: secret,
 * clock and settings come from the caller.
 */
#include "lib/web/session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <stdexcept>
#include <vector>

namespace kolvarine::web {

namespace {

// How far a cookie's signing time may lie ahead of our clock.
constexpr std::int64_t kFutureSkew = 60;

// A character's position is its 6-bit value. base64url_decode spells out the same mapping as
// ranges, so both must change together. The dot is absent, which lets it separate the cookie's
// parts.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the raw digest bytes, not hex; they may include zeros, so the length is passed
// explicitly.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three, without '=' padding: "M" (77)
  // becomes "TQ".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const unsigned v =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A single character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return std::nullopt;
    // Older bits may shift out of the top of acc, since only the newest ones are read. For "TQ":
    // 19, then 19 * 64 + 16 = 1232 with 12 bits held; shifting right by 4 gives 77, "M".
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string encode_session(const ojson& session, std::string_view secret, std::int64_t now) {
  std::string signed_part = base64url_encode(to_json_text(session)) + "." + std::to_string(now);
  return signed_part + "." + base64url_encode(hmac_sha256(secret, signed_part));
}

std::optional<ojson> decode_session(std::string_view value, std::string_view secret, std::int64_t now,
                                    std::int64_t max_age) {
  const std::size_t last = value.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view signed_part = value.substr(0, last);
  const std::size_t first = signed_part.find('.');
  if (first == std::string_view::npos) return std::nullopt;

  const auto given = base64url_decode(value.substr(last + 1));
  const std::string expected = hmac_sha256(secret, signed_part);
  // The sizes must match first, because CRYPTO_memcmp reads the same count from both buffers. Its
  // running time does not reveal how many leading bytes agreed.
  if (!given || given->size() != expected.size() ||
      CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }

  const std::string_view time_text = signed_part.substr(first + 1);
  std::int64_t signed_at = 0;
  const auto [end, ec] = std::from_chars(time_text.data(), time_text.data() + time_text.size(), signed_at);
  // Parsing stops at the first non-digit, so the end check refuses text such as "12x". A minus
  // sign is accepted, so signed_at can be negative.
  if (ec != std::errc() || end != time_text.data() + time_text.size()) return std::nullopt;
  // Compared without overflow: a signing time of -2^63 must not wrap into a young cookie. A
  // signing time ahead of the clock (beyond a minute of clock skew) would never expire.
  if (signed_at > now) {
    // With now at 1000, a signing time of 1060 passes and 1061 is refused. In the other branch an
    // age equal to max_age still passes.
    if (signed_at - now > kFutureSkew) return std::nullopt;
  } else if (std::int64_t age = 0; __builtin_sub_overflow(now, signed_at, &age) || age > max_age) {
    return std::nullopt;
  }

  const auto payload = base64url_decode(signed_part.substr(0, first));
  if (!payload) return std::nullopt;
  auto session = try_parse_json(*payload);
  if (!session || !session->is_object()) return std::nullopt;
  return session;
}

// Returns the values of all cookies with exactly this name, in header order, since a header may
// repeat a name. The result is empty when none matches.
std::vector<std::string> cookie_values(std::string_view header, std::string_view name) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(pos, end - pos);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    const std::size_t eq = pair.find('=');
    // Only the first '=' splits the pair, so "a=b=c" yields "b=c" for a.
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string_view v = pair.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out.emplace_back(v);
    }
    pos = end + 1;
  }
  return out;
}

std::string session_set_cookie(const SessionSettings& s, std::string_view value) {
  return s.cookie_name + "=" + std::string(value) + "; Path=/; Max-Age=" + std::to_string(s.max_age) +
         "; HttpOnly; SameSite=" + s.same_site;
}

// Name and Path must equal those in session_set_cookie, or the browser keeps the old cookie.
// Expires covers clients that ignore Max-Age.
std::string session_clear_cookie(const SessionSettings& s) {
  return s.cookie_name +
         "=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=" + s.same_site;
}

}  // namespace kolvarine::web
