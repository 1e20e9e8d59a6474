// One fuzz input for the audit-dump discovery source: one or more files (parts separated by two
// zero bytes, each a kind byte and the content):
//   0: the SADP export sadp_a.csv   1: a radio document airos/air_10.0.0.<n>.json (n counts up)
// The source reads the folder as a scan starts it (a std::runtime_error for an unusable SADP
// export), then every known address is asked and classified as the scan does.
#pragma once

#include "lib/testing/fuzz.hpp"
#include "odkrywanie/klasyfikacja.hpp"
#include "odkrywanie/zrodlo_plikow.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::odkrywanie::fuzz {

// Writes the parts of the input as files, opens the source on that folder and then questions it.
// Files are written before the source is constructed, because its constructor is where an unusable
// export is reported.
inline void zrzut_odkrywania(std::string_view wejscie) {
  // Being static, the temporary folder is created on the first call and shared by all later ones,
  // so each call has to clear its contents itself.
  static const kolvarine::fuzz::folder_tymczasowy katalog("kolvarine-odkrywanie");
  const std::filesystem::path folder = katalog.sciezka() / "velno";
  // Without this, files of an earlier input would remain: after one with three radio documents, an
  // input with a single one would still show the second and third.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "airos");
  int radio = 0;
  for (const auto& [rodzaj, tresc] : kolvarine::fuzz::czesci(wejscie)) {
    // Only the parity of the kind byte counts. Even kinds share one export path, while each odd
    // kind takes the next number: kinds 1, 0 and 3 name radio document 1, the export and radio
    // document 2.
    const std::filesystem::path p =
        rodzaj % 2 == 0 ? folder / "sadp_a.csv"
                        : folder / "airos" / ("air_10.0.0." + std::to_string(++radio) + ".json");
    kolvarine::fuzz::zapisz_plik(p, tresc);
  }
  // The optional lets construction happen inside the try block while the source lives on after it.
  // Exceptions outside std::runtime_error are not caught and end the run as a finding, as does
  // anything thrown by the later queries.
  std::optional<ZrodloPlikowOdkrywanie> zrodlo;
  try {
    zrodlo.emplace(folder);
  } catch (const std::runtime_error&) {
    return;
  }
  // These four maps cover the whole network and are fetched once, while the HTTP, port and SNMP
  // answers are asked per address in the loop.
  const mapa_sadp sadp = zrodlo->sadp();
  const mapa_onvif onvif = zrodlo->onvif();
  const mapa_dahua dahua = zrodlo->dahua();
  const tablica_arp arp = zrodlo->arp();
  for (const std::string& ip : zrodlo->zywe()) {
    // Ties two methods together: an address listed by zywe must also answer ping.
    kolvarine::fuzz::sprawdz(zrodlo->ping(ip), "a known address answers");
    const odcisk_http http = zrodlo->http(ip);
    klasyfikuj(ip, http, zrodlo->porty(ip), zrodlo->snmp(ip), sadp, dahua, onvif, arp);
  }
}

// The first seed joins an export and two radio documents with the separator, so one input covers
// several files. The inline export packs a byte order mark, CRLF line ends, a quoted field with a
// comma and doubled quotes, empty fields and a repeated address; the inline radio document has a
// number and a null among its interfaces.
inline std::vector<std::string> nasiona_zrzutow_odkrywania() {
  using kolvarine::fuzz::plik;
  using kolvarine::fuzz::z_wyborem;
  const std::string dane = std::string(KOLVARINE_SOURCE_DIR) + "/odkrywanie/tests/dane/velno/";
  const std::string sep(kolvarine::fuzz::kRozdzielacz);
  return {
      z_wyborem(0, plik(dane + "sadp_20240101.csv")) + sep +
          z_wyborem(1, plik(dane + "airos/air_10.1.1.5.json")) + sep +
          z_wyborem(1, plik(dane + "airos/air_10.1.1.9.json")),
      z_wyborem(0, plik(dane + "sadp_zz_stary.csv")),
      z_wyborem(0,
                "\xEF\xBB\xBFip,mac,model,sn,fw,type\r\n10.0.0.1,44-19-b6-00-00-01,DS-7608NI-K2,S1,V4,NVR\r\n"
                "\"10.0.0.2\",,\"DS-2CD, \"\"x\"\"\",,,IPC\r\n10.0.0.1,,,,,\r\n"),
      z_wyborem(1, R"({"host": {"hostname": "AP", "devmodel": "LiteBeam 5AC", "fwversion": "WA.v8"}, )"
                   R"("interfaces": [{"ifname": "eth0", "hwaddr": "f4:e2:c6:00:00:05"}, 7, null]})"),
  };
}

// Fragments of both file formats. The separator is among them because inserting it splits a part
// in two, and the byte after it then becomes the kind of the new file.
inline const std::vector<std::string>& kawalki_zrzutow_odkrywania() {
  static const std::vector<std::string> k = {",",
                                             "\"",
                                             "\r\n",
                                             "\n",
                                             "\xEF\xBB\xBF",
                                             "ip",
                                             "mac",
                                             "model",
                                             "sn",
                                             "fw",
                                             "type",
                                             "10.0.0.1",
                                             "{",
                                             "}",
                                             "[",
                                             "]",
                                             ":",
                                             "null",
                                             "\"host\"",
                                             "\"interfaces\"",
                                             "\"hwaddr\"",
                                             "\"ifname\"",
                                             "\"eth0\"",
                                             std::string(kolvarine::fuzz::kRozdzielacz),
                                             "\xC3"};
  return k;
}

}  // namespace kolvarine::odkrywanie::fuzz
