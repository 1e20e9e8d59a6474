// Site card.
#include "wydruki/base.hpp"
#include "wydruki/rows.hpp"
#include "wydruki/wydruki.hpp"

#include <cstdio>

namespace kolvarine::wydruki {

using namespace detail;

namespace {

// A coordinate with five decimals; a text that is not a number is printed as it is, a missing one
// as "—".
std::string coordinate(const ojson& v) {
  // Whole numbers get the decimals too: 52 prints as "52.00000".
  if (v.is_number()) {
    char out[64];
    std::snprintf(out, sizeof out, "%.5f", v.get<double>());
    return out;
  }
  std::string t = text(v);
  return t.empty() ? "—" : t;
}

// A link's parameters: the radio summary when it names its network, else "key=value" pairs in
// stored order.
std::string parameters(const ojson& link) {
  auto it = link.find("par");
  if (it == link.end() || !it->is_object() || it->empty()) return "";
  const ojson& par = *it;
  // A missing key gives an empty text while the units and separators around it stay, so an
  // incomplete summary still shows which value is absent.
  auto value = [&par](std::string_view key) {
    auto v = par.find(key);
    return v == par.end() ? std::string() : text(*v);
  };
  auto essid = par.find("essid");
  // A radio link whose essid is missing or empty falls through to the plain list below, as do
  // links of other types.
  if (field(link, "typ") == "radio" && essid != par.end() && is_set(*essid)) {
    return value("essid") + " · " + value("freq") + " MHz/" + value("bw") + " · " + value("sygnal_na_ap") +
           "/" + value("sygnal_na_sta") + " dBm · MCS " + value("mcs_dl") + "/" + value("mcs_ul") + " · " +
           value("odleglosc_m") + " m";
  }
  std::string out;
  // A par of {"a": 1, "b": "x"} comes out as "a=1; b=x".
  for (auto p = par.begin(); p != par.end(); ++p) {
    if (!out.empty()) out += "; ";
    out += p.key() + "=" + text(p.value());
  }
  return out;
}

}  // namespace

// Lays out one site in up to four blocks: its own data, devices, links and history. The device
// block is printed even for an empty list, with a count of 0 and a bare header row, while the link
// and history blocks disappear together with their headings. Columns read through at() or field()
// must be present in the rows, or the call throws.
std::string karta_lokalizacji_pdf(const database::Row& lok, const database::Rows& urz,
                                  const database::Rows& pol, const database::Rows& hist, const ojson& s) {
  Styles st = _style();
  std::string buf;
  const std::string nazwa = field(lok, "nazwa");
  auto [doc, footer] = _doc(buf, s, "Karta obiektu: " + nazwa);
  Story story;
  _naglowek(story, st, s, "Karta obiektu — " + nazwa, label(database::ETYKIETY_LOKALIZACJI, lok.at("typ")));

  const auto& cell = st.at("cell");
  const auto& cellb = st.at("cellb");
  const auto& h2 = st.at("h2");

  std::string adres = field(lok, "adres");
  // A latitude without a longitude shows the longitude as "—".
  std::string polozenie =
      is_set(lok.at("lat")) ? coordinate(lok.at("lat")) + ", " + coordinate(lok.at("lon")) : "—";
  // The bold first column does the work of a header here, so the header row and the zebra tints
  // are switched off.
  story.push_back(_tabela({{P("Adres", cellb), P(adres.empty() ? "—" : adres, cell)},
                           {P("Położenie", cellb), P(polozenie, cell)},
                           {P("Opis", cellb), P(field(lok, "opis"), cell)},
                           {P("Dostęp", cellb), P(field(lok, "dostep"), cell)}},
                          {35 * MM, 145 * MM}, st, false, false));

  story.push_back(P("Urządzenia (" + std::to_string(urz.size()) + ")", h2));
  std::vector<std::vector<Cell>> devices{{P("Typ", cellb), P("Nazwa", cellb), P("Model", cellb),
                                          P("IP / MAC", cellb), P("Nr seryjny", cellb), P("Pozycja", cellb),
                                          P("Status", cellb)}};
  // IP and MAC share a cell on two lines, which takes mark-up; that is why both values are escaped
  // by hand while the other cells leave it to P.
  for (const auto& d : urz)
    devices.push_back({P(label(database::ETYKIETY_TYPU, d.at("typ")), cell), P(d.at("nazwa"), cell),
                       P(producer_model(d), cell), PM(_esc(d.at("ip")) + "<br/>" + _esc(d.at("mac")), cell),
                       P(d.at("numer_seryjny"), cell), P(d.at("pozycja"), cell),
                       P(label(database::ETYKIETY_STATUSU, d.at("status")), cell)});
  story.push_back(
      _tabela(std::move(devices), {22 * MM, 40 * MM, 34 * MM, 30 * MM, 26 * MM, 16 * MM, 14 * MM}, st));

  if (!pol.empty()) {
    story.push_back(P("Połączenia (" + std::to_string(pol.size()) + ")", h2));
    std::vector<std::vector<Cell>> links{
        {P("Typ", cellb), P("Skąd", cellb), P("Dokąd", cellb), P("Parametry", cellb), P("Stan", cellb)}};
    // One end of a link: the device name with the site name under it in small grey type. The
    // device key is required, whereas a missing site key leaves the second line empty.
    auto end = [&](const ojson& link, std::string_view device, std::string_view site) {
      return PM(_esc(field(link, device)) + "<br/><font size=6.5 color='#666666'>" +
                    _esc(optional_field(link, site)) + "</font>",
                cell);
    };
    for (const auto& link : pol) {
      // The data is escaped before the break tag is added; escaping the joined text would print
      // "<br/>" literally.
      std::string par = _esc(parameters(link));
      std::string uwagi = optional_field(link, "uwagi");
      if (!uwagi.empty()) par += "<br/>" + _esc(uwagi);
      links.push_back({P(label(database::ETYKIETY_POLACZEN, link.at("typ")), cell), end(link, "an", "aln"),
                       end(link, "bn", "bln"), PM(par, cell), P(link.at("stan"), cell)});
    }
    story.push_back(_tabela(std::move(links), {22 * MM, 40 * MM, 40 * MM, 62 * MM, 16 * MM}, st));
  }

  if (!hist.empty()) {
    story.push_back(P("Historia (ostatnie 30)", h2));
    std::vector<std::vector<Cell>> events{
        {P("Kiedy", cellb), P("Typ", cellb), P("Opis", cellb), P("Kto", cellb)}};
    // Takes the first 30 entries in the order given, without sorting, so the caller decides which
    // events count as the latest.
    for (std::size_t i = 0; i < hist.size() && i < 30; ++i) {
      const auto& h = hist[i];
      // With a name in un the text becomes "name: description"; without one the description stands
      // alone.
      std::string un = optional_field(h, "un");
      std::string opis = un.empty() ? field(h, "opis") : un + ": " + field(h, "opis");
      events.push_back(
          {P(minutes(h.at("ts")), cell), P(h.at("typ"), cell), P(opis, cell), P(h.at("uzytkownik"), cell)});
    }
    story.push_back(_tabela(std::move(events), {26 * MM, 24 * MM, 104 * MM, 26 * MM}, st));
  }
  // Must follow the last push, since the story is laid out here and buf gets its content from this
  // call.
  doc.build(story, footer, footer);
  return buf;
}

}  // namespace kolvarine::wydruki
