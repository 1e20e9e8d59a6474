// Lays out an inventory-shaped document from a JSON file of sites and devices (heading; per site an
// h2 heading and a zebra table with a repeated header, kept together; summary, signatures, footer)
// a number of rounds, writes the last PDF and prints the median build time in milliseconds.
//
//   wydruki_bench --data FILE.json --out FILE.pdf [--rounds N]
//
// With --db it times the inventory report (wykaz_pdf) over a database file instead; --make-db
// creates such a file (1,000 devices in 50 sites) with the application's own functions.
//
//   wydruki_bench --make-db FILE.db
//   wydruki_bench --db FILE.db --out FILE.pdf [--rounds N]
//
// The fonts are read from static/fonts under KOLVARINE_BASE_DIR (compare.py points it at the
// source tree).
#include "database/database.hpp"
#include "lib/json_text.hpp"
#include "wydruki/base.hpp"
#include "wydruki/wydruki.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace kolvarine;
using namespace kolvarine::wydruki;

namespace {

std::string story_pdf(const ojson& data) {
  Styles st = _style();
  std::string buf;
  ojson s{{"nazwa_klienta", "Gmina"}, {"nazwa_miasta", "Łęczna"}};
  auto [doc, footer] = _doc(buf, s, "Wykaz urządzeń");
  Story story;
  _naglowek(story, st, s, "Wykaz urządzeń");
  std::size_t devices = 0;
  for (const auto& site : data.at("sites")) {
    std::vector<std::vector<Cell>> rows{{P("Typ", st.at("cellb")), P("Nazwa", st.at("cellb")),
                                         P("IP / MAC", st.at("cellb")), P("Model", st.at("cellb")),
                                         P("Uwagi", st.at("cellb")), P("Status", st.at("cellb"))}};
    for (const auto& d : site.at("devices")) {
      rows.push_back(
          {P(d.at("typ"), st.at("cell")), P(d.at("nazwa"), st.at("cell")),
           PM(_esc(d.at("ip")) + "<br/><font size=6.5 color='#666666'>" + _esc(d.at("mac")) + "</font>",
              st.at("cell")),
           P(d.at("model"), st.at("cell")), P(d.at("uwagi"), st.at("cell")),
           P(d.at("status"), st.at("cell"))});
      ++devices;
    }
    KeepTogether group;
    group.blocks.push_back(
        PM("<b>" + _esc(site.at("nazwa")) + "</b> · " + _esc(site.at("adres")), st.at("h2")));
    group.blocks.push_back(
        _tabela(std::move(rows), {26 * MM, 46 * MM, 38 * MM, 24 * MM, 30 * MM, 18 * MM}, st));
    story.push_back(std::move(group));
  }
  story.push_back(Spacer{1, 6 * MM});
  story.push_back(P("Razem: " + std::to_string(devices) + " urządzeń w " +
                        std::to_string(data.at("sites").size()) + " lokalizacjach.",
                    st.at("p")));
  story.push_back(Spacer{1, 18 * MM});
  std::string dots(41, '.');
  story.push_back(_tabela(
      {{PM(dots + "<br/>Sporządził", st.at("center")), PM(dots + "<br/>Zatwierdził", st.at("center"))}},
      {90 * MM, 90 * MM}, st, false, false));
  doc.build(story, footer, footer);
  return buf;
}

// 50 sites (some unconfirmed, some without an address), 1,000 devices with Polish texts, every
// twentieth liquidated.
void make_db(const std::string& path) {
  database::init_db(path);
  database::Connection conn(path);
  const char* ulice[] = {"Długa", "Źródlana", "Łąkowa", "Żeglarska", "Śląska", "Ogrodowa"};
  const char* typy[] = {"kamera", "antena", "nvr", "switch", "router", "zasilanie"};
  const char* modele[] = {"DS-2CD2143G2-I", "NanoStation 5AC", "RLC-810A", ""};
  int n = 0;
  for (int s = 0; s < 50; ++s) {
    std::string nazwa = "Obiekt " + std::to_string(s + 1) + " " + ulice[s % 6];
    std::string adres =
        s % 7 == 0 ? "" : std::string("ul. ") + ulice[(s * 5) % 6] + " " + std::to_string(s + 2);
    conn.execute("INSERT INTO lokalizacje (nazwa, typ, adres, potwierdzona) VALUES (?, ?, ?, ?)",
                 {nazwa, s % 3 ? "slup" : "dach", adres, s % 4 ? 1 : 0});
    std::int64_t lid = conn.last_insert_rowid();
    for (int d = 0; d < 20; ++d, ++n) {
      conn.execute(
          "INSERT INTO urzadzenia (typ, nazwa, producent, model, ip, numer_seryjny, nr_inwentarzowy, status, "
          "lokalizacja_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {typy[n % 6], "Urządzenie-" + std::to_string(1000 + n) + " żółte", n % 2 ? "Hikvision" : "",
           modele[n % 4], "10." + std::to_string(s) + ".0." + std::to_string(d + 1), "SN" + std::to_string(n),
           n % 3 ? "INW/" + std::to_string(n) : "",
           n % 20 == 19 ? "zlikwidowane" : (n % 9 ? "aktywne" : "naprawa"), lid});
    }
  }
  conn.commit();
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_file, out_file, db_file;
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--data")
      data_file = argv[i + 1];
    else if (a == "--out")
      out_file = argv[i + 1];
    else if (a == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--db")
      db_file = argv[i + 1];
    else if (a == "--make-db") {
      make_db(argv[i + 1]);
      return 0;
    }
  }
  if (!db_file.empty() && !out_file.empty()) {
    ojson s = database::all_settings(db_file);
    database::Connection conn(db_file);
    std::vector<double> ms;
    std::string pdf;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      pdf = wykaz_pdf(conn, s);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::ofstream(out_file, std::ios::binary) << pdf;
    std::sort(ms.begin(), ms.end());
    std::cout << ms[ms.size() / 2] << "\n";
    return 0;
  }
  if (data_file.empty() || out_file.empty()) {
    std::cerr << "usage: wydruki_bench (--data FILE.json | --db FILE.db) --out FILE.pdf [--rounds N]\n"
                 "       wydruki_bench --make-db FILE.db\n";
    return 2;
  }
  std::ifstream in(data_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ojson data = parse_json(ss.str());
  std::vector<double> ms;
  std::string pdf;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    pdf = story_pdf(data);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::ofstream(out_file, std::ios::binary) << pdf;
  std::sort(ms.begin(), ms.end());
  std::cout << ms[ms.size() / 2] << "\n";
  return 0;
}
