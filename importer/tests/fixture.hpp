// A fresh application directory with a migrated database and a site folder to fill.
#pragma once

#include "database/database.hpp"
#include "importer/importer.hpp"
#include "lib/testing/app_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kolvarine::importer::testing {

using database::Connection;
using database::db;
using database::Params;
using database::Rows;

// The installation values the tests use (not the defaults of the header).
inline Instalacja test_instalacja() {
  Instalacja i;
  // This date names the corrections file. With 2024-06-03 the importer reads
  // korekty_2024-06-03.json, the name korekty() below writes, so the two must change together.
  i.data_korekt = "2024-06-03";
  i.data_pomiaru = "2024-06-01";
  i.uwaga_mostu = "most 60 GHz GB-A ↔ GB-B";
  i.DEKODER_IP = "10.0.9.250";
  i.KLAWIATURA_IP = "10.0.9.251";
  return i;
}

// Gives a test its own database and site folder. importer() builds a new Importer on every call,
// so counters start again while the database at path_ keeps its rows; that is how a test can
// import twice.
class ImportTest : public kolvarine::testing::AppDirTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the lines after it use path_ and dir_ from the base
    // class.
    AppDirTest::SetUp();
    database::init_db(path_);
    folder_ = dir_ / "site";
    std::filesystem::create_directories(folder_);
  }

  // The name may contain a subfolder such as airos/, which is created first because ofstream does
  // not do so. Binary mode keeps \r\n and a BOM unchanged. The temporary stream closes at the end
  // of the statement, so the content is written before an import reads it, and a second call
  // replaces the file.
  void write(const std::string& name, const std::string& content) {
    auto p = folder_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void korekty(const std::string& json) { write("korekty_2024-06-03.json", json); }

  // "jan" is the user name that ends up in the uzytkownik column of the history.
  Importer importer() { return Importer(folder_, "jan", test_instalacja()); }
  // Runs the whole import and returns its summary. A failed import leaves through the exception,
  // so no summary comes back.
  ojson run() {
    Importer imp = importer();
    return imp.run(path_);
  }

  // Runs `f` with an Importer on one connection, committed at the end.
  template <class F>
  void with(F&& f) {
    // f gets this local object by reference and must not keep it beyond the call.
    Importer imp = importer();
    db(path_, [&](Connection& c) { f(imp, c); });
  }

  void sql(const std::string& text, const Params& params = {}) {
    db(path_, [&](Connection& c) { c.execute(text, params); });
  }
  Rows rows(const std::string& text, const Params& params = {}) {
    return db(path_, [&](Connection& c) { return c.query(text, params); });
  }
  ojson scalar(const std::string& text, const Params& params = {}) {
    return db(path_, [&](Connection& c) { return c.scalar(text, params); });
  }
  // The table name is joined into the SQL text, since SQL cannot bind a name as a parameter; pass
  // plain table names here.
  std::int64_t count(const std::string& table) {
    return scalar("SELECT count(*) FROM " + table).get<std::int64_t>();
  }

  std::filesystem::path folder_;
};

}  // namespace kolvarine::importer::testing

namespace kolvarine::importer::testing {

// A small but complete site folder: every list, radio files and a corrections file, for the
// installation values `inst` (decoder and keyboard addresses, corrections date).
inline void write_full_site(const std::filesystem::path& folder, const Instalacja& inst) {
  // Does what ImportTest::write does, but on the folder passed in, so that ProgramTest, which does
  // not derive from ImportTest, can use the same site.
  auto put = [&](const std::string& name, const std::string& content) {
    auto p = folder / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  };
  // Starts with a BOM and ends lines with \r\n. The \xBF escape stops before "ip" because i is not
  // a hex digit; a first column beginning with a to f would be swallowed by it. The five devices
  // here, one more camera in the channel list, four radios and the switch from the corrections
  // make the 11 new devices the tests expect.
  put("sadp_2024-06-01.csv",
      "\xEF\xBB\xBFip,mac,model,sn,fw,type,boot,http,port,dhcp,mask,gateway\r\n"
      "10.20.0.11,bc-ad-28-00-00-11,DS-2CD2143G2-I,DS-2CD2143G2-I20230101AAWR111,V5.7.3,IPC,2024-05-01 "
      "10:00:00,80,8000,OFF,255.255.255.0,10.20.0.1\r\n"
      "10.20.0.12,bc-ad-28-00-00-12,DS-2CD2T47G2-L,SN12,V5.7.3,IPC,1970-01-01 "
      "00:10:00,80,8000,OFF,255.255.0.0,"
      "10.20.0.1\r\n"
      "10.20.0.2,bc-ad-28-00-00-02,DS-7616NI-K2,SN2,V4.62,NVR,2024-05-01 09:00:00,80,8000,OFF,255.255.255.0,"
      "10.20.0.1\r\n" +
          inst.DEKODER_IP +
          ",bc-ad-28-00-00-fa,DS-6904UDI,SN250,V2.1,DEC,2024-05-01,80,8000,OFF,255.255.255.0,\r\n" +
          inst.KLAWIATURA_IP +
          ",bc-ad-28-00-00-fb,DS-1005KI,SN251,V1.0,KB,2024-05-01,80,8000,OFF,255.255.255.0,\r\n");
  put("nvr_kanaly_2024-06-01.csv",
      "nvr,ch,ip,srcPort,name,proto,model,sn,fw,online\n"
      "10.20.0.2,1,10.20.0.11,1,D01 - Rynek obrotowa,HIKVISION,DS-2CD2143G2-I,,,true\n"
      "10.20.0.2,2,10.20.0.12,1,D02 - Ratusz stala,HIKVISION,DS-2CD2T47G2-L,,,true\n"
      "10.20.0.2,3,10.20.0.12,2,D03 - Ratusz tandem,HIKVISION,DS-2CD2T47G2-L,,,true\n"
      "10.20.0.2,04,10.20.0.14,,\"Park, brama\",ONVIF,IPC-B140,IPC14,V1,false\n");
  put("airos/air_10.20.1.1.json",
      R"({"host": {"hostname": "AP-Ratusz", "devmodel": "LiteAP AC", "fwversion": "WA.v8.7.11"},
          "wireless": {"mode": "ap-ptmp", "essid": "Velno", "frequency": 5180, "center1_freq": 5190,
                       "chanbw": 40, "txpower": 20, "noisef": -95, "distance": 600, "apmac": "FC:EC:DA:01:01:01",
                       "sta": [{"lastip": "10.20.1.2", "signal": -58, "tx_idx": 8, "rx_idx": 7,
                                "remote": {"signal": -61, "distance": 450}}]},
          "interfaces": [{"ifname": "eth0", "hwaddr": "fc:ec:da:01:01:01",
                          "status": {"speed": 1000, "duplex": true, "rx_bytes": 1, "tx_bytes": 2}}]})");
  put("airos/air_10.20.1.2.json",
      R"({"host": {"hostname": "STA-Park", "devmodel": "LiteBeam 5AC", "fwversion": "WA.v8.7.11"},
          "wireless": {"mode": "sta-ptmp", "essid": "Velno", "frequency": 5180, "chanbw": 40, "txpower": 18},
          "interfaces": [{"ifname": "eth0", "hwaddr": "fc:ec:da:01:01:02", "status": {"speed": 100}}]})");
  put("airos/air_10.20.1.3.json",
      R"({"host": {"hostname": "GB-Ratusz", "devmodel": "GigaBeam", "fwversion": "GBE.v1.4"},
          "wireless": {"mode": "ap-ptp", "essid": "most", "frequency": 60480},
          "interfaces": [{"ifname": "eth0", "hwaddr": "fc:ec:da:01:01:03", "status": {"speed": 1000}}]})");
  put("airos/air_10.20.1.4.json",
      R"({"host": {"hostname": "GB-Wieza", "devmodel": "GigaBeam", "fwversion": "GBE.v1.4"},
          "wireless": {"mode": "", "essid": "most", "frequency": 60480},
          "interfaces": [{"ifname": "eth0", "hwaddr": "fc:ec:da:01:01:04", "status": {"speed": 100}}]})");
  put("dekoder_zrodla_2024-06-01.csv",
      "srcId,camIp,camCh,nvrIp,nvrCh,name,nvrName\n"
      "1,10.20.0.11,,10.20.0.2,1,Rynek,NVR Ratusz\n"
      "2,10.20.0.14,1,,,Park,\n"
      "3,10.20.0.99,,10.20.0.2,05,Nieznana,NVR Ratusz\n");
  // Two rows here, three decoder sources and four recorder channels add up to the 9 assignments in
  // the summary.
  put("klawiatura_2024-06-01.csv",
      "op,camIp,camCh,nvr,nvrCh,name,nvrName\n"
      "1,10.20.0.11,,10.20.0.2,1,Rynek,NVR Ratusz\n"
      "2,10.20.0.12,2,,,Ratusz tandem,\n");
  // The name is taken from inst, so an importer with the same installation values finds the file
  // whatever date they hold.
  put(inst.plik_korekt(),
      R"({"kanaly": {"10.20.1.1": {"freq": 5500, "bw": 20, "uwaga": "kanał po przeglądzie"}},
          "urzadzenia_dodatkowe": [{"typ": "switch", "nazwa": "SW Ratusz", "ip": "10.20.0.3", "model": "GS110TP",
                                    "producent": "Netgear"}],
          "lokalizacje_potwierdzone": [{"nazwa": "Ratusz", "typ": "budynek", "opis": "dach ratusza",
                                        "ip": ["10.20.1.1", "10.20.1.3", "10.20.0.3"]}]})");
}

}  // namespace kolvarine::importer::testing
