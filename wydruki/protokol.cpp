// Device record: a protocol of disposal, of hand-over to the store or for repair, or of state.
#include "wydruki/base.hpp"
#include "wydruki/rows.hpp"
#include "wydruki/wydruki.hpp"

namespace kolvarine::wydruki {

using namespace detail;

// Picks the kind of protocol from the device's status, then prints the device data, its events and
// a row for two signatures. The required columns must be present in d, or the call throws.
std::string protokol_pdf(const database::Row& d, const database::Rows& hist, const ojson& s) {
  Styles st = _style();
  std::string buf;
  const std::string status = field(d, "status");
  // Any status other than these three gives a plain record of state.
  const std::string rodzaj = status == "zlikwidowane" ? "LIKWIDACJI"
                             : status == "magazyn"    ? "PRZEKAZANIA DO MAGAZYNU"
                             : status == "naprawa"    ? "PRZEKAZANIA DO NAPRAWY"
                                                      : "STANU URZĄDZENIA";
  // The document title uses the lower-case form, "Protokół likwidacji", while the heading keeps
  // capitals. The UTF-8 version of lower is needed for letters such as Ą.
  auto [doc, footer] = _doc(buf, s, "Protokół " + utf8::lower(rodzaj));
  Story story;
  _naglowek(story, st, s, "PROTOKÓŁ " + rodzaj, "nr ewid. " + field(d, "id"));

  const auto& cell = st.at("cell");
  const auto& cellb = st.at("cellb");
  auto text_or_dash = [&](std::string_view key) {
    std::string v = field(d, key);
    return v.empty() ? std::string("—") : v;
  };
  std::string site = optional_field(d, "lokalizacja_nazwa");
  if (site.empty()) site = "—";
  // The order of the pairs is the order of the printed rows.
  std::vector<std::pair<std::string, std::string>> fields{
      {"Rodzaj urządzenia", label(database::ETYKIETY_TYPU, d.at("typ"))},
      {"Nazwa", field(d, "nazwa")},
      {"Producent / model", producer_model(d)},
      {"Numer seryjny", text_or_dash("numer_seryjny")},
      {"Numer inwentarzowy", text_or_dash("nr_inwentarzowy")},
      {"Adres IP / MAC", field(d, "ip") + " / " + field(d, "mac")},
      {"Ostatnia lokalizacja", utf8::trim(site + " " + field(d, "pozycja"))},
      {"Status", label(database::ETYKIETY_STATUSU, d.at("status"))},
      {"Data zakupu / gwarancja do", text_or_dash("data_zakupu") + " / " + text_or_dash("gwarancja_do")},
      {"Uwagi", field(d, "uwagi")},
  };
  std::vector<std::vector<Cell>> rows;
  for (auto& [name, value] : fields) rows.push_back({P(name, cellb), P(value, cell)});
  story.push_back(_tabela(std::move(rows), {55 * MM, 125 * MM}, st, false, false));

  story.push_back(P("Ostatnie zdarzenia", st.at("h2")));
  std::vector<std::vector<Cell>> events{
      {P("Kiedy", cellb), P("Typ", cellb), P("Opis", cellb), P("Kto", cellb)}};
  // At most the first 20 events, in the order given. An empty history still prints the heading and
  // the column titles.
  for (std::size_t i = 0; i < hist.size() && i < 20; ++i) {
    const auto& h = hist[i];
    events.push_back({P(minutes(h.at("ts")), cell), P(h.at("typ"), cell), P(h.at("opis"), cell),
                      P(h.at("uzytkownik"), cell)});
  }
  story.push_back(_tabela(std::move(events), {26 * MM, 24 * MM, 104 * MM, 26 * MM}, st));
  // Keeps the signature row clear of the events table.
  story.push_back(Spacer{1, 18 * MM});
  const auto& center = st.at("center");
  // Each cell has four lines, two of them blank, so there is space to sign above the dots.
  story.push_back(
      _tabela({{PM("<br/><br/>.........................................<br/>przekazujący", center),
                PM("<br/><br/>.........................................<br/>przyjmujący / komisja", center)}},
              {90 * MM, 90 * MM}, st, false, false));
  doc.build(story, footer, footer);
  return buf;
}

}  // namespace kolvarine::wydruki
