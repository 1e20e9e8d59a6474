// What every page handler of the web application uses: the values fixed at start-up, the
// config.json reader, the signed-in user, the page renderer with the common template context,
// redirects that carry a page message, the editing-rights test, two shared database reads, the
// local-path test for redirect targets taken from forms, and the three template filters.
//
// A page handler, typically:
//
//   web::Response lokalizacja(web::Request& req) {
//     const std::int64_t lid = req.path_int("lid");
//     auto lok = database::db(DB_PATH(), [&](database::Connection& c) {
//       return c.query_one("SELECT * FROM lokalizacje WHERE id=? AND usunieta=0", {lid});
//     });
//     if (!lok) return _redirect("/lokalizacje", "Nie ma takiej lokalizacji.", "warning");
//     return _tpl(req, "lokalizacja.html", {{"lok", *lok}, {"can_edit", _can_edit(req)}});
//   }
#pragma once

#include "database/database.hpp"
#include "lib/json_text.hpp"
#include "lib/tmpl/engine.hpp"
#include "lib/web/http.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::portal {

// ---------------------------------------------------------------------------------------------
// Values fixed at start-up (app.cpp), read-only afterwards.

// The application directory and the photo folder (BASE_DIR/media/zdjecia); see app.hpp.
extern std::filesystem::path BASE_DIR;
extern std::filesystem::path MEDIA_DIR;

// BASE_DIR/kolvar.db, the one database file; pass it to database::db and bramka's functions.
std::string DB_PATH();

// The accepted photo file suffixes, lower case with the dot.
inline constexpr std::array<std::string_view, 5> OBRAZY{".jpg", ".jpeg", ".png", ".webp", ".gif"};

// Path prefixes served without sign-in, and those reserved to the admin role.
inline constexpr std::array<std::string_view, 4> PUBLIC_PATHS{"/static/", "/login", "/api/ping", "/demo"};
inline constexpr std::array<std::string_view, 7> ADMIN_PATHS{
    "/uzytkownicy", "/ustawienia", "/audyt", "/import", "/api/backup", "/wykluczenia", "/infrastruktury"};

// Role to label, in the order admin, operator, podglad.
const ojson& ROLA_LABELS();

// Whether the demo entry (GET /demo) is on: config.json "demo_mode", read once at start-up.
extern bool DEMO;

// The truth value of a config.json "demo_mode" value: JSON true, a non-zero number, or one of
// the texts "true", "1", "yes", "on" in any letter case. Anything else (the text "false", lists,
// objects, null) is off.
bool demo_switch(const ojson& value);

// The template engine over BASE_DIR/templates with the filters sig_klasa, url_urz and z_json.
const tmpl::Engine& templates();

// ---------------------------------------------------------------------------------------------
// Page helpers

// The member `klucz` of the top-level object of BASE_DIR/config.json, read anew on each call, or
// `domyslnie` when the member is missing or the file is missing, unreadable, not JSON or not an
// object. Never throws, logs nothing.
ojson _config(std::string_view klucz, const ojson& domyslnie = nullptr);

// The signed-in user (uzytkownik_sesji: id, login, rola, must_change) from the session key
// "user", or null. An absent, null, false, 0, "", [] or {} entry is no user.
ojson _user(const web::Request& request);

// The common template context (kontekst_szablonu) of a request: user, app_version, rola_labels,
// the eight vocabularies and label maps, msg, msg_type, err, nazwa_klienta, nazwa_miasta, INFRA
// (every infrastructure keyed by its id's decimal text), infrastruktury (the active ones),
// wiele_infra, then "request": {"path", "query"} (the decoded query parameters; a repeated one
// keeps its first value).
ojson kontekst_szablonu(const web::Request& request);

// Renders the template `name` with kontekst_szablonu and `page` merged over it (a page key of the
// same name replaces the common value in place; new keys follow in their order) and answers the
// HTML page with status 200. Template and database errors propagate (the request answers 500).
web::Response _tpl(const web::Request& request, const std::string& name, const ojson& page = ojson::object());
// The same, taking the page's values over instead of copying them (large lists).
web::Response _tpl(const web::Request& request, const std::string& name, ojson&& page);
// The same with the page's row lists (query results as tables, see lib/tmpl/table.hpp) beside its
// values; a list replaces a value of the same name.
web::Response _tpl(const web::Request& request, const std::string& name, ojson&& page,
                   const tmpl::PageRows& rows);

// The byte rule of page messages and redirect targets: ASCII letters, digits and "_.-~/" stay,
// every other byte becomes %XX (upper-case hex).
std::string quote(std::string_view text);

// A 303 redirect to `url`; a non-empty `msg` appends "?" (or "&" when `url` holds a "?") +
// "msg=" + quote(msg) + "&t=" + t.
web::Response _redirect(std::string_view url, std::string_view msg = "", std::string_view t = "success");

// True when a user is signed in whose rola is "admin" or "operator".
bool _can_edit(const web::Request& request);

// The sites not flagged deleted, every column, confirmed first, then by name (ASCII letters
// without regard to case). On the caller's connection.
database::Rows _lokalizacje(database::Connection& conn);
// The same rows as a table, for the pages that list them.
tmpl::Table _lokalizacje_tabela(database::Connection& conn);

// Device `uid` with every column plus lokalizacja_nazwa (null without a site row), or nullopt.
std::optional<ojson> _urzadzenie(database::Connection& conn, std::int64_t uid);

// The marks of an SQL IN list, "?,?,?" with one per id, the ids appended to `params` in their
// order. Callers give at least one id (a site without devices passes the single id 0, which matches
// no device).
std::string znaki_zapytania(const std::vector<std::int64_t>& ids, database::Params& params);

// `text` when it is a local path of this site: it starts with "/", its second character is
// neither "/" nor "\", and it holds no control character. Otherwise `fallback`. The one test for
// redirect targets taken from forms and queries (next, dalej, back).
std::string lokalna_sciezka(std::string_view text, std::string_view fallback = "/");

// The JSON error body {"error": code} with its status (401 unauthorized, 403 forbidden, 400 bad).
web::Response blad_api(std::string_view code, int status);

// ---------------------------------------------------------------------------------------------
// Template filters (registered as sig_klasa, url_urz, z_json)

// A radio signal in dBm to a style class: "sig-ok" at -60 or more, "sig-sredni" at -70 or more,
// else "sig-zly". A number is truncated toward zero; a text must hold a whole decimal number
// (sign and surrounding blanks allowed). Anything else, NaN and infinities give "".
std::string _sig_klasa(const ojson& sig);

// The address of a device's own web interface: "https://<ip>/" for an antena, "http://<ip>/"
// otherwise, "" without an address.
std::string _url_urzadzenia(const ojson& d);

// Stored JSON text to a value: "" and text that is not JSON give {}; a value that is not text
// passes through unless it is false, empty or null ({} then).
ojson z_json(const ojson& s);

// Registers the three filters with an engine.
void register_filters(tmpl::Engine& engine);

// ---------------------------------------------------------------------------------------------
// Test seam: when set, _tpl hands the template name and the whole context to it before
// rendering (the page is still rendered). Set only by tests, never while requests run.
using PageObserver = std::function<void(const std::string& name, const ojson& context)>;
void set_page_observer_for_tests(PageObserver observer);

}  // namespace kolvarine::portal
