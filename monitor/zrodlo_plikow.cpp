#include "monitor/zrodlo_plikow.hpp"

#include "lib/net/address.hpp"
#include "lib/paths.hpp"
#include "lib/utf8.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <fstream>
#include <vector>

namespace kolvarine::monitor {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxDump = 8u << 20;

bool zwykly_plik(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The whole file as strict UTF-8 without a byte-order mark, or nothing.
std::optional<std::string> czytaj(const fs::path& p) {
  std::error_code ec;
  const auto rozmiar = fs::file_size(p, ec);
  if (ec || rozmiar > kMaxDump) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string txt;
  txt.resize(static_cast<std::size_t>(rozmiar));
  in.read(txt.data(), static_cast<std::streamsize>(txt.size()));
  txt.resize(static_cast<std::size_t>(in.gcount()));
  // One more byte than the size said: the file grew while it was read.
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  if (txt.starts_with("\xEF\xBB\xBF") || !utf8::is_valid(txt)) return std::nullopt;
  return txt;
}

std::optional<ojson> czytaj_json(const fs::path& p) {
  auto txt = czytaj(p);
  if (!txt) return std::nullopt;
  return try_parse_json(*txt);
}

// Python-like truth of a stored channel flag: false, null, 0, "", [] and {} are offline.
bool prawda(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null:
      return false;
    case ojson::value_t::boolean:
      return v.get<bool>();
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
      return v.get<std::int64_t>() != 0;
    case ojson::value_t::number_float:
      return v.get<double>() != 0.0;
    case ojson::value_t::string:
    case ojson::value_t::array:
    case ojson::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

// A stored mapping by channel: keys as canonical channel keys; nothing when a key is no whole
// number or the member is neither empty nor an object.
std::optional<ojson> kanaly_z(const ojson& rekord, const char* pole, bool jako_flagi) {
  ojson wynik = ojson::object();
  auto it = rekord.find(pole);
  if (it == rekord.end() || it->is_null()) return wynik;
  if (!it->is_object()) {
    if (prawda(*it)) return std::nullopt;  // a non-empty list, text, number
    return wynik;
  }
  for (auto e = it->begin(); e != it->end(); ++e) {
    const auto n = wartosc_calkowita(ojson(e.key()));
    if (!n) return std::nullopt;
    wynik[klucz_kanalu(*n)] = jako_flagi ? ojson(prawda(e.value())) : e.value();
  }
  return wynik;
}

// The local name of an element ("ns:id" -> "id").
std::string_view lokalna(const char* nazwa) {
  std::string_view n(nazwa);
  const auto c = n.rfind(':');
  return c == std::string_view::npos ? n : n.substr(c + 1);
}

// The own text of the first child element of that local name, or nothing when there is none.
std::optional<std::string> tekst_dziecka(const pugi::xml_node& el, std::string_view nazwa) {
  for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || lokalna(c.name()) != nazwa) continue;
    std::string t;
    for (pugi::xml_node x = c.first_child(); x; x = x.next_sibling()) {
      if (x.type() == pugi::node_pcdata || x.type() == pugi::node_cdata) t += x.value();
    }
    return t;
  }
  return std::nullopt;
}

}  // namespace

ZrodloPlikow::ZrodloPlikow(fs::path folder, Nadpisz nadpisz)
    : folder_(folder.empty() ? base_dir() / "import" / "velno" : std::move(folder)),
      nadpisz_(std::move(nadpisz)) {}

ojson ZrodloPlikow::po_nadpisaniu(const std::string& ip, ojson rekord) const {
  auto it = nadpisz_.find(ip);
  if (it == nadpisz_.end() || !it->second) return rekord;
  return it->second(std::move(rekord));
}

std::optional<ojson> ZrodloPlikow::airos_status(const std::string& ip, const std::string&,
                                                const std::string&) {
  if (net::url_address_error(ip)) return std::nullopt;
  const fs::path p = folder_ / "airos" / ("air_" + ip + ".json");
  if (!zwykly_plik(p)) return std::nullopt;
  auto doc = czytaj_json(p);
  if (!doc) return std::nullopt;
  // A document that is no object is no usable status: skipped, like a missing one.
  if (!doc->is_object()) return std::nullopt;
  return po_nadpisaniu(ip, std::move(*doc));
}

std::optional<ojson> ZrodloPlikow::nvr_status(const std::string& ip, const std::string&, const std::string&,
                                              const std::string&, const std::string&) {
  if (net::url_address_error(ip)) return std::nullopt;
  const fs::path nvr = folder_ / "nvr";
  std::error_code ec;
  if (fs::is_directory(nvr, ec)) {
    // A literal suffix test over the listing: the address never becomes a pattern.
    const std::string koniec = "_" + ip + "_status.json";
    std::vector<std::string> nazwy;
    for (fs::directory_iterator it(nvr, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (n.size() >= koniec.size() && n.ends_with(koniec)) nazwy.push_back(n);
    }
    if (!nazwy.empty()) {
      std::sort(nazwy.begin(), nazwy.end());
      return nvr_json(ip, nvr / nazwy.front());
    }
  }
  return nvr_xml(ip);
}

std::optional<ojson> ZrodloPlikow::nvr_json(const std::string& ip, const fs::path& plik) {
  auto rekord = czytaj_json(plik);
  if (!rekord || !rekord->is_object()) return std::nullopt;
  auto kanaly = kanaly_z(*rekord, "kanaly", true);
  auto kamery = kanaly_z(*rekord, "kamery_zdalne", false);
  if (!kanaly || !kamery) return std::nullopt;
  (*rekord)["kanaly"] = std::move(*kanaly);
  (*rekord)["kamery_zdalne"] = std::move(*kamery);
  try {
    return po_nadpisaniu(ip, std::move(*rekord));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<ojson> ZrodloPlikow::nvr_xml(const std::string& ip) {
  const fs::path p = folder_ / "nvr" / ("nvr_" + ip + "_status.xml");
  if (!zwykly_plik(p)) return std::nullopt;
  auto txt = czytaj(p);
  if (!txt) return std::nullopt;
  pugi::xml_document doc;
  // No DTD processing: pugixml neither loads external entities nor expands declared ones.
  if (!doc.load_buffer(txt->data(), txt->size(), pugi::parse_default, pugi::encoding_utf8))
    return std::nullopt;
  ojson kanaly = ojson::object();
  const pugi::xml_node root = doc.document_element();
  for (pugi::xml_node el = root.first_child(); el; el = el.next_sibling()) {
    if (el.type() != pugi::node_element) continue;
    const auto id = tekst_dziecka(el, "id");
    if (!id || id->empty()) continue;
    const auto n = wartosc_calkowita(ojson(*id));
    if (!n) return std::nullopt;
    kanaly[klucz_kanalu(*n)] = tekst_dziecka(el, "online") == std::optional<std::string>("true");
  }
  ojson rekord = ojson::object();
  rekord["kanaly"] = std::move(kanaly);
  rekord["wolna_pamiec_mb"] = nullptr;
  rekord["calkowita_pamiec_mb"] = nullptr;
  rekord["uptime_s"] = nullptr;
  rekord["czas"] = "";
  return po_nadpisaniu(ip, std::move(rekord));
}

std::optional<bool> ZrodloPlikow::ping(const std::string& ip) {
  if (net::url_address_error(ip)) return std::nullopt;
  if (zwykly_plik(folder_ / "nvr" / ("kamera_" + ip + "_info.json"))) return true;
  return std::nullopt;
}

std::optional<ojson> ZrodloPlikow::kamera_info(const std::string& ip, const std::string&, const std::string&,
                                               const std::string&, const std::string&, const std::string&) {
  if (net::url_address_error(ip)) return std::nullopt;
  const fs::path p = folder_ / "nvr" / ("kamera_" + ip + "_info.json");
  if (!zwykly_plik(p)) return std::nullopt;
  auto doc = czytaj_json(p);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

}  // namespace kolvarine::monitor
