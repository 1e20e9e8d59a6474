// Device matching and upsert: the type and maker from a model code, finding a device of the
// register, inserting a new one or filling the empty columns of the one found.
#include "importer/detail.hpp"
#include "lib/utf8.hpp"

#include <array>

namespace kolvarine::importer {

using database::log_history;
using database::now_str;
using detail::normalizuj_mac;

namespace {

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

// Compared after normalizuj_mac has turned dashes into colons, so this one spelling also covers
// the dashed form.
constexpr std::string_view kZeroMac = "00:00:00:00:00:00";

}  // namespace

// The tests run in order on the upper-cased code and the first match wins: "dh-nvr4104" loses
// "DH-" and gives "nvr". A code that nothing matches, the empty one included, is a "kamera".
std::string _typ_z_modelu(std::string_view model) {
  std::string m = utf8::upper(model);
  std::string_view s = m;
  if (s.starts_with("DH-")) s.remove_prefix(3);
  if (starts_with_any(s, {"NVR", "XVR", "HCVR", "IVSS", "EVS"})) return "nvr";
  if (s.starts_with("DS-69")) return "dekoder";
  // Looked for anywhere in the code and ahead of the recorder prefixes, so a code with both comes
  // out as a "dekoder".
  if (s.find("UDI") != std::string_view::npos) return "dekoder";
  // The IDS- entries are needed because a prefix test on "IDS-7..." does not see the "DS-7..."
  // inside it.
  if (starts_with_any(s, {"DS-71", "DS-72", "DS-73", "DS-76", "DS-77", "DS-86", "DS-96", "IDS-7", "IDS-9"}))
    return "nvr";
  if (starts_with_any(s, {"DS-1200KI", "DS-1600KI", "DS-10"})) return "klawiatura";
  return "kamera";
}

std::string _producent(std::string_view model) {
  std::string m = utf8::upper(model);
  std::string_view s = m;
  // DH- is not cut off here as in _typ_z_modelu, since that prefix itself tells the maker.
  if (starts_with_any(s, {"DS-", "IDS-"})) return "Hikvision";
  if (starts_with_any(s, {"DH-", "IPC-HDW", "IPC-HFW", "IPC-HDBW", "IPC-HUM", "IPC-PFW", "NVR", "XVR", "HCVR",
                          "HAC-", "PSDW"}))
    return "Dahua";
  // Must stay after the Dahua list: "IPC-HFW2431" would also match the bare "IPC-" here, which is
  // meant for the rest, such as "IPC-B140".
  if (starts_with_any(s, {"IPC-", "IPCAM-", "HWP-", "PTZ-"})) return "OEM (Hikvision/HiWatch?)";
  if (starts_with_any(s,
                      {"NANOSTATION", "LITEBEAM", "LITEAP", "GIGABEAM", "POWERBEAM", "ROCKET", "AIRFIBER"}))
    return "Ubiquiti";
  return "";
}

// Goes from the strongest evidence to the weakest: the hardware address, then address with type,
// then an address whose row has no hardware address, then any row at the address that is not
// "zlikwidowane". Each query takes the lowest id, so repeated runs pick the same row among
// duplicates.
std::optional<Row> Importer::_znajdz(Connection& conn, std::string_view mac, std::string_view ip,
                                     std::string_view typ) {
  std::string m = normalizuj_mac(mac);
  if (!m.empty() && m != kZeroMac) {
    if (auto row = conn.query_one("SELECT * FROM urzadzenia WHERE mac=? ORDER BY id LIMIT 1", {m}))
      return row;
  }
  // Without this stop, devices that have no address would be matched with each other.
  if (ip.empty()) return std::nullopt;
  std::string a(ip);
  if (!typ.empty()) {
    if (auto row = conn.query_one("SELECT * FROM urzadzenia WHERE ip=? AND typ=? ORDER BY id LIMIT 1",
                                  {a, std::string(typ)}))
      return row;
  }
  if (auto row = conn.query_one(
          "SELECT * FROM urzadzenia WHERE ip=? AND (mac='' OR mac IS NULL) ORDER BY id LIMIT 1", {a}))
    return row;
  return conn.query_one("SELECT * FROM urzadzenia WHERE ip=? AND status<>'zlikwidowane' ORDER BY id LIMIT 1",
                        {a});
}

// Excluded devices are left out first, then _znajdz decides between insert and update. On a found
// row the plain columns are filled where empty, while technical data is merged key by key. The
// type and uwagi are written on insert only.
WynikUpsert Importer::upsert_urzadzenie(Connection& conn, std::string_view typ, std::string_view nazwa,
                                        const PolaUrzadzenia& p) {
  const std::string mac = normalizuj_mac(p.mac);
  ojson dane = p.dane && !p.dane->is_null() ? *p.dane : ojson::object();
  if (!dane.is_object()) throw std::invalid_argument("upsert_urzadzenie: dane must be an object");

  // Tested before the lookup, so an excluded device that is already stored does not get even its
  // ostatnio_widziano renewed.
  if (database::jest_wykluczone(conn, p.ip, mac)) {
    // The constructor does not set this counter, so the first skip has to create it.
    if (stat.contains("pominiete_wykluczone")) {
      stat["pominiete_wykluczone"] = stat["pominiete_wykluczone"].get<std::int64_t>() + 1;
    } else {
      stat["pominiete_wykluczone"] = 1;
    }
    return {std::nullopt, false};
  }

  auto row = _znajdz(conn, mac, p.ip, typ);
  if (!row) {
    std::string name(nazwa);
    if (name.empty()) name = p.model;
    if (name.empty()) name = p.ip;
    std::string producent = p.producent.empty() ? _producent(p.model) : p.producent;
    conn.execute(
        "INSERT INTO urzadzenia(typ, nazwa, producent, model, numer_seryjny, mac, ip, maska, brama, "
        "firmware, "
        "dane_json, zrodlo, uwagi, ostatnio_widziano) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {std::string(typ), name, producent, p.model, p.sn, mac, p.ip, p.maska, p.brama, p.fw,
         to_json_text(dane), "import", p.uwagi, now_str()});
    // Read before log_history, because a further insert on this connection would change the value.
    std::int64_t id = conn.last_insert_rowid();
    ojson po = ojson::object();
    po["typ"] = std::string(typ);
    po["ip"] = p.ip;
    po["mac"] = mac;
    po["model"] = p.model;
    log_history(conn, "import", "Dodano z importu: " + name, user, {.urzadzenie_id = id, .po = po});
    stat["urzadzenia_nowe"] = stat["urzadzenia_nowe"].get<std::int64_t>() + 1;
    return {id, true};
  }

  const std::int64_t id = (*row)["id"].get<std::int64_t>();
  // The stored technical data is merged as it is: a text that is no JSON object is not read as
  // an empty one (that would drop every stored key).
  ojson stare = ojson::object();
  const ojson& stored = (*row)["dane_json"];
  // NULL and an empty text both mean that nothing is stored yet, so the merge starts from an empty
  // object.
  if (!stored.is_null() && !(stored.is_string() && stored.get_ref<const std::string&>().empty())) {
    auto parsed = stored.is_string() ? try_parse_json(stored.get_ref<const std::string&>()) : std::nullopt;
    if (!parsed || !parsed->is_object()) {
      throw std::runtime_error("urządzenie id=" + std::to_string(id) +
                               ": zapisane dane techniczne (dane_json) nie są obiektem JSON");
    }
    stare = std::move(*parsed);
  }
  // stare is kept for the comparison below. Incoming keys win at the top level: stored
  // {"boot":"a","http":"80"} with {"boot":"b"} gives {"boot":"b","http":"80"}. A nested object is
  // replaced whole.
  ojson nowe = stare;
  for (auto it = dane.begin(); it != dane.end(); ++it) nowe[it.key()] = it.value();

  // kolumna is pasted into the SQL text, so it must come from the fixed names below; wartosc is
  // bound as a parameter.
  struct Zmiana {
    std::string kolumna;
    std::string wartosc;
  };
  std::vector<Zmiana> zmiany;
  const std::string producent = p.producent.empty() ? _producent(p.model) : p.producent;
  const std::array<std::pair<const char*, const std::string*>, 8> pola{{
      {"model", &p.model},
      {"producent", &producent},
      {"numer_seryjny", &p.sn},
      {"firmware", &p.fw},
      {"maska", &p.maska},
      {"brama", &p.brama},
      {"mac", &mac},
      {"ip", &p.ip},
  }};
  for (auto [kolumna, wartosc] : pola) {
    // A stored value of blanks counts as empty. A filled one stays even when the import brings
    // another.
    if (!wartosc->empty() && utf8::trim(json::text((*row)[kolumna])).empty())
      zmiany.push_back({kolumna, *wartosc});
  }
  if (json::text((*row)["nazwa"]).empty() && !nazwa.empty()) zmiany.push_back({"nazwa", std::string(nazwa)});
  // rowne ignores the order of keys, so a mere reordering causes no write of dane_json and no
  // history entry.
  bool dane_zmienione = !detail::rowne(nowe, stare);

  std::string sql = "UPDATE urzadzenia SET ";
  database::Params params;
  // Each piece ends in a comma, which the fixed ostatnio_widziano closes: "SET model=?, ip=?,
  // ostatnio_widziano=? WHERE id=?". Parameters must be pushed in the same order as the question
  // marks.
  for (const auto& z : zmiany) {
    sql += z.kolumna + "=?, ";
    params.push_back(z.wartosc);
  }
  if (dane_zmienione) {
    sql += "dane_json=?, ";
    params.push_back(to_json_text(nowe));
  }
  sql += "ostatnio_widziano=? WHERE id=?";
  params.push_back(now_str());
  params.push_back(id);
  conn.execute(sql, params);

  // A renewed ostatnio_widziano alone is neither logged nor counted. When only dane_json changed,
  // the entry has empty przed and po.
  if (!zmiany.empty() || dane_zmienione) {
    ojson przed = ojson::object();
    ojson po = ojson::object();
    for (const auto& z : zmiany) {
      przed[z.kolumna] = (*row)[z.kolumna];
      po[z.kolumna] = z.wartosc;
    }
    log_history(conn, "import", "Aktualizacja danych technicznych z importu", user,
                {.urzadzenie_id = id, .przed = przed, .po = po});
    stat["urzadzenia_zaktualizowane"] = stat["urzadzenia_zaktualizowane"].get<std::int64_t>() + 1;
  }
  return {id, false};
}

}  // namespace kolvarine::importer
