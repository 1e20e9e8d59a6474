// The route table: every route registered once, in the application's documented order, so that
// a fixed segment stands before a parameter at the same place.
#include "lib/web/app.hpp"
#include "portal/core/app.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace kolvarine;

namespace {

using MethodPath = std::pair<std::string, std::string>;

// Every route of the web application, method and path, in registration order.
const std::vector<MethodPath>& route_table() {
  // The table is a function-local static, built on the first call and returned by reference, so
  // calling route_table() inside a loop copies nothing. Position is part of the data: a new route
  // goes in at the place where register_routes adds it, not at the end or in alphabetical order.
  // GET /urzadzenia/nowe has to come before GET /urzadzenia/{uid}, since the text "nowe" fits the
  // {uid} place too.
  static const std::vector<MethodPath> table{
      {"GET", "/login"},
      {"POST", "/login"},
      {"GET", "/demo"},
      {"GET", "/logout"},
      {"GET", "/zmien-haslo"},
      {"POST", "/zmien-haslo"},
      {"GET", "/"},
      {"GET", "/lokalizacje"},
      {"POST", "/lokalizacje/dodaj"},
      {"GET", "/lokalizacje/{lid}"},
      {"POST", "/lokalizacje/{lid}/edytuj"},
      {"POST", "/lokalizacje/{lid}/potwierdz"},
      {"POST", "/lokalizacje/{lid}/scal"},
      {"POST", "/lokalizacje/{lid}/polacz"},
      {"POST", "/lokalizacje/{lid}/usun"},
      {"GET", "/urzadzenia"},
      {"GET", "/urzadzenia/nowe"},
      {"POST", "/urzadzenia/zapisz"},
      {"GET", "/urzadzenia/{uid}"},
      {"GET", "/urzadzenia/{uid}/edytuj"},
      {"POST", "/urzadzenia/{uid}/status"},
      {"POST", "/urzadzenia/{uid}/przenies"},
      {"POST", "/urzadzenia/{uid}/zdjecie"},
      {"POST", "/lokalizacje/{lid}/zdjecie"},
      {"POST", "/zdjecia/{zid}/usun"},
      {"POST", "/urzadzenia/{uid}/usun"},
      {"POST", "/urzadzenia/usun-wiele"},
      {"GET", "/infrastruktury"},
      {"POST", "/infrastruktury/dodaj"},
      {"POST", "/infrastruktury/{iid}/edytuj"},
      {"POST", "/urzadzenia/przenies-infra"},
      {"GET", "/wykluczenia"},
      {"POST", "/wykluczenia/dodaj"},
      {"POST", "/wykluczenia/{wid}/usun"},
      {"GET", "/urzadzenia/{uid}/protokol"},
      {"GET", "/polaczenia"},
      {"POST", "/polaczenia/dodaj"},
      {"POST", "/polaczenia/{pid}/stan"},
      {"POST", "/polaczenia/{pid}/usun"},
      {"GET", "/kanaly"},
      {"POST", "/przypisania/{pid}/uwagi"},
      {"GET", "/mapa"},
      {"GET", "/api/mapa.json"},
      {"POST", "/api/lokalizacje/{lid}/gps"},
      {"GET", "/monitor"},
      {"POST", "/monitor/sprawdz"},
      {"GET", "/api/monitor/stan"},
      {"POST", "/alerty/{aid}/zamknij"},
      {"POST", "/alerty/{aid}/akceptuj"},
      {"POST", "/ustawienia/test-mail"},
      {"GET", "/odkrywanie"},
      {"POST", "/odkrywanie/skanuj"},
      {"GET", "/api/odkrywanie/stan"},
      {"POST", "/odkryte/{oid}/dodaj"},
      {"POST", "/odkryte/{oid}/wyklucz"},
      {"POST", "/odkryte/{oid}/odloz"},
      {"POST", "/odkryte/{oid}/przywroc"},
      {"GET", "/historia"},
      {"GET", "/szukaj"},
      {"GET", "/magazyn"},
      {"GET", "/raporty"},
      {"GET", "/raporty/wykaz.pdf"},
      {"GET", "/raporty/urzadzenia.pdf"},
      {"GET", "/raporty/alerty.pdf"},
      {"GET", "/urzadzenia/{uid}/protokol.pdf"},
      {"GET", "/lokalizacje/{lid}/karta.pdf"},
      {"GET", "/raporty/urzadzenia.csv"},
      {"GET", "/uzytkownicy"},
      {"POST", "/uzytkownicy/dodaj"},
      {"POST", "/uzytkownicy/{uid}/usun"},
      {"POST", "/uzytkownicy/{uid}/haslo"},
      {"POST", "/uzytkownicy/{uid}/rola"},
      {"GET", "/ustawienia"},
      {"POST", "/ustawienia"},
      {"POST", "/ustawienia/backup"},
      {"GET", "/api/backup"},
      {"GET", "/audyt"},
      {"GET", "/import"},
      {"POST", "/import"},
      {"GET", "/instrukcja"},
      {"GET", "/api/ping"},
  };
  return table;
}

// Registers the routes on a fresh App and compares the result with route_table() pair by pair.
// Adding, removing, renaming or moving a route therefore needs the same change in the table.
TEST(RouteTable, RegistersEveryRouteOnceInTheTableOrder) {
  web::App app;
  portal::register_routes(app);
  std::vector<MethodPath> registered;
  // The path template is taken with its parameter names, so changing {lid} to another name counts
  // as a difference even though the same addresses would fit.
  for (const auto& route : app.routes()) registered.emplace_back(route->method(), route->path_template());
  // This has to be an ASSERT: the loop below indexes route_table() by positions of registered, and
  // a longer list would read past the end of the table. A route registered a second time already
  // fails here, because it makes the list one longer.
  ASSERT_EQ(registered.size(), route_table().size());
  // Positions are reported from 1, so a mismatch at index 0 reads "position 1". One route moved
  // forward shows up as a run of failures, and the first position printed is where the order
  // starts to differ.
  for (std::size_t i = 0; i < registered.size(); ++i)
    EXPECT_EQ(registered[i], route_table()[i]) << "position " << i + 1;
}

}  // namespace
