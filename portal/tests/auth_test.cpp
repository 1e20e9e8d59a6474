// The access check: role x method x path, and accounts changed while their cookie is valid.
#include "portal/tests/harness.hpp"

using namespace kolvarine;
using namespace kolvarine::portal::testing;

namespace {

// Reduces a response to one word or address, so that the table can tell the middleware's refusals
// from whatever a route answers.
class Access : public PortalTest {
 protected:
  // "pass" when the request reached routing (whatever the route answers), else the middleware's
  // answer: "401" or the Location of its 303.
  std::string outcome(const std::string& who, const std::string& method, const std::string& target) {
    const web::Response r = send(method, target, {}, {}, who);
    // The body is compared as well, so a 401 with another text from a route still counts as
    // "pass".
    if (r.status == 401 && r.body == R"({"error": "unauthorized"})") return "401";
    const std::string location = r.header("Location").value_or("");
    // Only these three targets belong to the middleware. A route's own redirect, even one to plain
    // "/login", falls through to "pass".
    if (r.status == 303 && (location.starts_with("/login?next=") || location == "/zmien-haslo" ||
                            location == "/?err=brak_uprawnien")) {
      return location;
    }
    return "pass";
  }
};

// The field who holds an account name, a complete cookie, or "" for no session. The pointers own
// nothing, so the strings behind them must outlive the table.
struct Case {
  const char* who;
  const char* method;
  const char* target;
  const char* expected;
};

}  // namespace

TEST_F(Access, RoleMethodPathTable) {
  // The flag is set in the cookie's record only. The admin rows below pass with the stored
  // account, so the flag in the session is enough to force the change. The string is a local
  // variable because the table keeps its c_str().
  const std::string forced =
      cookie_for(ojson{{"user", merged(user_record("admin"), {{"must_change", true}})}});
  const char* err = "/?err=brak_uprawnien";
  // Several rows pin down how paths are matched. "/static" without the final slash needs a
  // session, while "/demonstracja" passes like "/demo", and "/uzytkownicyX" is refused to an
  // operator like the real page. The query string is dropped from next. Methods are matched
  // exactly: podglad may GET a page, but HEAD and lowercase "get" are refused, and of the POST
  // paths tried only /zmien-haslo and /szukaj pass.
  const std::vector<Case> cases = {
      // No session.
      {"", "GET", "/favicon.ico", "pass"},
      {"", "GET", "/static/style.css", "pass"},
      {"", "GET", "/static", "/login?next=/static"},
      {"", "GET", "/api/ping", "pass"},
      {"", "GET", "/api/mapa.json", "401"},
      {"", "POST", "/api/lokalizacje/3/gps", "401"},
      {"", "GET", "/urzadzenia?typ=kamera&status=aktywne", "/login?next=/urzadzenia"},
      {"", "GET", "/logout", "/login?next=/logout"},
      {"", "GET", "/media/zdjecia/photo.jpg", "/login?next=/media/zdjecia/photo.jpg"},
      {"", "GET", "/login", "pass"},
      {"", "POST", "/login", "pass"},
      {"", "GET", "/demo", "pass"},
      {"", "GET", "/demonstracja", "pass"},
      {"", "GET", "/Login", "/login?next=/Login"},
      {"", "GET", "/", "/login?next=/"},
      // A decoded "?", "&" or "#" stays inside the next parameter.
      {"", "GET", "/a%3Fb%26c%23d", "/login?next=/a%3Fb%26c%23d"},
      {"", "GET", "/api", "/login?next=/api"},
      // A password change is pending.
      {forced.c_str(), "GET", "/", "/zmien-haslo"},
      {forced.c_str(), "GET", "/zmien-haslo", "pass"},
      {forced.c_str(), "POST", "/zmien-haslo", "pass"},
      {forced.c_str(), "GET", "/logout", "pass"},
      {forced.c_str(), "GET", "/uzytkownicy", "/zmien-haslo"},
      {forced.c_str(), "GET", "/api/monitor/stan", "/zmien-haslo"},
      {forced.c_str(), "GET", "/login", "pass"},
      {forced.c_str(), "GET", "/static/style.css", "pass"},
      // operator
      {"operator", "GET", "/ustawienia", err},
      {"operator", "POST", "/ustawienia/backup", err},
      {"operator", "GET", "/api/backup", err},
      {"operator", "POST", "/infrastruktury/dodaj", err},
      {"operator", "GET", "/import", err},
      {"operator", "POST", "/wykluczenia/dodaj", err},
      {"operator", "GET", "/audyt", err},
      {"operator", "GET", "/uzytkownicyX", err},
      {"operator", "POST", "/urzadzenia/zapisz", "pass"},
      {"operator", "POST", "/urzadzenia/przenies-infra", "pass"},
      {"operator", "GET", "/", "pass"},
      // podglad
      {"podglad", "GET", "/lokalizacje", "pass"},
      {"podglad", "GET", "/", "pass"},
      {"podglad", "POST", "/urzadzenia/zapisz", err},
      {"podglad", "POST", "/zmien-haslo", "pass"},
      {"podglad", "POST", "/szukaj", "pass"},
      {"podglad", "POST", "/api/lokalizacje/3/gps", err},
      {"podglad", "HEAD", "/lokalizacje", err},
      {"podglad", "get", "/lokalizacje", err},
      {"podglad", "GET", "/audyt", err},
      {"podglad", "GET", "/logout", "pass"},
      // admin
      {"admin", "GET", "/ustawienia", "pass"},
      {"admin", "POST", "/uzytkownicy/dodaj", "pass"},
      {"admin", "GET", "/api/backup", "pass"},
      {"admin", "HEAD", "/", "pass"},
      {"admin", "DELETE", "/lokalizacje/1", "pass"},
  };
  for (const Case& c : cases) {
    // Account names here have at most 8 characters, so a longer value is the cookie, and the
    // message prints "forced" in its place.
    EXPECT_EQ(outcome(c.who, c.method, c.target), c.expected)
        << (std::string(c.who).size() > 20 ? "forced" : c.who) << " " << c.method << " " << c.target;
  }
}

TEST_F(Access, NoUserEntriesSignNobodyIn) {
  // Covers empty values of each JSON type, then records that claim the admin role with a text id,
  // with no id, and with a floating-point id and no login. A claimed role alone must not open a
  // session.
  for (const ojson& entry :
       {ojson(nullptr), ojson(false), ojson(0), ojson(""), ojson::array(), ojson::object(),
        ojson{{"id", "1"}, {"login", "admin"}, {"rola", "admin"}},
        ojson{{"login", "admin"}, {"rola", "admin"}}, ojson{{"id", 1.0}, {"rola", "admin"}}}) {
    const web::Response r = get("/", cookie_for(ojson{{"user", entry}}));
    EXPECT_EQ(redirect(r).location, "/login?next=/") << to_json_text(entry);
  }
}

// The steps build on one another: each changes the stored accounts and then sends a request as the
// affected user, so their order matters.
TEST_F(Access, StoredAccountDecidesOnEveryRequest) {
  // Deactivated: signed out, the session is cleared.
  sql_one("UPDATE uzytkownicy SET aktywny=0 WHERE login='operator'");
  web::Response r = get("/", "operator");
  EXPECT_EQ(redirect(r).location, "/login?next=/");
  // An empty object means that the response sets a new cookie with the user removed, not merely
  // that it redirects.
  EXPECT_EQ(session(r), ojson::object());
  // The same deactivated account gets a 401 instead of a redirect under /api/.
  r = get("/api/monitor/stan", "operator");
  EXPECT_EQ(r.status, 401);

  // Deleted.
  sql_one("DELETE FROM uzytkownicy WHERE login='podglad'");
  // A missing row is treated like a deactivated one.
  r = get("/", "podglad");
  EXPECT_EQ(redirect(r).location, "/login?next=/");
  EXPECT_EQ(session(r), ojson::object());

  // Downgraded admin: the stored role counts and is written into the session record.
  sql_one("UPDATE uzytkownicy SET rola='podglad' WHERE login='admin'");
  // The session was issued to an admin, but this POST is already judged by the stored role
  // podglad, which may not save devices.
  r = post("/urzadzenia/zapisz", {}, "admin");
  EXPECT_EQ(redirect(r).location, "/?err=brak_uprawnien");
  EXPECT_EQ((*session(r))["user"]["rola"], "podglad");
  r = get("/", "admin");
  EXPECT_EQ(r.status, 200);
  // The page template receives the stored role too, not the one from the cookie.
  EXPECT_EQ(page.context["user"]["rola"], "podglad");

  // A password reset by the administrator forces the change at the next request.
  sql_one("UPDATE uzytkownicy SET aktywny=1, must_change=1 WHERE login='operator'");
  // The account was switched off at the start of the test, so the update also sets aktywny back to
  // 1; otherwise the answer would be the sign-in page.
  r = get("/", "operator");
  EXPECT_EQ(redirect(r).location, "/zmien-haslo");
  EXPECT_EQ((*session(r))["user"]["must_change"], true);

  // An unchanged account gets no new cookie.
  sql_one("UPDATE uzytkownicy SET rola='admin' WHERE login='admin'");
  // With the role set back to admin, the stored account matches the session record again, so there
  // is nothing to write into the cookie.
  r = get("/", "admin");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.header("Set-Cookie"));
}
