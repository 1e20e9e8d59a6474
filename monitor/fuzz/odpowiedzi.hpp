// One fuzz input for the readers of device answers of the live monitoring source: the first
// byte picks the reader, the rest is the answer body. Each is read as its client reads it:
//   0: airOS status document (then reduced as the scan reduces it)
//   1: ISAPI channel list  2: ISAPI system status  3: ISAPI device information
//   4: ONVIF answer (device information, network interfaces, system time)
//   5: Dahua key=value answer (every Dahua reader over the same text)
//   6: Reolink command results as one JSON list: channels, disks, time, device, local link
//   7: Uniview LAPI answer (channel list and device information)
//   8: VAPIX param.cgi answer
// A reader returns its record or its "nothing"; an exception from a reader whose client does
// not catch it is a fault.
#pragma once

#include "lib/testing/fuzz.hpp"
#include "lib/utf8.hpp"
#include "monitor/klienci.hpp"
#include "monitor/monitor.hpp"
#include "monitor/zrodlo.hpp"
#include "odkrywanie/zrodlo.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::monitor::fuzz {

using kolvarine::fuzz::sprawdz;

// The status record a recorder client starts from before it reads an answer.
inline ojson pusty_stan() {
  // The ISAPI status case below counts on exactly these five members, so a member added here
  // changes the number it has to check.
  return ojson{{"kanaly", ojson::object()},
               {"wolna_pamiec_mb", nullptr},
               {"calkowita_pamiec_mb", nullptr},
               {"uptime_s", nullptr},
               {"czas", ""}};
}

// Channel keys are canonical decimal texts of whole numbers.
inline void klucze_kanalow(const ojson& kanaly) {
  // This check has to come first: items() also walks an array, handing out its indexes "0", "1"
  // and so on as keys, and an array could then pass for a channel map.
  sprawdz(kanaly.is_object(), "channel map is an object");
  for (const auto& [k, v] : kanaly.items()) {
    // The key alone is judged, because the Dahua case sends both its channel states and its remote
    // cameras through here and their values need not have the same shape.
    sprawdz(numer_kanalu(k).has_value(), "canonical channel key");
    (void)v;
  }
}

// The client turns a parse failure (an exception of the JSON reader) into "no answer".
inline std::optional<ojson> json_odpowiedzi(std::string_view tekst) {
  // The try block covers the parse and nothing else. An exception from a reader that is later
  // given the document still leaves odpowiedz and shows up as a fault.
  try {
    return parse_json(tekst);
  } catch (const std::exception&) {
    // An empty optional differs from a document that holds JSON null: null parses, so it goes on
    // to the readers.
    return std::nullopt;
  }
}

// Runs one reader, or one client's group of readers, on one input and checks what the result must
// satisfy. Results are otherwise dropped; the calls to to_json_text are there so that an exception
// while a record is being written out also surfaces. A return without a check means that the
// client would have no answer to read.
inline void odpowiedz(std::string_view wejscie) {
  // Reading wejscie[0] below needs at least one byte.
  if (wejscie.empty()) return;
  // The cast keeps the remainder within 0 to 8 where char is signed. Byte 0xFF is 255, and 255 % 9
  // = 3 picks the device information reader; taken as -1 it would fall through to the default
  // case.
  const auto wybor = static_cast<unsigned char>(wejscie[0]) % 9;
  // An input of one byte leaves an empty text here, so the readers also meet an empty answer.
  const std::string tekst(wejscie.substr(1));
  switch (wybor) {
    case 0: {
      // Only text that starts with an opening brace after trimming goes on, so a list or a bare
      // number is not reduced. substr(0, 1) of an empty text is empty and does not throw, which
      // turns blank answers away here too.
      if (utf8::trim(tekst).substr(0, 1) != "{") return;
      const auto doc = json_odpowiedzi(tekst);
      if (!doc) return;
      const ojson s = _z_airos(*doc);
      sprawdz(s.is_object(), "radio summary is an object");
      to_json_text(s);
      return;
    }
    case 1: {
      // Having no map is an accepted outcome, as the reader gives up on broken XML or on an id
      // that is not a number. When there is a map, its keys must be canonical.
      if (const auto k = _z_isapi_kanaly(tekst)) klucze_kanalow(*k);
      return;
    }
    case 2: {
      // The reader returns nothing and fills the record it is given, so it needs a complete
      // starting record.
      ojson r = pusty_stan();
      _z_isapi_status(r, tekst);
      // This holds even when the reader stops early, because it only assigns to members that
      // already exist: czas is either still the empty text or the text of the clock element.
      sprawdz(r.size() == 5 && r["czas"].is_string(), "status record keeps its members");
      to_json_text(r);
      return;
    }
    case 3: {
      // The four are model, sn, fw and mac. The reader sets each of them even when its element is
      // absent, so the count does not depend on the answer.
      if (const auto r = _z_isapi_info(tekst)) sprawdz(r->size() == 4, "camera identity members");
      return;
    }
    case 4: {
      // The record is not const on purpose of this lookup: operator[] then adds a null for a
      // missing _api, and the comparison fails the check instead of reading a member that is not
      // there.
      if (auto r = _z_onvif_info(tekst)) sprawdz((*r)["_api"] == "onvif", "ONVIF identity");
      // The same text passes through the three ONVIF readers in turn, so each of them also meets
      // answers meant for the others. Here the result is dropped and just the absence of an
      // exception matters.
      odkrywanie::normalizuj_mac(_xml_tekst(tekst, "HwAddress"));
      const std::string czas = _z_onvif_czas(tekst);
      // A date and time such as 2026-12-26 09:05:00 takes 19 characters. A shorter text that is
      // not empty would mean a clock put together from missing parts.
      sprawdz(czas.empty() || czas.size() >= 19, "clock text in full");
      return;
    }
    case 5: {
      ojson r = pusty_stan();
      // The Dahua readers share one record, as parts of it come from different requests. This one
      // replaces the empty channel map, while the disk and uptime readers below write into the
      // record themselves.
      r["kanaly"] = _z_dahua_stany(tekst);
      klucze_kanalow(r["kanaly"]);
      r["kamery_zdalne"] = _z_dahua_kamery(tekst);
      klucze_kanalow(r["kamery_zdalne"]);
      _z_dahua_dyski(r, tekst);
      _z_dahua_czas_pracy(r, tekst);
      // A text without a result line gives an empty string, so czas stays a text in either case.
      r["czas"] = _dahua_kv(tekst).wartosc("result");
      r["mac"] = odkrywanie::normalizuj_mac(_z_dahua_mac(tekst));
      to_json_text(r);
      return;
    }
    case 6: {
      const auto doc = json_odpowiedzi(tekst);
      if (!doc) return;
      // The slots stand for channels, disks, time, device and local link, in that order. An empty
      // slot means that the command gave no result.
      std::optional<ojson> v[5];
      if (doc->is_array()) {
        // A short list leaves the remaining slots empty and elements past the fifth are ignored. A
        // null element also leaves its slot empty: [null, {"HddInfo": []}] fills just v[1].
        for (std::size_t i = 0; i < 5 && i < doc->size(); ++i)
          if (!(*doc)[i].is_null()) v[i] = (*doc)[i];
      } else {
        // A document that is not a list goes in as the channel result. Unlike a null inside a
        // list, a bare null fills the slot here, so the reader gets a present value that is null.
        v[0] = *doc;
      }
      // The device result v[3] is used twice, here and in the identity reader below, which adds
      // the local link.
      const ojson r = _z_reolink(v[0], v[1], v[2], v[3]);
      // The record is const, and operator[] on a const object requires the key to exist, so the
      // reader must supply kanaly for whatever it was given.
      klucze_kanalow(r["kanaly"]);
      to_json_text(r);
      if (const auto info = _z_reolink_info(v[3], v[4])) to_json_text(*info);
      return;
    }
    case 7: {
      const auto js = json_odpowiedzi(tekst);
      // An object with a _kod member is held back from both readers, just like an answer that did
      // not parse. Testing is_object() first leaves lists and plain values to go on.
      if (!js || (js->is_object() && js->contains("_kod"))) return;
      const ojson r = _z_uniview_kanaly(js);
      klucze_kanalow(r["kanaly"]);
      to_json_text(r);
      // A document that truthy turns down has already been through the channel reader, which has
      // to cope with it; the identity reader is called for the others only.
      if (json::truthy(*js))
        if (const auto info = _z_uniview_info(js)) to_json_text(*info);
      return;
    }
    default: {
      // The remainder is at most 8 and 0 to 7 have their own cases, so this is the VAPIX reader
      // and not a catch-all.
      if (const auto r = _z_vapix(tekst)) to_json_text(*r);
    }
  }
}

// Each seed starts with the byte that picks its reader. nasiona_zrzutow takes over the seeds whose
// first byte is 0, so kind 0 has to remain a radio document in both targets. Several seeds sit at
// limits on purpose: the index 18446744073709551615 is the largest that _dahua_grupy can hold, and
// the Dahua text ending in version=1 separates its last two pairs with U+2028, which _dahua_kv
// takes as a line end.
inline std::vector<std::string> nasiona_odpowiedzi() {
  using kolvarine::fuzz::plik;
  using kolvarine::fuzz::z_wyborem;
  // The two recorded radio documents are shared with the tests of odkrywanie, so moving that
  // folder means changing this path.
  const std::string dane = std::string(KOLVARINE_SOURCE_DIR) + "/odkrywanie/tests/dane/velno/airos/";
  return {
      z_wyborem(0, plik(dane + "air_10.1.1.5.json")),
      z_wyborem(0, plik(dane + "air_10.1.1.9.json")),
      z_wyborem(0,
                R"({"wireless": {"essid": "Rynek", "frequency": 5500, "sta": [{"mac": "f4:e2:c6:0a:0b:0c", )"
                R"("lastip": "10.1.1.6", "signal": -61, "chainrssi": [-63, -65, 0], "tx_idx": 8, )"
                R"("remote": {"signal": -60, "distance": 900}}]}, "host": {"uptime": 86400}, )"
                R"("interfaces": [{"ifname": "eth0", "status": {"speed": 100, "plugged": true}}]})"),
      z_wyborem(1,
                "<?xml version=\"1.0\"?><InputProxyChannelStatusList "
                "xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">"
                "<InputProxyChannelStatus><id>1</id><online>true</online></InputProxyChannelStatus>"
                "<InputProxyChannelStatus><id> 3 </id><online>false</online></InputProxyChannelStatus>"
                "</InputProxyChannelStatusList>"),
      z_wyborem(1, "<h:L xmlns:h=\"urn:x\"><h:C><h:id>9</h:id><h:online>true</h:online></h:C></h:L>"),
      z_wyborem(2,
                "<DeviceStatus><MemoryList><Memory><memoryUsage>512.5</memoryUsage><memoryAvailable>1024"
                "</memoryAvailable></Memory></MemoryList><deviceUpTime>86400</deviceUpTime>"
                "<currentDeviceTime>2026-12-26T10:11:12+01:00</currentDeviceTime></DeviceStatus>"),
      z_wyborem(3,
                "<DeviceInfo><deviceName>NVR</deviceName><model>DS-7608NI-K2</model><serialNumber>S1"
                "</serialNumber><macAddress>44:19:b6:01:02:03</macAddress><firmwareVersion>V4.22"
                "</firmwareVersion><firmwareReleasedDate>build 191206</firmwareReleasedDate></DeviceInfo>"),
      z_wyborem(
          4,
          "<s:Envelope><s:Body><tds:GetDeviceInformationResponse><tds:Manufacturer>Dahua"
          "</tds:Manufacturer><tds:Model>IPC-HDW</tds:Model><tds:FirmwareVersion>2.8</tds:FirmwareVersion>"
          "<tds:SerialNumber>SN</tds:SerialNumber><tds:HardwareId>1.0</tds:HardwareId>"
          "</tds:GetDeviceInformationResponse></s:Body></s:Envelope>"),
      z_wyborem(
          4,
          "<tds:NetworkInterfaces token=\"eth0\"><tt:Info><tt:HwAddress>3c-ef-8c-01-02-03</tt:HwAddress>"
          "</tt:Info></tds:NetworkInterfaces><tt:UTCDateTime><tt:Time><tt:Hour>9</tt:Hour><tt:Minute>5"
          "</tt:Minute><tt:Second>0</tt:Second></tt:Time><tt:Date><tt:Year>2026</tt:Year><tt:Month>12"
          "</tt:Month><tt:Day>26</tt:Day></tt:Date></tt:UTCDateTime>"),
      z_wyborem(5,
                "states[0].channel=0\r\nstates[0].connectionState=Connected\r\nstates[1].channel=1\r\n"
                "states[1].connectionState=Disconnected\r\nstates[18446744073709551615].channel=7\r\n"),
      z_wyborem(
          5,
          "camera[0].Enable=true\r\ncamera[0].UniqueChannel=0\r\ncamera[0].DeviceInfo.Address=10.0.0.11\r\n"
          "camera[0].DeviceInfo.Name=Brama\r\ncamera[0].DeviceInfo.DeviceType=IPC-HFW2431S\r\n"
          "camera[3].DeviceInfo.Address=10.0.0.14\r\ncamera[3].Name=Parking\r\ncamera[4].Enable=False\r\n"),
      z_wyborem(
          5,
          "list.info[0].Detail[0].TotalBytes=4000000\r\nlist.info[0].Detail[0].UsedBytes=1e308\r\n"
          "info.TotalUpTime=\r\ninfo.UpTime=77.7\r\nresult=2026-12-26 10:11:12\r\n"
          "table.Network.eth0.PhysicalAddress=3c:ef:8c:01:02:03\r\ndeviceType=NVR\xE2\x80\xA8version=1"),
      z_wyborem(
          6,
          R"([{"count": 3, "status": [{"channel": 0, "online": 1, "name": "Brama", "typeInfo": "RLC-810A", )"
          R"("uid": "U1", "ip": "192.168.1.20"}, {"channel": 1, "online": 0, "name": "Parking"}, {"channel": 2}]}, )"
          R"({"HddInfo": [{"capacity": 3815447, "mount": 1, "size": 1000000}]}, )"
          R"({"Time": {"year": 2024, "mon": 3, "day": 7, "hour": 9, "min": 5, "sec": 0}}, )"
          R"({"DevInfo": {"model": "RLN8-410", "serial": "S", "firmVer": "v3", "name": "NVR"}}, )"
          R"({"LocalLink": {"mac": "ec:71:db:00:00:01"}}])"),
      z_wyborem(
          7,
          R"({"Response": {"ResponseURL": "/x", "StatusCode": 0, "Data": {"Nums": 9, "DetailInfos": [)"
          R"({"ID": 0, "Status": 1, "IPAddr": "192.168.0.11", "Name": "Brama", "DeviceModel": "IPC2124", )"
          R"("SerialNumber": "S1"}, {"ID": 1, "Status": 2, "IPAddr": "", "Address": {"IPAddr": "192.168.0.12"}}, )"
          R"({"ID": 2, "Status": "1"}, {"Name": "Bez ID"}, {"ID": 4.9, "Status": 1.5}, 7]}}})"),
      z_wyborem(
          7,
          R"({"Response": {"Data": {"DeviceModel": "NVR302", "SerialNumber": "S", "FirmwareVersion": "B3", )"
          R"("MAC": "48:ea:63:00:00:01", "DeviceName": "Rejestrator"}}})"),
      z_wyborem(
          8,
          "root.Brand.Brand=AXIS\r\nroot.Brand.ProdFullName=AXIS P1375 Network Camera\r\n"
          "root.Brand.ProdNbr=P1375\r\nroot.Properties.System.SerialNumber=B8A44F000001\r\n"
          "root.Properties.Firmware.Version=10.12\r\nroot.Network.eth0.MACAddress=B8:A4:4F:00:00:01\r\n"),
  };
}

inline const std::vector<std::string>& kawalki_odpowiedzi() {
  // Built at the first call and kept until the program ends, so the returned reference stays valid
  // between calls.
  static const std::vector<std::string> k = {"{",
                                             "}",
                                             "[",
                                             "]",
                                             "\"",
                                             ":",
                                             ",",
                                             "null",
                                             "true",
                                             "false",
                                             "0",
                                             "-1",
                                             "1e309",
                                             "9223372036854775807",
                                             "18446744073709551616",
                                             "\"\\ud83d\"",
                                             "\"sta\"",
                                             "\"remote\"",
                                             "\"interfaces\"",
                                             "\"eth0\"",
                                             "\"status\"",
                                             "\"channel\"",
                                             "\"online\"",
                                             "\"HddInfo\"",
                                             "\"Time\"",
                                             "\"DevInfo\"",
                                             "\"Data\"",
                                             "\"DetailInfos\"",
                                             "\"ID\"",
                                             "<",
                                             ">",
                                             "</",
                                             "/>",
                                             "<id>",
                                             "</id>",
                                             "<online>",
                                             "<Memory>",
                                             "<MemoryList>",
                                             "<![CDATA[",
                                             "]]>",
                                             "&amp;",
                                             "&#x0;",
                                             "&#1114112;",
                                             "<!DOCTYPE x [<!ENTITY e \"x\">]>",
                                             "<?xml version=\"1.0\"?>",
                                             "xmlns:a=\"u\"",
                                             "a:",
                                             "UTCDateTime",
                                             "<Year>",
                                             "</Year>",
                                             "=",
                                             "\r\n",
                                             "\n",
                                             "\x0b",
                                             "\xC2\x85",
                                             "states[",
                                             "camera[",
                                             "].",
                                             "TotalBytes=",
                                             "UsedBytes=",
                                             "root.",
                                             "nan",
                                             "inf",
                                             " "};
  return k;
}

}  // namespace kolvarine::monitor::fuzz
