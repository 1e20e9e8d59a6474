// The device CSV export: the exact bytes of a fixture register, read back with a strict reader.
#include "portal/pages/raporty.hpp"
#include "portal/tests/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kolvarine::portal {
namespace {

using testing::PortalTest;

// Device rows are written to a fresh database, the CSV route is requested through the whole
// application, and the response body is compared byte for byte with a stored golden file. The same
// body then goes through czytaj, so that single cells can be checked by record and column. The
// last test skips the application and calls pole_csv directly with one value at a time. This
// header is the complete expected body, after the byte-order mark, when no device exists.
const char* const NAGLOWEK =
    "id;typ;nazwa;producent;model;numer_seryjny;mac;ip;firmware;status;lokalizacja;pozycja;"
    "nr_inwentarzowy;data_zakupu;gwarancja_do;uwagi;ostatnio_widziano\r\n";

// A strict reader of the export: a leading byte-order mark, ";" between fields, CR LF after each
// record, quoted fields with doubled quotes; a quote anywhere else or a bare CR or LF is an error.
std::vector<std::vector<std::string>> czytaj(std::string_view t) {
  // On text shorter than three bytes substr returns what there is, so an empty body throws here
  // and never reaches remove_prefix, which needs at least three bytes.
  if (t.substr(0, 3) != "\xEF\xBB\xBF") throw std::runtime_error("no byte-order mark");
  t.remove_prefix(3);
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> rec;
  std::string field;
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '"') {
      if (!field.empty()) throw std::runtime_error("quote inside a bare field");
      ++i;
      for (;;) {
        if (i >= t.size()) throw std::runtime_error("unterminated quote");
        if (t[i] == '"') {
          // A doubled quote stands for one quote of the value: "a""b" in the file is read as a"b.
          // A quote followed by anything else closes the field.
          if (i + 1 < t.size() && t[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        // Inside quotes every other byte is data, including ";", CR and LF, so a note of two lines
        // stays one field of one record.
        field += t[i++];
      }
      // The closing quote does not store the field. It stays in `field` until the ";" or CR LF
      // branch of the next pass pushes it.
      if (i < t.size() && t[i] != ';' && t[i] != '\r') throw std::runtime_error("text after a closing quote");
      continue;
    }
    if (t[i] == ';') {
      rec.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // collected.
      field.clear();
      ++i;
    } else if (t[i] == '\r') {
      if (i + 1 >= t.size() || t[i + 1] != '\n') throw std::runtime_error("CR without LF");
      // The last field has no ";" after it, so the line end must store it: "a;b" and CR LF give
      // two fields, "a;" and CR LF give "a" and an empty one.
      rec.push_back(std::move(field));
      field.clear();
      out.push_back(std::move(rec));
      rec.clear();
      i += 2;
    } else if (t[i] == '\n') {
      throw std::runtime_error("LF without CR");
    } else {
      field += t[i++];
    }
  }
  if (!rec.empty() || !field.empty()) throw std::runtime_error("last record without CR LF");
  return out;
}

class Eksport : public PortalTest {
 protected:
  // Binary mode keeps the CR LF pairs as they are on every platform. If the file cannot be opened
  // the result is an empty string, so the comparison with the body fails instead of throwing.
  std::string zloty() {
    std::ifstream in(
        std::filesystem::path(KOLVARINE_SOURCE_DIR) / "portal" / "tests" / "data" / "eksport_urzadzen.csv",
        std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(Eksport, EmptyRegisterGivesHeaderOnly) {
  // Requested as the account without the editing right: reading the export does not need it.
  const web::Response r = get("/raporty/urzadzenia.csv", "podglad");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/csv");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=kolvarine_urzadzenia.csv");
  EXPECT_EQ(r.body, std::string("\xEF\xBB\xBF") + NAGLOWEK);
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(Eksport, FixtureRegisterGivesTheGoldenFile) {
  const std::int64_t l1 = lokalizacja("Dach Ratusza");
  const std::int64_t l2 = lokalizacja("Skasowana", {{"usunieta", 1}});
  // Fills every exported column. The last two fields, maska and dane_json, have no column in the
  // header and must not add any to the record.
  insert("urzadzenia", {{"id", 1},
                        {"typ", "kamera"},
                        {"nazwa", "Kamera Łódź – wejście"},
                        {"producent", "Hikvision"},
                        {"model", "DS-2CD2143"},
                        {"numer_seryjny", "SN1"},
                        {"mac", "AA:BB:CC:00:00:01"},
                        {"ip", "10.0.0.9"},
                        {"firmware", "V5.7"},
                        {"lokalizacja_id", l1},
                        {"pozycja", "wejście"},
                        {"nr_inwentarzowy", "INW/1"},
                        {"data_zakupu", "2024-01-02"},
                        {"gwarancja_do", "2027-01-02"},
                        {"uwagi", "a;b"},
                        {"ostatnio_widziano", "2026-03-14 12:00:00"},
                        {"maska", "255.255.255.0"},
                        {"dane_json", "{\"freq\": 5500}"}});
  insert("urzadzenia", {{"id", 2},
                        {"typ", "kamera"},
                        {"nazwa", "Kamera 10"},
                        {"producent", nullptr},
                        {"ip", "10.0.0.10"},
                        {"lokalizacja_id", l1},
                        {"uwagi", "powiedział \"tak\""}});
  // The site of this device is marked deleted, yet its name is still expected in the export. The
  // note holds a CR LF, which has to be quoted to survive.
  insert("urzadzenia", {{"id", 3},
                        {"typ", "kamera"},
                        {"nazwa", "Kamera bez ip"},
                        {"producent", ""},
                        {"ip", ""},
                        {"lokalizacja_id", l2},
                        {"uwagi", "linia 1\r\nlinia 2"}});
  insert("urzadzenia", {{"id", 4},
                        {"typ", "kamera"},
                        {"nazwa", "Kamera null ip"},
                        {"ip", nullptr},
                        {"uwagi", "tylko, przecinek"}});
  insert("urzadzenia", {{"id", 5},
                        {"typ", "antena"},
                        {"nazwa", "  spacje  "},
                        {"ip", "10.0.0.1"},
                        {"status", "zlikwidowane"},
                        {"lokalizacja_id", l1},
                        {"uwagi", "  spacje wokół  "}});
  // No site has the id 999. The device must still get its record, as the count of eight below
  // requires.
  insert("urzadzenia", {{"id", 6},
                        {"typ", "czujnik"},
                        {"nazwa", "Czujnik"},
                        {"ip", "10.0.0.5"},
                        {"status", "zaginione"},
                        {"lokalizacja_id", 999},
                        {"uwagi", "\tukryte"}});
  // Texts that a spreadsheet could take for formulas, next to "-5", which is a plain number and
  // stays unchanged.
  insert("urzadzenia", {{"id", 7},
                        {"typ", "kamera"},
                        {"nazwa", "=HYPERLINK(\"http://x\",\"y\")"},
                        {"ip", "10.0.0.7"},
                        {"pozycja", "@dom"},
                        {"nr_inwentarzowy", "+48 123"},
                        {"uwagi", "-5"}});

  const web::Response r = get("/raporty/urzadzenia.csv");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, zloty());
  EXPECT_TRUE(audit_rows().empty());

  const auto rows = czytaj(r.body);
  // The header and seven devices, including the ones with status zlikwidowane and zaginione. The
  // assertion stops the test before the fixed indexes below could run past the end.
  ASSERT_EQ(rows.size(), 8u);
  for (const auto& rec : rows) EXPECT_EQ(rec.size(), 17u);
  EXPECT_EQ(rows[0][0], "id");
  EXPECT_EQ(rows[7][2], "Kamera Łódź – wejście");
  EXPECT_EQ(rows[7][15], "a;b");
  EXPECT_EQ(rows[4][15], "linia 1\r\nlinia 2");
  EXPECT_EQ(rows[4][10], "Skasowana");
  EXPECT_EQ(rows[5][15], "powiedział \"tak\"");
  EXPECT_EQ(rows[6][2], "'=HYPERLINK(\"http://x\",\"y\")");
  EXPECT_EQ(rows[6][15], "-5");
}

// A leading "=", "+", "@", tab or CR, or a "-" that starts no number, gets an apostrophe in front.
// Complete numbers pass, also with a decimal comma: "+3,5" stays, while "-1e" and "+48 123 456"
// are guarded. The apostrophe goes in before quoting, so ="a";b becomes '="a";b and is then
// wrapped with its quotes doubled. A space before "=" means no guard.
TEST(PoleCsv, FormulaGuardAndQuoting) {
  struct Case {
    ojson in;
    std::string out;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {12, "12"},
      {"=1+2", "'=1+2"},
      {"+48 123 456", "'+48 123 456"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"-5", "-5"},
      {"+3,5", "+3,5"},
      {"-1.5e3", "-1.5e3"},
      {"-", "'-"},
      {"-1e", "'-1e"},
      {"=\"a\";b", "\"'=\"\"a\"\";b\""},
      {" =x", " =x"},
      {"a\nb", "\"a\nb\""},
  };
  for (const auto& c : cases) EXPECT_EQ(pole_csv(c.in), c.out) << to_json_text(c.in);
}

}  // namespace
}  // namespace kolvarine::portal
