// ONVIF device service: SOAP 1.2 requests with a WS-Security UsernameToken (password digest),
// answers read by a plain text search for elements by local name.
#include "lib/log.hpp"
#include "lib/net/address.hpp"
#include "lib/utf8.hpp"
#include "monitor/klienci.hpp"
#include "monitor/zrodlo_sieci.hpp"
#include "odkrywanie/zrodlo.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace kolvarine::monitor {

namespace {

// Asks a camera's device service over SOAP for its identity, MAC address and clock, and reads the
// answers as plain text. kamera_info_onvif drives the exchange: it picks the candidate addresses
// and sends each question through onvif_post, which wraps it with _onvif_koperta and turns
// exceptions into an empty result. The answers then pass through _z_onvif_info, _xml_tekst and
// _z_onvif_czas, which all rest on element(). That search returns views into the answer, so the
// text must outlive them.
constexpr const char* NS_SOAP = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* NS_URZADZENIE = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char* NS_WSSE =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char* NS_WSU =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr const char* TYP_HASLA =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr const char* KODOWANIE_NONCE =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// EVP_EncodeBlock writes four characters per started group of three bytes and then a terminating
// NUL, hence the extra byte. A 16-byte nonce gets a buffer of 4 * 6 + 1 = 25 and the call returns
// 24; the resize drops the NUL.
std::string base64(std::string_view dane) {
  std::string out(4 * ((dane.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(dane.data()), static_cast<int>(dane.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Returns the 20 raw digest bytes, not hexadecimal text, because the envelope needs Base64 of the
// bytes themselves.
std::string sha1(std::string_view dane) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(dane.data(), dane.size(), d, &n, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 not available");
  return std::string(reinterpret_cast<const char*>(d), n);
}

// Works through the input once, character by character, so the "&" of an entity it has just
// written is not escaped again: "a&<" becomes "a&amp;&lt;".
std::string xml_escape(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The element name goes in unescaped, so pass a plain XML name. The default namespace on the
// element spares the envelope a prefix for it.
std::string cialo(const char* element) {
  return std::string("<") + element + " xmlns=\"" + NS_URZADZENIE + "\"/>";
}

// Python-style \w: letters, digits and other numbers, "_".
bool znak_slowa(char32_t cp) {
  if (cp < 0x80)
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// End of a run of prefix characters (word characters and "-") starting at `i`.
std::size_t koniec_prefiksu(std::string_view t, std::size_t i) {
  while (i < t.size()) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      if (c != '-' && !znak_slowa(c)) break;
      ++i;
      continue;
    }
    // decode_at moves j past the whole character, and i follows once that character is accepted.
    // The returned position therefore never falls inside a multi-byte sequence.
    std::size_t j = i;
    const char32_t cp = utf8::decode_at(t, j);
    if (cp != '-' && !znak_slowa(cp)) break;
    i = j;
  }
  return i;
}

// The index is taken by value, so the step decode_at makes stays local to this function.
bool bialy_przy(std::string_view t, std::size_t i) {
  if (i >= t.size()) return false;
  const char32_t cp = utf8::decode_at(t, i);
  return utf8::is_space(cp);
}

// Whether a start tag's name may end at `j`: with ">" or white space.
bool koniec_nazwy(std::string_view t, std::size_t j) {
  return j < t.size() && (t[j] == '>' || bialy_przy(t, j));
}

// Position just after "NAZWA" written at `i` with an optional "prefix:" before it and followed by
// ">" or white space, or npos.
std::size_t po_nazwie(std::string_view t, std::size_t i, std::string_view nazwa) {
  // The bare name is tried first, then a non-empty prefix. With "tds:Model>" and "Model" the
  // prefix ends at 3 and the result is 9, the index of ">". "ModelName>" fails because "N" may not
  // end the name, and "<Model/>" fails on its "/".
  if (t.substr(i, nazwa.size()) == nazwa && koniec_nazwy(t, i + nazwa.size())) return i + nazwa.size();
  const std::size_t k = koniec_prefiksu(t, i);
  if (k > i && k < t.size() && t[k] == ':' && t.substr(k + 1, nazwa.size()) == nazwa &&
      koniec_nazwy(t, k + 1 + nazwa.size()))
    return k + 1 + nazwa.size();
  return std::string_view::npos;
}

// The content between the first start tag of `nazwa` (attributes after white space allowed when
// `atrybuty`) and the first end tag of that local name after it. Once a start tag has no end
// tag after it, no later one has either, and once a "<" has no ">" after it, neither has a
// later one: each position is looked at a bounded number of times.
std::optional<std::string_view> element(std::string_view t, std::string_view nazwa, bool atrybuty) {
  if (nazwa.empty()) return std::nullopt;
  std::size_t i = 0;
  while ((i = t.find('<', i)) != std::string_view::npos) {
    const std::size_t j = po_nazwie(t, i + 1, nazwa);
    if (j == std::string_view::npos) {
      // Without this step find would return the same "<" again and the loop would not end.
      ++i;
      continue;
    }
    std::size_t koniec_tagu;
    if (t[j] == '>') {
      koniec_tagu = j;
    } else {
      if (!atrybuty) {
        ++i;
        continue;
      }
      koniec_tagu = t.find('>', j);
      if (koniec_tagu == std::string_view::npos) return std::nullopt;
    }
    // For "<a:Year>2024</a:Year>" the name ends at 7, the content starts at 8 and the end tag is
    // found at 12, so the result is the four characters from 8.
    const std::size_t tresc = koniec_tagu + 1;
    for (std::size_t k = tresc; (k = t.find("</", k)) != std::string_view::npos; k += 2) {
      const std::size_t m = k + 2;
      auto zamyka = [&](std::size_t po) { return po < t.size() && t[po] == '>'; };
      if (t.substr(m, nazwa.size()) == nazwa && zamyka(m + nazwa.size())) return t.substr(tresc, k - tresc);
      const std::size_t p = koniec_prefiksu(t, m);
      if (p > m && p < t.size() && t[p] == ':' && t.substr(p + 1, nazwa.size()) == nazwa &&
          zamyka(p + 1 + nazwa.size()))
        return t.substr(tresc, k - tresc);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Accepts one optional sign followed by ASCII digits and nothing else. A plus is dropped and a
// minus put back before the conversion, so "+05" is passed on as "05"; an empty text or a lone
// sign gives nothing.
std::optional<std::int64_t> liczba_zegara(const std::string& tekst) {
  std::string_view s = tekst;
  bool minus = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    minus = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto v = wartosc_calkowita(ojson(std::string(minus ? "-" : "") + std::string(s)));
  return v;
}

}  // namespace

znacznik_wss nowy_znacznik_wss() {
  znacznik_wss z;
  z.nonce.resize(16);
  // Failure throws rather than going on with predictable bytes. Within onvif_post the exception
  // ends as a logged failure and an empty result.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(z.nonce.data()), 16) != 1)
    throw std::runtime_error("no secure random bytes for the WS-Security nonce");
  const std::time_t teraz = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the local structure, so threads building envelopes at the same time share no
  // static buffer.
  gmtime_r(&teraz, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  z.utworzono = buf;
  return z;
}

std::string _onvif_koperta(std::string_view body, std::string_view login, std::string_view haslo) {
  // Without a login no security header is written, so an empty marker will do and no random bytes
  // are drawn.
  if (login.empty()) return _onvif_koperta(body, login, haslo, znacznik_wss{});
  return _onvif_koperta(body, login, haslo, nowy_znacznik_wss());
}

std::string _onvif_koperta(std::string_view body, std::string_view login, std::string_view haslo,
                           const znacznik_wss& z) {
  std::string k = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"";
  k += NS_SOAP;
  k += "\">";
  if (!login.empty()) {
    // The digest covers the raw bytes; only the XML text of the login is escaped.
    const std::string skrot = base64(sha1(z.nonce + z.utworzono + std::string(haslo)));
    k += "<s:Header><Security s:mustUnderstand=\"1\" xmlns=\"";
    k += NS_WSSE;
    // The nonce and creation time sent here must be the very values that went into the digest,
    // because the device recomputes it from them. The nonce is hashed raw but sent as Base64.
    k += "\"><UsernameToken><Username>" + xml_escape(login) + "</Username><Password Type=\"" + TYP_HASLA +
         "\">" + skrot + "</Password><Nonce EncodingType=\"" + KODOWANIE_NONCE + "\">" + base64(z.nonce) +
         "</Nonce><Created xmlns=\"" + NS_WSU + "\">" + z.utworzono +
         "</Created></UsernameToken></Security></s:Header>";
  }
  k += "<s:Body>";
  k += body;
  k += "</s:Body></s:Envelope>";
  return k;
}

std::string _xml_tekst(std::optional<std::string_view> xml, std::string_view nazwa) {
  const auto e = element(xml.value_or(std::string_view()), nazwa, true);
  return e ? utf8::trim(*e) : std::string();
}

std::optional<ojson> _z_onvif_info(std::optional<std::string_view> xml) {
  // A SOAP fault lacks this name, so it yields nothing here and kamera_info_onvif goes on to look
  // for a refused login in the same text.
  if (!xml || xml->find("GetDeviceInformationResponse") == std::string_view::npos) return std::nullopt;
  ojson r = ojson::object();
  r["producent"] = _xml_tekst(xml, "Manufacturer");
  r["model"] = _xml_tekst(xml, "Model");
  r["fw"] = _xml_tekst(xml, "FirmwareVersion");
  r["sn"] = _xml_tekst(xml, "SerialNumber");
  r["hw"] = _xml_tekst(xml, "HardwareId");
  // Left blank because this answer is not searched for an address; kamera_info_onvif fills it from
  // a second request.
  r["mac"] = "";
  r["_api"] = "onvif";
  return r;
}

std::string _z_onvif_czas(std::optional<std::string_view> xml) {
  // The six numbers are looked up inside this block alone, so a Year or Hour of the local time
  // elsewhere in the answer cannot be picked up.
  const auto blok = element(xml.value_or(std::string_view()), "UTCDateTime", false);
  if (!blok) return "";
  std::int64_t v[6];
  const char* nazwy[] = {"Year", "Month", "Day", "Hour", "Minute", "Second"};
  for (int i = 0; i < 6; ++i) {
    const auto n = liczba_zegara(_xml_tekst(*blok, nazwy[i]));
    if (!n) return "";
    v[i] = *n;
  }
  // Six 64-bit numbers of at most 20 characters, five separators and the NUL need 126 bytes, so
  // even extreme values fit. The numbers 2024, 3, 7, 9, 5, 0 print as "2024-03-07 09:05:00".
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "%04" PRId64 "-%02" PRId64 "-%02" PRId64 " %02" PRId64 ":%02" PRId64 ":%02" PRId64, v[0],
                v[1], v[2], v[3], v[4], v[5]);
  return buf;
}

std::optional<std::string> ZrodloSieci::onvif_post(const std::string& url, const std::string& body,
                                                   const std::string& login, const std::string& haslo) {
  // The return type is spelled out because the lambda returns both a string and nullopt, which
  // deduction would reject.
  return wywolaj_klienta("ONVIF " + url, [&]() -> std::optional<std::string> {
    net::HttpClient klient(opcje_zadania(timeout_));
    const net::HttpResponse r =
        klient.post(url, _onvif_koperta(body, login, haslo), "application/soap+xml; charset=utf-8");
    // Error bodies with 400, 401 and 500 are kept because kamera_info_onvif searches them for the
    // fault that tells a refused login from a silent address. With any other status, such as 404,
    // it moves on to the next address.
    if (r.status == 200 || r.status == 400 || r.status == 401 || r.status == 500) return r.text();
    return std::nullopt;
  });
}

std::optional<ojson> ZrodloSieci::kamera_info_onvif(const std::string& ip, const std::string& login,
                                                    const std::string& haslo, const std::string& xaddr) {
  std::vector<std::string> adresy;
  if (!xaddr.empty()) {
    adresy.push_back(xaddr);  // as the device announced it
  } else {
    // The ip is checked before it is pasted into the URLs below; on an error the function leaves
    // without sending a request.
    if (const auto zly = net::url_address_error(ip)) {
      log_klientow().info("ONVIF {}: {}", ip, *zly);
      return std::nullopt;
    }
    adresy = {"http://" + ip + "/onvif/device_service", "http://" + ip + ":8000/onvif/device_service",
              "http://" + ip + ":8899/onvif/device_service"};
  }
  for (const std::string& adres : adresy) {
    const auto odp = onvif_post(adres, cialo("GetDeviceInformation"), login, haslo);
    if (!odp) continue;
    if (auto r = _z_onvif_info(*odp)) {
      // The address that gave the identity also serves the two follow-up requests. If either
      // fails, the record is still returned: an absent network answer reads as "" before
      // normalising, and an absent clock answer gives an empty czas_utc.
      const auto siec = onvif_post(adres, cialo("GetNetworkInterfaces"), login, haslo);
      (*r)["mac"] = odkrywanie::normalizuj_mac(_xml_tekst(siec, "HwAddress"));
      const auto zegar = onvif_post(adres, cialo("GetSystemDateAndTime"), login, haslo);
      (*r)["czas_utc"] = _z_onvif_czas(zegar);
      (*r)["xaddr"] = adres;
      return r;
    }
    // A refusal ends the search, since a service has answered here and further ports are not
    // tried. The test is a plain substring search, and "Sender" is the SOAP 1.2 fault code for
    // errors blamed on the request. The returned object with _blad lets the caller tell this from
    // no answer.
    if (odp->find("NotAuthorized") != std::string::npos || odp->find("Sender") != std::string::npos) {
      ojson b = ojson::object();
      b["_blad"] = "auth";
      b["_api"] = "onvif";
      return b;
    }
  }
  return std::nullopt;
}

}  // namespace kolvarine::monitor
