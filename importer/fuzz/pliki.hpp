// One fuzz input for the import of a site folder: one or more files, separated by two zero
// bytes, each a kind byte and the file's content:
//   0: sadp_*.csv   1: nvr_kanaly_*.csv   2: airos/air_*.json   3: the corrections file
//   4: dekoder_zrodla_*.csv   5: klawiatura_*.csv
// The files are written into a site folder of their own and imported as a run does, on a
// migrated database whose transaction is rolled back afterwards, so every input starts from
// the same empty register. A run ends in its summary or a failure the import page reports
// (a std::runtime_error with its message); anything else is a fault.
#pragma once

#include "database/database.hpp"
#include "importer/importer.hpp"
#include "lib/testing/fuzz.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::importer::fuzz {

using kolvarine::fuzz::sprawdz;

using kolvarine::fuzz::kRozdzielacz;

// The site folder and a migrated database beside it.
class folder_importu {
 public:
  folder_importu() : katalog_("kolvarine-import"), baza_((katalog_.sciezka() / "kolvar.db").string()) {
    database::init_db(baza_);
  }
  // Gives the path only; import_plikow creates the folder. The database lies outside it, so
  // clearing the folder between inputs leaves the database in place.
  std::filesystem::path folder() const { return katalog_.sciezka() / "site"; }
  const std::string& baza() const { return baza_; }

 private:
  // Must stay declared before baza_, whose initialiser asks it for the path: members are
  // initialised in the order of declaration.
  kolvarine::fuzz::folder_tymczasowy katalog_;
  std::string baza_;
};

// rodzaj must be below 6, as it indexes the array unchecked. Entry 3 is empty because the
// corrections file takes its name from Instalacja, and the caller handles that kind itself.
inline const char* nazwa_pliku(unsigned rodzaj) {
  static const char* const nazwy[] = {"sadp_a.csv", "nvr_kanaly_a.csv",     "airos/air_10.0.0.1.json",
                                      "",           "dekoder_zrodla_a.csv", "klawiatura_a.csv"};
  return nazwy[rodzaj];
}

// Thrown out of the run's block so that db() rolls the run back.
struct wycofaj {};

// Writes the parts of the input as files, constructs an Importer over them and calls its steps in
// one transaction that ends in a rollback. The order matters: the files must be complete before
// the Importer exists, because its constructor already reads the corrections file.
inline void import_plikow(std::string_view wejscie) {
  // Built on the first input and kept for the later ones, so the migration runs once per process.
  // That works only because each input's changes are rolled back.
  static folder_importu f;
  // The built-in values, not those of config.json, so an input gives the same result on each
  // machine. The corrections file is then korekty_2025-03-14.json.
  const Instalacja instalacja;
  const std::filesystem::path folder = f.folder();
  // Files of the previous input would otherwise be imported along with this one.
  std::filesystem::remove_all(folder);
  // Creates the site folder as well. The airos folder is made for each input, since an ofstream
  // does not create missing directories.
  std::filesystem::create_directories(folder / "airos");
  for (const auto& [rodzaj_bajt, tresc] : kolvarine::fuzz::czesci(wejscie)) {
    // Folds any byte onto the six kinds, so a changed byte still names a file: 7 gives 1, a
    // channel list.
    const unsigned rodzaj = rodzaj_bajt % 6;
    const std::string nazwa = rodzaj == 3 ? instalacja.plik_korekt() : nazwa_pliku(rodzaj);
    // Appending joins parts of the same kind into one file: two parts of kind 0 both end up in
    // sadp_a.csv. Binary mode keeps line ends as they came. The temporary stream is closed at the
    // end of the statement, before the import reads the file.
    std::ofstream(folder / nazwa, std::ios::binary | std::ios::app)
        .write(tresc.data(), static_cast<std::streamsize>(tresc.size()));
  }
  try {
    Importer imp(folder, "fuzz", instalacja);
    database::db(f.baza(), [&](database::Connection& conn) {
      // The steps are called here one by one because run() would commit. Their order should be
      // kept equal to that of run(), or the fuzzing covers a sequence that the program does not
      // use.
      conn.execute("BEGIN IMMEDIATE");
      imp.import_sadp(conn);
      imp.import_nvr(conn);
      imp.import_airos(conn);
      imp.import_dodatkowe(conn);
      imp.import_dekoder(conn);
      imp.import_klawiatura(conn);
      // Reached when each step has succeeded; a failing step leaves through its own exception.
      // wycofaj is no std::exception, so the handler of failed imports cannot take it for one.
      throw wycofaj{};
    });
  } catch (const wycofaj&) {
  } catch (const std::runtime_error& e) {
    // Exceptions of other kinds are let through to end the process. The std::invalid_argument of
    // upsert_urzadzenie is one: it derives from std::logic_error, not from std::runtime_error.
    sprawdz(*e.what() != '\0', "a failed import says why");
  }
}

// Starting inputs, with the kind as the first argument of z_wyborem, numbered as in nazwa_pliku. A
// new kind needs a seed here, a name there and a larger modulus in import_plikow.
inline std::vector<std::string> nasiona_importu() {
  using namespace std::string_literals;
  using kolvarine::fuzz::z_wyborem;
  // This header ends in CR LF and the next one in a bare LF, so both line ends are covered.
  const std::string sadp = "ip,mac,model,sn,fw,type,boot,http,port,dhcp,mask,gateway\r\n";
  const std::string nvr = "nvr,ch,ip,srcPort,name,proto,model,sn,fw,online\n";
  const std::string air =
      R"({"host": {"hostname": "AP-Ratusz", "devmodel": "LiteBeam 5AC", "fwversion": "WA.v8.7.11"}, )"
      R"("wireless": {"mode": "ap-ptmp", "essid": "Rynek", "frequency": 5500, "center1_freq": 5500, )"
      R"("sta": [{"lastip": "10.0.0.2", "signal": -60, "tx_idx": 8, "rx_idx": 7, "remote": {"signal": -61, )"
      R"("distance": 900}}]}, "interfaces": [{"ifname": "eth0", "hwaddr": "f4:e2:c6:00:00:05"}]})";
  // Made a std::string for the chains of + in the last seed.
  const std::string sep(kRozdzielacz);
  return {
      z_wyborem(
          0,
          "\xEF\xBB\xBF" + sadp +
              "10.1.0.1,bc-ad-28-00-00-01,DS-7608NI-K2,SN1,V4.1,NVR,1970-01-01 08:00:00,80,8000,OFF,"
              "255.255.0.0,10.1.0.254\r\n10.1.0.2,bc-ad-28-00-00-02,DS-2CD2143G2-I,SN2,V5.7,IPC,"
              "2024-05-30 12:00:00,80,8000,ON, 255.255.0.0,\r\n10.1.0.5,bc-ad-28-00-00-05,,SN5,,,,,,,,\r\n"),
      z_wyborem(0, "ip,model,type\n10.1.0.1,DS-7608NI-K2,NVR\n\"10.1.0.7\",\"DS-2CD2,\"\"x\"\"\",IPC\n"),
      z_wyborem(1, nvr + "10.2.0.1,1,10.2.1.1,1,D01 - Rynek obrotowa,HIKVISION,DS-2CD2T47G2-L,SN1,V5,true\n"
                         "10.2.0.1,05,10.2.1.5,,  Plac Wolnosci  ,ONVIF,IPC-B140,SN5,V1,True\n"
                         "10.2.0.1,7,,,,ONVIF,,,,true\n10.2.0.2,1,10.2.1.9,1,,HIKVISION,,,,false\n"),
      z_wyborem(1, "nvr,ip,srcPort\n10.2.0.66,10.2.1.1,bad\n"),
      z_wyborem(2, air),
      z_wyborem(
          3,
          R"({"urzadzenia_dodatkowe": [{"typ": "switch", "nazwa": "Przełącznik główny", "ip": "10.0.0.5", )"
          R"("mac": "aa-bb-cc-00-00-01", "model": "GS108", "producent": "Netgear", "numer_seryjny": "1", )"
          R"("firmware": "2", "uwagi": "szafa"}], "kanaly": {"10.0.0.1": {"mode": "ap", "uwaga": "u"}}, )"
          R"("lokalizacje_potwierdzone": [{"nazwa": "Rynek", "typ": "maszt", "opis": "o", )"
          R"("ip": ["10.0.0.1", "10.0.0.2"]}]})"),
      z_wyborem(4, "srcId,camIp,camCh,nvrIp,nvrCh,name,nvrName\n1,10.3.1.1,,10.2.0.1,05,Rynek,NVR Ratusz\n"),
      z_wyborem(5, "op,camIp,camCh,nvr,nvrCh,name,nvrName\n11,10.3.1.1,,10.2.0.1,05,Rynek,NVR Ratusz\n"),
      // A whole small site: the lists refer to each other.
      z_wyborem(0,
                sadp + "10.2.0.1,bc-ad-28-00-00-01,DS-7608NI-K2,SN1,V4.1,NVR,,80,8000,OFF,255.255.0.0,\r\n") +
          sep + z_wyborem(1, nvr + "10.2.0.1,1,10.3.1.1,1,D01 - Rynek,HIKVISION,DS-2CD2,SN1,V5,true\n") +
          sep + z_wyborem(2, air) + sep +
          z_wyborem(4, "srcId,camIp,camCh,nvrIp,nvrCh,name,nvrName\n1,10.3.1.1,,10.2.0.1,1,Rynek,NVR\n") +
          sep + z_wyborem(3, R"({"lokalizacje_potwierdzone": [{"nazwa": "Rynek", "ip": ["10.3.1.1"]}]})"),
  };
}

inline const std::vector<std::string>& kawalki_importu() {
  static const std::vector<std::string> k = {",",
                                             "\"",
                                             "\"\"",
                                             "\r\n",
                                             "\n",
                                             "\r",
                                             "\xEF\xBB\xBF",
                                             "10.0.0.1",
                                             "256.1.1.1",
                                             "aa-bb-cc-dd-ee-ff",
                                             "NVR",
                                             "IPC",
                                             "DEC",
                                             "KB",
                                             "true",
                                             "-9223372036854775809",
                                             "99999999999999999999",
                                             " 05 ",
                                             "+",
                                             "D01 - ",
                                             " obrotowa",
                                             "{",
                                             "}",
                                             "[",
                                             "]",
                                             ":",
                                             "null",
                                             "\"typ\"",
                                             "\"nazwa\"",
                                             "\"ip\"",
                                             "\"kanaly\"",
                                             "\"urzadzenia_dodatkowe\"",
                                             "\"lokalizacje_potwierdzone\"",
                                             "\"sta\"",
                                             "\"host\"",
                                             "\"wireless\"",
                                             "\xC3",
                                             "\xF0\x9F\x98\x80",
                                             std::string(kRozdzielacz),
                                             "nvr,ch,ip",
                                             "ip,mac,model",
                                             "srcId,camIp"};
  return k;
}

}  // namespace kolvarine::importer::fuzz
