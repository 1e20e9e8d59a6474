// One fuzz input for the web application's pages: what a browser puts into a request, sent
// through the whole application (session layer, access control, routing, the page handlers)
// over a fresh application directory. The first byte picks the page, the second how the rest
// is sent:
//   0: the query string, signed in as the administrator
//   1: the query string, without a session
//   2: the Cookie header (the query string empty)
//   3: the sign-in form (an urlencoded body to POST /login)
// Only pages that change nothing are asked; sign-in attempts are forgotten after each input.
// An answer is never a 500.
#pragma once

#include "bramka/bramka.hpp"
#include "bramka/crypto.hpp"
#include "database/database.hpp"
#include "lib/testing/fuzz.hpp"
#include "lib/web/app.hpp"
#include "lib/web/session.hpp"
#include "portal/core/app.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::portal::fuzz {

using kolvarine::fuzz::sprawdz;

// Shared by build_app and ciastko_admina: the application accepts the administrator cookie only if
// both use the same key.
inline constexpr const char* kKlucz = "fuzz-portal-signing-key-0123456789abcdef0123456789abcdef01234567";
// Set for account 1 and repeated in a sign-in seed, so that seed can get past the password check.
// Change both together.
inline constexpr const char* kHaslo = "Haslo-Fuzz-1";

// The seeds name pages by position: 8 is "/login", 16 is "/api/mapa.json", 18 is the CSV report. A
// page inserted in the middle shifts them and changes what every input byte selects, so new pages
// belong at the end.
inline const char* const kStrony[] = {"/",
                                      "/urzadzenia",
                                      "/lokalizacje",
                                      "/monitor",
                                      "/polaczenia",
                                      "/historia",
                                      "/szukaj",
                                      "/mapa",
                                      "/login",
                                      "/demo",
                                      "/magazyn",
                                      "/kanaly",
                                      "/infrastruktury",
                                      "/audyt",
                                      "/odkrywanie",
                                      "/import",
                                      "/api/mapa.json",
                                      "/api/monitor/stan",
                                      "/raporty/urzadzenia.csv",
                                      "/uzytkownicy",
                                      "/ustawienia",
                                      "/zmien-haslo",
                                      "/instrukcja",
                                      "/raporty"};

// Builds a temporary application directory with templates, a database and one known administrator
// password, then the application over it. The folder must outlive the application.
class katalog_aplikacji {
 public:
  katalog_aplikacji() : folder_("kolvarine-portal"), katalog_(folder_.sciezka()) {
    namespace fs = std::filesystem;
    // The last argument, 1, overwrites a value inherited from the environment, so the run stays in
    // the temporary folder.
    setenv("KOLVARINE_BASE_DIR", katalog_.c_str(), 1);
    const fs::path zrodlo = KOLVARINE_SOURCE_DIR;
    // Without the recursive option, templates in subdirectories would not be copied.
    fs::copy(zrodlo / "templates", katalog_ / "templates", fs::copy_options::recursive);
    fs::create_directories(katalog_ / "static");
    const std::string baza = (katalog_ / "kolvar.db").string();
    setenv(bramka::ADMIN_PASSWORD_ENV, kHaslo, 1);
    // One iteration makes password hashing cheap enough for many inputs. It has to precede
    // init_users and set_password, which store passwords.
    bramka::set_iterations_for_tests(1);
    database::init_db(baza);
    bramka::init_users(baza);
    // Id 1 is also the user id that ciastko_admina writes into its session.
    bramka::set_password(baza, 1, kHaslo);
    app_ = build_app(katalog_, kKlucz);
  }
  // The application goes before the folder it works in. Reverse member order would give the same
  // result; the explicit reset keeps it so if the members are rearranged.
  ~katalog_aplikacji() { app_.reset(); }
  const web::App& app() const { return *app_; }

 private:
  // Declared before katalog_, whose initializer reads its path; members are initialized in
  // declaration order.
  kolvarine::fuzz::folder_tymczasowy folder_;
  std::filesystem::path katalog_;
  std::unique_ptr<web::App> app_;
};

// Encoded anew on each call with the current time, so the session does not age during a long run.
inline std::string ciastko_admina() {
  const ojson sesja = {
      {"user",
       {{"id", 1}, {"login", "admin"}, {"rola", "admin"}, {"must_change", false}, {"zajezdnia_id", 0}}}};
  return std::string(SESSION_COOKIE) + "=" +
         web::encode_session(sesja, kKlucz, static_cast<std::int64_t>(std::time(nullptr)));
}

// Bytes 7 and 0 followed by "zoom=99" become GET /mapa?zoom=99 as the administrator. The
// application is built on the first call and kept for later ones, so its database carries over
// between inputs.
inline void strona(std::string_view wejscie) {
  static katalog_aplikacji k;
  // Two bytes are needed for the selectors. Exactly two is enough and leaves the data empty.
  if (wejscie.size() < 2) return;
  // The remainder maps any byte to a valid index: with 24 pages, byte 200 gives 8, "/login".
  const std::string sciezka = kStrony[static_cast<unsigned char>(wejscie[0]) % std::size(kStrony)];
  // Read as unsigned, byte 254 gives 2, the Cookie case. As a signed char it would be -2 with
  // remainder -2, and would fall to the default case.
  const auto sposob = static_cast<unsigned char>(wejscie[1]) % 4;
  const std::string dane(wejscie.substr(2));
  web::Request r = web::Request::make("GET", "/");
  switch (sposob) {
    case 0:
      r = web::Request::make("GET", "/", {}, {{"Cookie", ciastko_admina()}});
      // The data is appended unescaped, so percent signs, "&" and odd bytes reach the
      // application's own query parsing.
      r.set_target("GET", sciezka + "?" + dane);
      break;
    case 1:
      r.set_target("GET", sciezka + "?" + dane);
      break;
    case 2:
      r = web::Request::make("GET", sciezka, {}, {{"Cookie", dane}});
      break;
    default:
      // Failures from earlier inputs would otherwise lock this address and login, and later inputs
      // would stop at the throttle answer without reaching authenticate. The page byte has no
      // effect in this case.
      bramka::reset_throttling_for_tests();
      r = web::Request::make("POST", "/login", dane, {{"Content-Type", "application/x-www-form-urlencoded"}});
  }
  // Set after the switch because several branches replace the whole request, which would discard
  // an earlier value.
  r.peer_address = "127.0.0.1";
  const web::Response odp = k.app().handle(r);
  // Redirects, refusals and not-found answers all pass; only status 500 fails the input.
  sprawdz(odp.status != 500, "a page never answers 500");
}

inline std::vector<std::string> nasiona_stron() {
  // Packs a seed in the layout strona() reads: z(16, 0, "infra=1") asks for /api/mapa.json?infra=1
  // as the administrator.
  auto z = [](unsigned strona, unsigned sposob, std::string_view reszta) {
    std::string s;
    s += static_cast<char>(strona);
    s += static_cast<char>(sposob);
    s += reszta;
    return s;
  };
  // Besides ordinary queries, these hold values at the edges of parsing: numbers with blanks
  // around them, month 13, a page number too large for 64 bits, encoded markup, a repeated cookie
  // and password, and "//evil" as a redirect target.
  return {
      z(0, 0, "msg=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E&t=%3Cx%3E&err=brak_uprawnien"),
      z(1, 0, "q=kamera&typ=%20kamera&status=zle&lok=abc&infra=%203%20&strona=2&sort=nazwa&page=-1"),
      z(2, 0, "infra=%203%20&tylko=xyz&q=%20a"),
      z(3, 0, "stan=&infra=x%20y&kategoria=%3Cscript%3E"),
      z(4, 0, "typ=radio&stan="),
      z(5, 0, "q=&typ=EDYCJA&od=2026-01-01&do=2026-13-45&strona=99999999999999999999"),
      z(6, 0, "q=10.9.9"),
      z(6, 0, "q=%25a_"),
      z(7, 0, "lat=51.1&lng=17.0&zoom=99"),
      z(8, 1, "next=%22%3E%3Cscript%3E"),
      z(8, 1, "next=/mapa%3Fx%3D1"),
      z(9, 1, "dalej=//evil"),
      z(16, 0, "infra=1&typ=kamera"),
      z(18, 0, "typ=kamera&lok=7"),
      z(0, 2, "kolvarine_session=e30.1.AAAA; kolvarine_session=\"x\""),
      z(0, 3, "login=admin&password=Haslo-Fuzz-1&next=/mapa"),
      z(0, 3, "login=%00admin&password=&password=x&next=//evil"),
  };
}

// Fragments that random bytes would rarely form: parameter names, separators and awkward values.
// 9223372036854775808 is one more than a signed 64-bit integer holds, and "\xC3" is a UTF-8 lead
// byte without its continuation. The static list is built once, so the returned reference stays
// valid between calls.
inline const std::vector<std::string>& kawalki_stron() {
  static const std::vector<std::string> k = {"&",
                                             "=",
                                             "%",
                                             "%00",
                                             "%2F",
                                             "%C5%81",
                                             "%FF",
                                             "+",
                                             "q=",
                                             "typ=",
                                             "stan=",
                                             "infra=",
                                             "lok=",
                                             "strona=",
                                             "next=",
                                             "dalej=",
                                             "msg=",
                                             "t=",
                                             "login=",
                                             "password=",
                                             "-1",
                                             "0",
                                             "9223372036854775808",
                                             "//",
                                             "/\\",
                                             "%0d%0a",
                                             "<script>",
                                             "kolvarine_session=",
                                             ";",
                                             ".",
                                             "\xC3"};
  return k;
}

}  // namespace kolvarine::portal::fuzz
