// User administration: messages, stored accounts and audit rows of the four actions, the
// forced change after a reset, and the list page.
#include "portal/tests/harness.hpp"

#include <string>

namespace kolvarine::portal {
namespace {

using testing::Fields;

// The tests rely on the ids of the initial accounts: 1 is the administrator that requests use by
// default, 2 is the operator, and 3 completes the set of three.
class Uzytkownicy : public testing::PortalTest {
 protected:
  // The password hash is among the columns, so comparing two results also reveals a changed
  // password. An unknown login gives null, which tests use to check that an account is gone.
  ojson konto(const std::string& login) {
    auto rows = sql_rows(
        "SELECT id, login, rola, must_change, aktywny, haslo_hash FROM uzytkownicy WHERE login=?", {login});
    return rows.empty() ? ojson(nullptr) : rows.front();
  }
  ojson konto(std::int64_t id) {
    auto rows = sql_rows(
        "SELECT id, login, rola, must_change, aktywny, haslo_hash FROM uzytkownicy WHERE id=?", {id});
    return rows.empty() ? ojson(nullptr) : rows.front();
  }
  std::int64_t liczba_kont() { return sql_one("SELECT COUNT(*) FROM uzytkownicy").get<std::int64_t>(); }
  // Creates a second administrator and sets its active flag directly in the database, so no audit
  // row appears. The login is fixed and logins are unique, so a test can call this only once.
  std::int64_t admin2(int aktywny) {
    EXPECT_EQ(bramka::add_user(path_, "zastepca", testing::kHaslo, "admin"), "");
    const auto id = konto("zastepca")["id"].get<std::int64_t>();
    database::db(path_, [&](database::Connection& c) {
      c.execute("UPDATE uzytkownicy SET aktywny=? WHERE id=?", {aktywny, id});
    });
    return id;
  }
};

// Eight Polish letters are sixteen bytes: a byte count would take seven of them as long enough.
const std::string kOsiem = "ąęśćżźół";
const std::string kSiedem = "ąęśćżźó";

TEST_F(Uzytkownicy, AddTurnsEachOutcomeIntoItsMessageAndAuditsOnlySuccess) {
  // An empty stored_login marks a refused case: the loop then checks only that the account and
  // audit counts stand still, and does not read the other expectations.
  struct Case {
    Fields form;
    std::string msg, t;
    std::string stored_login, stored_rola;  // empty: no account made
    std::string audit;                      // empty: nothing audited
  };
  // Built from the constant, so the expected text follows a change of the limit. The sample
  // passwords do not: they assume a minimum of eight characters.
  const std::string short_msg =
      "Login pusty albo hasło krótsze niż " + std::to_string(bramka::MIN_PASSWORD_LEN) + " znaków.";
  // The login is trimmed for storage and for the duplicate check, while the message and audit row
  // keep it as typed, hence the doubled space around jan. An unknown role such as root is stored
  // as podglad but audited as root; an omitted role is podglad in both places.
  const std::vector<Case> cases = {
      {{{"login", " jan "}, {"haslo", "12345678"}, {"rola", "operator"}},
       "Dodano użytkownika  jan .",
       "success",
       "jan",
       "operator",
       " jan  (operator)"},
      {{{"login", "kasia"}, {"haslo", "12345678"}, {"rola", "root"}},
       "Dodano użytkownika kasia.",
       "success",
       "kasia",
       "podglad",
       "kasia (root)"},
      {{{"login", "ola"}, {"haslo", kOsiem}},
       "Dodano użytkownika ola.",
       "success",
       "ola",
       "podglad",
       "ola (podglad)"},
      {{{"login", "ewa"}, {"haslo", kSiedem}, {"rola", "admin"}}, short_msg, "warning", "", "", ""},
      {{{"login", "   "}, {"haslo", "12345678"}}, short_msg, "warning", "", "", ""},
      {{{"login", "piotr"}, {"haslo", "1234567"}}, short_msg, "warning", "", "", ""},
      {{{"login", " operator "}, {"haslo", "12345678"}, {"rola", "admin"}},
       "Taki login już istnieje.",
       "warning",
       "",
       "",
       ""},
  };
  // The cases share one database and accounts pile up, so each case compares counts with those
  // taken just before its own request.
  for (const auto& c : cases) {
    // The label reads the first two fields by position, so every case must list login first and
    // haslo second.
    SCOPED_TRACE(c.form[0].second + " / " + c.form[1].second);
    const auto before_accounts = liczba_kont();
    const auto before_audit = audit_rows().size();
    const auto to = redirect(post("/uzytkownicy/dodaj", c.form));
    EXPECT_EQ(to.status, 303);
    EXPECT_EQ(to.path, "/uzytkownicy");
    EXPECT_EQ(to.msg, c.msg);
    EXPECT_EQ(to.t, c.t);
    const auto audit = audit_rows();
    if (c.stored_login.empty()) {
      EXPECT_EQ(liczba_kont(), before_accounts);
      EXPECT_EQ(audit.size(), before_audit);
      continue;
    }
    const ojson k = konto(c.stored_login);
    ASSERT_FALSE(k.is_null());
    EXPECT_EQ(k["rola"], c.stored_rola);
    // An administrator chose this password, so the account is flagged to replace it.
    EXPECT_EQ(k["must_change"], 1);
    ASSERT_EQ(audit.size(), before_audit + 1);
    EXPECT_EQ(
        audit.back(),
        (ojson{{"uzytkownik", "admin"}, {"akcja", "uzytkownik_dodany"}, {"szczegoly", c.audit}, {"ip", ""}}));
  }
  // The new account signs in with its password and must change it first.
  EXPECT_TRUE(bramka::authenticate(path_, "ola", kOsiem).has_value());
}

TEST_F(Uzytkownicy, MissingRequiredFieldsAndBadIdsAreRefusedBeforeTheHandler) {
  EXPECT_EQ(post("/uzytkownicy/dodaj", {{"haslo", "12345678"}}).status, 422);
  EXPECT_EQ(post("/uzytkownicy/dodaj", {{"login", "jan"}}).status, 422);
  EXPECT_EQ(post("/uzytkownicy/2/haslo", {}).status, 422);
  // Two kinds of bad id are tried on each action: one that is not a number, and one of twenty
  // digits, beyond the 64-bit maximum of about 9.2 * 10^18. The second must be refused, not
  // wrapped round to some other account.
  for (const char* action : {"usun", "haslo", "rola"}) {
    EXPECT_EQ(
        post(std::string("/uzytkownicy/x/") + action, {{"haslo", "12345678"}, {"rola", "admin"}}).status, 422)
        << action;
    // The role is left out here because that field is optional. haslo is sent since the reset
    // requires it, so the id is the only reason left for the 422.
    EXPECT_EQ(
        post(std::string("/uzytkownicy/99999999999999999999/") + action, {{"haslo", "12345678"}}).status, 422)
        << action;
  }
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_EQ(liczba_kont(), 3);
}

// One second administrator is taken through active, inactive and active again, so each refusal is
// met with the other rule out of the way.
TEST_F(Uzytkownicy, DeleteRefusesSelfAndTheLastAdministrator) {
  // Self, even with another active administrator.
  const auto drugi = admin2(1);
  // Two administrators are active at this point, so the last-administrator rule cannot be what
  // stops the request.
  auto to = redirect(post("/uzytkownicy/1/usun"));
  EXPECT_EQ(to.msg, "Nie możesz usunąć siebie.");
  EXPECT_EQ(to.t, "warning");
  EXPECT_FALSE(konto(1).is_null());

  // An inactive administrator while only one active one exists.
  database::db(path_, [&](database::Connection& c) {
    c.execute("UPDATE uzytkownicy SET aktywny=0 WHERE id=?", {drugi});
  });
  // The target is inactive, but its role still brings the rule into play, and the rule counts
  // active administrators only. That count is 1, so the deletion is refused.
  to = redirect(post("/uzytkownicy/" + std::to_string(drugi) + "/usun"));
  EXPECT_EQ(to.msg, "To ostatni administrator.");
  EXPECT_EQ(to.t, "warning");
  EXPECT_FALSE(konto(drugi).is_null());
  EXPECT_TRUE(audit_rows().empty());

  // With two active administrators the other one goes.
  database::db(path_, [&](database::Connection& c) {
    c.execute("UPDATE uzytkownicy SET aktywny=1 WHERE id=?", {drugi});
  });
  // The active count is now 2, so the same request as before goes through and account 1 remains.
  to = redirect(post("/uzytkownicy/" + std::to_string(drugi) + "/usun"));
  EXPECT_EQ(to.path, "/uzytkownicy");
  EXPECT_EQ(to.msg, "Użytkownik usunięty.");
  EXPECT_EQ(to.t, "success");
  EXPECT_TRUE(konto(drugi).is_null());
  // Both refusals above left the log empty, so the one row comes from the successful deletion.
  ASSERT_EQ(audit_rows().size(), 1u);
  EXPECT_EQ(audit_rows()[0], (ojson{{"uzytkownik", "admin"},
                                    {"akcja", "uzytkownik_usuniety"},
                                    {"szczegoly", std::to_string(drugi)},
                                    {"ip", ""}}));

  // A deleted account counts as signed out at its next request.
  to = redirect(post("/uzytkownicy/2/usun"));
  EXPECT_EQ(to.t, "success");
  EXPECT_EQ(redirect(get("/", "operator")).path, "/login");
}

TEST_F(Uzytkownicy, ResetCountsCharactersAndForcesTheChange) {
  // The snapshot includes the hash, so the comparison after the refused reset shows that neither
  // the password nor the must_change flag moved.
  const ojson przed = konto(2);
  auto to = redirect(post("/uzytkownicy/2/haslo", {{"haslo", kSiedem}}));
  EXPECT_EQ(to.msg, "Hasło musi mieć co najmniej " + std::to_string(bramka::MIN_PASSWORD_LEN) + " znaków.");
  EXPECT_EQ(to.t, "warning");
  EXPECT_EQ(konto(2), przed);
  EXPECT_TRUE(audit_rows().empty());

  to = redirect(post("/uzytkownicy/2/haslo", {{"haslo", kOsiem}}));
  EXPECT_EQ(to.path, "/uzytkownicy");
  EXPECT_EQ(to.msg, "Hasło ustawione — użytkownik zmieni je przy logowaniu.");
  EXPECT_EQ(to.t, "success");
  EXPECT_EQ(konto(2)["must_change"], 1);
  // The new password already works as the current one, although the account must still replace it.
  EXPECT_TRUE(bramka::check_current_password(path_, 2, kOsiem));
  EXPECT_EQ(audit_rows().back(),
            (ojson{{"uzytkownik", "admin"}, {"akcja", "reset_hasla"}, {"szczegoly", "2"}, {"ip", ""}}));
  // The operator's open session is held at the password change from its next request.
  EXPECT_EQ(redirect(get("/urzadzenia", "operator")).path, "/zmien-haslo");

  // The own account too.
  to = redirect(post("/uzytkownicy/1/haslo", {{"haslo", "Nowe-haslo-1"}}));
  EXPECT_EQ(to.t, "success");
  EXPECT_EQ(konto(1)["must_change"], 1);
  // This has to stay the last step: the default session is now held at the password change and
  // could not carry out further administration requests.
  EXPECT_EQ(redirect(get("/")).path, "/zmien-haslo");
}

// None of the three actions looks up the account first. An update or delete that matches no row
// still redirects with the success message and writes its audit row.
TEST_F(Uzytkownicy, UnknownAccountIdsAreAuditedAndReportedAsDone) {
  EXPECT_EQ(redirect(post("/uzytkownicy/999/haslo", {{"haslo", "12345678"}})).t, "success");
  EXPECT_EQ(redirect(post("/uzytkownicy/999/rola", {{"rola", "admin"}})).msg, "Rola zmieniona.");
  EXPECT_EQ(redirect(post("/uzytkownicy/999/usun")).msg, "Użytkownik usunięty.");
  const auto audit = audit_rows();
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0]["akcja"], "reset_hasla");
  EXPECT_EQ(audit[1]["szczegoly"], "999 → admin");
  EXPECT_EQ(audit[2]["szczegoly"], "999");
  // Reset and role change create nothing for an unknown id, and the deletion removes no one else.
  EXPECT_EQ(liczba_kont(), 3);
}

TEST_F(Uzytkownicy, RoleChangeAppliesAtTheAccountsNextRequest) {
  struct Case {
    std::int64_t uid;
    Fields form;
    std::string stored, audit;
  };
  // The audit text keeps the posted role while the account stores the accepted one: root becomes
  // podglad, and so does a missing field. The first case demotes account 2, which the check after
  // the loop depends on.
  const std::vector<Case> cases = {
      {2, {{"rola", "podglad"}}, "podglad", "2 → podglad"},
      {3, {{"rola", "root"}}, "podglad", "3 → root"},
      {3, {}, "podglad", "3 → podglad"},
      {3, {{"rola", "operator"}}, "operator", "3 → operator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audit);
    const auto to = redirect(post("/uzytkownicy/" + std::to_string(c.uid) + "/rola", c.form));
    EXPECT_EQ(to.path, "/uzytkownicy");
    EXPECT_EQ(to.msg, "Rola zmieniona.");
    EXPECT_EQ(to.t, "success");
    EXPECT_EQ(konto(c.uid)["rola"], c.stored);
    EXPECT_EQ(audit_rows().back(),
              (ojson{{"uzytkownik", "admin"}, {"akcja", "zmiana_roli"}, {"szczegoly", c.audit}, {"ip", ""}}));
  }
  // The operator, now podglad, may no longer change data with the session it holds.
  const auto to = redirect(post("/lokalizacje/dodaj", {{"nazwa", "Nowa"}}, "operator"));
  // The name operator picks the session of that account, not its present role. The refusal shows
  // that the role is read from the account on each request and not remembered from sign-in.
  EXPECT_EQ(to.location, "/?err=brak_uprawnien");
  EXPECT_EQ(sql_one("SELECT COUNT(*) FROM lokalizacje WHERE nazwa='Nowa'"), 0);

  // Nothing keeps the last administrator: the own role may go too.
  EXPECT_EQ(redirect(post("/uzytkownicy/1/rola", {{"rola", "operator"}})).msg, "Rola zmieniona.");
  EXPECT_EQ(konto(1)["rola"], "operator");
  // The default session belongs to account 1, which has just lost the role, so no administration
  // request can follow in this test.
  EXPECT_EQ(redirect(get("/uzytkownicy")).location, "/?err=brak_uprawnien");
}

TEST_F(Uzytkownicy, ListPageShowsEveryAccountEscaped) {
  // The account is added past the form, with markup as its login. It becomes id 4, the last id in
  // the delete form check below.
  EXPECT_EQ(bramka::add_user(path_, "<script>alert(1)</script>", testing::kHaslo, "operator"), "");
  database::db(path_, [&](database::Connection& c) {
    // Only account 2 gets a sign-in time, so the page has to show both a date and the text used
    // for accounts without one.
    c.execute("UPDATE uzytkownicy SET ostatnie_logowanie='2026-12-24 08:15:00' WHERE id=2");
  });
  const web::Response r = get("/uzytkownicy");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(page.name, "uzytkownicy.html");
  EXPECT_EQ(page.context["users"], bramka::list_users(path_));
  ASSERT_EQ(page.context["users"].size(), 4u);
  // The closing tag is left out of the search text, so a page that escaped only part of the login
  // would still be caught.
  EXPECT_EQ(r.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(r.body.find("2026-12-24 08:15:00"), std::string::npos);
  EXPECT_NE(r.body.find("nigdy"), std::string::npos);
  // A delete form for every account but the own one, each confirm naming the login.
  EXPECT_EQ(r.body.find("action=\"/uzytkownicy/1/usun\""), std::string::npos);
  // Account 1 is the signed-in administrator, so the forms to expect are those for ids 2 and 3 and
  // for the account added above.
  for (int id : {2, 3, 4}) {
    EXPECT_NE(r.body.find("action=\"/uzytkownicy/" + std::to_string(id) + "/usun\""), std::string::npos)
        << id;
  }
  // The login stands between typographic quotes, which do not end the surrounding attribute as a
  // plain double quote would.
  EXPECT_NE(r.body.find("data-potwierdz=\"Usunąć konto „operator”?"), std::string::npos);
  // Every password field is left to new-password filling.
  std::size_t hasla = 0;
  // The text examined runs from the type attribute to the end of the tag, so autocomplete has to
  // come after type in the template to be found.
  for (auto p = r.body.find("type=\"password\""); p != std::string::npos;
       p = r.body.find("type=\"password\"", p + 1)) {
    ++hasla;
    const auto tag_end = r.body.find('>', p);
    EXPECT_NE(r.body.substr(p, tag_end - p).find("autocomplete=\"new-password\""), std::string::npos);
  }
  // Four accounts and the add form make 1 + 4 = 5; the administrator's own row has a reset field
  // although it has no delete form.
  EXPECT_EQ(hasla, 5u);  // the add form and one reset field per account
}

}  // namespace
}  // namespace kolvarine::portal
