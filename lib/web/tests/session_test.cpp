#include "lib/web/session.hpp"
#include "lib/web/app.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace kolvarine;
using namespace kolvarine::web;

namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::int64_t kNow = 1'800'000'000;

struct SessionApp {
  App app;
  std::int64_t now = kNow;

  SessionApp() {
    SessionSettings s;
    s.secret = kSecret;
    s.clock = [this] { return now; };
    app.set_session(s);
    app.get("/zaloguj", [](Request& r) {
      r.session["user"] = ojson{{"id", 1}, {"login", "admin"}, {"rola", "admin"}, {"must_change", false}};
      return Response::redirect("/");
    });
    app.get("/kto", [](Request& r) { return Response::json(r.session); });
    app.get("/wyloguj", [](Request& r) {
      r.session = ojson::object();
      return Response::redirect("/login");
    });
  }

  Response get(std::string_view target, const std::string& cookie = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    Request req = Request::make("GET", target, {}, headers);
    return app.handle(req);
  }
};

// "kolvarine_session=VALUE; Path=/..." -> VALUE
std::string cookie_of(const Response& r) {
  const std::string set = r.header("Set-Cookie").value_or("");
  const auto eq = set.find('=');
  return set.substr(eq + 1, set.find(';') - eq - 1);
}

}  // namespace

TEST(Session, SignInRoundTripAndCookieAttributes) {
  SessionApp s;
  const Response login = s.get("/zaloguj");
  EXPECT_EQ(login.header("Set-Cookie").value_or("").substr(cookie_of(login).size() + 18),
            "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  const std::string value = cookie_of(login);
  ASSERT_FALSE(value.empty());

  // The session comes back with its member order; an unchanged session is not re-sent.
  const Response who = s.get("/kto", "theme=dark; kolvarine_session=" + value);
  EXPECT_EQ(who.body, R"({"user": {"id": 1, "login": "admin", "rola": "admin", "must_change": false}})");
  EXPECT_FALSE(who.header("Set-Cookie"));

  // Still valid at the end of the lifetime, not a second later.
  s.now = kNow + 604800;
  EXPECT_NE(s.get("/kto", "kolvarine_session=" + value).body, "{}");
  s.now = kNow + 604801;
  EXPECT_EQ(s.get("/kto", "kolvarine_session=" + value).body, "{}");

  // Sign-out empties the session and expires the cookie.
  s.now = kNow;
  const Response out = s.get("/wyloguj", "kolvarine_session=" + value);
  EXPECT_EQ(out.header("Set-Cookie").value_or("").substr(0, 37), "kolvarine_session=; Path=/; Max-Age=0");
  // Nothing to expire without a cookie.
  EXPECT_FALSE(s.get("/wyloguj").header("Set-Cookie"));
}

TEST(Session, ForgedCookiesGiveAnEmptySession) {
  SessionApp s;
  const ojson session = {{"user", {{"id", 1}, {"rola", "admin"}}}};
  const std::string good = encode_session(session, kSecret, kNow);
  const auto dot = good.rfind('.');

  std::string flipped_payload = good;
  flipped_payload[2] = flipped_payload[2] == 'A' ? 'B' : 'A';
  std::string flipped_sig = good;
  flipped_sig.back() = flipped_sig.back() == 'A' ? 'B' : 'A';
  // The payload of another session with this one's signature.
  const std::string other = encode_session(ojson{{"user", {{"id", 2}, {"rola", "admin"}}}}, kSecret, kNow);
  const std::string swapped = other.substr(0, other.rfind('.')) + good.substr(dot);
  // A later signing time with the old signature (an attempt to extend the lifetime).
  const auto first_dot = good.find('.');
  const std::string retimed = good.substr(0, first_dot) + "." + std::to_string(kNow + 10) + good.substr(dot);
  const std::string cases[] = {
      flipped_payload,
      flipped_sig,
      swapped,
      retimed,
      good.substr(0, dot),                                  // no signature
      encode_session(session, std::string(64, 'f'), kNow),  // signed with a foreign key
      encode_session(session, kSecret, kNow - 604801),      // expired
      // Properly signed, but at times that would never expire: the oldest time there is (its
      // age overflows) and a time ahead of the clock.
      encode_session(session, kSecret, std::numeric_limits<std::int64_t>::min()),
      encode_session(session, kSecret, kNow + 61),
      encode_session(session, kSecret, std::numeric_limits<std::int64_t>::max()),
      encode_session(ojson::array({1, 2}), kSecret, kNow),  // not an object
      "",
      "...",
      "%%%.1.x",
  };
  EXPECT_NE(s.get("/kto", "kolvarine_session=" + good).body, "{}");
  // A clock a little behind the signer's is no reason to refuse.
  EXPECT_NE(s.get("/kto", "kolvarine_session=" + encode_session(session, kSecret, kNow + 60)).body, "{}");
  for (const auto& value : cases) {
    EXPECT_EQ(s.get("/kto", "kolvarine_session=" + value).body, "{}") << value;
  }
  // A stale cookie beside a good one: the good one counts.
  EXPECT_NE(s.get("/kto", "kolvarine_session=" + flipped_sig + "; kolvarine_session=" + good).body, "{}");
}

TEST(Session, Base64UrlRoundTrip) {
  using namespace std::string_literals;
  for (const std::string& text : {""s, "a"s, "ab"s, "abc"s, "abcd"s, "\xff\xfe\x00\x01 ł"s}) {
    EXPECT_EQ(base64url_decode(base64url_encode(text)), text);
  }
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_FALSE(base64url_decode("a+b/"));
}
