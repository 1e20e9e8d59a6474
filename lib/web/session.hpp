// Signed-cookie sessions: the whole session (a JSON object) travels in one cookie; the server
// keeps no session table.
//
// Cookie value: base64url(JSON text) "." signing time (Unix seconds, decimal) "." base64url(HMAC-
// SHA256 over the two first parts joined by "."), keyed by the secret's text. A value whose
// signature does not verify (compared in constant time), that is older than the lifetime, signed
// more than 60 seconds in the future, or that does not hold a JSON object counts as no session.
#pragma once

#include "lib/json_text.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kolvarine::web {

struct SessionSettings {
  std::string secret;  // the signing key; must not be empty
  std::string cookie_name = "kolvarine_session";
  std::int64_t max_age = 604800;  // seconds: seven days
  std::string same_site = "Lax";
  // Unix time in seconds; the system clock when empty (tests pin it).
  std::function<std::int64_t()> clock;
};

// The cookie value for a session signed at `now`.
std::string encode_session(const ojson& session, std::string_view secret, std::int64_t now);

// The session of a cookie value, or nullopt when the value is forged, tampered with, signed with
// another key, expired (older than max_age at `now`), signed more than 60 s after `now` or not a
// JSON object.
std::optional<ojson> decode_session(std::string_view value, std::string_view secret, std::int64_t now,
                                    std::int64_t max_age);

// Every value of the named cookie in a Cookie header, in order.
std::vector<std::string> cookie_values(std::string_view cookie_header, std::string_view name);

// The Set-Cookie value that stores the session, and the one that deletes the cookie.
std::string session_set_cookie(const SessionSettings& settings, std::string_view value);
std::string session_clear_cookie(const SessionSettings& settings);

// Base64url without padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace kolvarine::web
