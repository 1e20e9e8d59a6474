/*
 * Puts an HTTP authentication check in front of a handler, with the hashing and parsing the check
 * needs. Each wrapper derives what it can from the credentials once, when it is built, and returns
 * a closure that either passes the request on unchanged or answers 401 with a challenge. The
 * digest check splits the Authorization header into a map, compares its fields with the request,
 * and only then recomputes the response hash.
 */
#include "lib/testing/auth_fakes.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace kolvarine::testing {

std::string md5_hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

std::string base64(std::string_view s) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 4 input bytes need 4 * 2 + 1 = 9, and the resize then drops the NUL to leave 8.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::map<std::string, std::string> digest_params(std::string_view header) {
  std::map<std::string, std::string> p;
  if (header.substr(0, 7) != "Digest ") return p;
  const std::string h(header.substr(7));
  std::size_t i = 0;
  while (i < h.size()) {
    while (i < h.size() && (h[i] == ' ' || h[i] == ',')) ++i;
    const auto eq = h.find('=', i);
    if (eq == std::string::npos) break;
    const std::string key = h.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    // A quoted value runs to the next quote, so commas inside it are kept; without a closing quote
    // it takes the rest of the header. A bare value ends at the next comma.
    if (i < h.size() && h[i] == '"') {
      auto end = h.find('"', i + 1);
      if (end == std::string::npos) end = h.size();
      value = h.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      const auto end = h.find(',', i);
      value = h.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? h.size() : end;
    }
    p[key] = value;
  }
  return p;
}

Handler basic_auth(std::string user, std::string password, Handler inner, std::string realm) {
  const std::string want = "Basic " + base64(user + ":" + password);
  return [want, inner = std::move(inner), realm = std::move(realm)](const FakeRequest& r) -> FakeReply {
    if (r.header("Authorization") == want) return inner(r);
    return {401, {{"WWW-Authenticate", "Basic realm=\"" + realm + "\""}}, ""};
  };
}

Handler digest_auth(std::string user, std::string password, Handler inner, std::string realm) {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  // Drawn once per wrapper, so each challenge from this handler carries the same nonce and a
  // client can go on using it for later requests.
  const std::string nonce = md5_hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  const std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
  return [=, inner = std::move(inner)](const FakeRequest& r) -> FakeReply {
    auto p = digest_params(r.header("Authorization"));
    // Looking up an absent parameter yields an empty string, so a missing field fails its
    // comparison. The uri must equal the request target exactly, query included.
    if (!p.empty() && p["username"] == user && p["realm"] == realm && p["nonce"] == nonce &&
        p["uri"] == r.target && p["qop"] == "auth" && !p["nc"].empty() && !p["cnonce"].empty()) {
      const std::string ha2 = md5_hex(r.method + ":" + p["uri"]);
      if (p["response"] == md5_hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2))
        return inner(r);
    }
    return {401,
            {{"WWW-Authenticate",
              "Digest realm=\"" + realm + "\", qop=\"auth\", nonce=\"" + nonce + "\", algorithm=MD5"}},
            ""};
  };
}

}  // namespace kolvarine::testing
