// One fuzz input for the readers of discovery answers: the first byte picks the reader, the rest
// is what a device sent. Each answer is read the way the scan reads it and then classified, so
// the texts also go through the maker and type recognition.
//   0: a SADP answer datagram       2: a DHDiscover answer datagram
//   1: a WS-Discovery ProbeMatches  3: an HTTP fingerprint: page body, "\0", Server, "\0", realm,
//                                      "\0", the charset the answer names
#pragma once

#include "lib/net/http_client.hpp"
#include "lib/testing/fuzz.hpp"
#include "lib/utf8.hpp"
#include "odkrywanie/klasyfikacja.hpp"
#include "odkrywanie/protokoly.hpp"
#include "odkrywanie/zrodlo.hpp"
#include "odkrywanie/zrodlo_sieci.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::odkrywanie::fuzz {

using kolvarine::fuzz::sprawdz;

// One address plays the sender of each datagram, the key of the records and the host being
// classified, so a parsed record is filed under the same address that klasyfikuj is asked about.
inline constexpr const char* kNadawca = "192.168.1.64";

// Every member the scan reads as a text must be one.
inline void same_teksty(const ojson& r, std::initializer_list<const char*> pola) {
  // The object check comes first, and contains guards each lookup, because a lookup in a const
  // record cannot add a missing member. The member name doubles as the failure message, so a
  // report tells which field broke the rule.
  sprawdz(r.is_object(), "record is an object");
  for (const char* p : pola) sprawdz(r.contains(p) && r[p].is_string(), p);
}

// Classifies kNadawca from whichever single source the caller filled in; the others arrive empty.
// The open ports and the ARP entry are fixed and there are no SNMP answers, so differences between
// results come from the fuzzed answer alone. Any input, however poor, must still yield the same
// address and a non-empty type.
inline void klasyfikuj_jedno(const odcisk_http& http, const mapa_sadp& s, const mapa_dahua& d,
                             const mapa_onvif& o) {
  const rozpoznany_host h =
      klasyfikuj(kNadawca, http, {80, 8000}, {}, s, d, o, {{kNadawca, "44:19:B6:00:00:01"}});
  sprawdz(h.ip == kNadawca, "classified address");
  sprawdz(!h.typ.empty(), "classified type");
}

// Each branch parses the bytes, checks the shape of the record and hands it to klasyfikuj_jedno. A
// reader that returns nothing has rejected the answer, which is a normal end and not a failure. An
// empty input has no selector byte and is skipped.
inline void odpowiedz(std::string_view wejscie) {
  if (wejscie.empty()) return;
  // The cast keeps the remainder between 0 and 3 where char is signed: byte 0xFE is 254 and picks
  // reader 2, while as -2 it would give -2 and fall into the default branch.
  const auto wybor = static_cast<unsigned char>(wejscie[0]) % 4;
  const std::string_view dane = wejscie.substr(1);
  switch (wybor) {
    case 0: {
      // This reader takes text, so the datagram goes through decode_drop first; the DHDiscover
      // reader below gets the raw bytes instead.
      const auto r = _parse_sadp(utf8::decode_drop(dane));
      if (!r) return;
      same_teksty(*r, {"ip", "mac", "model", "sn", "fw", "typ_sadp", "brama", "maska"});
      const std::string ip = (*r)["ip"].get<std::string>();
      // The datagram states its own address, which can differ from kNadawca. Filing the record
      // under both keeps the map keyed by the stated address and still gives the classified host a
      // record; when the two are equal, there is one entry.
      mapa_sadp m;
      m[ip] = *r;
      m[kNadawca] = *r;
      klasyfikuj_jedno(nowy_odcisk_http(), m, {}, {});
      return;
    }
    case 1: {
      // The sender's address and the percent-decoding function are passed in, so the reader gets
      // both from its caller, and the record is filed under the sender and not under an address
      // from the answer.
      const auto r = _parse_onvif(utf8::decode_drop(dane), kNadawca, _odkoduj_procenty);
      if (!r) return;
      same_teksty(*r, {"ip", "xaddr", "name", "hardware", "location", "scopes"});
      mapa_onvif m;
      m[kNadawca] = *r;
      klasyfikuj_jedno(nowy_odcisk_http(), {}, {}, m);
      return;
    }
    case 2: {
      // Passed undecoded, because a binary header with zero bytes can stand before the JSON text,
      // as in the first seed for this reader.
      const auto r = _parse_dahua(dane, kNadawca);
      if (!r) return;
      same_teksty(*r, {"ip", "mac"});
      // Unlike ip and mac, these members only have to be present: their type is left open, so a
      // null or a number passes here and goes on to the classification.
      for (const char* p : {"model", "sn", "fw", "nazwa", "klasa", "http", "brama", "maska"})
        sprawdz(r->contains(p), p);
      mapa_dahua m;
      m[kNadawca] = *r;
      klasyfikuj_jedno(nowy_odcisk_http(), {}, m, {});
      return;
    }
    default: {
      // The fingerprint keeps the page text and title of the body decoded as its charset says,
      // and the two header values as sent.
      std::string_view czesci[4];
      std::string_view reszta = dane;
      // The first three parts end at a zero byte and the fourth takes all that remains, further
      // zero bytes included. Missing separators leave the later parts empty: "a\0b" gives "a",
      // "b", "" and "".
      for (int i = 0; i < 4; ++i) {
        const std::size_t z = i < 3 ? reszta.find('\0') : std::string_view::npos;
        czesci[i] = reszta.substr(0, z);
        // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the
        // whole rest again and repeat the same text in the next part.
        reszta = z == std::string_view::npos ? std::string_view() : reszta.substr(z + 1);
      }
      odcisk_http o = nowy_odcisk_http();
      o["server"] = utf8::decode_replace(czesci[1]);
      o["realm"] = utf8::decode_replace(czesci[2]);
      // The charset comes last in the input but is needed here first, to decode the body from
      // which both the page text and the title are taken.
      const std::string tresc = net::decode_text(czesci[0], czesci[3]);
      // decode_replace alters ill-formed bytes, so a text equal to its own decoding was already
      // well formed.
      sprawdz(utf8::decode_replace(tresc) == tresc, "decoded body is UTF-8");
      o["tekst"] = _tekst_strony(tresc);
      // Without a title in the page, the member keeps whatever nowy_odcisk_http gave it.
      if (const auto t = _tytul_strony(tresc)) o["tytul"] = *t;
      klasyfikuj_jedno(o, {}, {}, {});
    }
  }
}

// Starting inputs for all four readers, each prefixed with its selector by z_wyborem. Complete
// answers stand beside cut or odd ones: a missing closing tag, a bad percent escape, an answer
// without the binary header, a number where an address text is expected.
inline std::vector<std::string> nasiona_odpowiedzi() {
  using kolvarine::fuzz::z_wyborem;
  using namespace std::string_literals;
  // The length 8 is required: the literal holds zero bytes, and without a length the string would
  // end after its first byte. With the 24 zero bytes added, the header is 32 bytes long.
  const std::string dahua_naglowek = std::string("\x20\0\0\0DHIP", 8) + std::string(24, '\0');
  // The s suffix on the fingerprint seeds keeps the bytes after the first zero byte, which a plain
  // literal would lose. One title is split into two literals because the letter d right after \xf3
  // would be read as another hex digit.
  return {
      z_wyborem(0,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ProbeMatch><Uuid>X</Uuid><Types>inquiry</Types>"
                "<DeviceType>138</DeviceType><DeviceDescription>DS-7608NI-K2</DeviceDescription>"
                "<DeviceSN>DS-7608NI-K20820190101CCRRC12345678WCVU</DeviceSN><MAC>44-19-b6-01-02-03</MAC>"
                "<IPv4Address>192.168.1.64</IPv4Address><IPv4SubnetMask>255.255.255.0</IPv4SubnetMask>"
                "<IPv4Gateway>192.168.1.1</IPv4Gateway><SoftwareVersion>V4.22.005build 191206"
                "</SoftwareVersion></ProbeMatch>"),
      z_wyborem(0,
                "<DeviceDescription>DS-2CD2043G0-I</DeviceDescription><IPv4Address>10.0.0.5</IPv4Address>"),
      z_wyborem(1,
                "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Body><d:ProbeMatches>"
                "<d:ProbeMatch><d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>"
                "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Kamera%20Brama "
                "onvif://www.onvif.org/hardware/IPC-HDW%C5%81 onvif://www.onvif.org/location/country/pl"
                "</d:Scopes><d:XAddrs>http://192.168.1.108/onvif/device_service "
                "http://[fe80::1]/onvif/device_service</d:XAddrs></d:ProbeMatch></d:ProbeMatches>"
                "</s:Body></s:Envelope>"),
      z_wyborem(1, "<ProbeMatch><XAddrs>https://10.1.2.3:8443/x</XAddrs><Scopes>%zz %C3 a+b</Scopes>"),
      z_wyborem(2,
                dahua_naglowek +
                    R"({"mac": "aa", "method": "client.notifyDevInfo", "params": {"deviceInfo": {)"
                    R"("DeviceClass": "IPC", "DeviceType": "IPC-HFW2431S", "HttpPort": 80, "MachineName": )"
                    R"("Brama \u0141", "Mac": "3c-ef-8c-01-02-03", "SerialNo": "6G0123", "Version": null, )"
                    R"("IPv4Address": {"IPAddress": "192.168.1.108", "DefaultGateway": "192.168.1.1", )"
                    R"("SubnetMask": "255.255.255.0"}}}})"),
      z_wyborem(2, R"({"mac": "3c-ef-8c-01-02-03", "params": {"deviceInfo": {"DeviceClass": "NVR"}}})"),
      z_wyborem(2, R"({"params": {"deviceInfo": {"IPv4Address": {"IPAddress": 3232235876}}}})"),
      z_wyborem(3,
                "<html><head><TITLE>  Web\n Service </title></head><body>airOS <b>ubnt</b>"
                "<script>x</script>NVR Hikvision</body></html>\0App-webs/\0Digest realm=\"DS-2CD\""s),
      z_wyborem(3, "<title>RouterOS router configuration page</title>MikroTik\0\0Basic realm=\"x\""s),
      z_wyborem(3,
                "<title>Kamera \xb3\xf3"
                "d\xbc</title>\0Boa/0.94\0\0iso-8859-2"s),
      z_wyborem(3, "<TITLE>\x82\xa0\x82\xa2</TITLE>\0\0\0Shift_JIS"s),
  };
}

// Fragments of the formats the readers take: tags, percent escapes, JSON punctuation and member
// names, and maker and type words for the classification.
inline const std::vector<std::string>& kawalki_odpowiedzi() {
  // Built once, on the first call, and handed out by reference. The zero byte needs the counted
  // constructor, since the literal "\0" would become an empty string. Some entries are broken on
  // purpose of the format: a lone UTF-8 lead byte, an unpaired surrogate escape, and a number
  // beyond the range of a double.
  static const std::vector<std::string> k = {"<ProbeMatch>",
                                             "</ProbeMatch>",
                                             "<IPv4Address>",
                                             "</IPv4Address>",
                                             "<MAC>",
                                             "<DeviceSN>",
                                             "<DeviceDescription>",
                                             "</DeviceDescription>",
                                             "<Scopes>",
                                             "</Scopes>",
                                             "<XAddrs>",
                                             "</XAddrs>",
                                             "onvif://www.onvif.org/name/",
                                             "%",
                                             "%C5%81",
                                             "%FF",
                                             "http://",
                                             "1.2.3.4",
                                             " ",
                                             "\"",
                                             "{",
                                             "}",
                                             "[",
                                             "]",
                                             ":",
                                             ",",
                                             "null",
                                             "true",
                                             "0",
                                             "-1e999",
                                             "\"params\"",
                                             "\"deviceInfo\"",
                                             "\"Mac\"",
                                             "\"IPv4Address\"",
                                             "\"IPAddress\"",
                                             "\\u0000",
                                             "\\ud800",
                                             "<title>",
                                             "</title>",
                                             "<",
                                             ">",
                                             std::string(1, '\0'),
                                             "\xC5",
                                             "\xE2\x80\xA8",
                                             "hikvision",
                                             "dahua",
                                             "nvr",
                                             "ipc"};
  return k;
}

}  // namespace kolvarine::odkrywanie::fuzz
