// Record conventions: lenient numbers, whole values, error records, channel keys, the airOS
// summary and the ONVIF address of the technical data.
#include "monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kolvarine::monitor {
namespace {

TEST(Num, TableOfValues) {
  // A value that appears in no case, so a fallback cannot be mistaken for a parsed 0.
  const double D = -99;  // the default
  struct Case {
    ojson v;
    std::optional<double> want;
  };
  // Numbers, booleans and decimal text count, with blanks around the text ignored. Hex, digit
  // separators, a bare exponent and the words for NaN and infinity fall back to the default.
  // Overflow does too ("1e999"), while underflow ("1e-400") gives 0. The largest unsigned 64-bit
  // integer is compared as a double, so both sides round to the same value.
  const std::vector<Case> cases = {
      {"12.5", 12.5},
      {7, 7.0},
      {" -3 ", -3.0},
      {"1e3", 1000.0},
      {true, 1.0},
      {false, 0.0},
      {"+5", 5.0},
      {"\t2.5E-1\n", 0.25},
      {".5", 0.5},
      {"5.", 5.0},
      {3.25, 3.25},
      {ojson(18446744073709551615ull), 18446744073709551615.0},
      {nullptr, D},
      {"", D},
      {"   ", D},
      {"abc", D},
      {ojson::array({1}), D},
      {ojson::object(), D},
      {"nan", D},
      {"NaN", D},
      {"inf", D},
      {"-Infinity", D},
      {"1e999", D},
      {"-1e999", D},
      {"0x10", D},
      {"1_000", D},
      {"1e", D},
      {"+-5", D},
      {"5 5", D},
      {".", D},
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_num(c.v, D), *c.want) << c.v.dump();
  }
  // Without a default, a failure is an empty optional; a default of 0.0 makes it look like a real
  // zero.
  EXPECT_EQ(_num(ojson("abc")), std::nullopt);
  EXPECT_EQ(_num(ojson("abc"), 0.0), 0.0);
  // A JSON number can hold NaN or infinity when it is built in code, so the check cannot be
  // limited to text.
  EXPECT_EQ(_num(ojson(std::numeric_limits<double>::quiet_NaN()), D), D);
  EXPECT_EQ(_num(ojson(std::numeric_limits<double>::infinity()), D), D);
}

// Numbers are cut toward zero, 5180.9 to 5180 and -3.7 to -3, but text has to be a whole number
// already: "5180.0" is refused. Values beyond the signed 64-bit range give nothing, whether they
// come as text, double or unsigned integer.
TEST(WartoscCalkowita, TableOfValues) {
  struct Case {
    ojson v;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {5180, 5180},
      {5180.9, 5180},
      {-3.7, -3},
      {" 5200 ", 5200},
      {"+5", 5},
      {"-12", -12},
      {true, 1},
      {false, 0},
      {"5180.0", std::nullopt},
      {"51 80", std::nullopt},
      {"", std::nullopt},
      {"+-5", std::nullopt},
      {"abc", std::nullopt},
      {nullptr, std::nullopt},
      {ojson::array(), std::nullopt},
      {1e300, std::nullopt},
      {"99999999999999999999", std::nullopt},
      {ojson(18446744073709551615ull), std::nullopt},
      {9223372036854775807, 9223372036854775807},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wartosc_calkowita(c.v), c.want) << c.v.dump();
  }
  // Converting NaN to an integer is undefined in C++, so it has to be caught before the cast.
  EXPECT_EQ(wartosc_calkowita(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
}

// A tie goes to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4. 9.96 carries over into a
// second digit, and 50000 is written without an exponent.
TEST(BezMiejsc, RoundsHalfToEven) {
  EXPECT_EQ(bez_miejsc(2.5), "2");
  EXPECT_EQ(bez_miejsc(3.5), "4");
  EXPECT_EQ(bez_miejsc(5.0), "5");
  EXPECT_EQ(bez_miejsc(9.96), "10");
  EXPECT_EQ(bez_miejsc(50000.0), "50000");
}

// The presence of the _blad key decides, not its value or the other members: a null still marks an
// error and reads as "None", and the number 500 becomes text. An array or a string that merely
// contains the word is not an error.
TEST(Bledy, AnyObjectHoldingBladIsAnError) {
  EXPECT_TRUE(jest_bledem(blad("auth 401")));
  EXPECT_EQ(tekst_bledu(blad("auth 401")), "auth 401");
  const ojson z_polami = {{"kanaly", ojson::object()}, {"_blad", 500}, {"_api", "dahua"}};
  EXPECT_TRUE(jest_bledem(z_polami));
  EXPECT_EQ(tekst_bledu(z_polami), "500");
  EXPECT_TRUE(jest_bledem(ojson{{"_blad", nullptr}}));
  EXPECT_EQ(tekst_bledu(ojson{{"_blad", nullptr}}), "None");
  EXPECT_FALSE(jest_bledem(ojson{{"kanaly", ojson::object()}}));
  EXPECT_FALSE(jest_bledem(ojson::array({"_blad"})));
  EXPECT_FALSE(jest_bledem(ojson("_blad")));
  EXPECT_FALSE(jest_bledem(std::optional<ojson>()));
}

// numer_kanalu accepts just the spelling that klucz_kanalu writes. If "07" were read as 7, one
// channel could be stored under two keys.
TEST(KluczKanalu, CanonicalDecimalOnly) {
  EXPECT_EQ(klucz_kanalu(7), "7");
  EXPECT_EQ(numer_kanalu("7"), 7);
  EXPECT_EQ(numer_kanalu("12"), 12);
  for (const char* zly : {"07", " 7", "+7", "7.0", "", "x", "7 "})
    EXPECT_EQ(numer_kanalu(zly), std::nullopt) << zly;
}

// A full airOS status. It carries the traps as well: an interface before eth0, a station whose
// remote distance is 0, and a bare 5 in the station list.
ojson dokument() {
  return ojson::parse(R"({
    "host": {"uptime": 1800, "fwversion": "XW.v6.3", "hostname": "ap-1", "devmodel": "Rocket"},
    "wireless": {"mode": "ap-ptmp", "essid": "net", "frequency": 5200, "center1_freq": 5210, "chanbw": 40,
                 "txpower": 20, "noisef": -95, "cac": 0, "tx_idx": 7, "rx_idx": 6,
                 "sta": [{"lastip": "10.0.0.2", "mac": "aa:bb:cc:dd:ee:ff", "signal": -60, "chainrssi": [-60, -62],
                          "tx_idx": 8, "rx_idx": 7, "dl_signal_expect": -58, "ul_signal_expect": -59,
                          "distance": 900, "uptime": 100,
                          "remote": {"signal": -61, "chainrssi": [-61, -63], "distance": 1200}},
                         {"lastip": "10.0.0.3", "distance": 700, "remote": {"distance": 0}}, 5]},
    "interfaces": [{"ifname": "lo"}, {"ifname": "eth0", "status": {"speed": 100, "plugged": true, "rx_errors": 3}}]
  })");
}

// Comparing the text checks the member order too. tx_idx becomes mcs_dl and rx_idx mcs_ul, for the
// device and its stations alike. The remote distance 1200 is taken over the local 900, but a
// remote 0 leaves 700. The bare 5 yields no station, and a station without a mac gets an empty
// string where other gaps are null.
TEST(ZAiros, SummaryInMemberOrder) {
  const ojson p = _z_airos(dokument());
  EXPECT_EQ(
      to_json_text(p),
      R"({"mode": "ap-ptmp", "essid": "net", "freq": 5200, "center": 5210, "bw": 40, "txpower": 20, )"
      R"("noise": -95, "cac": 0, "eth_speed": 100, "eth_plugged": true, "eth_errors": 3, "uptime": 1800, )"
      R"("fw": "XW.v6.3", "hostname": "ap-1", "stacje": [{"ip": "10.0.0.2", "mac": "AA:BB:CC:DD:EE:FF", )"
      R"("sygnal": -60, "lancuchy": [-60, -62], "sygnal_zdalny": -61, "lancuchy_zdalne": [-61, -63], )"
      R"("mcs_dl": 8, "mcs_ul": 7, "oczek_dl": -58, "oczek_ul": -59, "odleglosc": 1200, "uptime": 100}, )"
      R"({"ip": "10.0.0.3", "mac": "", "sygnal": null, "lancuchy": null, "sygnal_zdalny": null, )"
      R"("lancuchy_zdalne": null, "mcs_dl": null, "mcs_ul": null, "oczek_dl": null, "oczek_ul": null, )"
      R"("odleglosc": 700, "uptime": null}], "mcs_dl": 7, "mcs_ul": 6})");
}

// A member of the wrong type is treated like a missing one. Error counters add up whatever is
// numeric: "x" and 2 give 2, and 1.5 and 2 give 3.5. An interface named eth1 is not taken for
// eth0.
TEST(ZAiros, MissingAndWrongTypedMembers) {
  struct Case {
    const char* doc;
    const char* member;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"{}", "stacje", "[]"},
      {"{}", "eth_errors", "0"},
      {"{}", "eth_speed", "null"},
      {R"({"interfaces": [{"ifname": "eth1", "status": {"speed": 10}}]})", "eth_speed", "null"},
      {R"({"interfaces": null, "wireless": [1], "host": "x"})", "mode", "null"},
      {R"({"interfaces": {"ifname": "eth0"}})", "eth_errors", "0"},
      {R"({"interfaces": [3, {"ifname": "eth0", "status": [1]}]})", "eth_plugged", "null"},
      {R"({"interfaces": [{"ifname": "eth0", "status": {"rx_errors": "x", "tx_errors": 2}}]})", "eth_errors",
       "2"},
      {R"({"interfaces": [{"ifname": "eth0", "status": {"rx_errors": 1.5, "tx_errors": 2}}]})", "eth_errors",
       "3.5"},
      {R"({"wireless": {"sta": {"lastip": "1"}}})", "stacje", "[]"},
      {R"({"wireless": {"sta": [{"mac": 5, "remote": "x", "distance": 3}]}})", "stacje",
       R"([{"ip": null, "mac": "", "sygnal": null, "lancuchy": null, "sygnal_zdalny": null, "lancuchy_zdalne": null, )"
       R"("mcs_dl": null, "mcs_ul": null, "oczek_dl": null, "oczek_ul": null, "odleglosc": 3, "uptime": null}])"},
  };
  for (const auto& c : cases) {
    const ojson p = _z_airos(ojson::parse(c.doc));
    // The set of members does not depend on the input, so a reader finds the same 17 keys even for
    // an empty or non-object document.
    EXPECT_EQ(p.size(), 17u);
    EXPECT_EQ(to_json_text(p[c.member]), c.want) << c.doc;
  }
  EXPECT_EQ(_z_airos(ojson::array()).size(), 17u);
}

// An address is looked for in the dowody entries after "@ ", and has to contain onvif; onvif_xaddr
// is the fallback and an empty string the last resort. An entry's first address decides: with /x
// before /onvif the entry is passed over. Two blanks after the @ do not match. An entry that is an
// object is searched in its printed form, and since the address runs up to the next blank, the
// closing quote and brace stay on it.
TEST(OnvifXaddr, EvidenceWinsOverStoredAddress) {
  struct Case {
    const char* dane;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"odkryte": {"dowody": ["ONVIF: kamera @ http://10.0.0.5/onvif/device_service x"]}, "onvif_xaddr": "y"})",
       "http://10.0.0.5/onvif/device_service"},
      {R"({"odkryte": {"dowody": ["HTTP @ http://10.0.0.5/index", "ONVIF: k @ https://10.0.0.6:8443/onvif/d"]}})",
       "https://10.0.0.6:8443/onvif/d"},
      {R"({"odkryte": {"dowody": ["ONVIF @ http://10.0.0.5/x @ http://10.0.0.5/onvif"]}, "onvif_xaddr": "s"})",
       "s"},
      {R"({"odkryte": {"dowody": ["a @  http://x/onvif", "@ http:// onvif"]}, "onvif_xaddr": "s"})", "s"},
      {R"({"odkryte": {"dowody": [5, {"a": "@ http://h/onvif1"}]}})", "http://h/onvif1'}"},
      {R"({"onvif_xaddr": "http://10.0.0.7/onvif/device_service"})", "http://10.0.0.7/onvif/device_service"},
      {R"({"odkryte": [], "onvif_xaddr": 5})", ""},
      {"{}", ""},
      {"null", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(onvif_xaddr_z_danych(ojson::parse(c.dane)), c.want) << c.dane;
}

}  // namespace
}  // namespace kolvarine::monitor
