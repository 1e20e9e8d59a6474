/*
 * Pins down the rules that name a device's maker and type from free text, a model name, a device
 * class or a MAC address. Apart from the first test, which counts the entries of the lookup
 * tables, the tests run a table of inputs through one function and compare the result with the
 * expected text. The functions keep no state visible here, so rows can be added in any order, but
 * the rows themselves record which rule wins when several could match.
 */
#include "odkrywanie/rozpoznanie.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace kolvarine::odkrywanie {
namespace {

// A change to the tables has to change these counts too. A flat OUI() as large as the number of
// prefixes in the lists means that none was lost when the lists were split up.
TEST(Rozpoznanie, TablesHoldTheirEntries) {
  EXPECT_EQ(PRODUCENCI().size(), 38u);
  EXPECT_EQ(_OUI_LISTA().size(), 38u);
  std::size_t prefiksy = 0;
  std::set<std::string> rozne;
  for (const auto& [producent, tekst] : _OUI_LISTA()) {
    std::istringstream in(tekst);
    // Extraction splits at whitespace, and counting happens in the loop's step, so only prefixes
    // actually read are counted. Eight characters is the length of three byte pairs with two
    // separators.
    for (std::string p; in >> p; ++prefiksy) {
      EXPECT_EQ(p.size(), 8u) << p;
      EXPECT_TRUE(rozne.insert(p).second) << "prefix under two makers: " << p;
    }
  }
  EXPECT_EQ(prefiksy, 235u);
  EXPECT_EQ(OUI().size(), 235u);
  EXPECT_EQ(_SLABE(), (std::set<std::string>{"Windows (komputer)", "Linux (komputer)"}));
}

struct PrzypadekRozpoznania {
  const char* tekst;
  // When true, the makers in _SLABE() are passed over: "Ubuntu 22.04 server" gives Linux without
  // the flag and two empty texts with it.
  bool tylko_mocne;
  const char* producent;
  const char* typ;
};

TEST(Rozpoznanie, RozpoznajFirstMatchingRuleWins) {
  // Several rows depend on rule order: "Linux 4.9 hikvision embedded" is Hikvision because that
  // rule comes before the Linux one, and "Hewlett-Packard LaserJet Pro" is HPE Aruba although
  // LaserJet alone makes a printer.
  const PrzypadekRozpoznania przypadki[] = {
      {"", false, "", ""},
      {"nothing to see here", false, "", ""},
      {"HIKVISION DS-2CD2143G2-I", false, "Hikvision", "kamera"},
      {"Linux 4.9 hikvision embedded", false, "Hikvision", "kamera"},
      {"UniFi Switch by Ubiquiti", false, "Ubiquiti", "switch"},
      {"Hewlett-Packard LaserJet Pro", false, "HPE Aruba", "switch"},
      {"HP LaserJet M404", false, "drukarka", "inne"},
      {"Ubuntu 22.04 server", false, "Linux (komputer)", "komputer"},
      {"Ubuntu 22.04 server", true, "", ""},
      {"Microsoft-IIS/10.0", false, "Windows (komputer)", "komputer"},
      {"Microsoft-IIS/10.0", true, "", ""},
      {"gateway RUT955", false, "Teltonika", "router"},
      {"model rut95", false, "", ""},
      {"brand unv camera", false, "Uniview", "kamera"},
      {"brand unvx camera", false, "", ""},
      {"DH-NVR4104HS", false, "Dahua", "kamera"},
      {"ipc-hfw1230s", false, "Dahua", "kamera"},
      {"ipc-h", false, "", ""},
      // "\b" over Unicode letters: a Polish letter glued to the word keeps it from matching.
      {"żaxis", false, "", ""},
      {"kamera axis: p1375", false, "Axis", "kamera"},
      // "." does not match a line break.
      {"hewlett\npackard", false, "", ""},
      {"hewlett packard", false, "HPE Aruba", "switch"},
      {"APC (UPS)", false, "APC (UPS)", "zasilanie"},
  };
  for (const auto& p : przypadki) {
    auto [producent, typ] = rozpoznaj(p.tekst, p.tylko_mocne);
    EXPECT_EQ(producent, p.producent) << p.tekst;
    EXPECT_EQ(typ, p.typ) << p.tekst;
  }
}

TEST(Rozpoznanie, TypZOpisu) {
  // A keyword in the description beats the default, so a recorder passed with "kamera" becomes
  // "nvr". The default is returned when nothing matches. "ap" has to be a word of its own, hence
  // "apple" falls through.
  const std::tuple<const char*, const char*, const char*> przypadki[] = {
      {"Network Video Recorder", "kamera", "nvr"},
      {"Smart-UPS 1500", "", "zasilanie"},
      {"APC ups", "kamera", "zasilanie"},
      {"plain box", "kamera", "kamera"},
      {"plain box", "", ""},
      {"JetStream 24-Port Switch", "", "switch"},
      {"FortiGate firewall", "", "router"},
      {"wireless bridge", "", "antena"},
      {"the ap mode", "", "antena"},
      {"apple", "x", "x"},
  };
  for (const auto& [opis, domyslny, typ] : przypadki) {
    EXPECT_EQ(_typ_z_opisu(opis, domyslny), typ) << opis;
  }
}

TEST(Rozpoznanie, TypZModelu) {
  // "nvr" counts on its own, but DVR and NVS need digits after them in these rows: "DVR" is a
  // camera and "DVR5104" a recorder. An empty model is "inne", not a camera.
  const std::pair<const char*, const char*> przypadki[] = {
      {"DH-NVR4104HS", "nvr"},
      {"nvr", "nvr"},
      {"DVR", "kamera"},
      {"DVR5104", "nvr"},
      {"NVS", "kamera"},
      {"NVS0104", "nvr"},
      {"IPC-HFW1230", "kamera"},
      {"IPC-B121H", "kamera"},
      {"DS-6901UDI", "dekoder"},
      {"DS-7608NI-K2", "nvr"},
      {"ds-7608ni", "nvr"},
      {"DS-1005KI", "klawiatura"},
      {"DS-1200KI", "klawiatura"},
      {"DS-2CD2043G0-I", "kamera"},
      {"", "inne"},
      {"IDS-9616NXI", "nvr"},
      {"SD49225", "kamera"},
      {"IPC-D", "kamera"},
  };
  for (const auto& [model, typ] : przypadki) {
    EXPECT_EQ(_typ_z_modelu(model), typ) << model;
  }
}

TEST(Rozpoznanie, TypDahua) {
  // A known class decides before the model, so "PTZ" wins over a recorder's model name. "IPC-HDW"
  // is not such a class, so the model is used. The class is not trimmed: " NVR" is unknown, and
  // the empty model then gives "inne".
  const std::tuple<const char*, const char*, const char*> przypadki[] = {
      {"hcvr", "", "nvr"},
      {"IPC", "", "kamera"},
      {"PTZ", "DS-7608NI", "kamera"},
      {"IPC-HDW", "DS-7608NI", "nvr"},
      {"", "IPC-HFW1230S", "kamera"},
      {"", "", "inne"},
      {" NVR", "", "inne"},
  };
  for (const auto& [klasa, model, typ] : przypadki) {
    EXPECT_EQ(_typ_dahua(klasa, model), typ) << klasa << " / " << model;
  }
}

TEST(Rozpoznanie, ProducentZMac) {
  // Dashes and lower case are accepted. Dots or no separators at all give no maker, just like an
  // empty text.
  const std::pair<const char*, const char*> przypadki[] = {
      {"bc-ad-28-11-22-33", "Hikvision"}, {"04:F4:1C:00:00:01", "MikroTik (wg skanu — potwierdzić)"},
      {"4C:5E:0C:00:00:01", "MikroTik"},  {"BCAD28112233", ""},
      {"BC.AD.28.11.22.33", ""},          {"", ""},
      {"00:C0:B7:01:02:03", "APC (UPS)"},
  };
  for (const auto& [mac, producent] : przypadki) {
    EXPECT_EQ(producent_z_mac(mac), producent) << mac;
  }
}

}  // namespace
}  // namespace kolvarine::odkrywanie
