/*
 * Pins three text rules with tables of input and expected result: device type from a model, maker
 * from a model, and site name from a camera channel name. The functions are called directly,
 * without a database or files. The last test calls the name cleaner from several threads at once.
 */
#include "importer/importer.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kolvarine::importer {
namespace {

TEST(ModelRules, TypeFromModel) {
  // Letter case does not matter, a DH- prefix does not hide a keyboard model, and kamera is the
  // fallback, even for an empty model. DS-1100KI marks the limit of the keyboard rule.
  const std::pair<const char*, const char*> cases[] = {
      {"DH-NVR4108HS", "nvr"},
      {"nvr5216", "nvr"},
      {"XVR5108", "nvr"},
      {"HCVR7208", "nvr"},
      {"IVSS7008", "nvr"},
      {"EVS5016", "nvr"},
      {"DS-6904UDI", "dekoder"},
      {"DS-6901", "dekoder"},
      {"XUDI-1", "dekoder"},
      {"DS-7608NI-K2", "nvr"},
      {"ds-9632ni", "nvr"},
      {"IDS-7208", "nvr"},
      {"DS-1005KI", "klawiatura"},
      {"DS-1200KI", "klawiatura"},
      {"DS-1600KIW", "klawiatura"},
      {"DS-1100KI", "kamera"},
      {"DS-2CD2143G2-I", "kamera"},
      {"", "kamera"},
      {"DH-DS-1005KI", "klawiatura"},
      {"DH-IPC-HFW1230S", "kamera"},
      {"DS-86", "nvr"},
  };
  for (auto [model, typ] : cases) EXPECT_EQ(_typ_z_modelu(model), typ) << model;
}

TEST(ModelRules, MakerFromModel) {
  // Prefixes are matched without trimming, so the leading space in the last case gives no maker.
  const std::pair<const char*, const char*> cases[] = {
      {"DS-2CD2143G2-I", "Hikvision"},
      {"ids-7208", "Hikvision"},
      {"DH-NVR4108HS", "Dahua"},
      {"IPC-HDW2431T", "Dahua"},
      {"IPC-HFW1230S", "Dahua"},
      {"PSDW5631S", "Dahua"},
      {"HAC-HFW1200", "Dahua"},
      {"IPC-B140", "OEM (Hikvision/HiWatch?)"},
      {"HWP-N4", "OEM (Hikvision/HiWatch?)"},
      {"ptz-x", "OEM (Hikvision/HiWatch?)"},
      {"LiteBeam 5AC", "Ubiquiti"},
      {"GigaBeam", "Ubiquiti"},
      {"Rocket Prism", "Ubiquiti"},
      {"M5", ""},
      {"", ""},
      {" DS-2CD", ""},
  };
  for (auto [model, maker] : cases) EXPECT_EQ(_producent(model), maker) << model;
}

TEST(SiteNames, CleanedFromChannelNames) {
  // A leading number is dropped only if a name follows it, so "001" stays. Endings are cut even
  // inside a word, as in "Kolobr", and at most three times: four "obr" leave one.
  const std::pair<const char*, const char*> cases[] = {
      {"D05 - Rynek obrotowa", "Rynek"},
      {"12_Plac_Wolnosci_tandem", "Plac Wolnosci"},
      {"Most STALA", "Most"},
      {"ul. Kolobr", "ul. Kol"},
      {"001", "001"},
      {"  7 - ", "7 -"},
      {"Ul._ Dluga", "Ul.  Dluga"},
      {"Rynek tandem obrotowa", "Rynek"},
      {"3 Rynek", "Rynek"},
      {"14-Rynek obrot", "Rynek"},
      {"", ""},
      {"   ", ""},
      {"d 7 Park panorama", "Park"},
      {"Dworzec w kier. KMP", "Dworzec"},
      {"Plac  Wolności\u00a0\u00a0tunel", "Plac Wolności"},
      {"Rynek obr obr obr obr", "Rynek obr"},
      {"Łąka ŁĄKA", "Łąka ŁĄKA"},
      {"\u0665 - Park", "Park"},  // Unicode digit
  };
  for (auto [name, site] : cases) EXPECT_EQ(_czysc_nazwe_lokalizacji(name), site) << name;
}

TEST(SiteNames, SafeFromManyThreads) {
  std::vector<std::thread> threads;
  // One counter per thread, so the threads share no element and need no lock; the values are read
  // after the joins.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 200; ++i)
        if (_czysc_nazwe_lokalizacji("D05 - Rynek obrotowa") != "Rynek") ++bad[t];
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kolvarine::importer
