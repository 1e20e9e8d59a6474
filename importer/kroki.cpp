// The list steps of the run: the SADP device list, the recorder channel list and the decoder
// and keyboard lists.
#include "importer/detail.hpp"
#include "lib/utf8.hpp"

namespace kolvarine::importer {

namespace {

// The lists of all the steps in this file are read through here, so one size limit holds for them.
csv::Table czytaj_liste(const std::filesystem::path& plik) {
  return csv::read_file(plik, detail::kMaxListBytes);
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

// A field that is empty or absent means 1; anything else must be an integer.
std::int64_t kanal_lub_1(const csv::Table& t, const csv::Record& r, std::string_view kolumna) {
  // "" gives 1 and "2" gives 2, while "bad" is reported with the file, line and column.
  const std::string& v = t.get(r, kolumna);
  return v.empty() ? 1 : csv::to_int(v, t.file, r.line, kolumna);
}

}  // namespace

// Reads the first matching file and upserts a device for each row. The type comes from the model
// code; the list's own "type" column is just stored as sadp_typ.
void Importer::import_sadp(Connection& conn) {
  auto plik = detail::pierwszy_plik(folder, "sadp_", ".csv");
  if (!plik) return;
  const csv::Table t = czytaj_liste(*plik);
  const std::string nazwa_pliku = plik->filename().string();
  for (const auto& r : t.rows) {
    const std::string& model = t.get(r, "model");
    const std::string typ = _typ_z_modelu(model);
    ojson dane = ojson::object();
    dane["sadp_typ"] = t.get(r, "type");
    dane["boot"] = t.get(r, "boot");
    dane["http"] = t.get(r, "http");
    dane["port_sdk"] = t.get(r, "port");
    dane["dhcp"] = t.get(r, "dhcp");
    dane["zrodlo_sadp"] = nazwa_pliku;

    std::string uwagi;
    // These remarks reach the register only for a new device, since upsert_urzadzenie does not
    // write uwagi on a found one.
    if (t.get(r, "mask") == "255.255.0.0") uwagi = "SADP: maska /16 (255.255.0.0) — powinno być /24";
    // Matches times such as "1970-01-01 08:00:00". Together with the mask remark the two are
    // joined by "; ".
    if (t.get(r, "boot").starts_with("1970")) {
      if (!uwagi.empty()) uwagi += "; ";
      uwagi += "brak NTP (zegar od 1970)";
    }

    // A recorder is named like "Rejestrator DS-7608NI-K2". A camera gets no name here, so
    // upsert_urzadzenie falls back to the model, then the address; import_nvr can later replace
    // such a model name by the channel's.
    std::string baza = typ == "nvr"          ? "Rejestrator"
                       : typ == "dekoder"    ? "Dekoder ściany TV"
                       : typ == "klawiatura" ? "Klawiatura"
                                             : "";
    std::string nazwa = baza.empty() ? std::string() : utf8::trim(baza + " " + model);
    upsert_urzadzenie(conn, typ, nazwa,
                      {.ip = t.get(r, "ip"),
                       .mac = t.get(r, "mac"),
                       .model = model,
                       .sn = t.get(r, "sn"),
                       .fw = t.get(r, "fw"),
                       .maska = t.get(r, "mask"),
                       .brama = t.get(r, "gateway"),
                       .dane = dane,
                       .uwagi = uwagi});
  }
}

// Each row ties one recorder channel to a camera: find or create the recorder, upsert the camera,
// settle its name, then record the assignment. After the rows, cameras without a site get one.
void Importer::import_nvr(Connection& conn) {
  auto plik = detail::pierwszy_plik(folder, "nvr_kanaly_", ".csv");
  if (!plik) return;
  const csv::Table t = czytaj_liste(*plik);
  for (const auto& r : t.rows) {
    const std::string& nvr = t.require(r, "nvr");
    // An empty recorder address would add one more recorder without address on every run.
    if (nvr.empty()) throw csv::Error(t.file + ", wiersz " + std::to_string(r.line) + ": puste pole \"nvr\"");
    std::optional<std::int64_t> nvr_id;
    // A recorder already in the register is used as it is; only an unknown one goes through
    // upsert_urzadzenie, which gives no id when it is excluded.
    if (auto rec = _znajdz(conn, "", nvr, "nvr")) {
      nvr_id = (*rec)["id"].get<std::int64_t>();
    } else {
      nvr_id =
          upsert_urzadzenie(conn, "nvr", "Rejestrator " + nvr, {.ip = nvr, .producent = "Hikvision"}).first;
    }
    if (!nvr_id) continue;  // an excluded recorder: the row is skipped before its numbers are read

    const std::string& kamera_ip = t.get(r, "ip");
    const std::int64_t kanal = kanal_lub_1(t, r, "srcPort");
    const std::int64_t ch = t.require_int(r, "ch");
    const std::string nazwa = utf8::trim(t.get(r, "name"));

    ojson dane = ojson::object();
    dane["nvr_proto"] = t.get(r, "proto");
    // Channel 2 of a camera address belongs to the same device row as channel 1, so it sets this
    // mark and, further down, passes no name of its own.
    if (kanal == 2) dane["tandem"] = true;

    PolaUrzadzenia pola{.ip = kamera_ip,
                        .model = t.get(r, "model"),
                        .sn = t.get(r, "sn"),
                        .fw = t.get(r, "fw"),
                        .dane = dane};
    // The list has no hardware address. Taking the stored one lets the exclusion check see it too
    // and lets the lookup in upsert_urzadzenie match by it.
    if (auto cam = _znajdz(conn, "", kamera_ip, "kamera")) pola.mac = json::text((*cam)["mac"]);
    auto [cid, nowa] = upsert_urzadzenie(conn, "kamera", kanal == 1 ? nazwa : std::string(), pola);
    (void)nowa;
    // An excluded camera gets no assignment either.
    if (!cid) continue;

    // upsert_urzadzenie fills a name only where it is empty, but a camera from the device list
    // usually has its model as the name. For rows created by the import such a name gives way:
    // "DS-2CD2143G2-I" becomes "Rynek". A name without one of these prefixes stays.
    if (kanal == 1 && !nazwa.empty()) {
      auto cam = conn.query_one("SELECT nazwa, zrodlo FROM urzadzenia WHERE id=?", {*cid});
      std::string stara = cam ? json::text((*cam)["nazwa"]) : std::string();
      if (cam && json::text((*cam)["zrodlo"]) == "import" &&
          (stara.empty() || starts_with_any(stara, {"IPC", "DS-", "HWP", "PTZ"}))) {
        conn.execute("UPDATE urzadzenia SET nazwa=? WHERE id=?", {nazwa, *cid});
      }
    }

    const bool online = t.get(r, "online") == "true";
    _przypisanie(conn, "nvr", cid, kamera_ip, kanal, *nvr_id, ch, nazwa, "glowny+sub",
                 online ? "online" : "offline");
    // Written only into an empty note, so remarks from the device list stay and repeated runs do
    // not pile up text.
    if (!online) {
      conn.execute("UPDATE urzadzenia SET uwagi=? WHERE id=? AND uwagi=''",
                   {"NVR " + nvr + " ch" + std::to_string(ch) + ": offline przy imporcie", *cid});
    }
  }

  // Takes in all cameras of the register without a site, also those that no row of this list
  // named. It has to follow the loop above, because the site name comes from the camera's final
  // name.
  for (const auto& cam :
       conn.query("SELECT id, nazwa, ip FROM urzadzenia WHERE typ='kamera' AND lokalizacja_id IS NULL")) {
    std::string site = _czysc_nazwe_lokalizacji(json::text(cam["nazwa"]));
    if (site.empty()) site = "Kamera " + json::text(cam["ip"]);
    _lokalizacja_auto(conn, cam["id"].get<std::int64_t>(), site, "slup",
                      "Utworzona automatycznie z nazwy kanału NVR — do potwierdzenia.");
  }
}

// Records which camera each decoder source shows. The decoder itself is not created: without a
// device at the configured address, or without the list, the step does nothing.
void Importer::import_dekoder(Connection& conn) {
  auto plik = detail::pierwszy_plik(folder, "dekoder_zrodla_", ".csv");
  auto host = _znajdz(conn, "", instalacja.DEKODER_IP, "dekoder");
  if (!plik || !host) return;
  const std::int64_t host_id = (*host)["id"].get<std::int64_t>();
  const csv::Table t = czytaj_liste(*plik);
  for (const auto& r : t.rows) {
    const std::string& cam_ip = t.get(r, "camIp");
    // A camera missing from the register does not stop the row: the assignment is stored without
    // an id but with the address from the list.
    auto cam = _znajdz(conn, "", cam_ip, "kamera");
    const std::string& nvr = t.get(r, "nvrIp");
    std::string strumien = nvr.empty() ? std::string("BRAK NA NVR (kamera odłączona)")
                                       : "przez NVR " + nvr + " ch" + t.get(r, "nvrCh");
    const std::int64_t kanal = kanal_lub_1(t, r, "camCh");
    // Required, because with the type and host_id it identifies the assignment: a repeated srcId
    // updates the earlier one.
    const std::int64_t numer = t.require_int(r, "srcId");
    _przypisanie(conn, "dekoder", cam ? std::optional((*cam)["id"].get<std::int64_t>()) : std::nullopt,
                 cam_ip, kanal, host_id, numer, t.get(r, "name"), strumien, "", t.get(r, "nvrName"));
  }
}

// Works like import_dekoder, with the keyboard as host. The columns differ: the recorder is in
// "nvr" instead of "nvrIp" and the number in "op" instead of "srcId", so the two lists cannot
// share one reader as they stand.
void Importer::import_klawiatura(Connection& conn) {
  auto plik = detail::pierwszy_plik(folder, "klawiatura_", ".csv");
  auto host = _znajdz(conn, "", instalacja.KLAWIATURA_IP, "klawiatura");
  if (!plik || !host) return;
  const std::int64_t host_id = (*host)["id"].get<std::int64_t>();
  const csv::Table t = czytaj_liste(*plik);
  for (const auto& r : t.rows) {
    const std::string& cam_ip = t.get(r, "camIp");
    auto cam = _znajdz(conn, "", cam_ip, "kamera");
    const std::string& nvr = t.get(r, "nvr");
    std::string strumien = nvr.empty() ? std::string("wprost z kamery (sub) — kamera fizycznie odłączona")
                                       : "NVR " + nvr + " ch" + t.get(r, "nvrCh") + " (sub)";
    // camCh may be left empty and then means channel 1, whereas "op" must be an integer or the
    // whole run fails and is rolled back.
    const std::int64_t kanal = kanal_lub_1(t, r, "camCh");
    const std::int64_t numer = t.require_int(r, "op");
    _przypisanie(conn, "klawiatura", cam ? std::optional((*cam)["id"].get<std::int64_t>()) : std::nullopt,
                 cam_ip, kanal, host_id, numer, t.get(r, "name"), strumien, "", t.get(r, "nvrName"));
  }
}

}  // namespace kolvarine::importer
