// The radio status files: one device per radio, the channel corrections, the links from access
// points to their stations, the inferred 60 GHz bridge, the confirmed sites and the radio sites.
#include "importer/detail.hpp"
#include "lib/json_read.hpp"
#include "lib/utf8.hpp"

#include <map>

namespace kolvarine::importer {

namespace fs = std::filesystem;
using detail::czlon_korekt;
using detail::tekst_korekt;

namespace {

// Stands in for a missing object where a reference must be returned or bound; it lives as long as
// the program.
const ojson kPusty = ojson::object();

bool is_text_or_null(const ojson& v) { return v.is_string() || v.is_null(); }
bool is_object_or_null(const ojson& v) { return v.is_object() || v.is_null(); }
bool is_list_or_null(const ojson& v) { return v.is_array() || v.is_null(); }

// The first member of the document whose kind the step cannot read, or "" when the shape is
// right. Null reads as the default everywhere.
std::string zly_ksztalt(const ojson& doc) {
  // The result names the first bad member by its path, such as "wireless.sta[0].remote". Measured
  // values like frequency or signal are not checked, because they are copied as whatever JSON
  // value they are.
  if (!doc.is_object()) return "dokument nie jest obiektem JSON";
  auto sprawdz_teksty = [](const ojson& obj, std::initializer_list<const char*> keys,
                           const std::string& gdzie) -> std::string {
    for (const char* k : keys) {
      auto it = obj.find(k);
      // A missing key is fine as well; just a present value of another kind is reported.
      if (it != obj.end() && !is_text_or_null(*it)) return gdzie + k;
    }
    return "";
  };
  if (auto it = doc.find("host"); it != doc.end()) {
    if (!is_object_or_null(*it)) return "host";
    if (it->is_object()) {
      if (auto e = sprawdz_teksty(*it, {"hostname", "devmodel", "fwversion"}, "host."); !e.empty()) return e;
    }
  }
  if (auto it = doc.find("wireless"); it != doc.end()) {
    if (!is_object_or_null(*it)) return "wireless";
    if (it->is_object()) {
      if (auto e = sprawdz_teksty(*it, {"mode", "essid", "apmac"}, "wireless."); !e.empty()) return e;
      if (auto st = it->find("sta"); st != it->end()) {
        if (!is_list_or_null(*st)) return "wireless.sta";
        if (st->is_array()) {
          for (std::size_t i = 0; i < st->size(); ++i) {
            const ojson& s = (*st)[i];
            std::string gdzie = "wireless.sta[" + std::to_string(i) + "]";
            if (!is_object_or_null(s)) return gdzie;
            // A null station is accepted here and skipped later, where the steps pass over entries
            // that are not objects.
            if (s.is_null()) continue;
            if (auto e = sprawdz_teksty(s, {"lastip"}, gdzie + "."); !e.empty()) return e;
            if (auto rm = s.find("remote"); rm != s.end() && !is_object_or_null(*rm))
              return gdzie + ".remote";
          }
        }
      }
    }
  }
  if (auto it = doc.find("interfaces"); it != doc.end()) {
    if (!is_list_or_null(*it)) return "interfaces";
    if (it->is_array()) {
      for (std::size_t i = 0; i < it->size(); ++i) {
        const ojson& p = (*it)[i];
        std::string gdzie = "interfaces[" + std::to_string(i) + "]";
        if (!is_object_or_null(p)) return gdzie;
        if (p.is_null()) continue;
        if (auto e = sprawdz_teksty(p, {"ifname", "hwaddr"}, gdzie + "."); !e.empty()) return e;
        if (auto st = p.find("status"); st != p.end() && !is_object_or_null(*st)) return gdzie + ".status";
      }
    }
  }
  return "";
}

// The Ethernet port: the first interface named exactly "eth0", else an empty object.
const ojson& port_eth0(const ojson& doc) {
  // The returned reference points into `doc`, so the document must outlive it.
  for (const auto& p : json::member_list(doc, "interfaces"))
    if (p.is_object() && json::member_string(p, "ifname") == "eth0") return p;
  return kPusty;
}

// The radio's address from its file name: the stem with every "air_" removed, left to right.
std::string adres_z_nazwy(const fs::path& plik) {
  std::string stem = plik.stem().string();
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto at = stem.find("air_", pos);
    if (at == std::string::npos) break;
    out.append(stem, pos, at - pos);
    pos = at + 4;
  }
  out.append(stem, pos, std::string::npos);
  return out;
}

// The document of one file, or the reason it cannot be read.
ojson czytaj_dokument(const fs::path& plik) {
  ojson doc = json::read_json_file(plik, detail::kMaxJsonBytes);
  // A wrong shape is thrown just like a read error, so import_airos handles both in one place,
  // with a text such as "host.devmodel: niewłaściwy typ wartości".
  if (auto zly = zly_ksztalt(doc); !zly.empty()) throw std::runtime_error(zly + ": niewłaściwy typ wartości");
  return doc;
}

// Whether a value counts as given: not null, false, 0, "" or an empty list or object.
bool podana(const ojson& v) {
  // Lets a distance of 0 count as not measured, so that the caller can use another source.
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v != 0;
  // The JSON library's empty() is false for every string, so a text is tested by its length.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The kind is tested first because get_ref throws on a value that is not text.
bool tekst_zaczyna(const ojson& v, std::string_view prefix) {
  return v.is_string() && v.get_ref<const std::string&>().starts_with(prefix);
}

bool zawiera(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A correction entry that is present and holds at least one member that is not null.
const ojson* wpis_korekty(const ojson& kanaly, const std::string& ip) {
  // An entry that is null, {} or {"freq": null} gives nullptr, so such a radio is not marked as
  // corrected. The pointer leads into the corrections and is valid while they are.
  auto it = kanaly.find(ip);
  if (it == kanaly.end() || !it->is_object()) return nullptr;
  for (const auto& v : *it)
    if (!v.is_null()) return &*it;
  return nullptr;
}

// Tells a correction that is set from one that is absent or null, which leaves the measured value
// alone.
bool ma(const ojson& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && !it->is_null();
}

// What one status file gives, gathered before anything is written, so that corrections can still
// pass from one radio to another.
struct Radio {
  std::string ip;
  std::string plik;
  std::string nazwa;
  // The values to be stored with the device, with corrections applied.
  ojson dane;
  // The document as read, without corrections; the links and the bridge take measurements and the
  // original mode from it.
  ojson doc;
  std::string mac;
  std::string model;
  std::string fw;
  std::string uwagi;
};

// A radio that has a device id, and so can be an end of a link.
struct Zarejestrowane {
  std::string ip;
  std::int64_t id;
  // Points into the vector of radios, which must not grow or be reordered once these records
  // exist.
  const Radio* radio;
};

}  // namespace

// Reads all files first, then spreads channel corrections from access points to stations, and only
// then writes devices, links and sites. Links need the ids of both ends, so they follow the
// devices. Confirmed sites come before the automatic ones, because a site is given just to devices
// that have none.
void Importer::import_airos(Connection& conn) {
  const fs::path dir = folder / "airos";
  std::error_code ec;
  // Without the folder the whole method ends here, so the confirmed and automatic sites below are
  // not handled either.
  if (!fs::is_directory(dir, ec)) return;

  const ojson& kor = detail::korekty_obiekt(korekty);
  const ojson* kanaly_p = czlon_korekt(kor, "kanaly", ojson::value_t::object, "");
  const ojson& kanaly = kanaly_p ? *kanaly_p : kPusty;
  // The entries are checked before any file is read, including those for addresses without a file.
  // The results of tekst_korekt are dropped on purpose: the calls are there for the check, and the
  // code below reads "uwaga" as text relying on it.
  for (auto it = kanaly.begin(); it != kanaly.end(); ++it) {
    std::string gdzie = "kanaly[" + it.key() + "]";
    if (!is_object_or_null(*it)) throw std::runtime_error("korekty: " + gdzie + " nie jest obiektem");
    if (it->is_object()) {
      tekst_korekt(*it, "mode", gdzie + ".");
      tekst_korekt(*it, "uwaga", gdzie + ".");
    }
  }

  // Records by address, in the order of the first file of each address.
  std::vector<Radio> radia;
  // Holds positions rather than pointers, since the vector moves its elements as it grows.
  std::map<std::string, std::size_t> po_adresie;
  for (const auto& plik : detail::pliki(dir, "air_", ".json")) {
    const std::string nazwa_pliku = plik.filename().string();
    ojson doc;
    try {
      doc = czytaj_dokument(plik);
    } catch (const std::exception& e) {
      // A file that cannot be read is listed in the summary and the rest go on, whereas a bad
      // corrections entry ends the import with an exception.
      stat["bledy"].push_back(nazwa_pliku + ": " + e.what());
      continue;
    }
    const ojson& host = json::member_object(doc, "host");
    const ojson& wireless = json::member_object(doc, "wireless");
    const ojson& eth = port_eth0(doc);
    const ojson& eth_status = json::member_object(eth, "status");
    const std::string ip = adres_z_nazwy(plik);
    const std::string model = json::member_string(host, "devmodel");
    const std::string hostname = json::member_string(host, "hostname");
    const std::string essid = json::member_string(wireless, "essid");

    std::string tryb = json::member_string(wireless, "mode");
    // "ptp" starts with neither "ap" nor "sta", so such a radio stays out of the channel and
    // station matching unless a correction sets its mode; the bridge step below deals with it.
    if (tryb.empty() && zawiera(model, "GigaBeam")) tryb = "ptp";

    Radio r;
    r.ip = ip;
    r.plik = nazwa_pliku;
    if (!hostname.empty() && hostname != model) {
      r.nazwa = hostname;
    } else if (!essid.empty()) {
      auto dot = ip.rfind('.');
      r.nazwa = essid + " " + (tryb.starts_with("ap") ? "AP" : "stacja") + " " +
                (dot == std::string::npos ? ip : ip.substr(dot + 1));
    } else {
      r.nazwa = model + " " + ip;
    }

    // These addresses are how a station is later matched to its access point.
    ojson stacje = ojson::array();
    for (const auto& s : json::member_list(wireless, "sta")) {
      if (!s.is_object()) continue;
      std::string lastip = json::member_string(s, "lastip");
      if (!lastip.empty()) stacje.push_back(lastip);
    }

    // `d` is another name for r.dane, so it must not be used after `r` is moved into the vector.
    ojson& d = r.dane = ojson::object();
    d["airos"] = true;
    d["hostname"] = hostname;
    d["mode"] = tryb;
    d["essid"] = essid;
    d["freq"] = json::member(wireless, "frequency");
    d["center"] = json::member(wireless, "center1_freq");
    d["bw"] = json::member(wireless, "chanbw");
    d["txpower"] = json::member(wireless, "txpower");
    d["noise"] = json::member(wireless, "noisef");
    d["distance_m"] = json::member(wireless, "distance");
    d["apmac"] = json::member_string(wireless, "apmac");
    d["eth_speed"] = json::member(eth_status, "speed");
    d["eth_duplex"] = json::member(eth_status, "duplex");
    d["eth_rx_bytes"] = json::member(eth_status, "rx_bytes");
    d["eth_tx_bytes"] = json::member(eth_status, "tx_bytes");
    d["fw"] = json::member_string(host, "fwversion");
    d["stacje"] = stacje;
    d["zrodlo_airos"] = nazwa_pliku + " (" + instalacja.data_pomiaru + ")";

    // Corrections go in after the measured values so that they win. A member that is null or
    // absent keeps the measurement.
    const ojson* wpis = wpis_korekty(kanaly, ip);
    if (wpis) {
      for (const char* k : {"freq", "bw", "txpower", "mode"})
        if (ma(*wpis, k)) d[k] = (*wpis)[k];
      // Marks the record as corrected even when there is no note: the text is then "zmiana " and
      // the date of the corrections.
      d["korekta"] = ma(*wpis, "uwaga") ? (*wpis)["uwaga"] : ojson("zmiana " + instalacja.data_korekt);
    }

    const ojson& speed = d["eth_speed"];
    // The speed may be a number or a text, so both forms are compared. 10 is reported for any
    // radio, 100 just for a GigaBeam.
    if (speed == 10 || speed == "10") {
      r.uwagi = "Port eth0 pracuje na 10 Mbit/s — kabel/wtyk do wymiany";
    } else if ((speed == 100 || speed == "100") && zawiera(model, "GigaBeam")) {
      r.uwagi = "GigaBeam na porcie 100 Mbit/s — wąskie gardło (port 1G)";
    }
    // The correction's note follows the port note after "; ", or stands alone when there is none.
    if (wpis && ma(*wpis, "uwaga") && !(*wpis)["uwaga"].get_ref<const std::string&>().empty()) {
      if (!r.uwagi.empty()) r.uwagi += "; ";
      r.uwagi += (*wpis)["uwaga"].get<std::string>();
    }

    // Moving a JSON value hands over its heap storage, so `eth`, which may refer to an element
    // inside the document, can still be read below.
    r.doc = std::move(doc);
    r.mac = json::member_string(eth, "hwaddr");
    r.model = model;
    r.fw = json::member_string(host, "fwversion");
    if (auto it = po_adresie.find(ip); it != po_adresie.end()) {
      // A later file for the same address replaces the whole record but keeps its place in the
      // order.
      radia[it->second] = std::move(r);
    } else {
      po_adresie.emplace(ip, radia.size());
      radia.push_back(std::move(r));
    }
  }

  // A station takes its access point's corrected channel, after every own correction.
  for (auto& sta : radia) {
    // Looks at the mode after corrections, so a corrected mode decides who is a station and who an
    // access point.
    if (!tekst_zaczyna(sta.dane["mode"], "sta")) continue;
    const Radio* ap = nullptr;
    for (const auto& kand : radia) {
      if (!tekst_zaczyna(kand.dane["mode"], "ap")) continue;
      const ojson& st = kand.dane["stacje"];
      // The addresses are compared as text, and the first access point that lists the station
      // wins.
      if (std::find(st.begin(), st.end(), ojson(sta.ip)) != st.end()) {
        ap = &kand;
        break;
      }
    }
    if (!ap) continue;
    const ojson* wpis = wpis_korekty(kanaly, ap->ip);
    // The entry must set "freq"; one with just "bw" changes nothing on the station. With {"freq":
    // 5500, "bw": 40} the station gets both, even over a correction of its own.
    if (!wpis || !ma(*wpis, "freq")) continue;
    sta.dane["freq"] = (*wpis)["freq"];
    if (ma(*wpis, "bw")) sta.dane["bw"] = (*wpis)["bw"];
  }

  std::vector<Zarejestrowane> zarejestrowane;
  std::map<std::string, std::size_t> zarejestrowane_po_adresie;
  for (const auto& r : radia) {
    auto [id, nowe] = upsert_urzadzenie(conn, "antena", r.nazwa,
                                        {.ip = r.ip,
                                         .mac = r.mac,
                                         .model = r.model,
                                         .producent = "Ubiquiti",
                                         .fw = r.fw,
                                         .dane = r.dane,
                                         .uwagi = r.uwagi});
    (void)nowe;
    // A radio for which no device id came back gets no links.
    if (!id) continue;
    // The positions match because the record is added right after. Addresses are unique here,
    // since the records were merged by address above.
    zarejestrowane_po_adresie.emplace(r.ip, zarejestrowane.size());
    zarejestrowane.push_back({r.ip, *id, &r});
  }

  const std::string pomiar = instalacja.data_pomiaru + " (status.cgi)";
  for (const auto& ap : zarejestrowane) {
    const ojson& apd = ap.radio->dane;
    if (!tekst_zaczyna(apd["mode"], "ap")) continue;
    // The station list is read again from the document because the signal and rate values of each
    // station were not copied to `dane`.
    for (const auto& s : json::member_list(json::member_object(ap.radio->doc, "wireless"), "sta")) {
      if (!s.is_object()) continue;
      const std::string lastip = json::member_string(s, "lastip");
      auto it = zarejestrowane_po_adresie.find(lastip);
      // A station whose own status file was not imported has no record here, so no link is made
      // for it.
      if (lastip.empty() || it == zarejestrowane_po_adresie.end()) continue;
      const Zarejestrowane& sta = zarejestrowane[it->second];
      const ojson& stad = sta.radio->dane;
      const ojson& remote = json::member_object(s, "remote");
      // Channel and width come from the access point with its corrections, while the signals come
      // from the measurement: the station entry holds what the access point hears, its "remote"
      // part what the station hears.
      ojson par = ojson::object();
      par["essid"] = apd["essid"];
      par["freq"] = apd["freq"];
      par["bw"] = apd["bw"];
      par["moc_ap"] = apd["txpower"];
      par["moc_sta"] = stad["txpower"];
      par["sygnal_na_ap"] = json::member(s, "signal");
      par["sygnal_na_sta"] = json::member(remote, "signal");
      par["mcs_dl"] = json::member(s, "tx_idx");
      par["mcs_ul"] = json::member(s, "rx_idx");
      ojson dist = json::member(remote, "distance");
      // With a remote distance of 0 and 1200 on the access point, 1200 is stored.
      par["odleglosc_m"] = podana(dist) ? dist : apd["distance_m"];
      par["tryb"] = apd["mode"];
      par["pomiar"] = pomiar;
      std::string sta_nazwa = json::text(stad["hostname"]);
      _polaczenie(conn, ap.id, "ath0", sta.id, "ath0", "radio", par,
                  json::text(apd["hostname"]) + " → " + (sta_nazwa.empty() ? sta.ip : sta_nazwa));
    }
  }

  std::vector<const Zarejestrowane*> gigabeamy;
  for (const auto& z : zarejestrowane)
    if (zawiera(json::member_string(json::member_object(z.radio->doc, "host"), "devmodel"), "GigaBeam"))
      gigabeamy.push_back(&z);
  // The pair is inferred from the models alone, so it holds just when there are exactly two; with
  // one or three nobody could tell which belong together.
  if (gigabeamy.size() == 2) {
    const Zarejestrowane* a = gigabeamy[0];
    const Zarejestrowane* b = gigabeamy[1];
    // Puts the access point first when one end is known to be it. The mode comes from the
    // document, since `dane` may hold the assumed "ptp" or a correction. If neither or both are
    // access points, the file order stays.
    if (!json::member_string(json::member_object(a->radio->doc, "wireless"), "mode").starts_with("ap") &&
        json::member_string(json::member_object(b->radio->doc, "wireless"), "mode").starts_with("ap"))
      std::swap(a, b);
    ojson par = ojson::object();
    par["pasmo"] = "60 GHz";
    par["tryb"] = "ptp";
    par["uwaga"] = "para wywnioskowana z modeli (jedyne GigaBeamy) — potwierdzić";
    _polaczenie(conn, a->id, "ath0", b->id, "ath0", "radio", par, instalacja.uwaga_mostu);
  }

  if (const ojson* lista_lok = czlon_korekt(kor, "lokalizacje_potwierdzone", ojson::value_t::array, "")) {
    for (std::size_t i = 0; i < lista_lok->size(); ++i) {
      const ojson& e = (*lista_lok)[i];
      std::string gdzie = "lokalizacje_potwierdzone[" + std::to_string(i) + "]";
      if (!e.is_object()) throw std::runtime_error("korekty: " + gdzie + " nie jest obiektem");
      gdzie += ".";
      if (!czlon_korekt(e, "nazwa", ojson::value_t::string, gdzie)) {
        throw std::runtime_error("korekty: " + gdzie + "nazwa: brak wymaganego pola");
      }
      const std::string nazwa = tekst_korekt(e, "nazwa", gdzie);
      const ojson* typ = czlon_korekt(e, "typ", ojson::value_t::string, gdzie);
      const std::string opis = tekst_korekt(e, "opis", gdzie);
      const ojson* adresy = czlon_korekt(e, "ip", ojson::value_t::array, gdzie);
      // All addresses are checked before the site is looked up or created, so a bad one cannot
      // leave this entry half done.
      if (adresy) {
        for (std::size_t j = 0; j < adresy->size(); ++j)
          if (!(*adresy)[j].is_string()) {
            throw std::runtime_error("korekty: " + gdzie + "ip[" + std::to_string(j) + "] nie jest tekstem");
          }
      }
      ojson lid =
          conn.scalar("SELECT id FROM lokalizacje WHERE nazwa=? AND usunieta=0 ORDER BY id LIMIT 1", {nazwa});
      // A site that already exists is used as it is: its type, description and confirmed flag do
      // not change.
      if (!lid.is_number_integer()) {
        conn.execute("INSERT INTO lokalizacje(nazwa, typ, opis, potwierdzona) VALUES(?,?,?,1)",
                     {nazwa, typ ? *typ : ojson("inne"), opis});
        lid = conn.last_insert_rowid();
        stat["lokalizacje_nowe"] = stat["lokalizacje_nowe"].get<std::int64_t>() + 1;
      }
      if (adresy) {
        for (const auto& ip : *adresy) {
          // Only devices without a site are moved, so an earlier choice stays, and an address
          // listed under two sites goes to the first. An address that no device has changes
          // nothing.
          conn.execute(
              "UPDATE urzadzenia SET lokalizacja_id=? WHERE ip=? AND (lokalizacja_id IS NULL OR "
              "lokalizacja_id=0)",
              {lid, ip});
        }
      }
    }
  }

  // Takes in all antennas in the table that still have no site, not just those read in this run.
  for (const auto& r :
       conn.query("SELECT id, nazwa FROM urzadzenia WHERE typ='antena' AND lokalizacja_id IS NULL")) {
    _lokalizacja_auto(
        conn, r["id"].get<std::int64_t>(), "Antena " + json::text(r["nazwa"]), "maszt",
        "Utworzona automatycznie — jedna na radio. Jeśli antena wisi na tym samym obiekcie co inna, "
        "scal lokalizacje.");
  }
}

}  // namespace kolvarine::importer
