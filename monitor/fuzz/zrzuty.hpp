// One fuzz input for the dump file source: the first byte picks the file the rest is written to,
// and the source reads it as a scan does:
//   0: airos/air_<ip>.json (then reduced as the scan reduces a radio's document)
//   1: nvr/<any>_<ip>_status.json   2: nvr/nvr_<ip>_status.xml   3: nvr/kamera_<ip>_info.json
// The files sit in a folder of their own below the temporary folder, removed at exit.
#pragma once

#include "lib/testing/fuzz.hpp"
#include "monitor/fuzz/odpowiedzi.hpp"
#include "monitor/monitor.hpp"
#include "monitor/zrodlo_plikow.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::monitor::fuzz {

// The dump folder with its two subfolders.
class folder_zrzutow {
 public:
  folder_zrzutow() : katalog_("kolvarine-zrzuty") {
    std::filesystem::create_directories(folder() / "airos");
    std::filesystem::create_directories(folder() / "nvr");
  }
  const std::filesystem::path& folder() const { return katalog_.sciezka(); }

 private:
  kolvarine::fuzz::folder_tymczasowy katalog_;
};

using kolvarine::fuzz::zapisz_plik;

inline void zrzut(std::string_view wejscie) {
  static folder_zrzutow f;
  static ZrodloPlikow zrodlo(f.folder());
  if (wejscie.empty()) return;
  const auto wybor = static_cast<unsigned char>(wejscie[0]) % 4;
  const std::string_view tresc = wejscie.substr(1);
  switch (wybor) {
    case 0: {
      zapisz_plik(f.folder() / "airos" / "air_10.0.0.1.json", tresc);
      if (const auto doc = zrodlo.airos_status("10.0.0.1")) {
        sprawdz(doc->is_object(), "radio document is an object");
        to_json_text(_z_airos(*doc));
      }
      return;
    }
    case 1:
    case 2: {
      const bool json = wybor == 1;
      const std::string ip = json ? "10.0.0.2" : "10.0.0.3";
      zapisz_plik(f.folder() / "nvr" / (json ? "audyt_" + ip + "_status.json" : "nvr_" + ip + "_status.xml"),
                  tresc);
      if (const auto r = zrodlo.nvr_status(ip)) {
        sprawdz(!jest_bledem(*r), "the dump source returns no error record");
        klucze_kanalow((*r)["kanaly"]);
        to_json_text(*r);
      }
      return;
    }
    default: {
      zapisz_plik(f.folder() / "nvr" / "kamera_10.0.0.4_info.json", tresc);
      if (const auto r = zrodlo.kamera_info("10.0.0.4"))
        sprawdz(r->is_object(), "camera identity is an object");
      sprawdz(zrodlo.ping("10.0.0.4") == std::optional<bool>(true), "a camera dump answers ping");
    }
  }
}

inline std::vector<std::string> nasiona_zrzutow() {
  using kolvarine::fuzz::z_wyborem;
  // The radio documents of the device answers' seeds (kind 0 in both targets), then the rest.
  std::vector<std::string> out;
  for (const std::string& s : nasiona_odpowiedzi())
    if (!s.empty() && s[0] == 0) out.push_back(s);
  const std::vector<std::string> reszta = {
      z_wyborem(
          1,
          R"({"kanaly": {"1": true, "02": 1, "3": 0}, "wolna_pamiec_mb": 3.0, "calkowita_pamiec_mb": 4.0, )"
          R"("uptime_s": 90, "czas": "2026-12-26 10:11:12", "kamery_zdalne": {"1": {"ip": "10.0.0.11", )"
          R"("nazwa": "Brama", "model": "IPC-HFW2431S", "sn": "SN0"}}})"),
      z_wyborem(1, R"({"kanaly": [], "kamery_zdalne": null})"),
      z_wyborem(2,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><InputProxyChannelStatusList>"
                "<InputProxyChannelStatus><id>1</id><online>true</online></InputProxyChannelStatus>"
                "<InputProxyChannelStatus><ns:id>2</ns:id><online><![CDATA[true]]></online>"
                "</InputProxyChannelStatus></InputProxyChannelStatusList>"),
      z_wyborem(3, R"({"model": "DS-2CD2043G0-I", "sn": "S", "fw": "V5.6", "mac": "44:19:B6:00:00:01"})"),
      z_wyborem(3, "\xEF\xBB\xBF{}"),
  };
  out.insert(out.end(), reszta.begin(), reszta.end());
  return out;
}

}  // namespace kolvarine::monitor::fuzz
