// The discovery pages. The page reads in one connection and writes nothing; every decision on a
// found device writes in one transaction of its own.
#include "portal/pages/odkrywanie.hpp"

#include "database/database.hpp"
#include "lib/json_read.hpp"
#include "lib/utf8.hpp"
#include "odkrywanie/ewidencja.hpp"
#include "odkrywanie/skan.hpp"
#include "odkrywanie/zrodlo_plikow.hpp"
#include "odkrywanie/zrodlo_sieci.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kolvarine::portal {

namespace {

// One slot for the whole process, created empty on first use. No lock guards it, so it must not be
// replaced while a request may be reading it.
StarterOdkrywania& starter_slot() {
  static StarterOdkrywania starter;
  return starter;
}

bool uruchom(std::unique_ptr<odkrywanie::ZrodloOdkrywania> zrodlo, const std::string& login) {
  // An empty std::function tests false, which selects the real background start. Just one of the
  // two branches runs, so the source is moved once and belongs to whichever starter was called.
  if (const StarterOdkrywania& s = starter_slot()) return s(std::move(zrodlo), login);
  return odkrywanie::uruchom_w_tle(std::move(zrodlo), login, DB_PATH());
}

// The evidence list of a found device. An empty or missing column gives []; so does text that is
// not a JSON list, so that one damaged row cannot take the whole page down with it.
ojson dowody_of(const ojson& row) {
  // Both fallbacks give an array, so the page can loop over the evidence without checking its
  // type: "" and {"a":1} both end as [], while ["x"] is kept as it is.
  const std::string text = json::member_string(row, "dowody_json");
  if (text.empty()) return ojson::array();
  std::optional<ojson> parsed = try_parse_json(text);
  if (!parsed || !parsed->is_array()) return ojson::array();
  return std::move(*parsed);
}

// Rows in address order; equal keys (one address twice, or addresses that do not parse) keep
// their order, newest first. Each key is computed once.
ojson by_address(database::Rows rows) {
  // keys[i] belongs to rows[i] for the whole function. That is why the sort below rearranges
  // indexes and leaves both vectors in place.
  std::vector<std::vector<std::int64_t>> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) keys.push_back(database::ip_sort_key(r.contains("ip") ? r["ip"] : ojson()));
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Vectors compare element by element. With keys {3}, {1}, {3} the order 0, 1, 2 becomes 1, 0, 2:
  // the two equal keys stay in query order, which an unstable sort would not promise.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  ojson out = ojson::array();
  // Every index occurs once in order, so no row is read again after it has been moved out.
  for (std::size_t i : order) out.push_back(std::move(rows[i]));
  return out;
}

// Shared by postponing and restoring. The update does not look at the present state, and an oid
// without a row changes nothing and raises no error.
void set_stan(std::int64_t oid, const char* stan) {
  database::db(DB_PATH(), [&](database::Connection& c) {
    c.execute("UPDATE odkryte SET stan = ? WHERE id = ?", {stan, oid});
  });
}

}  // namespace

void set_starter_odkrywania_for_tests(StarterOdkrywania starter) { starter_slot() = std::move(starter); }

web::Response odkrywanie_page(web::Request& request) {
  const std::string& stan = request.arg("stan");
  database::Rows rows;
  ojson liczby = ojson::object();
  ojson rundy = ojson::array();
  ojson loks = ojson::array();
  database::db(DB_PATH(), [&](database::Connection& c) {
    // The limit picks the 500 newest finds by id, and by_address sorts only those afterwards.
    // Sorting by address in the query instead would change which rows are shown, not just their
    // order.
    rows = stan.empty() ? c.query("SELECT * FROM odkryte ORDER BY id DESC LIMIT 500")
                        : c.query("SELECT * FROM odkryte WHERE stan = ? ORDER BY id DESC LIMIT 500", {stan});
    for (auto& r : rows) r["dowody"] = dowody_of(r);
    // These counts cover the whole table, whatever the stan filter or the 500-row limit, so they
    // can exceed the number of rows listed. A state without rows has no key in liczby.
    for (const auto& r : c.query("SELECT stan, COUNT(*) AS n FROM odkryte GROUP BY stan")) {
      liczby[value_text(r["stan"])] = r["n"];
    }
    for (auto& r : c.query("SELECT ts, opis, uzytkownik FROM historia WHERE typ = 'odkrywanie' "
                           "ORDER BY id DESC LIMIT 8")) {
      rundy.push_back(std::move(r));
    }
    for (auto& l : _lokalizacje(c)) loks.push_back(std::move(l));
  });
  return _tpl(request, "odkrywanie.html",
              ojson{{"rows", by_address(std::move(rows))},
                    {"stan", stan},
                    {"liczby", std::move(liczby)},
                    {"rundy", std::move(rundy)},
                    {"loks", std::move(loks)},
                    {"odk", odkrywanie::stan_kopia()},
                    {"zakresy", database::get_setting("zakresy_ip", "", DB_PATH())},
                    {"can_edit", _can_edit(request)}});
}

web::Response odkrywanie_skanuj(web::Request& request) {
  const std::string login = _login(request);
  const std::string& zrodlo = request.arg("zrodlo");
  // The dump source reads its files here, in the request, so a damaged export fails the start
  // itself; the network source touches nothing until the worker runs.
  std::unique_ptr<odkrywanie::ZrodloOdkrywania> source;
  // Only the exact text "pliki" selects the dump source; an empty or unknown value starts the
  // network scan.
  if (zrodlo == "pliki") {
    source = std::make_unique<odkrywanie::ZrodloPlikowOdkrywanie>();
  } else {
    source = std::make_unique<odkrywanie::ZrodloSieciOdkrywanie>();
  }
  // The source is handed over here and must not be used afterwards. A refusal returns before the
  // audit call, so only scans that really started are recorded.
  if (!uruchom(std::move(source), login)) return _redirect("/odkrywanie", "Skan już trwa.", "warning");
  database::audit(login, "odkrywanie_start", zrodlo, "", DB_PATH());
  return _redirect("/odkrywanie", "Skan uruchomiony w tle — strona odświeży się sama.", "success");
}

web::Response odkrywanie_stan(web::Request&) { return web::Response::json(odkrywanie::stan_kopia()); }

web::Response odkryte_dodaj(web::Request& request) {
  const std::int64_t oid = request.path_int("oid");
  const std::string login = _login(request);
  std::string typ = request.arg("typ");
  // The form value is checked against the known device types, so an unknown or empty one is stored
  // as "inne" rather than refused.
  if (!database::contains(database::TYPY_URZADZEN, typ)) typ = "inne";
  const std::string nazwa = utf8::trim(request.arg("nazwa"));
  const std::string lok_text = utf8::trim(request.arg("lokalizacja_id"));
  const std::string pozycja = utf8::trim(request.arg("pozycja"));
  const std::string uwagi = utf8::trim(request.arg("uwagi"));
  const std::optional<std::int64_t> id = database::db(DB_PATH(), [&](database::Connection& c) {
    // Stays empty when the form names no site, and the device is then added without one. Blanks
    // alone count as no site, because the text was trimmed above.
    std::optional<std::int64_t> lok;
    if (!lok_text.empty()) {
      // Not a whole number within 64 bits: a server error before anything is written.
      lok = web::parse_whole_number(lok_text);
      if (!lok) throw std::invalid_argument("lokalizacja_id nie jest liczbą całkowitą");
    }
    return odkrywanie::dodaj_do_ewidencji(c, oid, login, typ, nazwa, lok, pozycja, uwagi);
  });
  // An empty result means there was no such found item. It has to be tested before *id is used in
  // the audit text and in the redirect.
  if (!id) return _redirect("/odkrywanie", "Nie ma takiej pozycji.", "warning");
  // Written after the database call has finished, since the id of the new device is known only
  // then. Item 7 added as device 42 is recorded as "7 → urządzenie 42".
  database::audit(login, "odkryte_dodane", std::to_string(oid) + " → urządzenie " + std::to_string(*id), "",
                  DB_PATH());
  return _redirect("/urzadzenia/" + std::to_string(*id),
                   "Dodano do ewidencji. Uzupełnij lokalizację i dane, jeśli trzeba.", "success");
}

web::Response odkryte_wyklucz(web::Request& request) {
  const std::int64_t oid = request.path_int("oid");
  const std::string login = _login(request);
  std::string powod = utf8::trim(request.arg("powod"));
  if (powod.empty()) powod = "sprzęt obcy (z odkrywania)";
  database::db(DB_PATH(), [&](database::Connection& c) {
    const auto o = c.query_one("SELECT ip, mac, model, nazwa_sugestia FROM odkryte WHERE id = ?", {oid});
    if (!o) return;
    // The exclusion is named after the suggestion if there is one, otherwise after the model. NULL
    // and "" both count as no suggestion: an empty suggestion with model "X1" stores "X1" as
    // nazwa.
    const ojson& sugestia = (*o)["nazwa_sugestia"];
    const bool ma_nazwe =
        sugestia.is_string() ? !sugestia.get_ref<const std::string&>().empty() : !sugestia.is_null();
    // The exclusion row and the state change belong to one transaction. Split apart, a failure
    // between them could leave an item marked as excluded with no row in wykluczenia.
    c.execute("INSERT INTO wykluczenia (ip, mac, nazwa, powod, uzytkownik) VALUES (?, ?, ?, ?, ?)",
              {(*o)["ip"], (*o)["mac"], ma_nazwe ? sugestia : (*o)["model"], powod, login});
    c.execute("UPDATE odkryte SET stan = 'wykluczone' WHERE id = ?", {oid});
  });
  return _redirect("/odkrywanie", "Wykluczono — kolejne skany to pominą.", "success");
}

web::Response odkryte_odloz(web::Request& request) {
  set_stan(request.path_int("oid"), "odlozone");
  return _redirect("/odkrywanie", "Odłożone — zostaje na liście „odłożone”.", "success");
}

// The redirect opens the list filtered to "nowe", the state just set, so the restored item appears
// among the new ones if it is within the newest 500.
web::Response odkryte_przywroc(web::Request& request) {
  set_stan(request.path_int("oid"), "nowe");
  return _redirect("/odkrywanie?stan=nowe", "Przywrócono do nowych.", "success");
}

}  // namespace kolvarine::portal
