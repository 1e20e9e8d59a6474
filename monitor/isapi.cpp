// Hikvision ISAPI: GET requests with Digest authentication, XML answers whose elements are read
// by local name (the devices use a namespace of their own).
#include "lib/net/address.hpp"
#include "lib/utf8.hpp"
#include "monitor/klienci.hpp"
#include "monitor/zrodlo_sieci.hpp"

#include <pugixml.hpp>

namespace kolvarine::monitor {

namespace {

// The memory element of a system status: the first Memory directly inside a MemoryList below
// the root, unless that one has no child elements; else the first Memory below the root.
pugi::xml_node element_pamieci(const pugi::xml_node& korzen) {
  // find_node visits descendants only, in document order. The test against korzen leaves out a
  // MemoryList that is itself the root.
  pugi::xml_node wybrany = korzen.find_node([&](const pugi::xml_node& n) {
    const pugi::xml_node rodzic = n.parent();
    return n.type() == pugi::node_element && nazwa_lokalna(n) == "Memory" && rodzic != korzen &&
           nazwa_lokalna(rodzic) == "MemoryList";
  });
  // The second search takes the first Memory in document order, wherever it sits, and may come
  // back with the same childless element; its figures then read as 0.
  if (!wybrany || !wybrany.find_child([](const pugi::xml_node& c) { return c.type() == pugi::node_element; }))
    wybrany = potomek(korzen, "Memory");
  return wybrany;
}

// A figure of a status answer: an empty text reads as 0, any other text as _num reads it.
std::optional<double> liczba_pusty_zero(const std::string& tekst) {
  // A missing element also gives an empty text, so a Memory without memoryUsage counts as 0 used
  // and the total equals the free amount. No value means a text that is not a number.
  if (tekst.empty()) return 0.0;
  return _num(ojson(tekst));
}

}  // namespace

// Fills the record in place and stops at the first figure it can't read, keeping what was set
// before. With 512.5 used and 1024 available, free memory is 1024 and the total 1536.5.
void _z_isapi_status(ojson& r, std::string_view xml) {
  pugi::xml_document d;
  if (!wczytaj_xml(d, xml)) return;
  const pugi::xml_node korzen = d.document_element();
  if (const pugi::xml_node pamiec = element_pamieci(korzen)) {
    const auto wolna = liczba_pusty_zero(wlasny_tekst(dziecko(pamiec, "memoryAvailable")));
    if (!wolna) return;
    // Set before the used amount is read: if that one is unreadable, the free amount stays while
    // the total, uptime and clock keep their starting values.
    r["wolna_pamiec_mb"] = *wolna;
    const auto uzyta = liczba_pusty_zero(wlasny_tekst(dziecko(pamiec, "memoryUsage")));
    if (!uzyta) return;
    r["calkowita_pamiec_mb"] = *uzyta + *wolna;
  }
  const std::string uptime = wlasny_tekst(potomek(korzen, "deviceUpTime"));
  std::int64_t sekundy = 0;
  if (!uptime.empty()) {
    const auto u = wartosc_calkowita(ojson(uptime));
    if (!u) return;
    sekundy = *u;
  }
  // A missing or empty uptime and a reported 0 both end up as null.
  r["uptime_s"] = sekundy == 0 ? ojson(nullptr) : ojson(sekundy);
  r["czas"] = wlasny_tekst(potomek(korzen, "currentDeviceTime"));
}

std::optional<ojson> _z_isapi_kanaly(std::string_view xml) {
  pugi::xml_document d;
  if (!wczytaj_xml(d, xml)) return std::nullopt;
  obiekt_numerowany kanaly;
  for (pugi::xml_node c = d.document_element().first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const pugi::xml_node id = dziecko(c, "id");
    const std::string id_txt = id ? wlasny_tekst(id) : std::string();
    // An entry without an id is skipped, whereas an id that is not a whole number discards the
    // whole list below.
    if (id_txt.empty()) continue;
    const auto numer = wartosc_calkowita(ojson(id_txt));
    if (!numer) return std::nullopt;
    const pugi::xml_node online = dziecko(c, "online");
    // Nothing but the exact text true counts as online; a missing element or text with spaces
    // around it reads as offline. A repeated id overwrites the earlier state.
    kanaly.ustaw(*numer, online && wlasny_tekst(online) == "true");
  }
  return kanaly.json();
}

std::optional<ojson> _z_isapi_info(std::string_view xml) {
  pugi::xml_document d;
  if (!wczytaj_xml(d, xml)) return std::nullopt;
  const pugi::xml_node k = d.document_element();
  auto pole = [&](std::string_view nazwa) { return wlasny_tekst(dziecko(k, nazwa)); };
  ojson r = ojson::object();
  r["model"] = pole("model");
  r["sn"] = pole("serialNumber");
  // The space is there even when one or both parts are missing, so fw is never empty.
  r["fw"] = pole("firmwareVersion") + " " + pole("firmwareReleasedDate");
  r["mac"] = utf8::upper(pole("macAddress"));
  return r;
}

std::optional<std::string> ZrodloSieci::_isapi(const std::string& ip, const std::string& path,
                                               const std::string& login, const std::string& haslo) {
  return wywolaj_klienta("ISAPI " + ip + path, [&]() -> std::optional<std::string> {
    // Checked before the address becomes part of a URL, and thrown inside the lambda so that
    // wywolaj_klienta receives it.
    if (const auto zly = net::url_address_error(ip)) throw net::HttpError(*zly);
    net::HttpClient klient(opcje_zadania(timeout_, net::HttpAuth::digest, login, haslo));
    const net::HttpResponse r = klient.get("http://" + ip + path);
    if (r.status == 200) return r.text();
    // A status other than 200 travels as text, such as _blad:401, and callers must test for that
    // prefix before parsing.
    return "_blad:" + std::to_string(r.status);
  });
}

// The channel list decides the outcome: no answer gives no record, and an HTTP error or unreadable
// XML gives an error record.
std::optional<ojson> ZrodloSieci::nvr_status_isapi(const std::string& ip, const std::string& login,
                                                   const std::string& haslo) {
  const auto kanaly_txt = _isapi(ip, "/ISAPI/ContentMgmt/InputProxy/channels/status", login, haslo);
  if (!kanaly_txt) return std::nullopt;
  if (kanaly_txt->starts_with("_blad")) return blad(*kanaly_txt);

  // The ISAPI record names no remote cameras and no interface.
  ojson r = podstawa_stanu_rejestratora();

  auto kanaly = _z_isapi_kanaly(*kanaly_txt);
  if (!kanaly) return blad("xml");
  r["kanaly"] = std::move(*kanaly);

  const auto status_txt = _isapi(ip, "/ISAPI/System/status", login, haslo);
  // The second request only adds detail, so its failure still returns the channels, with memory
  // and uptime null.
  if (!status_txt || status_txt->empty() || status_txt->starts_with("_blad")) return r;
  _z_isapi_status(r, *status_txt);
  return r;
}

std::optional<ojson> ZrodloSieci::kamera_info_isapi(const std::string& ip, const std::string& login,
                                                    const std::string& haslo) {
  const auto txt = _isapi(ip, "/ISAPI/System/deviceInfo", login, haslo);
  // Unlike the recorder status, an HTTP error is not passed on here; it looks the same as no
  // answer.
  if (!txt || txt->empty() || txt->starts_with("_blad")) return std::nullopt;
  return _z_isapi_info(*txt);
}

}  // namespace kolvarine::monitor
