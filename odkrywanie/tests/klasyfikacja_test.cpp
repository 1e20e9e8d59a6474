/*
 * Pins down how klasyfikuj merges the evidence about one host into a single record. A table of
 * cases gives each source's answer as JSON text; klasyfikuj_przypadek turns it into the maps and
 * fingerprint that klasyfikuj takes, and the loop compares the fields of the result. Several cases
 * feed two sources at once, which fixes the precedence between them, so a change in the order of
 * the rules shows up here.
 */
#include "odkrywanie/klasyfikacja.hpp"

#include "lib/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolvarine::odkrywanie {
namespace {

// Both the key under which the answers are stored and the address classified; a differing key
// would make every lookup miss.
const std::string kIp = "10.0.0.5";

// One host's inputs as JSON texts (empty text: no answer) and the expected classification.
struct Przypadek {
  // The cases use designated initializers, which C++ requires in declaration order, so moving a
  // field here means reordering the cases too. Fields a case leaves out keep the defaults below.
  const char* nazwa_testu;
  const char* sadp = "";
  const char* dahua = "";
  const char* onvif = "";
  const char* arp_mac = "";
  const char* http = "";
  lista_portow porty{};
  odpowiedz_snmp snmp{};
  // expected
  std::string producent{};
  // The type expected when no evidence settles one, as for a host that only answers ping.
  std::string typ = "inne";
  std::string model{};
  std::string nazwa{};
  std::vector<std::string> dowody{};
  std::string mac{};
  std::string sn{};
};

// An empty text leaves the address out of the map, which differs from storing an empty record:
// mere presence in the SADP map already produces evidence, as the last test shows.
rozpoznany_host klasyfikuj_przypadek(const Przypadek& p) {
  mapa_sadp sadp;
  mapa_dahua dahua;
  mapa_onvif onvif;
  tablica_arp arp;
  if (*p.sadp) sadp[kIp] = parse_json(p.sadp);
  if (*p.dahua) dahua[kIp] = parse_json(p.dahua);
  if (*p.onvif) onvif[kIp] = parse_json(p.onvif);
  if (*p.arp_mac) arp[kIp] = p.arp_mac;
  // Starts from the blank fingerprint and overwrites just the keys a case names, so a case lists
  // only what differs from a host without HTTP findings.
  ojson http = nowy_odcisk_http();
  if (*p.http) http.update(parse_json(p.http));
  return klasyfikuj(kIp, http, p.porty, p.snmp, sadp, dahua, onvif, arp);
}

std::string znaki(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

TEST(Klasyfikacja, RulesInTheirOrder) {
  const std::string opis150 = "RouterOS " + znaki('x', 141);
  const Przypadek przypadki[] = {
      {.nazwa_testu = "ping only", .dowody = {"odpowiada na ping"}},
      {.nazwa_testu = "SADP Hikvision camera",
       .sadp =
           R"({"ip":"10.0.0.5","mac":"BC:AD:28:00:00:01","model":"DS-2CD2143G2-I","sn":"S1","fw":"V5.7"})",
       .arp_mac = "AA:AA:AA:00:00:01",
       .producent = "Hikvision",
       .typ = "kamera",
       .model = "DS-2CD2143G2-I",
       .dowody = {"SADP: DS-2CD2143G2-I S/N S1"},
       .mac = "BC:AD:28:00:00:01",
       .sn = "S1"},
      {.nazwa_testu = "SADP lower-case recorder",
       .sadp = R"({"model":"ds-7608ni","sn":"S2"})",
       .producent = "Hikvision",
       .typ = "nvr",
       .model = "ds-7608ni",
       .dowody = {"SADP: ds-7608ni S/N S2"},
       .sn = "S2"},
      {.nazwa_testu = "SADP OEM, MAC from ARP kept when SADP has none",
       .sadp = R"({"model":"NK42W0H","sn":"","mac":""})",
       .arp_mac = "AA:AA:AA:00:00:01",
       .producent = "OEM (Hikvision/HiWatch?)",
       .typ = "kamera",
       .model = "NK42W0H",
       .dowody = {"SADP: NK42W0H S/N "},
       .mac = "AA:AA:AA:00:00:01"},
      {.nazwa_testu = "Dahua after SADP, empty class",
       .sadp = R"({"model":"DS-2CD1","sn":"S3"})",
       .dahua =
           R"({"mac":"3C:EF:8C:00:00:02","model":"IPC-HFW1230S","sn":"7A01","klasa":"","nazwa":"cam-1"})",
       .producent = "Dahua",
       .typ = "kamera",
       .model = "DS-2CD1",
       .nazwa = "cam-1",
       .dowody = {"SADP: DS-2CD1 S/N S3", "DHDiscover: IPC-HFW1230S S/N 7A01"},
       .mac = "3C:EF:8C:00:00:02",
       .sn = "S3"},
      {.nazwa_testu = "Dahua members of the wrong JSON type read as absent or as text",
       .dahua = R"({"model":7, "sn":null, "klasa":true, "nazwa":["x"]})",
       .producent = "Dahua",
       .typ = "kamera",
       .model = "7",
       .dowody = {"DHDiscover: 7 S/N "}},
      {.nazwa_testu = "airOS and RouterOS",
       .http = R"({"tytul":"RouterOS router","airos":true,"routeros":true})",
       .producent = "MikroTik",
       .typ = "router",
       .dowody = {"HTTPS: airOS", "HTTP: RouterOS"}},
      {.nazwa_testu = "airOS host name replaces the Dahua name",
       .dahua = R"({"model":"X","klasa":"NVR","nazwa":"dh"})",
       .http = R"({"airos":true,"hostname":"AP-Dach","model":"LiteBeam","fw":"8.7"})",
       .producent = "Ubiquiti",
       .typ = "antena",
       .model = "X",
       .nazwa = "AP-Dach",
       .dowody = {"DHDiscover: NVR X S/N ", "HTTPS: airOS (AP-Dach)"}},
      {.nazwa_testu = "ISAPI on a host typed by SADP",
       .sadp = R"({"model":"DS-7608NI-K2","sn":"N1"})",
       .http = R"({"isapi":true})",
       .producent = "Hikvision",
       .typ = "nvr",
       .model = "DS-7608NI-K2",
       .dowody = {"SADP: DS-7608NI-K2 S/N N1"},
       .sn = "N1"},
      {.nazwa_testu = "ISAPI alone",
       .http = R"({"isapi":true,"tytul":"Login"})",
       .producent = "Hikvision",
       .typ = "kamera",
       .dowody = {"HTTP: ISAPI (Hikvision)"}},
      {.nazwa_testu = "ONVIF without name and hardware",
       .onvif = R"({"xaddr":"http://10.0.0.5/onvif/device_service","name":"","hardware":"","scopes":""})",
       .typ = "kamera",
       .dowody = {"ONVIF: odpowiada @ http://10.0.0.5/onvif/device_service"}},
      {.nazwa_testu = "ONVIF recorder of a known maker",
       .onvif =
           R"({"name":"Rejestrator","hardware":"NVR-5216","scopes":"onvif://www.onvif.org/name/Uniview"})",
       .producent = "Uniview",
       .typ = "nvr",
       .model = "NVR-5216",
       .nazwa = "Rejestrator",
       .dowody = {"ONVIF: Rejestrator NVR-5216"}},
      {.nazwa_testu = "web page, strict: a weak label is not evidence, the title is",
       .http = R"({"tytul":"Panel","server":"Microsoft-IIS/10.0"})",
       .nazwa = "Panel",
       .dowody = {"HTTP tytuł: Panel"}},
      {.nazwa_testu = "web page of a known maker",
       .http = R"({"tytul":"WEB SERVICE","server":"Webs","realm":"Digest realm=\"DAHUA\""})",
       .producent = "Dahua",
       .typ = "kamera",
       .dowody = {"WWW: Dahua (WEB SERVICE)"}},
      {.nazwa_testu = "SNMP description of 150 characters",
       .snmp = {{"1.3.6.1.2.1.1.1.0", opis150}, {"1.3.6.1.2.1.1.5.0", "gw"}},
       .producent = "MikroTik",
       .typ = "router",
       .model = opis150.substr(0, 80),
       .nazwa = "gw",
       .dowody = {"SNMP: " + opis150.substr(0, 100)}},
      {.nazwa_testu = "SNMP name only",
       .snmp = {{"1.3.6.1.2.1.1.5.0", "sw-core"}},
       .typ = "switch",
       .nazwa = "sw-core",
       .dowody = {"SNMP: sw-core"}},
      {.nazwa_testu = "ports with RTSP", .porty = {80, 554}, .typ = "kamera", .dowody = {"porty: 80, 554"}},
      {.nazwa_testu = "Winbox port alone",
       .porty = {8291},
       .producent = "MikroTik",
       .typ = "router",
       .dowody = {"porty: 8291"}},
      {.nazwa_testu = "remote desktop port",
       .porty = {3389, 445},
       .typ = "komputer",
       .dowody = {"porty: 3389, 445"}},
      {.nazwa_testu = "OUI of a UPS",
       .arp_mac = "00:c0:b7:01:02:03",
       .producent = "APC (UPS)",
       .typ = "zasilanie",
       .dowody = {"OUI: APC (UPS)"},
       .mac = "00:c0:b7:01:02:03"},
      {.nazwa_testu = "OUI of a printer",
       .arp_mac = "00:80:77:01:02:03",
       .producent = "Brother (drukarka)",
       .dowody = {"OUI: Brother (drukarka)"},
       .mac = "00:80:77:01:02:03"},
      {.nazwa_testu = "OUI of a computer or printer",
       .arp_mac = "3C:D9:2B:01:02:03",
       .producent = "HP (komputer/drukarka)",
       .typ = "komputer",
       .dowody = {"OUI: HP (komputer/drukarka)"},
       .mac = "3C:D9:2B:01:02:03"},
      {.nazwa_testu = "OUI keeps a type the ports gave",
       .arp_mac = "B8:27:EB:01:02:03",
       .porty = {554},
       .producent = "Raspberry Pi",
       .typ = "kamera",
       .dowody = {"porty: 554", "OUI: Raspberry Pi"},
       .mac = "B8:27:EB:01:02:03"},
  };
  // All cases run in one test; the checks are EXPECTs, so a failing case does not hide the later
  // ones, and the trace names it.
  for (const Przypadek& p : przypadki) {
    SCOPED_TRACE(p.nazwa_testu);
    rozpoznany_host h = klasyfikuj_przypadek(p);
    EXPECT_EQ(h.ip, kIp);
    // A later, more specific source replaces the maker: SADP plus DHDiscover gives Dahua,
    // DHDiscover plus airOS gives Ubiquiti, and airOS plus RouterOS gives MikroTik.
    EXPECT_EQ(h.producent, p.producent);
    // Strong evidence replaces the type, weak evidence only fills it in. RouterOS turns the airOS
    // host into a router, while ISAPI keeps the "nvr" from SADP and the Raspberry Pi OUI keeps the
    // "kamera" from port 554. The printer OUI leaves "inne".
    EXPECT_EQ(h.typ, p.typ);
    // The first model found stays: "DS-2CD1" from SADP is kept over the Dahua "IPC-HFW1230S", and
    // "X" over the airOS "LiteBeam". The JSON number 7 is read as the text "7".
    EXPECT_EQ(h.model, p.model);
    // Unlike the model, the name can be replaced: the airOS host name "AP-Dach" wins over "dh"
    // from DHDiscover. An array in place of the name reads as no name.
    EXPECT_EQ(h.nazwa, p.nazwa);
    // Compares order as well as content: SADP, DHDiscover, then HTTP, and ports before OUI. The
    // ping line stands only where nothing else was found, and ports appear in the order given
    // ("3389, 445"), not sorted.
    EXPECT_EQ(h.dowody, p.dowody);
    // The SADP address wins over the ARP one, but an empty SADP address leaves the ARP value in
    // place. Letter case is kept as received, though a lower-case address still matches its OUI.
    EXPECT_EQ(h.mac, p.mac);
    // As with the model, the first one stays: "S3" from SADP, not "7A01" from DHDiscover.
    EXPECT_EQ(h.sn, p.sn);
  }
}

TEST(Klasyfikacja, RecordThatIsNotAnObjectReadsAsEmpty) {
  // A string stands where the SADP record should be an object, and a number where the HTTP
  // fingerprint should be; neither may make klasyfikuj throw.
  mapa_sadp sadp{{kIp, ojson("garbage")}};
  rozpoznany_host h = klasyfikuj(kIp, ojson(42), {}, {}, sadp, {}, {}, {});
  // The host is still in the SADP map, so the SADP rule applies with an empty model, which lacks
  // the "DS-" start seen in the Hikvision cases.
  EXPECT_EQ(h.producent, "OEM (Hikvision/HiWatch?)");
  // An empty model gives no type, whereas the unfamiliar "NK42W0H" in the table gives "kamera".
  EXPECT_EQ(h.typ, "inne");
  // The two spaces after the colon surround the empty model, and the text ends in a space before
  // the empty serial number.
  EXPECT_EQ(h.dowody, std::vector<std::string>{"SADP:  S/N "});
}

}  // namespace
}  // namespace kolvarine::odkrywanie
