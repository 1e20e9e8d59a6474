// The referer check (a local path safe to redirect back to) and the arithmetic captcha kept in
// the session.
#include "bramka/bramka.hpp"
#include "bramka/crypto.hpp"
#include "lib/utf8.hpp"

#include <algorithm>

namespace kolvarine::bramka {

namespace {

struct UriParts {
  std::string_view scheme, netloc, path, query, fragment;
};

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits a URI reference as RFC 3986, appendix B; nullopt for what cannot be one (a bracket
// of an IPv6 literal left open or closed alone).
std::optional<UriParts> split_uri(std::string_view ref) {
  UriParts p;
  std::string_view rest = ref;
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_alpha(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char)) {
    p.scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    p.netloc = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const bool open = p.netloc.find('[') != std::string_view::npos;
    const bool close = p.netloc.find(']') != std::string_view::npos;
    if (open != close) return std::nullopt;
  }
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    p.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  p.path = rest;
  return p;
}

bool has_control_char(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

std::string safe_referer(std::optional<std::string_view> referer, std::optional<std::string_view> host,
                         std::string_view fallback) {
  const std::string_view header = referer.value_or(std::string_view());
  // Browsers drop tabs and line ends inside a URL and read "\" as "/", so a text holding them
  // could name another host once the browser has cleaned it up.
  if (header.empty() || has_control_char(header)) return std::string(fallback);
  const auto parts = split_uri(header);
  if (!parts) return std::string(fallback);
  std::string ref(header);
  if (!parts->scheme.empty() || !parts->netloc.empty()) {
    if (utf8::lower(parts->netloc) != utf8::lower(host.value_or(std::string_view()))) {
      return std::string(fallback);
    }
    ref = std::string(parts->path);
    if (!parts->query.empty()) ref += "?" + std::string(parts->query);
  }
  if (!ref.starts_with('/') || ref.starts_with("//") || ref.starts_with("/\\")) return std::string(fallback);
  return ref;
}

std::string math_captcha_new(ojson& session) {
  const int a = random_int(1, 9);
  const int b = random_int(1, 9);
  session["captcha"] = std::to_string(a + b);
  return std::to_string(a) + " + " + std::to_string(b);
}

bool math_captcha_ok(ojson& session, std::string_view answer) {
  // The entry goes on every call, so each question can be answered once only.
  std::string expected;
  if (session.is_object()) {
    const auto it = session.find("captcha");
    if (it != session.end()) {
      if (it->is_string()) expected = it->get<std::string>();
      session.erase(it);
    }
  }
  if (expected.empty()) return false;
  return utf8::trim(answer) == expected;
}

}  // namespace kolvarine::bramka
