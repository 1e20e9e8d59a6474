// Lays out an inventory-shaped document from a JSON file of sites and devices (heading; per site an
// h2 heading and a zebra table with a repeated header, kept together; summary, signatures, footer)
// a number of rounds, writes the last PDF and prints the median build time in milliseconds.
//
//   wydruki_bench --data FILE.json --out FILE.pdf [--rounds N]
//
// The fonts are read from static/fonts under KOLVARINE_BASE_DIR (compare.py points it at the
// source tree).
#include "lib/json_text.hpp"
#include "wydruki/base.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  std::string data_file, out_file;
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--data")
      data_file = argv[i + 1];
    else if (a == "--out")
      out_file = argv[i + 1];
    else if (a == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (data_file.empty() || out_file.empty()) {
    std::cerr << "usage: wydruki_bench --data FILE.json --out FILE.pdf [--rounds N]\n";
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
