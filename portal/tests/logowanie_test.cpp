// Sign-in, the throttle, the demo entry, sign-out and the own password change, with their audit.
#include "portal/tests/harness.hpp"

#include <fstream>

using namespace kolvarine;
using namespace kolvarine::portal::testing;

namespace {

// Fixture for the tests around the session. They follow a visitor by passing the cookie of one
// answer as the sender of the next request, and check the audit as flat text.
class SignIn : public PortalTest {
 protected:
  // By default the form is sent without a session; pass who to sign in on top of an existing one.
  web::Response sign_in(const std::string& login, const std::string& password, const std::string& who = "") {
    return post("/login", {{"login", login}, {"password", password}}, who);
  }
  std::vector<std::string> audit_texts() {
    std::vector<std::string> out;
    for (const auto& r : audit_rows()) {
      out.push_back(value_text(r["uzytkownik"]) + "|" + value_text(r["akcja"]) + "|" +
                    value_text(r["szczegoly"]) + "|" + value_text(r["ip"]));
    }
    return out;
  }
  // Writes the setting first and then rebuilds the app, so that the requests that follow see it.
  // The data directory stays the same, and with it the accounts.
  void enable_demo(bool on) {
    std::ofstream(dir_ / "config.json") << (on ? R"({"demo_mode": true})" : R"({"demo_mode": false})");
    app = portal::build_app(dir_, kSecret);
  }
};

// Shown while a login is locked, even when the password is right.
const char* kZaDuzo = "Za dużo nieudanych prób. Spróbuj za 10 minut.";
// One text for an unknown login and for a wrong password, so the answer does not tell which of
// them failed.
const char* kBledny = "Błędny login lub hasło.";

}  // namespace

// Only a path on this site is followed; anything else leads to "/". Browsers read "//host" as
// another host and treat a backslash like a slash, and a line break must not get into the Location
// header.
TEST_F(SignIn, NextTargets) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/monitor", "/monitor"},
      {std::nullopt, "/"},
      {"", "/"},
      {"http://evil.example/", "/"},
      {"//evil.example", "/"},
      {"/\\evil", "/"},
      {"/a\r\nb", "/"},
      {"/urzadzenia?typ=kamera", "/urzadzenia?typ=kamera"},
  };
  for (const auto& [next, target] : cases) {
    Fields f = {{"login", "operator"}, {"password", kHaslo}};
    if (next) f.emplace_back("next", *next);
    const web::Response r = post("/login", f, "");
    EXPECT_EQ(redirect(r).location, target) << next.value_or("(absent)");
    // The whole object is compared, so a field added to the session's user has to be added here
    // too.
    EXPECT_EQ((*session(r))["user"], (ojson{{"id", 2},
                                            {"login", "operator"},
                                            {"rola", "operator"},
                                            {"must_change", false},
                                            {"zajezdnia_id", 0}}));
  }
  EXPECT_EQ(audit_texts().back(), "operator|login||127.0.0.1");

  // Signed in already: the sign-in page sends to "/" whatever next says.
  EXPECT_EQ(redirect(get("/login?next=/monitor", "podglad")).location, "/");
  // A new sign-in replaces the user of the session.
  const web::Response r = post("/login", {{"login", "admin"}, {"password", kHaslo}}, "podglad");
  EXPECT_EQ((*session(r))["user"]["login"], "admin");
}

TEST_F(SignIn, LoginPageCarriesNext) {
  ASSERT_EQ(get("/login?next=/mapa%3Fx%3D1", "").status, 200);
  EXPECT_EQ(page.name, "login.html");
  EXPECT_EQ(page.context["error"], "");
  // The query decodes to a quote, a bracket and a script tag. It must stay inside the value
  // attribute, so the quote has to be escaped as well as the brackets.
  web::Response r = get("/login?next=%22%3E%3Cscript%3E", "");
  EXPECT_NE(r.body.find(R"(name="next" value="&#34;&gt;&lt;script&gt;")"), std::string::npos) << r.body;
  // A refused attempt posted from /login?next=... shows the form with the same target.
  r = post("/login?next=/mapa", {{"login", "x"}, {"password", "y"}, {"next", "/mapa"}}, "");
  EXPECT_NE(r.body.find(R"(name="next" value="/mapa")"), std::string::npos);
  r = get("/login", "");
  // Without a target the field is left out altogether, not sent empty.
  EXPECT_EQ(r.body.find("name=\"next\""), std::string::npos);
  for (const char* attr : {"autocomplete=\"username\"", "autocomplete=\"current-password\"", "name=\"login\"",
                           "name=\"password\"", "for=\"login\"", "for=\"password\""}) {
    EXPECT_NE(r.body.find(attr), std::string::npos) << attr;
  }
}

TEST_F(SignIn, RefusalsEchoNothingAndAreAudited) {
  // Login and password are unusual strings, so finding either in the page could only mean that it
  // was echoed.
  const web::Response r = sign_in("nikt-taki-7", "tajne-haslo-xyz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(page.context["error"], kBledny);
  EXPECT_EQ(r.body.find("nikt-taki-7"), std::string::npos);
  EXPECT_EQ(r.body.find("tajne-haslo-xyz"), std::string::npos);
  EXPECT_FALSE(r.header("Set-Cookie"));
  sign_in("", "");
  // The audit keeps the login as typed, spaces included, although the comparison trims it.
  sign_in(" admin ", "zle");
  EXPECT_EQ(audit_texts(),
            (std::vector<std::string>{"nikt-taki-7|login_nieudany||127.0.0.1", "|login_nieudany||127.0.0.1",
                                      " admin |login_nieudany||127.0.0.1"}));
  // The login is compared trimmed, exactly, with regard to case.
  EXPECT_EQ(redirect(sign_in("  admin\t", kHaslo)).location, "/");
  // After a success the entry names the account, not the text typed with its spaces and tab.
  EXPECT_EQ(audit_texts().back(), "admin|login||127.0.0.1");
  // Status 200 means the form was shown again; a successful sign-in answers with a redirect.
  EXPECT_EQ(sign_in("Admin", kHaslo).status, 200);
}

// The lock belongs to a login and an address together, and ignores case and outer spaces in the
// login.
TEST_F(SignIn, FiveFailuresLockThePair) {
  ASSERT_EQ(bramka::add_user(path_, "jan", kHaslo, "operator"), "");
  // The fifth failure still gets the ordinary message; the lock shows from the sixth attempt on.
  for (int i = 0; i < 5; ++i) {
    sign_in("jan", "zle");
    EXPECT_EQ(page.context["error"], kBledny);
  }
  for (const std::string typed : {"jan", "JAN", " jan "}) {
    // The password is correct here, so only the lock can be the reason for the refusal.
    const web::Response r = sign_in(typed, kHaslo);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(page.context["error"], kZaDuzo) << typed;
    EXPECT_FALSE(r.header("Set-Cookie"));
  }
  EXPECT_EQ(audit_texts().back(), " jan |login_zablokowany|limit prób|127.0.0.1");
  // Another address is free.
  peer = "127.0.0.2";
  EXPECT_EQ(redirect(sign_in("jan", kHaslo)).location, "/");
  // Behind a trusted proxy the forwarded address counts.
  bramka::set_trusted_proxies_for_tests({"127.0.0.2"});
  const web::Response r =
      send("POST", "/login", "login=jan&password=zle",
           {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forwarded-For", "127.0.0.9"}}, "");
  // The list is set by a free function and not through the app, so it is emptied again before
  // other tests run.
  bramka::set_trusted_proxies_for_tests({});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(audit_texts().back(), "jan|login_nieudany||127.0.0.9");
}

// Four failures are one short of the limit. If a success did not clear them, the second four would
// make eight and the last sign-in would be refused.
TEST_F(SignIn, SuccessForgetsTheFailures) {
  for (int i = 0; i < 4; ++i) sign_in(" operator", "zle");
  EXPECT_EQ(redirect(sign_in("operator", kHaslo)).location, "/");
  // The failures were under the same trimmed key, so they are gone.
  for (int i = 0; i < 4; ++i) sign_in("operator", "zle");
  EXPECT_EQ(redirect(sign_in("operator", kHaslo)).location, "/");
}

TEST_F(SignIn, DemoEntry) {
  // Demo mode is off until the test turns it on, so the entry leads to the sign-in page.
  EXPECT_EQ(redirect(get("/demo?dalej=/mapa", "")).location, "/login");
  enable_demo(true);
  web::Response r = get("/demo?dalej=/mapa", "");
  EXPECT_EQ(redirect(r).location, "/mapa");
  // The "demo" mark sets this session apart from one opened with a password, which has no such
  // field.
  EXPECT_EQ(
      (*session(r))["user"],
      (ojson{{"id", 3}, {"login", "podglad"}, {"rola", "podglad"}, {"must_change", false}, {"demo", true}}));
  // The target follows the same rule as "next" on the sign-in page.
  EXPECT_EQ(redirect(get("/demo?dalej=//evil", "")).location, "/");
  EXPECT_EQ(redirect(get("/demo", "admin")).location, "/");
  // The demo visitor is not held to a pending change of the demo account's password.
  sql_one("UPDATE uzytkownicy SET must_change=1 WHERE id=3");
  EXPECT_EQ(get("/", cookie_of(r)).status, 200);
  // No demo account.
  sql_one("UPDATE uzytkownicy SET aktywny=0 WHERE id=3");
  EXPECT_EQ(redirect(get("/demo", "")).location, "/login");
  enable_demo(false);
  EXPECT_EQ(redirect(get("/demo", "")).location, "/login");
  // Neither the demo entries nor the refused ones leave an audit entry.
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(SignIn, DemoSessionEndsWhenItsAccountGainsRights) {
  enable_demo(true);
  const std::string demo = cookie_of(get("/demo", ""));
  ASSERT_EQ(get("/", demo).status, 200);
  // The visitor signed in without a password: raising the account's role must not raise theirs.
  for (const char* rola : {"operator", "admin"}) {
    // The change is made in the database while the cookie stays as it was, so the request must
    // compare the session with the account's current role.
    sql_one("UPDATE uzytkownicy SET rola=? WHERE id=3", {rola});
    // The original cookie is used in both rounds, although the answer clears the session, so the
    // second role is tested from the same starting point.
    const web::Response r = post("/urzadzenia/zapisz", {}, demo);
    EXPECT_EQ(redirect(r).location, "/login?next=/urzadzenia/zapisz") << rola;
    EXPECT_EQ(session(r), ojson::object()) << rola;
    EXPECT_EQ(redirect(get("/ustawienia", demo)).location, "/login?next=/ustawienia") << rola;
  }
}

TEST_F(SignIn, SignOutClearsTheSession) {
  const web::Response r = get("/logout", "operator");
  EXPECT_EQ(redirect(r).location, "/login");
  EXPECT_EQ(session(r), ojson::object());
  // The answer must also leave the browser without a usable cookie, not just with an empty
  // session.
  EXPECT_EQ(cookie_of(r), "");
  EXPECT_EQ(audit_texts(), (std::vector<std::string>{"operator|logout||"}));
}

TEST_F(SignIn, PasswordChangeTable) {
  const std::string too_short = "Hasła różnią się albo są krótsze niż 8 znaków.";
  // Each row holds the current password, the new one, its repeat and the expected error. Length
  // and equality are checked before the current password: the row with both a wrong current
  // password and a short new one expects the length message.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {kHaslo, "Nowe-Haslo-1", "nowe-Haslo-1", too_short},
      {kHaslo, "Siedem7", "Siedem7", too_short},
      {"zle-obecne", "Nowe-Haslo-1", "Nowe-Haslo-1", too_short.substr(0, 0) + "Obecne hasło jest błędne."},
      {"zle-obecne", "krótkie", "krótkie", too_short},
      {kHaslo, "żółćęąśń", "żółćęąś", too_short},
      // Seven characters in fourteen bytes are too short.
      {kHaslo, "żółćęąś", "żółćęąś", too_short},
  };
  // No refused change may alter the stored password, because each later row and the final success
  // still sign with kHaslo.
  for (const auto& [stare, nowe, nowe2, error] : cases) {
    const web::Response r =
        post("/zmien-haslo", {{"stare", stare}, {"nowe", nowe}, {"nowe2", nowe2}}, "operator");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(page.name, "zmien_haslo.html");
    EXPECT_EQ(page.context["error"], error) << nowe;
    EXPECT_EQ(page.context["wymuszona"], false);
    EXPECT_EQ(r.body.find(nowe), std::string::npos);
  }
  // Eight characters in sixteen bytes are enough.
  const web::Response r =
      post("/zmien-haslo", {{"stare", kHaslo}, {"nowe", "żółćęąśń"}, {"nowe2", "żółćęąśń"}}, "operator");
  // The raw header is compared to fix the encoding: "ł" becomes %C5%82 and the space %20.
  EXPECT_EQ(r.header("Location"), "/?msg=Has%C5%82o%20zmienione.&t=success");
  EXPECT_TRUE(bramka::check_current_password(path_, 2, "żółćęąśń"));
  // One entry for the one success; the six refusals before it are not audited.
  EXPECT_EQ(audit_texts(), (std::vector<std::string>{"operator|zmiana_hasla||"}));
}

TEST_F(SignIn, ForcedChangeFromTheInitialPassword) {
  // Storing the initial password is enough to make a change compulsory at the next sign-in.
  bramka::set_password(path_, 1, kHasloStartowe);
  web::Response r = sign_in("admin", kHasloStartowe);
  // Signing in itself succeeds and leads to "/". The next page request is what sends the user on
  // to the password form.
  EXPECT_EQ(redirect(r).location, "/");
  std::string browser = cookie_of(r);
  EXPECT_EQ(redirect(get("/", browser)).location, "/zmien-haslo");
  r = get("/zmien-haslo", browser);
  EXPECT_EQ(page.context["wymuszona"], true);
  EXPECT_NE(r.body.find("Przed dalszą pracą ustaw własne hasło."), std::string::npos);
  for (const char* attr : {"autocomplete=\"current-password\"", "autocomplete=\"new-password\"",
                           "for=\"stare\"", "for=\"nowe\"", "for=\"nowe2\""}) {
    EXPECT_NE(r.body.find(attr), std::string::npos) << attr;
  }
  // The current password is asked for also when the change is forced.
  post("/zmien-haslo", {{"stare", "zle"}, {"nowe", "Wlasne-Haslo-1"}, {"nowe2", "Wlasne-Haslo-1"}}, browser);
  EXPECT_EQ(page.context["error"], "Obecne hasło jest błędne.");
  EXPECT_EQ(page.context["wymuszona"], true);
  r = post("/zmien-haslo",
           {{"stare", kHasloStartowe}, {"nowe", "Wlasne-Haslo-1"}, {"nowe2", "Wlasne-Haslo-1"}}, browser);
  EXPECT_EQ(redirect(r).msg, "Hasło zmienione.");
  // The pending change is also recorded in the session, so the answer must carry a new one; with
  // the old cookie the mark would still be set.
  EXPECT_EQ((*session(r))["user"]["must_change"], false);
  browser = cookie_of(r);
  r = get("/?msg=Has%C5%82o%20zmienione.&t=success", browser);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Hasło zmienione."), std::string::npos);
  EXPECT_EQ(get("/ustawienia", browser).status, 200);  // past the access check
  // The attempt with the wrong current password leaves no entry.
  EXPECT_EQ(audit_texts(), (std::vector<std::string>{"admin|login||127.0.0.1", "admin|zmiana_hasla||"}));
}
