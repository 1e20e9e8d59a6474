// The route table: every route of the web application in registration order, one line each.
// It sits above the page groups (core/, sites_devices/, links_map/, pages/), which only define
// their handlers. Routes are tried after the two mounts; the first whose path and method match
// handles the request, so a fixed segment registered before a parameter at the same place wins
// ("/urzadzenia/nowe" before "/urzadzenia/{uid}").
#include "portal/core/app.hpp"
#include "portal/core/core.hpp"
#include "portal/links_map/links_map.hpp"
#include "portal/links_map/mapa.hpp"
#include "portal/pages/admin.hpp"
#include "portal/pages/import.hpp"
#include "portal/pages/monitor_strona.hpp"
#include "portal/pages/odkrywanie.hpp"
#include "portal/pages/raporty.hpp"
#include "portal/pages/strony.hpp"
#include "portal/pages/test_mail.hpp"
#include "portal/sites_devices/sites_devices.hpp"

namespace kolvarine::portal {

void register_routes(web::App& app) {
  using web::form;
  using web::form_int;
  using web::form_int_required;
  using web::form_required;
  using web::query;
  using web::query_int;

  // Sign-in, sign-out, the demo entry, the own password change and the dashboard.
  app.get("/login", login_form);
  app.post("/login", login, {form("login"), form("password"), form("next", "/")});
  app.get("/demo", demo_wejscie, {query("dalej", "/")});
  app.get("/logout", logout);
  app.get("/zmien-haslo", zmien_haslo_form);
  app.post("/zmien-haslo", zmien_haslo, {form("stare"), form("nowe"), form("nowe2")});
  app.get("/", pulpit);

  // Sites.
  app.get("/lokalizacje", lokalizacje, {query("q"), query("tylko"), query("infra")});
  app.post("/lokalizacje/dodaj", lokalizacja_dodaj,
           {form_required("nazwa"), form("typ", "inne"), form("adres"), form("lat"), form("lon"),
            form("opis"), form("dostep"), form("infrastruktura_id", "1")});
  app.get("/lokalizacje/{lid}", lokalizacja);
  app.post("/lokalizacje/{lid}/edytuj", lokalizacja_edytuj,
           {form_required("nazwa"), form("typ", "inne"), form("adres"), form("lat"), form("lon"),
            form("opis"), form("dostep"), form("potwierdzona"), form("infrastruktura_id")});
  app.post("/lokalizacje/{lid}/potwierdz", lokalizacja_potwierdz);
  app.post("/lokalizacje/{lid}/scal", lokalizacja_scal, {form_int_required("cel_id")});
  app.post("/lokalizacje/{lid}/polacz", lokalizacja_polacz,
           {form_int_required("cel_id"), form("typ", "swiatlowod"), form("uwagi"), form("dlugosc_m"),
            form("wlokna")});
  app.post("/lokalizacje/{lid}/usun", lokalizacja_usun);

  // Devices and photos. The photo routes read their body themselves, with a limit set from the
  // photo size setting.
  app.get("/urzadzenia", urzadzenia,
          {query("typ"), query("status"), query("lok"), query("q"), query("sort", "ip"), query("infra")});
  app.get("/urzadzenia/nowe", urzadzenie_nowe, {query("lok")});
  app.post("/urzadzenia/zapisz", urzadzenie_zapisz,
           {form_int("id", 0), form("typ", "inne"), form("nazwa"), form("producent"), form("model"),
            form("numer_seryjny"), form("mac"), form("ip"), form("maska"), form("brama"), form("firmware"),
            form("status", "aktywne"), form("lokalizacja_id"), form("pozycja"), form("nr_inwentarzowy"),
            form("data_zakupu"), form("gwarancja_do"), form("uwagi"), form("infrastruktura_id", "1")});
  app.get("/urzadzenia/{uid}", urzadzenie);
  app.get("/urzadzenia/{uid}/edytuj", urzadzenie_edytuj);
  app.post("/urzadzenia/{uid}/status", urzadzenie_status, {form_required("status"), form("powod")});
  app.post("/urzadzenia/{uid}/przenies", urzadzenie_przenies,
           {form_int_required("lokalizacja_id"), form("pozycja"), form("powod")});
  app.post("/urzadzenia/{uid}/zdjecie", urzadzenie_zdjecie);
  app.post("/lokalizacje/{lid}/zdjecie", lokalizacja_zdjecie);
  app.post("/zdjecia/{zid}/usun", zdjecie_usun);
  app.post("/urzadzenia/{uid}/usun", urzadzenie_usun, {form("powod"), form("wyklucz")});
  app.post("/urzadzenia/usun-wiele", urzadzenia_usun_wiele);

  // Infrastructures, exclusions, the device record, links, channels and the map.
  app.get("/infrastruktury", infrastruktury_page);
  app.post("/infrastruktury/dodaj", infrastruktura_dodaj,
           {form_required("nazwa"), form("skrot"), form("kolor", "#6f42c1"), form("opis"), form("kontakt")});
  app.post("/infrastruktury/{iid}/edytuj", infrastruktura_edytuj,
           {form_required("nazwa"), form("skrot"), form("kolor"), form("opis"), form("kontakt"),
            form("aktywna"), form("alert_email")});
  app.post("/urzadzenia/przenies-infra", urzadzenia_przenies_infra);
  app.get("/wykluczenia", wykluczenia);
  app.post("/wykluczenia/dodaj", wykluczenie_dodaj, {form("ip"), form("mac"), form("nazwa"), form("powod")});
  app.post("/wykluczenia/{wid}/usun", wykluczenie_usun);
  app.get("/urzadzenia/{uid}/protokol", protokol);
  app.get("/polaczenia", polaczenia, {query("typ"), query("stan", "aktywne")});
  app.post("/polaczenia/dodaj", polaczenie_dodaj,
           {form_int_required("a_id"), form("a_port"), form_int_required("b_id"), form("b_port"),
            form("typ", "utp"), form("uwagi"), form("parametry"), form("back", "/polaczenia")});
  app.post("/polaczenia/{pid}/stan", polaczenie_stan,
           {form("stan", "nieaktywne"), form("back", "/polaczenia")});
  app.post("/polaczenia/{pid}/usun", polaczenie_usun, {form("back", "/polaczenia")});
  app.get("/kanaly", kanaly);
  app.post("/przypisania/{pid}/uwagi", przypisanie_uwagi, {form("uwagi"), form("back", "/kanaly")});
  app.get("/mapa", mapa);
  app.get("/api/mapa.json", mapa_json);
  app.post("/api/lokalizacje/{lid}/gps", lokalizacja_gps);

  // Monitoring and alerts, and the test e-mail of the alarm mail settings.
  app.get("/monitor", monitor_page, {query("stan", "otwarty"), query("kategoria"), query("infra")});
  app.post("/monitor/sprawdz", monitor_sprawdz, {form("zrodlo", "siec")});
  app.get("/api/monitor/stan", monitor_stan);
  app.post("/alerty/{aid}/zamknij", alert_zamknij, {form("back", "/monitor")});
  app.post("/alerty/{aid}/akceptuj", alert_akceptuj, {form("back", "/monitor")});
  app.post("/ustawienia/test-mail", ustawienia_test_mail);

  // Discovery and the found devices.
  app.get("/odkrywanie", odkrywanie_page, {query("stan", "nowe")});
  app.post("/odkrywanie/skanuj", odkrywanie_skanuj, {form("zrodlo", "siec")});
  app.get("/api/odkrywanie/stan", odkrywanie_stan);
  app.post("/odkryte/{oid}/dodaj", odkryte_dodaj,
           {form("typ", "inne"), form("nazwa"), form("lokalizacja_id"), form("pozycja"), form("uwagi")});
  app.post("/odkryte/{oid}/wyklucz", odkryte_wyklucz, {form("powod")});
  app.post("/odkryte/{oid}/odloz", odkryte_odloz);
  app.post("/odkryte/{oid}/przywroc", odkryte_przywroc);

  // History, search and the warehouse.
  app.get("/historia", historia, {query("typ"), query("q"), query_int("limit", 200)});
  app.get("/szukaj", szukaj, {query("q")});
  app.get("/magazyn", magazyn);

  // Reports and the CSV export.
  app.get("/raporty", raporty);
  app.get("/raporty/wykaz.pdf", raport_wykaz_pdf, {query("wszystkie")});
  app.get("/raporty/urzadzenia.pdf", raport_urzadzenia_pdf,
          {query("typ"), query("status"), query("lok"), query("q")});
  app.get("/raporty/alerty.pdf", raport_alerty_pdf, {query("infra")});
  app.get("/urzadzenia/{uid}/protokol.pdf", protokol_pdf);
  app.get("/lokalizacje/{lid}/karta.pdf", karta_lokalizacji_pdf);
  app.get("/raporty/urzadzenia.csv", raport_csv);

  // Users, settings and backups.
  app.get("/uzytkownicy", uzytkownicy);
  app.post("/uzytkownicy/dodaj", uzytkownik_dodaj,
           {form_required("login"), form_required("haslo"), form("rola", "podglad")});
  app.post("/uzytkownicy/{uid}/usun", uzytkownik_usun);
  app.post("/uzytkownicy/{uid}/haslo", uzytkownik_haslo, {form_required("haslo")});
  app.post("/uzytkownicy/{uid}/rola", uzytkownik_rola, {form("rola", "podglad")});
  app.get("/ustawienia", ustawienia);
  app.post("/ustawienia", ustawienia_zapisz);
  app.post("/ustawienia/backup", ustawienia_backup);
  app.get("/api/backup", api_backup);

  // The audit log, the import, the manual and the identity endpoint.
  app.get("/audyt", audyt);
  app.get("/import", import_form);
  app.post("/import", import_run);
  app.get("/instrukcja", instrukcja);
  // A fixed text: answered on the transport's I/O thread.
  app.get("/api/ping", [](web::Request&) { return ping(); }).never_blocks();
}

}  // namespace kolvarine::portal
