#include "odkrywanie/zrodlo_plikow.hpp"

#include "lib/paths.hpp"
#include "lib/utf8.hpp"
#include "odkrywanie/klasyfikacja.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kolvarine::odkrywanie {

namespace fs = std::filesystem;

namespace {

// Audit exports are small; anything far larger is not an export and is not read into memory.
constexpr std::uintmax_t kMaxSadp = 64u << 20;
constexpr std::uintmax_t kMaxRadio = 8u << 20;

std::string male_ascii(std::string t) {
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return t;
}

// Regular files of `dir` whose lower-cased name starts with `przed` and ends with `po`, in
// ascending order of the lower-cased name. A missing or unreadable folder gives none.
std::vector<fs::path> pliki(const fs::path& dir, std::string_view przed, std::string_view po) {
  std::vector<std::pair<std::string, fs::path>> znalezione;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) {
      continue;
    }
    std::string nazwa = it->path().filename().string();
    std::string m = male_ascii(nazwa);
    if (m.size() >= przed.size() + po.size() && m.starts_with(przed) && m.ends_with(po)) {
      znalezione.emplace_back(m + '\0' + nazwa, it->path());
    }
  }
  std::sort(znalezione.begin(), znalezione.end());
  std::vector<fs::path> out;
  for (auto& z : znalezione) {
    out.push_back(std::move(z.second));
  }
  return out;
}

// Subfolders of `dir` named `nazwa` in any letter case.
std::vector<fs::path> podfoldery(const fs::path& dir, std::string_view nazwa) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2) && male_ascii(it->path().filename().string()) == nazwa) {
      out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> czytaj_plik(const fs::path& p, std::uintmax_t limit) {
  std::error_code ec;
  auto rozmiar = fs::file_size(p, ec);
  if (ec || rozmiar > limit) {
    return std::nullopt;
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return t;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The most fields an export may hold: each costs some fifty bytes beside its text, so an export
// of millions of tiny fields would take gigabytes; no audit export comes near this.
constexpr std::size_t kMaxPol = 500000;

// Comma-separated records with double-quote quoting ("" inside quotes is one quote; line breaks
// inside quotes belong to the field). Records end at \n, \r\n or \r; a blank line is no record.
// More than kMaxPol fields: std::runtime_error naming the file.
std::vector<std::vector<std::string>> czytaj_csv(std::string_view t, const std::string& nazwa) {
  std::vector<std::vector<std::string>> wiersze;
  std::vector<std::string> wiersz;
  std::string pole;
  bool w_cudzyslowie = false;
  bool cytowane = false;
  std::size_t pola = 0;
  auto dodaj_pole = [&] {
    if (++pola > kMaxPol) {
      throw std::runtime_error("Plik SADP " + nazwa + " ma więcej niż " + std::to_string(kMaxPol) + " pól");
    }
    wiersz.push_back(std::move(pole));
  };
  auto koniec_wiersza = [&] {
    if (!(wiersz.empty() && pole.empty() && !cytowane)) {
      dodaj_pole();
      wiersze.push_back(std::move(wiersz));
    }
    wiersz.clear();
    pole.clear();
    cytowane = false;
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (w_cudzyslowie) {
      if (c == '"') {
        if (i + 1 < t.size() && t[i + 1] == '"') {
          pole += '"';
          ++i;
        } else {
          w_cudzyslowie = false;
        }
      } else {
        pole += c;
      }
    } else if (c == ',') {
      dodaj_pole();
      pole.clear();
      cytowane = false;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') {
        ++i;
      }
      koniec_wiersza();
    } else if (c == '"' && pole.empty() && !cytowane) {
      w_cudzyslowie = true;
      cytowane = true;
    } else {
      pole += c;
    }
  }
  if (!pole.empty() || !wiersz.empty() || cytowane) {
    koniec_wiersza();
  }
  return wiersze;
}

mapa_sadp czytaj_sadp(const fs::path& plik) {
  const std::string nazwa = plik.filename().string();
  std::error_code ec;
  if (fs::file_size(plik, ec) > kMaxSadp && !ec) {
    throw std::runtime_error("Plik SADP " + nazwa + " jest za duży");
  }
  std::optional<std::string> tresc = czytaj_plik(plik, kMaxSadp);
  if (!tresc) {
    throw std::runtime_error("Nie można odczytać pliku SADP " + nazwa);
  }
  std::string_view t = *tresc;
  if (t.starts_with(kBom)) {
    t.remove_prefix(kBom.size());
  }
  if (!utf8::is_valid(t)) {
    throw std::runtime_error("Plik SADP " + nazwa + " nie jest zapisany w UTF-8");
  }
  auto wiersze = czytaj_csv(t, nazwa);
  mapa_sadp wynik;
  if (wiersze.empty()) {
    return wynik;
  }
  // Column positions by name; of two columns with one name the later counts.
  std::map<std::string, std::size_t> kolumny;
  for (std::size_t i = 0; i < wiersze[0].size(); ++i) {
    kolumny[wiersze[0][i]] = i;
  }
  for (const char* wymagana : {"ip", "mac", "model", "sn", "fw"}) {
    if (!kolumny.contains(wymagana)) {
      throw std::runtime_error("Plik SADP " + nazwa + " nie ma kolumny " + wymagana);
    }
  }
  // A row shorter than the header gives "" for the fields it lacks.
  auto pole = [&](const std::vector<std::string>& w, const char* kolumna) -> std::string {
    auto it = kolumny.find(kolumna);
    if (it == kolumny.end() || it->second >= w.size()) {
      return "";
    }
    return w[it->second];
  };
  for (std::size_t r = 1; r < wiersze.size(); ++r) {
    const auto& w = wiersze[r];
    ojson rek = nowy_rekord_sadp();
    rek["ip"] = pole(w, "ip");
    rek["mac"] = normalizuj_mac(pole(w, "mac"));
    rek["model"] = pole(w, "model");
    rek["sn"] = pole(w, "sn");
    rek["fw"] = pole(w, "fw");
    rek["typ_sadp"] = pole(w, "type");
    std::string ip = rek["ip"].get<std::string>();
    wynik[ip] = std::move(rek);
  }
  return wynik;
}

// One airOS status document, or nullopt when it cannot be used. The structure must be what the
// radio writes (an object, `interfaces` a list of objects, `host` an object); the leaf values
// are read as texts.
template <class Radio>
std::optional<Radio> czytaj_radio(const fs::path& plik) {
  std::optional<std::string> tresc = czytaj_plik(plik, kMaxRadio);
  if (!tresc || std::string_view(*tresc).starts_with(kBom) || !utf8::is_valid(*tresc)) {
    return std::nullopt;
  }
  std::optional<ojson> doc = try_parse_json(*tresc);
  if (!doc || !doc->is_object()) {
    return std::nullopt;
  }
  Radio r;
  if (auto it = doc->find("interfaces"); it != doc->end()) {
    if (!it->is_array()) {
      return std::nullopt;
    }
    for (const ojson& iface : *it) {
      if (!iface.is_object()) {
        return std::nullopt;
      }
      if (auto n = iface.find("ifname"); n != iface.end() && n->is_string() && *n == "eth0") {
        r.mac = utf8::upper(pole_tekst(iface, "hwaddr"));
        break;
      }
    }
  }
  if (auto it = doc->find("host"); it != doc->end()) {
    if (!it->is_object()) {
      return std::nullopt;
    }
    r.hostname = pole_tekst(*it, "hostname");
    r.model = pole_tekst(*it, "devmodel");
    r.fw = pole_tekst(*it, "fwversion");
  }
  return r;
}

// Every "air_" of the name removed in one pass from the left: an "air_" that only a removal
// joins up is kept.
std::string bez_air(std::string_view t) {
  std::string out;
  for (std::size_t p; (p = t.find("air_")) != std::string_view::npos;) {
    out += t.substr(0, p);
    t.remove_prefix(p + 4);
  }
  out += t;
  return out;
}

// The extra entry's member `klucz` when it is a non-empty object.
const ojson* niepusty_obiekt(const ojson* e, const char* klucz) {
  if (!e || !e->is_object()) {
    return nullptr;
  }
  auto it = e->find(klucz);
  if (it == e->end() || !it->is_object() || it->empty()) {
    return nullptr;
  }
  return &*it;
}

}  // namespace

ZrodloPlikowOdkrywanie::ZrodloPlikowOdkrywanie(const fs::path& folder, Dodatkowe dodatkowe)
    : folder_(folder.empty() ? base_dir() / "import" / "velno" : folder), dodatkowe_(std::move(dodatkowe)) {
  std::vector<fs::path> eksporty = pliki(folder_, "sadp_", ".csv");
  if (!eksporty.empty()) {
    sadp_ = czytaj_sadp(eksporty.front());
  }
  std::vector<std::pair<std::string, fs::path>> radia;
  for (const fs::path& dir : podfoldery(folder_, "airos")) {
    for (fs::path& p : pliki(dir, "air_", ".json")) {
      radia.emplace_back(male_ascii(p.filename().string()) + '\0' + p.filename().string(), std::move(p));
    }
  }
  std::sort(radia.begin(), radia.end());
  for (const auto& [klucz_sortu, p] : radia) {
    if (auto r = czytaj_radio<Radio>(p)) {
      air_[bez_air(p.stem().string())] = std::move(*r);
    }
  }
}

const ojson* ZrodloPlikowOdkrywanie::wpis(const std::string& ip) const {
  auto it = dodatkowe_.find(ip);
  return it == dodatkowe_.end() ? nullptr : &it->second;
}

std::set<std::string> ZrodloPlikowOdkrywanie::zywe() const {
  std::set<std::string> out;
  for (const auto& [ip, r] : sadp_) out.insert(ip);
  for (const auto& [ip, r] : air_) out.insert(ip);
  for (const auto& [ip, e] : dodatkowe_) out.insert(ip);
  return out;
}

bool ZrodloPlikowOdkrywanie::ping(const std::string& ip) const {
  return sadp_.contains(ip) || air_.contains(ip) || dodatkowe_.contains(ip);
}

tablica_arp ZrodloPlikowOdkrywanie::arp() const {
  // Layers in this order, later ones winning: SADP, radios, extra hosts.
  tablica_arp out;
  for (const auto& [ip, r] : sadp_) {
    if (std::string mac = pole_tekst(r, "mac"); !mac.empty()) out[ip] = mac;
  }
  for (const auto& [ip, r] : air_) {
    if (!r.mac.empty()) out[ip] = r.mac;
  }
  for (const auto& [ip, e] : dodatkowe_) {
    if (std::string mac = pole_tekst(e, "mac"); !mac.empty()) out[ip] = mac;
  }
  return out;
}

mapa_sadp ZrodloPlikowOdkrywanie::sadp(std::optional<double>) const { return sadp_; }

mapa_onvif ZrodloPlikowOdkrywanie::onvif(std::optional<double>) const {
  mapa_onvif out;
  for (const auto& [ip, e] : dodatkowe_) {
    if (const ojson* o = niepusty_obiekt(&e, "onvif")) {
      ojson kopia = *o;
      kopia["ip"] = ip;
      out[ip] = std::move(kopia);
    }
  }
  return out;
}

mapa_dahua ZrodloPlikowOdkrywanie::dahua(std::optional<double>) const {
  mapa_dahua out;
  for (const auto& [ip, e] : dodatkowe_) {
    if (const ojson* o = niepusty_obiekt(&e, "dahua")) {
      ojson kopia = *o;
      kopia["ip"] = ip;
      out[ip] = std::move(kopia);
    }
  }
  return out;
}

odcisk_http ZrodloPlikowOdkrywanie::http(const std::string& ip) const {
  ojson f = nowy_odcisk_http();
  if (auto r = air_.find(ip); r != air_.end()) {
    f["tytul"] = "airOS";
    f["https"] = true;
    f["airos"] = true;
    f["hostname"] = r->second.hostname;
    f["model"] = r->second.model;
    f["fw"] = r->second.fw;
  } else if (const ojson* e = wpis(ip)) {
    f["tytul"] = pole_tekst(*e, "tytul");
    f["server"] = pole_tekst(*e, "server");
    f["isapi"] = pole_flaga(*e, "isapi");
    f["routeros"] = pole_flaga(*e, "routeros");
    f["realm"] = pole_tekst(*e, "realm");
    f["tekst"] = pole_tekst(*e, "tekst");
  } else if (sadp_.contains(ip)) {
    f["isapi"] = true;
  }
  return f;
}

odpowiedz_snmp ZrodloPlikowOdkrywanie::snmp(const std::string& ip, const std::string&) const {
  odpowiedz_snmp out;
  if (const ojson* s = niepusty_obiekt(wpis(ip), "snmp")) {
    for (const auto& [oid, wartosc] : s->items()) {
      out[oid] = pole_tekst(*s, oid);
    }
  }
  return out;
}

lista_portow ZrodloPlikowOdkrywanie::porty(const std::string& ip) const {
  if (const ojson* e = wpis(ip)) {
    if (e->is_object()) {
      if (auto it = e->find("porty"); it != e->end() && it->is_array()) {
        lista_portow out;
        for (const ojson& p : *it) {
          if (p.is_number_integer() && p.get<std::int64_t>() >= 0 && p.get<std::int64_t>() <= 65535) {
            out.push_back(static_cast<int>(p.get<std::int64_t>()));
          }
        }
        return out;
      }
    }
    return {80};
  }
  if (air_.contains(ip)) {
    return {80, 443, 22};
  }
  if (sadp_.contains(ip)) {
    return {80, 554, 8000};
  }
  return {};
}

}  // namespace kolvarine::odkrywanie
