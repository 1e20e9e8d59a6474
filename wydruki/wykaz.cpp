// Inventory by site.
#include "wydruki/base.hpp"
#include "wydruki/rows.hpp"
#include "wydruki/wydruki.hpp"

namespace kolvarine::wydruki {

using namespace detail;

// Unlike the device list, which fills a story first, this report hands its blocks to the sink from
// inside build. The lambda captures locals by reference, so they must outlive that call.
std::string wykaz_pdf(database::Connection& conn, const ojson& s, bool tylko_aktywne) {
  const std::string tytul = "Wykaz sprzętu wg lokalizacji";
  Styles st = _style();
  std::string buf;
  auto [doc, footer] = _doc(buf, s, tytul);
  // The blocks are laid out while the next sites are read.
  doc.build(
      [&](const Document::BlockSink& add) {
        Story head;
        _naglowek(head, st, s, tytul, "do inwentaryzacji");
        for (Block& b : head) add(std::move(b));

        const auto& cell = st.at("cell");
        const auto& cellb = st.at("cellb");
        // The sites are read in full first, then the devices one site at a time, so only one
        // site's device rows are held at once.
        database::Rows sites =
            conn.query("SELECT * FROM lokalizacje WHERE usunieta = 0 ORDER BY nazwa COLLATE NOCASE");
        // The text is built once and run again for each site with its id bound. With the status
        // condition, a row whose status is NULL would drop out as well, since a comparison with
        // NULL is not true.
        const std::string devices_sql = std::string("SELECT * FROM urzadzenia WHERE lokalizacja_id = ?") +
                                        (tylko_aktywne ? " AND status <> 'zlikwidowane'" : "") +
                                        " ORDER BY typ, ip";
        std::size_t total = 0;
        for (const auto& site : sites) {
          database::Rows devices = conn.query(devices_sql, {site.at("id")});
          // Skipped before anything is added, so a site without listed devices leaves no heading
          // or empty table.
          if (devices.empty()) continue;
          total += devices.size();

          // The heading carries markup, so stored values go through _esc; otherwise a "<" or "&"
          // in a site name would be read as part of it. The font tag opened here is closed after
          // the optional parts.
          std::string heading = _esc(site.at("nazwa")) + "  <font size=7 color='#666666'>" +
                                _esc(label(database::ETYKIETY_LOKALIZACJI, site.at("typ")));
          if (is_set(site.at("adres"))) heading += " · " + _esc(site.at("adres"));
          heading += " · " + std::to_string(devices.size()) + " urz.";
          if (!is_set(site.at("potwierdzona"))) heading += " · do potwierdzenia";
          heading += "</font>";

          std::vector<std::vector<Cell>> rows;
          rows.push_back({P("Typ", cellb), P("Nazwa", cellb), P("Model", cellb), P("IP", cellb),
                          P("Nr seryjny / inwent.", cellb), P("Status", cellb)});
          for (const auto& d : devices) {
            // Serial "A1" with inventory number "17" prints as "A1 / 17"; without an inventory
            // number the slash is left out too.
            std::string numbers = field(d, "numer_seryjny");
            if (is_set(d.at("nr_inwentarzowy"))) numbers += " / " + field(d, "nr_inwentarzowy");
            rows.push_back({P(label(database::ETYKIETY_TYPU, d.at("typ")), cell), P(d.at("nazwa"), cell),
                            P(producer_model(d), cell), P(d.at("ip"), cell), P(numbers, cell),
                            P(label(database::ETYKIETY_STATUSU, d.at("status")), cell)});
          }
          // Heading and table travel as one block, so that a heading isn't left at the foot of a
          // page without its devices.
          KeepTogether group;
          group.blocks.push_back(PM(heading, st.at("h2")));
          group.blocks.push_back(
              _tabela(std::move(rows), {26 * MM, 46 * MM, 38 * MM, 24 * MM, 30 * MM, 18 * MM}, st));
          add(std::move(group));
        }

        // The totals and signature lines are added after the loop whatever it found, so they also
        // appear when no device was listed.
        add(Spacer{1, 5 * MM});
        add(P("Razem: " + std::to_string(total) + " urządzeń w " + std::to_string(sites.size()) +
                  " lokalizacjach.",
              st.at("p")));
        add(Spacer{1, 10 * MM});
        const auto& center = st.at("center");
        // Two line breaks leave room for a handwritten signature above the 41 dots.
        const std::string line = "<br/><br/>" + std::string(41, '.');
        add(_tabela({{P("sporządził", center), P("sprawdził", center), P("zatwierdził", center)},
                     {PM(line, center), PM(line, center), PM(line, center)}},
                    {60 * MM, 60 * MM, 60 * MM}, st, false, false));
      },
      footer, footer);
  // The bytes are complete only once build has returned.
  return buf;
}

}  // namespace kolvarine::wydruki
