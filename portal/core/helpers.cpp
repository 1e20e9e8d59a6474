/*
 * Builds what pages share: the session user, the template context, redirects, link checks and a
 * few common queries. A page handler ends in _tpl, which gathers the common context from the
 * session, the query string and the database, lays the page's own keys over it and renders the
 * named template. BASE_DIR and the template engine must be set up before that, because the
 * database path, config.json and the templates depend on them.
 */
#include "portal/core/helpers.hpp"

#include "portal/core/app.hpp"

#include <fstream>
#include <sstream>

namespace kolvarine::portal {

namespace {

// Empty until a test sets an observer; _tpl then skips the extra copy of the context.
PageObserver& page_observer() {
  static PageObserver observer;
  return observer;
}

// The first value of each query parameter, in the order sent.
ojson query_object(const web::Request& request) {
  ojson q = ojson::object();
  for (const auto& [name, value] : request.query().items()) {
    // A repeated name keeps its first value: "a=1&a=2" gives {"a": "1"}.
    if (!q.contains(name)) q[name] = value;
  }
  return q;
}

std::string query_or(const web::Request& request, std::string_view name, std::string_view fallback) {
  return request.query().get_or(name, fallback);
}

}  // namespace

std::string DB_PATH() { return database::db_path_in(BASE_DIR).string(); }

const ojson& ROLA_LABELS() {
  // Allocated once and never destroyed, so the returned reference stays valid for threads still
  // running while the process ends.
  static const ojson* labels =
      new ojson{{"admin", "Administrator"}, {"operator", "Operator"}, {"podglad", "Podgląd"}};
  return *labels;
}

bool demo_switch(const ojson& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN is the one value unequal to itself, so d == d makes it count as off.
    return d != 0 && d == d;
  }
  if (value.is_string()) {
    std::string t = value.get<std::string>();
    // Only ASCII letters are lowered and blanks are not trimmed: "On" switches on, " on" does not.
    for (char& c : t) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return t == "true" || t == "1" || t == "yes" || t == "on";
  }
  return false;
}

// The file is read again on each call. A missing or unreadable file, text that is not a JSON
// object and an absent key all give the default, but a key present with null returns that null.
ojson _config(std::string_view klucz, const ojson& domyslnie) {
  try {
    std::ifstream in(BASE_DIR / "config.json", std::ios::binary);
    if (!in) return domyslnie;
    std::ostringstream buf;
    buf << in.rdbuf();
    const auto parsed = try_parse_json(buf.str());
    if (!parsed || !parsed->is_object()) return domyslnie;
    const auto it = parsed->find(std::string(klucz));
    if (it == parsed->end()) return domyslnie;
    return *it;
  } catch (const std::exception&) {
    return domyslnie;
  }
}

// The result is a copy: changing it leaves the session as it was, so a caller that edits the
// record must store it back, as checked_user does.
ojson _user(const web::Request& request) {
  if (!request.session.is_object()) return nullptr;
  const auto it = request.session.find("user");
  if (it == request.session.end()) return nullptr;
  const ojson& u = *it;
  // The "no user" values of the session record: nothing, false, 0, "", [] and {}.
  if (u.is_null() || (u.is_boolean() && !u.get<bool>()) || (u.is_number() && u == 0) ||
      ((u.is_string() || u.is_array() || u.is_object()) && u.empty())) {
    return nullptr;
  }
  return u;
}

// Reads the settings and the infrastructures from the database on each call, so it throws when
// they cannot be read. The error page builds its own smaller context for that reason.
ojson kontekst_szablonu(const web::Request& request) {
  ojson ctx = ojson::object();
  ctx["user"] = _user(request);
  ctx["app_version"] = APP_VERSION;
  ctx["rola_labels"] = ROLA_LABELS();
  ctx["ETYKIETY_TYPU"] = database::to_json(database::ETYKIETY_TYPU);
  ctx["ETYKIETY_STATUSU"] = database::to_json(database::ETYKIETY_STATUSU);
  ctx["ETYKIETY_LOKALIZACJI"] = database::to_json(database::ETYKIETY_LOKALIZACJI);
  ctx["ETYKIETY_POLACZEN"] = database::to_json(database::ETYKIETY_POLACZEN);
  ctx["TYPY_URZADZEN"] = database::to_json(database::TYPY_URZADZEN);
  ctx["STATUSY"] = database::to_json(database::STATUSY);
  ctx["TYPY_LOKALIZACJI"] = database::to_json(database::TYPY_LOKALIZACJI);
  ctx["TYPY_POLACZEN"] = database::to_json(database::TYPY_POLACZEN);
  ctx["msg"] = query_or(request, "msg", "");
  ctx["msg_type"] = query_or(request, "t", "info");
  ctx["err"] = query_or(request, "err", "");
  const std::string path = DB_PATH();
  ctx["nazwa_klienta"] = database::get_setting("nazwa_klienta", "", path);
  ctx["nazwa_miasta"] = database::get_setting("nazwa_miasta", "", path);
  const database::Rows infra =
      database::db(path, [](database::Connection& c) { return database::infrastruktury(c, false); });
  ojson by_id = ojson::object();
  ojson active = ojson::array();
  for (const auto& row : infra) {
    // JSON object keys are text, so the row with id 3 is found under "3". Rows that are not active
    // stay in this map and are left out of the list below.
    by_id[value_text(row.at("id"))] = row;
    const auto a = row.find("aktywna");
    if (a != row.end() && a->is_number() && *a != 0) active.push_back(row);
  }
  // Counts active infrastructures only: one active and three inactive give false.
  const bool wiele = active.size() >= 2;
  ctx["INFRA"] = std::move(by_id);
  ctx["infrastruktury"] = std::move(active);
  ctx["wiele_infra"] = wiele;
  ctx["request"] = ojson{{"path", request.path}, {"query", query_object(request)}};
  return ctx;
}

// Copies the page's keys so the caller keeps its object; the overload taking an rvalue moves them
// instead.
web::Response _tpl(const web::Request& request, const std::string& name, const ojson& page) {
  return _tpl(request, name, ojson(page));
}

web::Response _tpl(const web::Request& request, const std::string& name, ojson&& page) {
  return _tpl(request, name, std::move(page), {});
}

web::Response _tpl(const web::Request& request, const std::string& name, ojson&& page,
                   const tmpl::PageRows& rows) {
  ojson ctx = kontekst_szablonu(request);
  if (page.is_object()) {
    // Page keys go in after the common ones, so a page key of the same name, such as "msg", wins.
    // The values are moved out, and the page object must not be read afterwards.
    for (auto it = page.begin(); it != page.end(); ++it) ctx[it.key()] = std::move(it.value());
  }
  if (const PageObserver& observer = page_observer()) {
    // The observer sees the row lists as the JSON they stand for.
    ojson seen = ctx;
    // The lists go into a copy, so the context given to the template is the same with or without
    // an observer.
    for (const auto& r : rows) seen[r.name] = r.rows->to_json();
    observer(name, seen);
  }
  return web::Response::html(templates().render(name, ctx, rows));
}

// Works byte by byte and keeps "/", so a path stays readable: "/a b" becomes "/a%20b", and a UTF-8
// letter of two bytes becomes two escapes.
std::string quote(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A plain char may be negative for bytes above 0x7F, and the shift below would then index
    // outside the hex table.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

// With an empty message the address is left alone and t is dropped. "/x" with "ok" and "info"
// gives "/x?msg=ok&t=info", while "/x?a=1" is continued with "&". Only the message is encoded, so
// t must already be URL-safe.
web::Response _redirect(std::string_view url, std::string_view msg, std::string_view t) {
  std::string target(url);
  if (!msg.empty()) {
    target += url.find('?') != std::string_view::npos ? '&' : '?';
    target += "msg=";
    target += quote(msg);
    target += "&t=";
    target += t;
  }
  return web::Response::redirect(target);
}

bool _can_edit(const web::Request& request) {
  const ojson user = _user(request);
  if (!user.is_object()) return false;
  const auto it = user.find("rola");
  return it != user.end() && (*it == "admin" || *it == "operator");
}

namespace {
// One text for both readers below, so the row list and the table share the same filter and order:
// confirmed locations first, then by name without regard to ASCII case.
constexpr const char* LOKALIZACJE_SQL =
    "SELECT * FROM lokalizacje WHERE usunieta=0 ORDER BY potwierdzona DESC, nazwa COLLATE NOCASE";
}  // namespace

database::Rows _lokalizacje(database::Connection& conn) { return conn.query(LOKALIZACJE_SQL); }

tmpl::Table _lokalizacje_tabela(database::Connection& conn) { return conn.query_table(LOKALIZACJE_SQL); }

std::optional<ojson> _urzadzenie(database::Connection& conn, std::int64_t uid) {
  // The LEFT JOIN keeps a device that has no location; its lokalizacja_nazwa is then NULL.
  return conn.query_one(
      "SELECT u.*, l.nazwa AS lokalizacja_nazwa FROM urzadzenia u "
      "LEFT JOIN lokalizacje l ON l.id=u.lokalizacja_id WHERE u.id=?",
      {uid});
}

// For ids 4 and 7 returns "?,?" and appends 4 and 7 to params. The values bind by position, so
// call it when params holds exactly the values of the placeholders before this list. No ids give
// "" and add nothing.
std::string znaki_zapytania(const std::vector<std::int64_t>& ids, database::Params& params) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    text += i ? ",?" : "?";
    params.emplace_back(ids[i]);
  }
  return text;
}

std::string lokalna_sciezka(std::string_view text, std::string_view fallback) {
  if (text.empty() || text[0] != '/') return std::string(fallback);
  // Browsers read "//host" and "/\host" as an address on another host. A lone "/" is accepted.
  if (text.size() > 1 && (text[1] == '/' || text[1] == '\\')) return std::string(fallback);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Browsers drop tabs and line breaks from a URL, so "/", a tab and "/host" would turn into
    // "//host" after the check above.
    if (u < 0x20 || u == 0x7f) return std::string(fallback);
  }
  return std::string(text);
}

web::Response blad_api(std::string_view code, int status) {
  return web::Response::json(ojson{{"error", code}}, status);
}

// The observer is stored and read without a lock, so set it before requests run.
void set_page_observer_for_tests(PageObserver observer) { page_observer() = std::move(observer); }

}  // namespace kolvarine::portal
