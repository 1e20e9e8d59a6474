// Placeholder bodies until each part is filled in.
#include "bramka/bramka.hpp"

namespace kolvarine::bramka {

// Throws on every call, before any file or database is touched.
void init_users(const std::filesystem::path&) { throw std::logic_error("not yet implemented"); }
std::optional<ojson> authenticate(const std::filesystem::path&, std::string_view, std::string_view) {
  throw std::logic_error("not yet implemented");
}
bool check_current_password(const std::filesystem::path&, std::int64_t, std::string_view) {
  throw std::logic_error("not yet implemented");
}
void set_password(const std::filesystem::path&, std::int64_t, std::string_view) {
  throw std::logic_error("not yet implemented");
}
ojson list_users(const std::filesystem::path&) { throw std::logic_error("not yet implemented"); }
std::string add_user(const std::filesystem::path&, std::string_view, std::string_view, std::string_view,
                     std::int64_t) {
  throw std::logic_error("not yet implemented");
}
std::string delete_user(const std::filesystem::path&, std::int64_t, std::int64_t) {
  throw std::logic_error("not yet implemented");
}
void set_role(const std::filesystem::path&, std::int64_t, std::string_view) {
  throw std::logic_error("not yet implemented");
}
// Gives an empty set without reading the path.
std::set<std::string> load_trusted_proxies(const std::filesystem::path&) { return {}; }
// The set is dropped, so trusted_proxies() stays empty whatever is passed here.
void set_trusted_proxies(std::set<std::string>) {}
std::set<std::string> trusted_proxies() { return {}; }
// The second argument is unnamed and has no effect: the result is the peer text, or "?" when the
// peer is absent or empty.
std::string client_ip(std::optional<std::string_view> peer, std::optional<std::string_view>) {
  return peer && !peer->empty() ? std::string(*peer) : "?";
}
// Answers false for every pair, and login_failed keeps no count that could change that.
bool login_locked(std::string_view, std::string_view) { return false; }
void login_failed(std::string_view, std::string_view) {}
void login_ok(std::string_view, std::string_view) {}
// No call is counted, so the limit and the period passed in make no difference.
bool rate_limited(std::string_view, std::string_view, int, double) { return false; }
void set_throttle_clock(clock_fn) {}
void reset_throttling() {}
std::string load_or_create_secret_key(const std::filesystem::path&) {
  throw std::logic_error("not yet implemented");
}
// Returns the fallback for every referer, a local path included.
std::string safe_referer(std::optional<std::string_view>, std::optional<std::string_view>,
                         std::string_view fallback) {
  return std::string(fallback);
}
std::string math_captcha_new(ojson&) { throw std::logic_error("not yet implemented"); }
// Refuses every answer and leaves the session as it is, while math_captcha_new throws before
// storing a question.
bool math_captcha_ok(ojson&, std::string_view) { return false; }

}  // namespace kolvarine::bramka
