// Devices: the list, the form and its save, the device page, status change, move and deletion.
#include "portal/sites_devices/sites_devices.hpp"

#include "database/database.hpp"
#include "lib/json_text.hpp"
#include "lib/utf8.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <system_error>
#include <vector>

namespace kolvarine::portal {

using database::Connection;
using database::Params;

namespace {

const char* const BRAK_URZADZENIA = "Nie ma takiego urządzenia.";

// Shares its name with the helper in lokalizacje.cpp; the unnamed namespaces keep the two apart.
std::string strona(std::int64_t uid) { return "/urzadzenia/" + std::to_string(uid); }

// A JSON text column as its value for the page (of any kind); empty, NULL or unreadable text
// gives {}.
ojson json_dla_strony(const ojson& text) {
  if (!text.is_string() || text.get<std::string>().empty()) return ojson::object();
  auto parsed = try_parse_json(text.get<std::string>());
  return parsed ? *parsed : ojson::object();
}

// The caller decides through brak where devices without an address are sorted, since an empty or
// null address takes that text's key instead.
std::vector<std::int64_t> ip_klucz(const ojson& ip, const char* brak) {
  if (ip.is_string() && !ip.get<std::string>().empty()) return database::ip_sort_key(ip.get<std::string>());
  return database::ip_sort_key(std::string(brak));
}

// Lower case makes the order ignore capitals, so "Kamera" and "kamera" get equal keys. A null
// gives "", which sorts ahead of every name.
std::string maly(const ojson& v) { return v.is_string() ? utf8::lower(v.get<std::string>()) : std::string(); }

// The 18 stored fields of the device form, in the order of the insert, the update, the change
// list of the history text and the keys of the history objects.
constexpr std::array<const char*, 18> POLA{
    "typ",     "nazwa",           "producent",   "model",        "numer_seryjny", "mac",
    "ip",      "maska",           "brama",       "firmware",     "status",        "lokalizacja_id",
    "pozycja", "nr_inwentarzowy", "data_zakupu", "gwarancja_do", "uwagi",         "infrastruktura_id"};

// A stored or submitted value for the change test: null (absent) reads as "".
ojson porownywalna(const ojson& v) { return v.is_null() ? ojson("") : v; }

// Deletes photo files by their stored names, after the deleting transaction has committed.
// Only a bare name is joined to the photo folder; failures are ignored.
void usun_pliki(const ojson& pliki) {
  // Entries that are not text, such as null, are skipped.
  for (const auto& p : pliki) {
    if (!p.is_string()) continue;
    const std::string name = p.get<std::string>();
    if (!_bezpieczna_nazwa_pliku(name)) continue;
    // The overload with an error code reports a failure instead of throwing, so one file that is
    // missing or locked doesn't stop the rest or break a request whose database work is already
    // done.
    std::error_code ec;
    std::filesystem::remove(MEDIA_DIR / name, ec);
  }
}

}  // namespace

bool _bezpieczna_nazwa_pliku(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is given because the set includes a NUL: a view built from the pointer alone
  // would end there and look only for the slash and the backslash.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Works in three stages: the query applies the filters, a sort key is computed for each row, and a
// list of row numbers is sorted by those keys. The page receives the table together with that
// order.
web::Response urzadzenia(web::Request& r) {
  const std::string& typ = r.arg("typ");
  const std::string& status = r.arg("status");
  const std::string& lok = r.arg("lok");
  const std::string& q = r.arg("q");
  const std::string& sort = r.arg("sort");
  const std::string& infra = r.arg("infra");
  tmpl::Table rows, loks;
  database::db(DB_PATH(), [&](Connection& conn) {
    // The condition 1=1 lets every filter below start with " AND", whichever of them are in use.
    // The LEFT JOIN keeps devices that have no site.
    std::string sql =
        "SELECT u.*, l.nazwa lok_nazwa, l.potwierdzona lok_potw FROM urzadzenia u LEFT JOIN lokalizacje l ON "
        "l.id=u.lokalizacja_id WHERE 1=1";
    Params params;
    // Text that _cyfry can't turn into an id leaves the list unfiltered.
    if (auto id = _cyfry(utf8::trim(infra))) {
      sql += " AND u.infrastruktura_id=?";
      params.emplace_back(*id);
    }
    if (!typ.empty()) {
      sql += " AND u.typ=?";
      params.emplace_back(typ);
    }
    if (!status.empty()) {
      sql += " AND u.status=?";
      params.emplace_back(status);
    }
    // A site filter that is no whole number is ignored (and shown back as typed).
    if (auto id = web::parse_whole_number(utf8::trim(lok)); !lok.empty() && id) {
      sql += " AND u.lokalizacja_id=?";
      params.emplace_back(*id);
    }
    if (!q.empty()) {
      sql +=
          " AND (u.nazwa LIKE ? OR u.ip LIKE ? OR u.mac LIKE ? OR u.model LIKE ? OR u.numer_seryjny LIKE ? "
          "OR "
          "u.uwagi LIKE ? OR l.nazwa LIKE ?)";
      const std::string pattern = "%" + q + "%";
      // The count must equal the number of LIKE marks in the condition above; adding a searched
      // column means raising it as well.
      for (int i = 0; i < 7; ++i) params.emplace_back(pattern);
    }
    // The query has no ORDER BY, as the order is worked out below from keys that plain SQL text
    // comparison would not give, such as numeric address parts.
    rows = conn.query_table(sql, params);
    loks = _lokalizacje_tabela(conn);
  });
  // The parsed technical data, made only for a row whose dane the page reads.
  rows.add_computed_column("dane", [](const tmpl::Table& t, std::size_t i) {
    // Wraps the cell in a one-key object because device_json takes a row and not bare text.
    return database::device_json(ojson{{"dane_json", t.get(i, "dane_json")}});
  });

  // Sorted stably by keys computed once per row: a text, then the address parts (every row's
  // parts in one buffer). The rows stay where the query put them and the page gets their order.
  const std::size_t n = rows.size();
  // Starts as n empty texts. Sorting by address leaves them so, which makes all texts equal and
  // lets the address parts decide.
  std::vector<std::string> teksty(n);
  std::vector<std::int64_t> czesci;
  // Room for four numbers a row is only an estimate that saves reallocations; od records the true
  // lengths, so keys of another length also work.
  czesci.reserve(4 * n);
  std::vector<std::uint32_t> od(n + 1, 0);  // row i's parts: czesci[od[i]] .. czesci[od[i + 1] - 1]
  // A column missing from the result gets the index width(), one past the last, which cell
  // recognises and answers with null instead of reading outside the row.
  const auto col = [&](const char* name) { return rows.find(name).value_or(rows.width()); };
  const std::size_t c_ip = col("ip"), c_nazwa = col("nazwa"), c_lok = col("lok_nazwa"), c_typ = col("typ");
  // cell returns a reference, so the null it hands out for a missing column must outlive the call.
  static const ojson brak;
  const auto cell = [&](std::size_t i, std::size_t c) -> const ojson& {
    return c < rows.width() ? rows.at(i, c) : brak;
  };
  // Appends the row's key to the shared buffer and records no boundary itself; the loop below does
  // that once for each row.
  const auto adres = [&](std::size_t i, const char* brak_adresu) {
    const std::vector<std::int64_t> k = ip_klucz(cell(i, c_ip), brak_adresu);
    czesci.insert(czesci.end(), k.begin(), k.end());
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (sort == "ip") {
      adres(i, "999.999.999.999");
    } else if (sort == "nazwa") {
      teksty[i] = maly(cell(i, c_nazwa));
    } else if (sort == "lok") {
      // Site name first, then address within the site; devices without a site have an empty name
      // and come first.
      teksty[i] = maly(cell(i, c_lok));
      adres(i, "");
    } else {
      // The default for an empty or unknown sort value: by type code, then by address.
      teksty[i] = _tekst(cell(i, c_typ));
      adres(i, "");
    }
    // Set on every pass, also for sorting by name, which adds no parts and so gets an empty range.
    // Keys of 4, 4 and 1 parts would give od the values 0, 4, 8, 9.
    od[i + 1] = static_cast<std::uint32_t>(czesci.size());
  }
  // Sorting row numbers instead of rows avoids moving the table's cells about; the numbers begin
  // as 0 to n-1 in query order.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (teksty[a] != teksty[b]) return teksty[a] < teksty[b];
    return std::lexicographical_compare(czesci.begin() + od[a], czesci.begin() + od[a + 1],
                                        czesci.begin() + od[b], czesci.begin() + od[b + 1]);
  });
  // The page gets both lists by address, so they and the tables behind them have to stay alive
  // until _tpl returns.
  const tmpl::RowList lista(rows, std::move(order));
  const tmpl::RowList lista_lok(loks);
  ojson page{{"typ", typ},     {"status", status},        {"lok", lok}, {"q", q}, {"sort", sort},
             {"infra", infra}, {"can_edit", _can_edit(r)}};
  return _tpl(r, "urzadzenia.html", std::move(page), {{"rows", &lista}, {"loks", &lista_lok}});
}

// Fills the same template as urzadzenie_edytuj, so it builds an object with the keys of a stored
// device and the starting values of a new one.
web::Response urzadzenie_nowe(web::Request& r) {
  const std::string& lok = r.arg("lok");
  ojson loks = database::db(DB_PATH(), [&](Connection& conn) { return lista_json(_lokalizacje(conn)); });
  // A site number in the address preselects that site in the form; anything else leaves the device
  // without one.
  ojson lokalizacja_id = nullptr;
  if (!lok.empty())
    if (auto id = web::parse_whole_number(utf8::trim(lok))) lokalizacja_id = *id;
  // The id 0 marks a new device: when the form sends it back, urzadzenie_zapisz inserts instead of
  // updating. The other keys are the 18 names in POLA, so a field added there is needed here too.
  ojson d{{"id", 0},
          {"typ", "kamera"},
          {"nazwa", ""},
          {"producent", ""},
          {"model", ""},
          {"numer_seryjny", ""},
          {"mac", ""},
          {"ip", ""},
          {"maska", ""},
          {"brama", ""},
          {"firmware", ""},
          {"status", "aktywne"},
          {"lokalizacja_id", lokalizacja_id},
          {"pozycja", ""},
          {"nr_inwentarzowy", ""},
          {"data_zakupu", ""},
          {"gwarancja_do", ""},
          {"uwagi", ""},
          {"infrastruktura_id", 1}};
  return _tpl(r, "urzadzenie_form.html", {{"d", std::move(d)}, {"loks", std::move(loks)}});
}

// Looks up the device and the sites in one call; an unknown id skips the site list and ends in a
// redirect.
web::Response urzadzenie_edytuj(web::Request& r) {
  const std::int64_t uid = r.path_int("uid");
  auto page = database::db(DB_PATH(), [&](Connection& conn) -> std::optional<ojson> {
    auto d = _urzadzenie(conn, uid);
    if (!d) return std::nullopt;
    return ojson{{"d", std::move(*d)}, {"loks", lista_json(_lokalizacje(conn))}};
  });
  if (!page) return _redirect("/urzadzenia", BRAK_URZADZENIA, "warning");
  return _tpl(r, "urzadzenie_form.html", std::move(*page));
}

// Normalises the form into pola, then inserts a row for id 0 or writes just the changed columns of
// an existing one. Both ways use POLA for the columns, so the names and the bound values keep the
// same order.
web::Response urzadzenie_zapisz(web::Request& r) {
  const std::string login = _login(r);
  const std::int64_t id = r.arg_int("id");
  const std::string& typ = r.arg("typ");
  const std::string& status = r.arg("status");
  // Needs a value for every name in POLA. Reading an absent key with [] quietly creates a null, so
  // a forgotten field would be stored as null without any error.
  ojson pola = ojson::object();
  pola["typ"] = database::contains(database::TYPY_URZADZEN, typ) ? typ : "inne";
  for (const char* k : {"nazwa", "producent", "model", "numer_seryjny"}) pola[k] = utf8::trim(r.arg(k));
  // Brings the usual spellings to one form, so that "aa-bb-cc-00-11-22" becomes
  // "AA:BB:CC:00:11:22" and retyping an address with dashes is not seen as a change. Other
  // separators are left as they are.
  std::string mac = utf8::upper(utf8::trim(r.arg("mac")));
  std::replace(mac.begin(), mac.end(), '-', ':');
  pola["mac"] = mac;
  for (const char* k : {"ip", "maska", "brama", "firmware"}) pola[k] = utf8::trim(r.arg(k));
  pola["status"] = database::contains(database::STATUSY, status) ? status : "aktywne";
  // Blank means no site and is stored as null, a whole number is taken as the site id, and any
  // other text is refused before the database is opened.
  const std::string lok_text = utf8::trim(r.arg("lokalizacja_id"));
  if (lok_text.empty()) {
    pola["lokalizacja_id"] = nullptr;
  } else if (auto lok = web::parse_whole_number(lok_text)) {
    pola["lokalizacja_id"] = *lok;
  } else {
    // Returns to the form it came from: the edit form for a stored device, the empty form for id
    // 0.
    return _redirect(id ? strona(id) + "/edytuj" : std::string("/urzadzenia/nowe"),
                     "Nieprawidłowa lokalizacja.", "warning");
  }
  for (const char* k : {"pozycja", "nr_inwentarzowy", "data_zakupu", "gwarancja_do", "uwagi"})
    pola[k] = utf8::trim(r.arg(k));

  enum class Stan { brak, zajety_adres, zapisane };
  struct Wynik {
    Stan stan = Stan::brak;
    std::int64_t id = 0;
  };
  const Wynik w = database::db(DB_PATH(), [&](Connection& conn) {
    // The last field is filled here because it needs the connection. It has to precede both
    // branches, as each of them goes through all of POLA.
    pola["infrastruktura_id"] = _infra_id(conn, r.arg("infrastruktura_id"), 1);
    Wynik out;
    if (id == 0) {
      std::string cols, marks;
      Params params;
      // Builds the column list, the marks and the values in one pass, so the nth mark always
      // belongs to the nth column. zrodlo is added as a literal after them and has no bound value.
      for (const char* k : POLA) {
        cols += std::string(cols.empty() ? "" : ", ") + k;
        marks += marks.empty() ? "?" : ",?";
        params.push_back(pola[k]);
      }
      conn.execute("INSERT INTO urzadzenia(" + cols + ", zrodlo) VALUES(" + marks + ", 'reczne')", params);
      // Taken before the history entry, since a further insert on the connection could replace it.
      out.id = conn.last_insert_rowid();
      std::string label = pola["nazwa"];
      if (label.empty()) label = pola["model"].get<std::string>();
      if (label.empty()) label = pola["ip"].get<std::string>();
      database::HistoryRefs refs{.urzadzenie_id = out.id, .po = pola};
      // The site is set only when there is one, because reading a null as an integer would throw.
      if (!pola["lokalizacja_id"].is_null()) refs.lokalizacja_id = pola["lokalizacja_id"].get<std::int64_t>();
      database::log_history(conn, "utworzenie", "Dodano ręcznie: " + label, login, refs);
      out.stan = Stan::zapisane;
      return out;
    }
    auto stored = conn.query_one("SELECT * FROM urzadzenia WHERE id=?", {id});
    if (!stored) return out;
    out.id = id;
    const std::string ip = pola["ip"];
    // Looks for another device of the same type with this address, leaving out the device itself
    // and liquidated ones. Blank addresses are not compared, so several devices may have none. The
    // test runs before the UPDATE, and a clash leaves the row as it was.
    if (!ip.empty() &&
        conn.query_one("SELECT 1 FROM urzadzenia WHERE ip=? AND typ=? AND id<>? AND status<>'zlikwidowane'",
                       {ip, pola["typ"], id})) {
      out.stan = Stan::zajety_adres;
      return out;
    }
    // Compares field by field with the stored row. A stored NULL and a submitted "" count as
    // equal, so opening and saving an untouched form doesn't turn every empty column into a
    // change.
    std::vector<const char*> changed;
    for (const char* k : POLA)
      if (porownywalna((*stored)[k]) != porownywalna(pola[k])) changed.push_back(k);
    out.stan = Stan::zapisane;
    // Saving without changes still counts as saved, but it leaves zrodlo and the change time alone
    // and adds no history entry.
    if (changed.empty()) return out;
    std::string sets;
    Params params;
    for (const char* k : changed) {
      sets += std::string(sets.empty() ? "" : ", ") + k + "=?";
      params.push_back(pola[k]);
    }
    // The id is bound last because its mark, in the WHERE clause, follows all those of the SET
    // list.
    params.emplace_back(id);
    conn.execute("UPDATE urzadzenia SET " + sets +
                     ", zrodlo='reczne', zmodyfikowano=datetime('now','localtime') WHERE id=?",
                 params);
    // Searching with a string_view compares the text of the names; two const char pointers would
    // be compared by address.
    auto zmienione = [&](std::string_view k) {
      return std::find(changed.begin(), changed.end(), k) != changed.end();
    };
    // A new site, a new status and the remaining fields are each recorded as a separate kind of
    // entry, so one save can add up to three.
    if (zmienione("lokalizacja_id")) {
      database::HistoryRefs refs{.urzadzenie_id = id,
                                 .przed = ojson{{"lokalizacja_id", (*stored)["lokalizacja_id"]}},
                                 .po = ojson{{"lokalizacja_id", pola["lokalizacja_id"]}}};
      // When the device is taken off its site there is no new site to file the entry under, and
      // the reference stays unset.
      if (!pola["lokalizacja_id"].is_null()) refs.lokalizacja_id = pola["lokalizacja_id"].get<std::int64_t>();
      database::log_history(conn, "przeniesienie", "Zmiana lokalizacji w edycji", login, refs);
    }
    if (zmienione("status")) {
      database::log_history(
          conn, "status",
          "Status: " +
              std::string(database::label_of(database::ETYKIETY_STATUSU, _tekst((*stored)["status"]))) +
              " → " + std::string(database::label_of(database::ETYKIETY_STATUSU, _tekst(pola["status"]))),
          login, {.urzadzenie_id = id});
    }
    std::string names;
    ojson przed = ojson::object(), po = ojson::object();
    for (const char* k : changed) {
      // These two already have entries of their own above, so they are kept out of the general
      // one.
      if (std::string_view(k) == "lokalizacja_id" || std::string_view(k) == "status") continue;
      names += std::string(names.empty() ? "" : ", ") + k;
      przed[k] = (*stored)[k];
      po[k] = pola[k];
    }
    // The list is empty when only the site or the status changed, and then no general entry is
    // written.
    if (!names.empty())
      database::log_history(conn, "edycja", "Edycja danych: " + names, login,
                            {.urzadzenie_id = id, .przed = przed, .po = po});
    return out;
  });
  switch (w.stan) {
    case Stan::brak:
      return _redirect("/urzadzenia", BRAK_URZADZENIA, "warning");
    case Stan::zajety_adres:
      return _redirect(strona(id),
                       "Adres " + pola["ip"].get<std::string>() + " ma już inne urządzenie tego typu.",
                       "warning");
    case Stan::zapisane:
      // Also reached when nothing had changed, so such a save is audited and confirmed like any
      // other.
      break;
  }
  database::audit(login, "urzadzenie_zapisane",
                  "id=" + std::to_string(w.id) + " " + pola["nazwa"].get<std::string>(), "", DB_PATH());
  return _redirect(strona(w.id), "Zapisano.");
}

// Gathers the device's data in one database call. The page's own content is returned as JSON,
// while the two pickers go into tables declared outside the callback, because the row lists use
// them after it has ended.
web::Response urzadzenie(web::Request& r) {
  const std::int64_t uid = r.path_int("uid");
  tmpl::Table loks, inne;  // the pickers: every site and every other device
  auto page = database::db(DB_PATH(), [&](Connection& conn) -> std::optional<ojson> {
    auto d = _urzadzenie(conn, uid);
    if (!d) return std::nullopt;
    (*d)["dane"] = database::device_json(*d);
    ojson out = ojson::object();
    out["d"] = std::move(*d);
    // Assignments in which this device is the camera, with the host's details. The next query
    // takes the opposite side, where the device is the host.
    out["prz_kam"] = lista_json(
        conn.query("SELECT p.*, h.nazwa host_nazwa, h.ip host_ip, h.typ host_typ FROM przypisania p "
                   "JOIN urzadzenia h ON "
                   "h.id=p.host_id WHERE p.kamera_id=? ORDER BY p.typ, p.numer",
                   {uid}));
    // The LEFT JOIN keeps a channel to which no existing camera is assigned; its camera columns
    // are null.
    out["prz_host"] = lista_json(conn.query(
        "SELECT p.*, k.nazwa kam_nazwa, k.status kam_status FROM przypisania p LEFT JOIN urzadzenia k ON "
        "k.id=p.kamera_id WHERE p.host_id=? ORDER BY p.numer, p.id",
        {uid}));
    // The device may be at either end of a connection, so its id is bound twice and the names,
    // addresses and sites of both ends are fetched.
    ojson pol = lista_json(conn.query(
        "SELECT p.*, ua.nazwa an, ub.nazwa bn, ua.ip aip, ub.ip bip, la.nazwa aln, lb.nazwa bln FROM "
        "polaczenia p "
        "JOIN urzadzenia ua ON ua.id=p.a_id JOIN urzadzenia ub ON ub.id=p.b_id LEFT JOIN lokalizacje la ON "
        "la.id=ua.lokalizacja_id LEFT JOIN lokalizacje lb ON lb.id=ub.lokalizacja_id WHERE p.a_id=? OR "
        "p.b_id=? "
        "ORDER BY p.typ",
        {uid, uid}));
    // The parsed parameters are placed beside the raw column, and text that can't be parsed gives
    // an empty object, so one damaged row doesn't keep the page from opening. The measurements
    // below are treated the same way.
    for (auto& p : pol) p["par"] = json_dla_strony(p["parametry_json"]);
    out["pol"] = std::move(pol);
    out["hist"] = lista_json(
        conn.query("SELECT * FROM historia WHERE urzadzenie_id=? ORDER BY id DESC LIMIT 100", {uid}));
    out["zdj"] =
        lista_json(conn.query("SELECT * FROM zdjecia WHERE urzadzenie_id=? ORDER BY id DESC", {uid}));
    loks = _lokalizacje_tabela(conn);
    // Read from the pickers' index ix_urz_wybor (its condition includes "nazwa IS NOT NULL");
    // equal type and name by id, as the scan and sort gave them.
    inne = conn.query_table(
        "SELECT id, nazwa, typ, ip FROM urzadzenia WHERE id<>? AND status<>'zlikwidowane' "
        "AND nazwa IS NOT NULL ORDER BY typ, nazwa, id",
        {uid});
    ojson pomiary = lista_json(
        conn.query("SELECT * FROM pomiary WHERE urzadzenie_id=? ORDER BY id DESC LIMIT 30", {uid}));
    for (auto& m : pomiary) m["w"] = json_dla_strony(m["wartosci_json"]);
    out["pomiary"] = std::move(pomiary);
    // The condition on stan is the one of the partial index ix_al_urz_niezamkniete: only the
    // device's alerts that are not closed are read.
    out["alerty"] = lista_json(conn.query(
        "SELECT * FROM alerty WHERE urzadzenie_id=? AND stan<>'zamkniety' ORDER BY id DESC", {uid}));
    return out;
  });
  if (!page) return _redirect("/urzadzenia", BRAK_URZADZENIA, "warning");
  (*page)["can_edit"] = _can_edit(r);
  const tmpl::RowList l_loks(loks), l_inne(inne);
  return _tpl(r, "urzadzenie.html", std::move(*page), {{"loks", &l_loks}, {"inne", &l_inne}});
}

// Changes the status, records it with the reason and, for two of the statuses, switches off the
// device's connections, all in one database call.
web::Response urzadzenie_status(web::Request& r) {
  const std::string login = _login(r);
  const std::int64_t uid = r.path_int("uid");
  const std::string& status = r.arg("status");
  const std::string& powod = r.arg("powod");
  // Unlike urzadzenie_zapisz, which replaces an unknown status with "aktywne", this handler
  // refuses it before opening the database.
  if (!database::contains(database::STATUSY, status))
    return _redirect(strona(uid), "Nieznany status.", "warning");
  const bool found = database::db(DB_PATH(), [&](Connection& conn) {
    auto d = conn.query_one("SELECT * FROM urzadzenia WHERE id=?", {uid});
    if (!d) return false;
    conn.execute(
        "UPDATE urzadzenia SET status=?, zrodlo='reczne', zmodyfikowano=datetime('now','localtime') WHERE "
        "id=?",
        {status, uid});
    // Taken from the row read before the UPDATE, so the history text shows the old label on the
    // left of the arrow and the new one on the right.
    const std::string stary = _tekst((*d)["status"]);
    std::string opis = std::string(database::label_of(database::ETYKIETY_STATUSU, stary)) + " → " +
                       std::string(database::label_of(database::ETYKIETY_STATUSU, status));
    if (!powod.empty()) opis += " — " + powod;
    // Adds the site only if the device has one, which also puts the entry in that site's history.
    database::HistoryRefs refs{.urzadzenie_id = uid,
                               .przed = ojson{{"status", (*d)["status"]}},
                               .po = ojson{{"status", status}, {"powod", powod}}};
    if ((*d)["lokalizacja_id"].is_number_integer())
      refs.lokalizacja_id = (*d)["lokalizacja_id"].get<std::int64_t>();
    // Liquidation is recorded as its own kind of entry; every other change is of the kind
    // "status".
    database::log_history(conn, status == "zlikwidowane" ? "likwidacja" : "status", opis, login, refs);
    // A liquidated or stored device can't carry a live link, so its active connections at either
    // end become inactive. Only active ones are touched, and a later return to "aktywne" does not
    // switch them on again.
    if (status == "zlikwidowane" || status == "magazyn")
      conn.execute(
          "UPDATE polaczenia SET stan='nieaktywne', zmodyfikowano=datetime('now','localtime') WHERE (a_id=? "
          "OR "
          "b_id=?) AND stan='aktywne'",
          {uid, uid});
    return true;
  });
  if (!found) return _redirect("/urzadzenia", BRAK_URZADZENIA, "warning");
  database::audit(login, "zmiana_statusu", "id=" + std::to_string(uid) + " " + status + " " + powod, "",
                  DB_PATH());
  return _redirect(strona(uid), "Status zmieniony.");
}

// Returns the target's name from the callback for the audit record and the message; an empty
// result stands for a missing device as well as a missing target, which share one warning.
web::Response urzadzenie_przenies(web::Request& r) {
  const std::string login = _login(r);
  const std::int64_t uid = r.path_int("uid");
  const std::int64_t cel = r.arg_int("lokalizacja_id");
  const std::string& pozycja = r.arg("pozycja");
  const std::string& powod = r.arg("powod");
  auto nazwa = database::db(DB_PATH(), [&](Connection& conn) -> std::optional<std::string> {
    // The joined site name is needed for the "from" part of the history text; the LEFT JOIN still
    // finds a device that has no site yet.
    auto d = conn.query_one(
        "SELECT u.*, l.nazwa ln FROM urzadzenia u LEFT JOIN lokalizacje l ON l.id=u.lokalizacja_id WHERE "
        "u.id=?",
        {uid});
    // A soft-deleted site is not accepted as a target, and both lookups are checked before
    // anything is written.
    auto target = conn.query_one("SELECT nazwa FROM lokalizacje WHERE id=? AND usunieta=0", {cel});
    if (!d || !target) return std::nullopt;
    const std::string cel_nazwa = _tekst((*target)["nazwa"]);
    std::string nowa_pozycja = utf8::trim(pozycja);
    // A blank position keeps the stored one, so a move can't clear it.
    if (nowa_pozycja.empty()) nowa_pozycja = _tekst((*d)["pozycja"]);
    conn.execute(
        "UPDATE urzadzenia SET lokalizacja_id=?, pozycja=?, zrodlo='reczne', "
        "zmodyfikowano=datetime('now','localtime') WHERE id=?",
        {cel, nowa_pozycja, uid});
    const std::string ln = _tekst((*d)["ln"]);
    // A device without a previous site shows a dash: "Przeniesiono: — → Magazyn".
    std::string opis = "Przeniesiono: " + (ln.empty() ? std::string("—") : ln) + " → " + cel_nazwa;
    if (!powod.empty()) opis += " — " + powod;
    database::log_history(conn, "przeniesienie", opis, login,
                          {.urzadzenie_id = uid,
                           .lokalizacja_id = cel,
                           .przed = ojson{{"lokalizacja", (*d)["ln"]}, {"pozycja", (*d)["pozycja"]}},
                           .po = ojson{{"lokalizacja", cel_nazwa}, {"pozycja", pozycja}}});
    return cel_nazwa;
  });
  if (!nazwa) return _redirect(strona(uid), "Nie ma takiego urządzenia albo lokalizacji.", "warning");
  database::audit(login, "przeniesienie", "id=" + std::to_string(uid) + " → " + *nazwa, "", DB_PATH());
  return _redirect(strona(uid), "Przeniesiono do „" + *nazwa + "”.");
}

// Leaves the database part to usun_urzadzenie, whose result brings back the label, the counts for
// the message and the names of the photo files still to be deleted.
web::Response urzadzenie_usun(web::Request& r) {
  const std::string login = _login(r);
  const std::int64_t uid = r.path_int("uid");
  const std::string& powod = r.arg("powod");
  const bool wyklucz = !r.arg("wyklucz").empty();
  auto wynik = database::db(DB_PATH(), [&](Connection& conn) {
    return database::usun_urzadzenie(conn, uid, login, utf8::trim(powod), wyklucz);
  });
  if (!wynik) return _redirect("/urzadzenia", BRAK_URZADZENIA, "warning");
  // Files go only after the database call has returned: if the deletion failed and was rolled
  // back, the device would still need its photos.
  usun_pliki((*wynik)["pliki"]);
  const std::string etykieta = _tekst((*wynik)["etykieta"]);
  database::audit(login, "urzadzenie_usuniete", etykieta + " " + powod + " " + (wyklucz ? "wykluczone" : ""),
                  "", DB_PATH());
  return _redirect("/urzadzenia", "Usunięto " + etykieta +
                                      " (połączeń: " + value_text((*wynik)["polaczenia"]) +
                                      ", kanałów: " + value_text((*wynik)["przypisania"]) + ")" +
                                      (wyklucz ? " — nie wróci przy imporcie." : "."));
}

// Deletes a batch in one database call. A failure partway therefore concerns the whole batch, and
// no photo file has been touched by then.
web::Response urzadzenia_usun_wiele(web::Request& r) {
  const std::string login = _login(r);
  const web::Params& form = r.form();
  std::vector<std::int64_t> ids;
  // Values that _cyfry doesn't accept are dropped silently; if none remain, the handler stops
  // before opening the database.
  for (const auto& v : form.get_all("ids"))
    if (auto id = _cyfry(v)) ids.push_back(*id);
  const std::string powod = utf8::trim(form.get_or("powod", ""));
  const bool wyklucz = !form.get_or("wyklucz", "").empty();
  if (ids.empty()) return _redirect("/urzadzenia", "Nie zaznaczono urządzeń.", "warning");
  std::int64_t n = 0;
  ojson pliki = ojson::array();
  database::db(DB_PATH(), [&](Connection& conn) {
    for (std::int64_t id : ids) {
      auto wynik = database::usun_urzadzenie(conn, id, login, powod, wyklucz);
      // A device that no longer exists, perhaps deleted meanwhile in another window, is passed
      // over and not counted, so the message may show fewer devices than were ticked.
      if (!wynik) continue;
      ++n;
      // File names from all the devices are only collected here and removed in one go after the
      // call.
      for (const auto& p : (*wynik)["pliki"]) pliki.push_back(p);
    }
  });
  usun_pliki(pliki);
  // One audit record covers the batch with its count and reason; the single devices are not listed
  // in it.
  database::audit(login, "urzadzenia_usuniete",
                  std::to_string(n) + " szt.; " + powod + "; " + (wyklucz ? "wykluczone" : ""), "",
                  DB_PATH());
  return _redirect("/urzadzenia", "Usunięto " + std::to_string(n) + " urządzeń" +
                                      (wyklucz ? " i wykluczono z importu." : "."));
}

}  // namespace kolvarine::portal
