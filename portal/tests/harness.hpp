// The in-process test harness of the web application, shared by every page's tests.
//
//   class MojaStrona : public portal::testing::PortalTest {};
//
//   TEST_F(MojaStrona, Example) {
//     const std::int64_t lid = lokalizacja("Dach ratusza");
//     const std::int64_t uid = urzadzenie("Kamera 1", "kamera", {{"lokalizacja_id", lid}, {"ip",
//     "10.0.0.5"}}); web::Response r = get("/urzadzenia/" + std::to_string(uid));          // as admin
//     EXPECT_EQ(r.status, 200);
//     EXPECT_EQ(page.name, "urzadzenie.html");                             // the last page
//     EXPECT_EQ(page.context["urz"]["nazwa"], "Kamera 1");                 // its whole context
//     r = post("/urzadzenia/" + std::to_string(uid) + "/status", {{"status", "zle"}}, "operator");
//     const Redirect to = redirect(r);                                     // 303 decoded
//     EXPECT_EQ(to.path, "/urzadzenia/" + std::to_string(uid));
//     EXPECT_EQ(to.t, "warning");
//   }
//
// What each test gets (SetUp):
//  - a fresh application directory (testing::AppDirTest: dir_, path_ = dir_/kolvar.db, and
//    KOLVARINE_BASE_DIR pointing there) holding a copy of the repository's templates/ and static/;
//  - init_db and init_users run on it; three active accounts with the password kHaslo and no
//    pending change: "admin" (id 1, role admin), "operator" (id 2), "podglad" (id 3);
//    password hashing runs with few iterations (bramka::set_iterations_for_tests);
//  - the application `app` from portal::build_app over that directory (no background threads),
//    with the sign-in throttle emptied.
//
// Requests, all through App::handle (session layer, middleware, routing), from `peer`:
//  - get(target, who), post(target, fields, who), post_multipart(target, fields, files, who);
//    `who` is "admin" (the default), "operator", "podglad", "" for no session, or a raw Cookie
//    header value ("kolvarine_session=...") such as cookie_of(a previous response);
//  - cookie(who): the Cookie header of a signed session for that account;
//  - page: the last page _tpl rendered during the last request (name empty when none), with its
//    whole context (common keys and the page's own);
//  - redirect(response): the 303's Location decoded: path, query, msg, t;
//  - session(response): the session the response sets (nullopt without Set-Cookie, {} when it
//    is cleared); cookie_of(response): the Cookie header that a browser would send next.
//
// Rows: insert(table, fields) for any table, and builders with the usual defaults for the main
// tables (fields merged over the defaults; "parametry" / "dane" objects are stored as JSON text).
// sql_rows / sql_one read back; audit_rows() lists the audit log oldest first.
#pragma once

#include "bramka/bramka.hpp"
#include "bramka/crypto.hpp"
#include "database/database.hpp"
#include "lib/testing/app_dir.hpp"
#include "lib/web/app.hpp"
#include "lib/web/session.hpp"
#include "portal/core/app.hpp"
#include "portal/core/core.hpp"
#include "portal/core/helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kolvarine::portal::testing {

inline constexpr const char* kSecret = "5e2c9a1f7b3d4e6a8c0b2d4f6a8c0e1f3a5b7c9d1e3f5a7b9c1d3e5f7a9b1c3d";
inline constexpr const char* kHaslo = "Haslo-Testowe-1";
inline constexpr const char* kHasloStartowe = "Startowe-Haslo-9";

struct Redirect {
  int status = 0;
  std::string location;  // as sent
  std::string path;      // before "?", as sent
  web::Params query;     // decoded
  std::string msg;       // query "msg", decoded ("" when absent)
  std::string t;         // query "t" ("" when absent)
};

struct Page {
  std::string name;  // template file name; empty when no page was rendered
  ojson context = ojson::object();
};

struct Upload {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string data;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Form encoding of one value (every byte but unreserved ones as %XX).
inline std::string form_quote(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

inline std::string urlencode(const Fields& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += form_quote(k) + "=" + form_quote(v);
  }
  return body;
}

class PortalTest : public kolvarine::testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    namespace fs = std::filesystem;
    const fs::path src = KOLVARINE_SOURCE_DIR;
    for (const char* folder : {"templates", "static"}) {
      fs::create_directories(dir_ / folder);
      for (auto it = fs::recursive_directory_iterator(src / folder); it != fs::recursive_directory_iterator();
           ++it) {
        const fs::path rel = fs::relative(it->path(), src / folder);
        if (rel.begin()->string() == "vendor") {
          it.disable_recursion_pending();
          continue;
        }
        if (it->is_directory()) {
          fs::create_directories(dir_ / folder / rel);
        } else {
          fs::copy_file(it->path(), dir_ / folder / rel, fs::copy_options::overwrite_existing);
        }
      }
    }
    setenv(bramka::ADMIN_PASSWORD_ENV, kHasloStartowe, 1);
    bramka::set_iterations_for_tests(1);
    bramka::reset_throttling_for_tests();
    database::init_db(path_);
    bramka::init_users(path_);
    bramka::set_password(path_, 1, kHaslo);
    EXPECT_EQ(bramka::add_user(path_, "operator", kHaslo, "operator"), "");
    EXPECT_EQ(bramka::add_user(path_, "podglad", kHaslo, "podglad"), "");
    bramka::set_password(path_, 2, kHaslo);
    bramka::set_password(path_, 3, kHaslo);
    app = portal::build_app(dir_, kSecret);
    portal::set_page_observer_for_tests([this](const std::string& name, const ojson& context) {
      std::lock_guard lock(page_mutex_);
      page.name = name;
      page.context = context;
    });
  }

  void TearDown() override {
    portal::set_page_observer_for_tests(nullptr);
    app.reset();
    bramka::set_iterations_for_tests(0);
    bramka::reset_throttling_for_tests();
    unsetenv(bramka::ADMIN_PASSWORD_ENV);
    AppDirTest::TearDown();
  }

  // ---- accounts and cookies

  static std::int64_t id_of(std::string_view who) {
    if (who == "admin") return 1;
    if (who == "operator") return 2;
    if (who == "podglad") return 3;
    return 0;
  }

  // The session record that sign-in stores for one of the three accounts.
  static ojson user_record(std::string_view who) {
    return ojson{{"id", id_of(who)},
                 {"login", std::string(who)},
                 {"rola", std::string(who)},
                 {"must_change", false},
                 {"zajezdnia_id", 0}};
  }

  // The Cookie header of a signed session holding `session` (signed now).
  static std::string cookie_for(const ojson& session) {
    return std::string(portal::SESSION_COOKIE) + "=" +
           web::encode_session(session, kSecret, static_cast<std::int64_t>(std::time(nullptr)));
  }

  // The Cookie header of a signed session of one of the three accounts.
  static std::string cookie(std::string_view who) { return cookie_for(ojson{{"user", user_record(who)}}); }

  // ---- requests

  // Sends a request as `who` (see the header comment) and returns the response.
  web::Response send(std::string method, std::string_view target, std::string body = {},
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string_view who = "admin") {
    if (!who.empty()) {
      headers.emplace_back("Cookie",
                           who.find('=') != std::string_view::npos ? std::string(who) : cookie(who));
    }
    web::Request req = web::Request::make(std::move(method), target, std::move(body), std::move(headers));
    req.peer_address = peer;
    clear_page();
    return app->handle(req);
  }

  web::Response get(std::string_view target, std::string_view who = "admin") {
    return send("GET", target, {}, {}, who);
  }

  web::Response post(std::string_view target, const Fields& fields = {}, std::string_view who = "admin") {
    return send("POST", target, urlencode(fields), {{"Content-Type", "application/x-www-form-urlencoded"}},
                who);
  }

  web::Response post_multipart(std::string_view target, const Fields& fields,
                               const std::vector<Upload>& files, std::string_view who = "admin") {
    const std::string boundary = "----kolvarine-test-boundary-7f3a";
    std::string body;
    for (const auto& [k, v] : fields) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    for (const auto& f : files) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.field + "\"; filename=\"" +
              f.filename + "\"\r\nContent-Type: " +
              (f.content_type.empty() ? "application/octet-stream" : f.content_type) + "\r\n\r\n" + f.data +
              "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return send("POST", target, std::move(body),
                {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, who);
  }

  // Renders a template through _tpl for a request to `target` as `who`, without routing.
  web::Response render(const std::string& name, const ojson& own = ojson::object(),
                       std::string_view who = "admin", std::string_view target = "/") {
    web::Request req = web::Request::make("GET", target);
    if (id_of(who)) req.session = ojson{{"user", user_record(who)}};
    clear_page();
    return portal::_tpl(req, name, own);
  }

  // ---- answers

  static Redirect redirect(const web::Response& r) {
    Redirect out;
    out.status = r.status;
    out.location = r.header("Location").value_or("");
    const auto q = out.location.find('?');
    out.path = out.location.substr(0, q);
    if (q != std::string::npos)
      out.query = web::parse_urlencoded(std::string_view(out.location).substr(q + 1));
    out.msg = out.query.get_or("msg", "");
    out.t = out.query.get_or("t", "");
    return out;
  }

  // The session a response stores: nullopt when it sets no cookie, {} when it clears it.
  static std::optional<ojson> session(const web::Response& r) {
    const auto set = r.header("Set-Cookie");
    if (!set) return std::nullopt;
    const std::string prefix = std::string(portal::SESSION_COOKIE) + "=";
    if (set->rfind(prefix, 0) != 0) return std::nullopt;
    const std::string value = set->substr(prefix.size(), set->find(';') - prefix.size());
    if (value.empty()) return ojson::object();
    auto decoded = web::decode_session(value, kSecret, static_cast<std::int64_t>(std::time(nullptr)), 604800);
    return decoded ? *decoded : ojson::object();
  }

  // The Cookie header a browser sends after this response ("" when the response cleared it).
  static std::string cookie_of(const web::Response& r) {
    const auto set = r.header("Set-Cookie");
    if (!set) return {};
    const std::string pair = set->substr(0, set->find(';'));
    return pair.back() == '=' ? std::string() : pair;
  }

  // ---- rows

  std::int64_t insert(std::string_view table, const ojson& fields) {
    std::string cols, marks;
    database::Params params;
    for (const auto& [k, v] : fields.items()) {
      if (!cols.empty()) {
        cols += ", ";
        marks += ", ";
      }
      cols += k;
      marks += "?";
      params.push_back(v.is_object() || v.is_array() ? ojson(to_json_text(v)) : v);
    }
    const std::string sql = "INSERT INTO " + std::string(table) + " (" + cols + ") VALUES (" + marks + ")";
    return database::db(path_, [&](database::Connection& c) {
      c.execute(sql, params);
      return c.last_insert_rowid();
    });
  }

  static ojson merged(ojson base, const ojson& extra) {
    for (const auto& [k, v] : extra.items()) base[k] = v;
    return base;
  }

  // A confirmed site with a position unless `extra` says otherwise.
  std::int64_t lokalizacja(const std::string& nazwa, const ojson& extra = ojson::object()) {
    return insert(
        "lokalizacje",
        merged({{"nazwa", nazwa}, {"typ", "dach"}, {"potwierdzona", 1}, {"lat", 52.23}, {"lon", 21.01}},
               extra));
  }
  // An active device ("dane" is stored as dane_json).
  std::int64_t urzadzenie(const std::string& nazwa, const std::string& typ = "kamera",
                          const ojson& extra = ojson::object()) {
    ojson f = merged({{"nazwa", nazwa}, {"typ", typ}, {"status", "aktywne"}}, extra);
    if (f.contains("dane")) {
      f["dane_json"] = to_json_text(f["dane"]);
      f.erase("dane");
    }
    return insert("urzadzenia", f);
  }
  // An active link ("parametry" is stored as parametry_json).
  std::int64_t polaczenie(std::int64_t a_id, std::int64_t b_id, const std::string& typ = "utp",
                          const ojson& extra = ojson::object()) {
    ojson f = merged({{"a_id", a_id}, {"b_id", b_id}, {"typ", typ}, {"stan", "aktywne"}}, extra);
    if (f.contains("parametry")) {
      f["parametry_json"] = to_json_text(f["parametry"]);
      f.erase("parametry");
    }
    return insert("polaczenia", f);
  }
  // An open alert; `urzadzenie_id` null for none.
  std::int64_t alert(const ojson& urzadzenie_id, const std::string& kategoria = "offline",
                     const std::string& waga = "alarm", const ojson& extra = ojson::object()) {
    const std::string klucz = kategoria + ":" + value_text(urzadzenie_id) + ":" + std::to_string(++serial_);
    return insert("alerty", merged({{"klucz", klucz},
                                    {"urzadzenie_id", urzadzenie_id},
                                    {"kategoria", kategoria},
                                    {"waga", waga},
                                    {"opis", kategoria}},
                                   extra));
  }
  std::int64_t historia(const std::string& typ, const std::string& opis,
                        const ojson& extra = ojson::object()) {
    return insert("historia", merged({{"typ", typ}, {"opis", opis}, {"uzytkownik", "admin"}}, extra));
  }
  // A found device awaiting review ("dowody" is stored as dowody_json).
  std::int64_t odkryty(const std::string& ip, const ojson& extra = ojson::object()) {
    ojson f = merged({{"ip", ip}, {"stan", "nowe"}}, extra);
    if (f.contains("dowody")) {
      f["dowody_json"] = to_json_text(f["dowody"]);
      f.erase("dowody");
    }
    return insert("odkryte", f);
  }
  std::int64_t infrastruktura(const std::string& nazwa, const ojson& extra = ojson::object()) {
    return insert("infrastruktury", merged({{"nazwa", nazwa}, {"aktywna", 1}}, extra));
  }

  database::Rows sql_rows(const std::string& sql, const database::Params& params = {}) {
    return database::db(path_, [&](database::Connection& c) { return c.query(sql, params); });
  }
  ojson sql_one(const std::string& sql, const database::Params& params = {}) {
    return database::db(path_, [&](database::Connection& c) { return c.scalar(sql, params); });
  }
  // The audit log, oldest first: {uzytkownik, akcja, szczegoly, ip}.
  database::Rows audit_rows() {
    return sql_rows("SELECT uzytkownik, akcja, szczegoly, ip FROM audyt ORDER BY id");
  }

  std::unique_ptr<web::App> app;
  Page page;
  std::string peer = "127.0.0.1";

 private:
  // Requests sent from several threads at once (concurrency tests) each clear and set `page`.
  void clear_page() {
    std::lock_guard lock(page_mutex_);
    page = Page{};
  }

  std::mutex page_mutex_;
  int serial_ = 0;
};

}  // namespace kolvarine::portal::testing
