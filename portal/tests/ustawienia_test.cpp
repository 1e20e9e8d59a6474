// The settings page and its save, the backups, and who may reach the administration routes.
#include "portal/tests/harness.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace kolvarine::portal {
namespace {

namespace fs = std::filesystem;
using testing::Fields;

// Tests send requests through the base class and then read the outcome back through these helpers,
// from the database at path_ and the backup directory under dir_. A response that claims success
// is therefore checked against what was really stored.
class Ustawienia : public testing::PortalTest {
 protected:
  // The fallback is a marker that none of these tests stores, so a key without a value cannot be
  // mistaken for one stored as an empty string.
  std::string ustawienie(const std::string& key) { return database::get_setting(key, "<brak>", path_); }

  // Directory order is unspecified, so the names are sorted. They carry date and time from the
  // largest unit to the smallest, so text order is also age order and callers can take index 0 as
  // the oldest copy.
  std::vector<std::string> kopie() {
    std::vector<std::string> out;
    // directory_iterator throws on a missing directory, and the directory need not exist before
    // the first backup. An empty list lets a test assert that no copy was made.
    if (!fs::exists(dir_ / "backup")) return out;
    for (const auto& e : fs::directory_iterator(dir_ / "backup")) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("kolvar_") && n.ends_with(".db")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Binary mode keeps the bytes untouched for the comparison with a download. A file that cannot
  // be opened gives an empty string.
  static std::string plik(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Every administration route refuses the other roles, and anonymous visitors as the sign-in
// check does.
TEST_F(Ustawienia, AdministrationRoutesAreForAdministratorsOnly) {
  // Account 2 is the existing operator, so a route that let the request through would have a real
  // row to delete or alter, which the checks after the loop would then meet.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/uzytkownicy"},          {"POST", "/uzytkownicy/dodaj"},  {"POST", "/uzytkownicy/2/usun"},
      {"POST", "/uzytkownicy/2/haslo"}, {"POST", "/uzytkownicy/2/rola"}, {"GET", "/ustawienia"},
      {"POST", "/ustawienia"},          {"POST", "/ustawienia/backup"},  {"GET", "/api/backup"},
  };
  // One form serves all the POST routes: it carries login, password, role and a settings key
  // together. No route can then turn the request down for a missing field, and the redirect has to
  // come from the role check.
  const Fields form = {{"login", "x"}, {"haslo", "12345678"}, {"rola", "admin"}, {"nazwa_miasta", "X"}};
  for (const auto& [method, path] : routes) {
    for (const char* who : {"operator", "podglad"}) {
      SCOPED_TRACE(method + " " + path + " as " + who);
      const web::Response r = method == "GET" ? get(path, who) : post(path, form, who);
      EXPECT_EQ(r.status, 303);
      EXPECT_EQ(r.header("Location"), "/?err=brak_uprawnien");
    }
  }
  // An empty role name sends the request without a session. The API path answers with a status and
  // JSON, while the page below redirects to the sign-in form and carries its own path in next.
  const web::Response api = get("/api/backup", "");
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.body, "{\"error\": \"unauthorized\"}");
  EXPECT_EQ(get("/ustawienia", "").header("Location"), "/login?next=/ustawienia");
  // Nothing was changed, copied or audited.
  EXPECT_EQ(sql_one("SELECT COUNT(*) FROM uzytkownicy"), 3);
  // The count alone would miss a changed role, so the row that the routes aimed at is read as
  // well.
  EXPECT_EQ(sql_one("SELECT rola FROM uzytkownicy WHERE id=2"), "operator");
  EXPECT_NE(ustawienie("nazwa_miasta"), "X");
  EXPECT_TRUE(kopie().empty());
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(Ustawienia, StoredPasswordsNeverReachThePage) {
  // Each key gets a value of its own, so a match in the page identifies the setting that leaked.
  const std::map<std::string, std::string> hasla = {{"airos_haslo", "Radio-Sekret-41"},
                                                    {"nvr_haslo", "Rejestrator-Sekret-42"},
                                                    {"kamera_haslo", "Kamera-Sekret-43"},
                                                    {"smtp_haslo", "Poczta-Sekret-44"}};
  for (const auto& [k, v] : hasla) database::set_setting(k, v, path_);

  // page describes the most recently rendered page, so the request has to come before the context
  // checks. A failed ASSERT leaves only this lambda, and the test carries on with its next step.
  auto sprawdz = [&](const std::string& etap, const std::map<std::string, std::string>& tajne) {
    SCOPED_TRACE(etap);
    const web::Response r = get("/ustawienia");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(page.name, "ustawienia.html");
    for (const auto& [k, v] : tajne) {
      // The key must be present with an empty value: a missing key would yield null, which does
      // not equal an empty string.
      EXPECT_EQ(page.context["s"][k], "") << k;
      EXPECT_EQ(r.body.find(v), std::string::npos) << k;
      // Searching the whole serialized context also catches a password passed under another name,
      // even when the template never prints it.
      EXPECT_EQ(page.context.dump().find(v), std::string::npos) << k;
    }
    // The other settings are handed over as stored.
    EXPECT_EQ(page.context["s"]["nvr_login"], ustawienie("nvr_login"));
  };
  sprawdz("before a save", hasla);

  // Blank password fields keep the stored ones; a new one replaces its key only (trimmed).
  Fields form;
  // The blanks are three spaces, not an empty string, so the save has to trim before it decides
  // whether a password was given.
  for (const auto& [k, v] : hasla) form.emplace_back(k, k == "nvr_haslo" ? "  Nowe-Sekret-45 " : "   ");
  EXPECT_EQ(redirect(post("/ustawienia", form)).msg, "Ustawienia zapisane.");
  auto po = hasla;
  po["nvr_haslo"] = "Nowe-Sekret-45";
  for (const auto& [k, v] : po) EXPECT_EQ(ustawienie(k), v) << k;
  sprawdz("after a save", po);
  // Neither the old nor the new password is written to the audit log.
  const auto audit = audit_rows();
  // Storing the passwords directly through set_setting leaves no audit row, so the single row
  // belongs to the posted save. It is compared whole, which shows that szczegoly stays empty.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(
      audit[0],
      (ojson{{"uzytkownik", "admin"}, {"akcja", "ustawienia_zapisane"}, {"szczegoly", ""}, {"ip", ""}}));
}

TEST_F(Ustawienia, SaveStoresOnlyPostedKeysTrimmed) {
  // The snapshot is taken before the camera password is stored, which is why that key is added to
  // the expected object by hand further down.
  const ojson przed = database::all_settings(path_);
  database::set_setting("kamera_haslo", "Kamera-Sekret-1", path_);

  // obcy_klucz is not a known setting. The save ignores it without failing, and the known key
  // beside it is still stored.
  auto to = redirect(post("/ustawienia", {{"nazwa_miasta", "  Nowe Miasto  "}, {"obcy_klucz", "x"}}));
  EXPECT_EQ(to.path, "/ustawienia");
  EXPECT_EQ(to.msg, "Ustawienia zapisane.");
  EXPECT_EQ(to.t, "success");
  ojson oczekiwane = przed;
  oczekiwane["nazwa_miasta"] = "Nowe Miasto";
  oczekiwane["kamera_haslo"] = "Kamera-Sekret-1";
  // Comparing the complete settings object shows that the keys left out of the form kept their
  // values.
  EXPECT_EQ(database::all_settings(path_), oczekiwane);
  // This reads the table itself, so the result does not depend on which keys all_settings chooses
  // to return.
  EXPECT_EQ(sql_one("SELECT COUNT(*) FROM ustawienia WHERE klucz='obcy_klucz'"), 0);

  // " 15 " is stored as "15"; blanks empty an ordinary key (mail off) but keep a password;
  // a field sent empty is stored empty, one not sent is kept.
  post("/ustawienia",
       {{"retencja_pomiarow_dni", " 15 "}, {"smtp_host", " \t "}, {"kamera_haslo", "  "}, {"app_url", ""}});
  EXPECT_EQ(ustawienie("retencja_pomiarow_dni"), "15");
  EXPECT_EQ(ustawienie("smtp_host"), "");
  EXPECT_EQ(ustawienie("kamera_haslo"), "Kamera-Sekret-1");
  EXPECT_EQ(ustawienie("app_url"), "");
  EXPECT_EQ(ustawienie("nazwa_miasta"), "Nowe Miasto");
  // Unchecked values are stored as typed.
  post("/ustawienia", {{"mapa_zoom", "abc"}, {"zakresy_ip", "10.0.0.0/33, x"}});
  EXPECT_EQ(ustawienie("mapa_zoom"), "abc");
  // A prefix of 33 is longer than an IPv4 address and x is no range at all, yet the text comes
  // back unchanged.
  EXPECT_EQ(ustawienie("zakresy_ip"), "10.0.0.0/33, x");
  // Three saves give three rows, one per request, however many keys each of them carried.
  EXPECT_EQ(audit_rows().size(), 3u);
}

TEST_F(Ustawienia, FormPostsExactlyTheSettingsKeysInOrder) {
  database::set_setting("nazwa_miasta", "<b>Gród</b> & \"Zamek\"", path_);
  const web::Response r = get("/ustawienia");
  ASSERT_EQ(r.status, 200);
  // The quote after /ustawienia belongs to the search text: without it, a form posting to
  // /ustawienia/backup would match as well.
  const auto start = r.body.find("<form method=\"post\" action=\"/ustawienia\"");
  ASSERT_NE(start, std::string::npos);
  const std::string form = r.body.substr(start, r.body.find("</form>", start) - start);

  std::vector<std::string> names;
  // This is a plain text scan, not an HTML parser. Each search resumes one character after the
  // last hit, and only input elements are seen.
  for (auto p = form.find("<input"); p != std::string::npos; p = form.find("<input", p + 1)) {
    // The tag is taken to end at the first '>', so a raw one inside an attribute value would cut
    // it short. The name stored above contains such characters and relies on the page escaping
    // them.
    const std::string tag = form.substr(p, form.find('>', p) + 1 - p);
    const auto n = tag.find("name=\"");
    ASSERT_NE(n, std::string::npos) << tag;
    // The 6 is the length of name=" itself. With n at 10, app_url starts at 16 and its closing
    // quote is at 23, so the length is 23 - 10 - 6 = 7.
    names.push_back(tag.substr(n + 6, tag.find('"', n + 6) - n - 6));
    const bool haslo = database::is_password_key(names.back());
    SCOPED_TRACE(tag);
    // Browsers submit an empty value for a number field whose text they cannot parse, and an empty
    // field overwrites an ordinary setting. Numeric keys therefore use text fields with a numeric
    // keyboard hint.
    EXPECT_EQ(tag.find("type=\"number\""), std::string::npos);
    if (haslo) {
      EXPECT_NE(tag.find("type=\"password\""), std::string::npos);
      EXPECT_NE(tag.find("autocomplete=\"new-password\""), std::string::npos);
      // A password field has no value attribute at all. Leaving it blank is harmless, because the
      // save keeps the stored password.
      EXPECT_EQ(tag.find("value="), std::string::npos);
    } else {
      EXPECT_NE(tag.find("type=\"text\""), std::string::npos);
    }
    if (names.back().ends_with("_login") || names.back() == "smtp_user") {
      EXPECT_NE(tag.find("autocomplete=\"off\""), std::string::npos);
    }
    if (names.back() == "smtp_port" || names.back() == "mapa_zoom" || names.back().ends_with("_dni")) {
      EXPECT_NE(tag.find("inputmode=\"numeric\""), std::string::npos);
    }
  }
  std::vector<std::string> keys;
  for (const auto& d : database::DEFAULT_SETTINGS) keys.emplace_back(d.key);
  // Vector equality covers missing, extra, repeated and reordered fields at once. A setting added
  // to DEFAULT_SETTINGS needs an input at the same position in the form.
  EXPECT_EQ(names, keys);

  // Markup in a setting comes out as text, in the navigation and in its field.
  EXPECT_EQ(r.body.find("<b>Gród</b>"), std::string::npos);
  // The quotes must be escaped too, since the text sits inside a double-quoted attribute where a
  // raw one would end the value early.
  EXPECT_NE(form.find("value=\"&lt;b&gt;Gród&lt;/b&gt; &amp; &#34;Zamek&#34;\""), std::string::npos);
  // No backup yet: the page says so.
  EXPECT_TRUE(page.context["backup"].is_null());
  EXPECT_NE(r.body.find("Brak kopii zapasowej"), std::string::npos);
}

TEST_F(Ustawienia, BackupActionMakesACopyAuditsItAndThePageShowsTheNewest) {
  auto to = redirect(post("/ustawienia/backup"));
  ASSERT_EQ(kopie().size(), 1u);
  const std::string pierwsza = kopie()[0];
  EXPECT_EQ(to.path, "/ustawienia");
  EXPECT_EQ(to.msg, "Kopia zapasowa: " + pierwsza);
  EXPECT_EQ(to.t, "success");

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the copy's name holds the second
  to = redirect(post("/ustawienia/backup"));
  ASSERT_EQ(kopie().size(), 2u);
  // The list is sorted by name, so index 1 is the later of the two copies.
  const std::string druga = kopie()[1];
  EXPECT_NE(druga, pierwsza);
  EXPECT_EQ(to.msg, "Kopia zapasowa: " + druga);
  const auto audit = audit_rows();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0],
            (ojson{{"uzytkownik", "admin"}, {"akcja", "backup"}, {"szczegoly", pierwsza}, {"ip", ""}}));
  EXPECT_EQ(audit[1]["szczegoly"], druga);

  const web::Response r = get("/ustawienia");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(page.context["backup"]["name"], druga);
  EXPECT_EQ(page.context["backup"]["count"], 2);
  // Integer division rounds down, on the page as here: 20479 bytes count as 19 kB.
  EXPECT_EQ(page.context["backup"]["size_kb"], fs::file_size(dir_ / "backup" / druga) / 1024);
  EXPECT_NE(r.body.find(druga), std::string::npos);
  EXPECT_EQ(r.body.find("Brak kopii zapasowej"), std::string::npos);
}

TEST_F(Ustawienia, ThirtyCopiesAreKeptTheOldestGoes) {
  fs::create_directories(dir_ / "backup");
  const auto teraz = fs::file_time_type::clock::now();
  // File names and modification times run in the same order: i = 0 is 1 January aged 40 days, i =
  // 29 is 30 January aged 11 days. The oldest copy is the same one whether age is judged by name
  // or by time.
  for (int i = 0; i < 30; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "kolvar_2020-01-%02d_030000.db", i + 1);
    std::ofstream(dir_ / "backup" / name) << "stara kopia";
    // The temporary stream above closes at the end of its statement, so no later flush can
    // overwrite the time set here.
    fs::last_write_time(dir_ / "backup" / name, teraz - std::chrono::hours(24 * (40 - i)));
  }
  post("/ustawienia/backup");
  const auto po = kopie();
  // Thirty old copies and the new one make 31, so exactly one has to go. The two counts below show
  // that it is the first and not its neighbour.
  EXPECT_EQ(po.size(), 30u);
  EXPECT_EQ(std::count(po.begin(), po.end(), "kolvar_2020-01-01_030000.db"), 0);
  EXPECT_EQ(std::count(po.begin(), po.end(), "kolvar_2020-01-02_030000.db"), 1);
}

TEST_F(Ustawienia, DownloadSendsAFreshCopyStreamedFromDisk) {
  // The row is added before the download and looked up in the copy at the end, which shows that
  // the copy holds current data.
  lokalizacja("Wieża ciśnień");
  const web::Response r = get("/api/backup");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(kopie().size(), 1u);
  const std::string nazwa = kopie()[0];
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  const std::string disp = r.header("Content-Disposition").value_or("");
  EXPECT_TRUE(disp.starts_with("attachment;")) << disp;
  EXPECT_NE(disp.find("filename=\"" + nazwa + "\""), std::string::npos) << disp;
  // Streamed from the copy itself, not held in memory.
  ASSERT_TRUE(r.file);
  EXPECT_EQ(*r.file, dir_ / "backup" / nazwa);
  EXPECT_TRUE(r.body.empty());
  const std::string bytes = r.body_bytes();
  EXPECT_EQ(bytes, plik(dir_ / "backup" / nazwa));
  // The SQLite header is 16 bytes including its final zero. The explicit length keeps that zero,
  // which a plain C string conversion would drop.
  EXPECT_TRUE(bytes.starts_with(std::string("SQLite format 3\0", 16)));
  const ojson nazwa_lok = database::db((dir_ / "backup" / nazwa).string(), [](database::Connection& c) {
    return c.scalar("SELECT nazwa FROM lokalizacje");
  });
  EXPECT_EQ(nazwa_lok, "Wieża ciśnień");
  // The download leaves a copy on disk but no audit row, unlike the backup button, which writes
  // one.
  EXPECT_TRUE(audit_rows().empty());
}

}  // namespace
}  // namespace kolvarine::portal
