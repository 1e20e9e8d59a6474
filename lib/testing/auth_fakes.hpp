// HTTP authentication in front of a fake device's handler: Basic and Digest (RFC 2617, MD5,
// qop="auth") checked the way devices check them, so clients are tested against a server that
// really verifies what they send.
#pragma once

#include "lib/testing/fake_servers.hpp"

#include <map>
#include <string>
#include <string_view>

namespace kolvarine::testing {

// Requests carrying "Authorization: Basic base64(user:password)" go to `inner`; any other gets
// 401 with a Basic challenge.
Handler basic_auth(std::string user, std::string password, Handler inner, std::string realm = "device");

// Requests carrying a Digest response that verifies for (user, password), the request's method
// and the request target as the uri (qop="auth" with nc and cnonce, the checker's own nonce) go
// to `inner`; any other gets 401 with a fresh Digest challenge.
Handler digest_auth(std::string user, std::string password, Handler inner, std::string realm = "device");

// The key="value" (or bare key=value) parameters of a "Digest ..." Authorization header; empty
// for any other header.
std::map<std::string, std::string> digest_params(std::string_view header);

std::string md5_hex(std::string_view data);
std::string base64(std::string_view data);

}  // namespace kolvarine::testing
