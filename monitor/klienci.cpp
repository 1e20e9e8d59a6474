/*
 * Provides what the clients of the various device interfaces share: reading key=value text and
 * XML, building recorder records and setting request options. Dahua text is cut into lines, stored
 * in an ordered map and, where keys carry an index, split into groups by number. XML is loaded
 * first, then searched by local name, and the text is taken from the element found; a missing
 * element passes through as an empty node and ends as empty text. Both map classes pair a list,
 * which keeps the order of arrival, with an index for lookup.
 */
#include "monitor/klienci.hpp"

#include "lib/log.hpp"
#include "lib/utf8.hpp"

#include <pugixml.hpp>

#include <charconv>

namespace kolvarine::monitor {

// A repeated key takes the new value but keeps its first position.
void mapa_kv::ustaw(std::string klucz, std::string wartosc) {
  const auto it = indeks_.find(klucz);
  if (it != indeks_.end()) {
    pary_[it->second].second = std::move(wartosc);
    return;
  }
  // The index gets a copy of the key and the position the pair is about to take, so this must come
  // before the key is moved into the list.
  indeks_.emplace(klucz, pary_.size());
  pary_.emplace_back(std::move(klucz), std::move(wartosc));
}

// The pointer leads into the stored pairs, so do not keep it across a later ustaw.
const std::string* mapa_kv::znajdz(std::string_view klucz) const {
  const auto it = indeks_.find(std::string(klucz));
  return it == indeks_.end() ? nullptr : &pary_[it->second].second;
}

// A missing key and an empty value look alike here; znajdz tells them apart.
std::string mapa_kv::wartosc(std::string_view klucz) const {
  const std::string* w = znajdz(klucz);
  return w ? *w : std::string();
}

namespace {

// Length of the line boundary starting at `i`, 0 when there is none.
std::size_t granica_linii(std::string_view t, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(t[i]);
  if (c == '\r') return i + 1 < t.size() && t[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
  // U+0085 here and U+2028 and U+2029 below take several bytes in UTF-8. The full length is
  // returned so that no stray byte starts the next line; a sequence cut off by the end of the text
  // is ordinary text.
  if (c == 0xc2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) return 2;
  if (c == 0xe2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(t[i + 2]) == 0xa8 || static_cast<unsigned char>(t[i + 2]) == 0xa9))
    return 3;
  return 0;
}

bool cyfra(char c) { return c >= '0' && c <= '9'; }

}  // namespace

mapa_kv _dahua_kv(std::optional<std::string_view> txt) {
  mapa_kv kv;
  if (!txt || txt->empty()) return kv;
  const std::string_view t = *txt;
  std::size_t poczatek = 0;
  auto linia = [&](std::string_view l) {
    const auto rowna = l.find('=');
    // Lines without an equals sign are dropped. The first one splits the line, so a=b=c gives the
    // key a and the value b=c.
    if (rowna == std::string_view::npos) return;
    kv.ustaw(utf8::trim(l.substr(0, rowna)), utf8::trim(l.substr(rowna + 1)));
  };
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t g = granica_linii(t, i);
    if (g == 0) {
      ++i;
      continue;
    }
    linia(t.substr(poczatek, i - poczatek));
    i += g;
    poczatek = i;
  }
  // The last line may end without a line boundary.
  if (poczatek < t.size()) linia(t.substr(poczatek));
  return kv;
}

// With the prefix camera, the key camera[3].DeviceInfo.Address lands in group 3 as
// DeviceInfo.Address. Groups follow first appearance, not number, and [03] joins [3].
grupy_dahua _dahua_grupy(const mapa_kv& kv, std::string_view prefiks) {
  grupy_dahua grupy;
  std::unordered_map<std::uint64_t, std::size_t> indeks;
  for (const auto& [klucz, wartosc] : kv.pary()) {
    const std::string_view k = klucz;
    if (k.substr(0, prefiks.size()) != prefiks) continue;
    std::size_t i = prefiks.size();
    if (i >= k.size() || k[i] != '[') continue;
    const std::size_t od = ++i;
    while (i < k.size() && cyfra(k[i])) ++i;
    // Requires a digit, then a bracket and a dot, then a non-empty rest; the length test precedes
    // the two reads it protects.
    if (i == od || i + 2 > k.size() || k[i] != ']' || k[i + 1] != '.' || i + 2 == k.size()) continue;
    std::uint64_t numer = 0;
    const auto [koniec, blad] = std::from_chars(k.data() + od, k.data() + i, numer);
    if (blad != std::errc() || koniec != k.data() + i) continue;  // more than 64 bits
    auto it = indeks.find(numer);
    if (it == indeks.end()) {
      it = indeks.emplace(numer, grupy.size()).first;
      grupy.emplace_back(numer, mapa_kv());
    }
    grupy[it->second].second.ustaw(std::string(k.substr(i + 2)), wartosc);
  }
  return grupy;
}

// Appends without looking for the key, which avoids a scan of the object per entry. The caller
// must guarantee that the key is new. A value that is not an object is replaced by an empty one.
void dopisz_unikalny(ojson& obiekt, std::string klucz, ojson wartosc) {
  if (!obiekt.is_object()) obiekt = ojson::object();
  auto& mapa = obiekt.get_ref<ojson::object_t&>();
  mapa.ojson::object_t::Container::emplace_back(std::move(klucz), std::move(wartosc));
}

void obiekt_numerowany::ustaw(std::int64_t numer, ojson wartosc) {
  const auto it = indeks_.find(numer);
  if (it != indeks_.end()) {
    pozycje_[it->second].second = std::move(wartosc);
    return;
  }
  indeks_.emplace(numer, pozycje_.size());
  pozycje_.emplace_back(numer, std::move(wartosc));
}

ojson obiekt_numerowany::json() const {
  ojson o = ojson::object();
  // Numbers are unique in pozycje_ and differ as decimal text, which meets the condition of
  // dopisz_unikalny.
  for (const auto& [numer, wartosc] : pozycje_) dopisz_unikalny(o, std::to_string(numer), wartosc);
  return o;
}

ojson podstawa_stanu_rejestratora() {
  ojson r = ojson::object();
  r["kanaly"] = ojson::object();
  r["wolna_pamiec_mb"] = nullptr;
  r["calkowita_pamiec_mb"] = nullptr;
  r["uptime_s"] = nullptr;
  r["czas"] = "";
  return r;
}

ojson pusty_stan_rejestratora(std::string_view api) {
  ojson r = podstawa_stanu_rejestratora();
  r["kamery_zdalne"] = ojson::object();
  r["api"] = std::string(api);
  return r;
}

net::HttpOptions opcje_zadania(std::chrono::milliseconds timeout, net::HttpAuth auth,
                               const std::string& login, const std::string& haslo) {
  net::HttpOptions o;
  o.timeout = timeout;
  // A device that sends a byte just before each wait would end could otherwise hold the scan,
  // and with it the scheduler, for as long as it likes.
  o.total_timeout = 5 * timeout;
  // A redirect therefore comes back as its own status, which _isapi reports as an error such as
  // _blad:302.
  o.follow_redirects = false;
  o.verify_tls = true;
  o.auth = auth;
  o.user = login;
  o.password = haslo;
  return o;
}

spdlog::logger& log_klientow() {
  static spdlog::logger* l = &log::get("monitor");
  return *l;
}

// Null stands for three cases: o is no object, the key is missing, or its value is not truthy.
// Otherwise the pointer refers into o.
const ojson* czlon(const ojson& o, std::string_view klucz) {
  if (!o.is_object()) return nullptr;
  const auto it = o.find(klucz);
  if (it == o.end() || !json::truthy(*it)) return nullptr;
  return &*it;
}

bool wczytaj_xml(pugi::xml_document& dokument, std::string_view tekst) {
  // parse_default reads no DOCTYPE into the tree and expands only the predefined entities and
  // character references: a device cannot make the parser fetch or grow anything. White space
  // is kept as the device sent it.
  const pugi::xml_parse_result r = dokument.load_buffer(
      tekst.data(), tekst.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  // A parse without errors is not enough; the callers rely on a root element.
  return r && dokument.document_element();
}

std::string_view nazwa_lokalna(const pugi::xml_node& element) {
  // The view points into the document and lasts no longer than it does. For tds:Model it is Model.
  const std::string_view n = element.name();
  const auto dwukropek = n.rfind(':');
  return dwukropek == std::string_view::npos ? n : n.substr(dwukropek + 1);
}

pugi::xml_node dziecko(const pugi::xml_node& element, std::string_view nazwa) {
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && nazwa_lokalna(c) == nazwa) return c;
  }
  return {};
}

pugi::xml_node potomek(const pugi::xml_node& element, std::string_view nazwa) {
  // find_node walks the subtree without recursion: deep documents cannot exhaust the stack.
  return element.find_node(
      [&](const pugi::xml_node& n) { return n.type() == pugi::node_element && nazwa_lokalna(n) == nazwa; });
}

std::string wlasny_tekst(const pugi::xml_node& element) {
  std::string t;
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    // Text after the first child element is left out: <a>x<b/>y</a> gives x. Comments are passed
    // over, and CDATA is joined to plain text.
    if (c.type() == pugi::node_element) break;
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) t += c.value();
  }
  return t;
}

}  // namespace kolvarine::monitor
