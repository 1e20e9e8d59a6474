/*
 * Builds the five PDF reports and checks what they contain, mainly through a recorded layout trace
 * and, for a few finished documents, through the output of pdfinfo and pdftotext. The inventory,
 * device list and alerts read a SQLite database that each test fills for itself; the device record
 * and site card take hand-built rows. A test wraps the report call in traced(), then picks texts
 * out of the trace with rows_of(), column() and paragraphs(). Tests of the database-backed reports
 * also compare a dump of the tables before and after. Fonts are registered once per process, so
 * the last test depends on what ran before it.
 */
#include "wydruki/tests/fixture.hpp"
#include "wydruki/wydruki.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>

namespace kolvarine::wydruki {
namespace {

using database::Connection;
using database::Params;
using database::Row;
using database::Rows;

// One finished document together with the trace of the same build, so both kinds of check look at
// a single run.
struct Built {
  std::string pdf;
  Trace trace;
};

// The capture object has to exist before build() runs, and its trace is taken while it is still in
// scope. An exception from build() passes straight through to the caller.
Built traced(const std::function<std::string()>& build) {
  Built b;
  TraceCapture cap;
  b.pdf = build();
  b.trace = cap.trace();
  return b;
}

// The body rows of one table across its pages (repeated headers left out), as cell texts.
std::vector<std::vector<std::string>> rows_of(const Trace& t, int table) {
  // A table that breaks across pages appears as several parts with the same table number, and
  // their rows are joined here in trace order. Row 0 of the result is the header of the first
  // part, where the table has one, so 120 devices give 121 rows.
  std::vector<std::vector<std::string>> out;
  for (const auto& part : t.tables) {
    if (part.table != table) continue;
    for (std::size_t r = part.header_repeated ? 1 : 0; r < part.cells.size(); ++r) {
      std::vector<std::string> row;
      for (const auto& c : part.cells[r]) row.push_back(c.text);
      out.push_back(std::move(row));
    }
  }
  return out;
}
// Takes cell c of each row. Tables of label and value pairs have no header row and need
// skip_header = false, or their first pair would be lost. A row that is too short throws from at()
// instead of reading past its end.
std::vector<std::string> column(const std::vector<std::vector<std::string>>& rows, std::size_t c,
                                bool skip_header = true) {
  std::vector<std::string> out;
  for (std::size_t r = skip_header ? 1 : 0; r < rows.size(); ++r) out.push_back(rows[r].at(c));
  return out;
}
// The pointers lead into t.blocks, so the trace must outlive the result. Blocks that start at a
// later line than the first are left out, which keeps a paragraph split in two from being counted
// twice.
std::vector<const TraceBlock*> paragraphs(const Trace& t, std::string_view style) {
  std::vector<const TraceBlock*> out;
  for (const auto& b : t.blocks)
    if (b.kind == "paragraph" && b.style == style && b.first_line == 0) out.push_back(&b);
  return out;
}
// Table numbers start at 0 and are shared by the parts of one table, so the count is the highest
// number plus one: parts numbered 0, 0, 1 give 2. An empty trace gives 0.
int table_count(const Trace& t) {
  int n = 0;
  for (const auto& p : t.tables) n = std::max(n, p.table + 1);
  return n;
}

// Gives each test a freshly initialised database file in its own folder, with helpers that insert
// rows and commit at once. The reports run on the same connection that the helpers write through.
class Reports : public testing::ReportTest {
 protected:
  // The base class has to go first because the database path is built from dir_. The schema is
  // created before the connection that the tests use is opened.
  void SetUp() override {
    ReportTest::SetUp();
    db_path_ = (dir_ / "kolvar.db").string();
    database::init_db(db_path_);
    conn_ = std::make_unique<Connection>(db_path_);
  }
  // The connection is closed before the base class does its own teardown, so this fixture no
  // longer holds the database file open by then.
  void TearDown() override {
    conn_.reset();
    ReportTest::TearDown();
  }

  Connection& conn() { return *conn_; }
  // The defaults describe a confirmed site that is not deleted; a test passes potwierdzona = 0 or
  // usunieta = 1 to get the other cases. Returns the new row id for use as lokalizacja_id.
  std::int64_t site(const std::string& nazwa, const std::string& typ = "dach", const std::string& adres = "",
                    int potwierdzona = 1, int usunieta = 0) {
    conn().execute(
        "INSERT INTO lokalizacje (nazwa, typ, adres, potwierdzona, usunieta) VALUES (?, ?, ?, ?, ?)",
        {nazwa, typ, adres, potwierdzona, usunieta});
    conn().commit();
    return conn().last_insert_rowid();
  }
  // Builds the INSERT from the keys given, so {typ, nazwa} becomes "typ, nazwa" with "?, ?".
  // Names, marks and values grow in the same pass and stay in step. The keys go into the SQL text
  // as they are and must be real column names, while the values are bound. A column left out gets
  // its schema default, which the tests rely on: a device inserted without a status is printed as
  // "Aktywne".
  std::int64_t device(ojson cols) {
    std::string names, marks;
    Params params;
    for (auto it = cols.begin(); it != cols.end(); ++it) {
      names += (names.empty() ? "" : ", ") + it.key();
      marks += marks.empty() ? "?" : ", ?";
      params.push_back(it.value());
    }
    conn().execute("INSERT INTO urzadzenia (" + names + ") VALUES (" + marks + ")", params);
    std::int64_t id = conn().last_insert_rowid();
    conn().commit();
    return id;
  }
  // Works like device() for the alerts table, but returns no id because alerts are recognised by
  // their description in the tests.
  void alert(ojson cols) {
    std::string names, marks;
    Params params;
    for (auto it = cols.begin(); it != cols.end(); ++it) {
      names += (names.empty() ? "" : ", ") + it.key();
      marks += marks.empty() ? "?" : ", ?";
      params.push_back(it.value());
    }
    conn().execute("INSERT INTO alerty (" + names + ") VALUES (" + marks + ")", params);
    conn().commit();
  }
  // Every row of every table, to show that a report changed nothing.
  std::string snapshot() {
    // Tables are taken in name order, so two dumps can be compared as plain strings. Table names
    // are quoted because they are spliced into the query text.
    std::string out;
    for (const auto& t : conn().query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      out += t.at("name").get<std::string>() + ":";
      for (const auto& r : conn().query("SELECT * FROM \"" + t.at("name").get<std::string>() + "\""))
        out += to_json_text(r);
    }
    return out;
  }
  // Does nothing unless KOLVARINE_PDF_OUT names a folder; then the document is kept there so that
  // it can be looked at by eye.
  void save(const std::string& name, const std::string& pdf) {
    if (const char* out = std::getenv("KOLVARINE_PDF_OUT"))
      std::ofstream(std::filesystem::path(out) / name, std::ios::binary) << pdf;
  }

  std::string db_path_;
  std::unique_ptr<Connection> conn_;
  // The settings passed to the reports. Client and city show up joined as "Gmina Łęczna" in the
  // centred line under the title.
  ojson s_{{"nazwa_klienta", "Gmina"}, {"nazwa_miasta", "Łęczna"}};
};

// ---------------------------------------------------------------------------------------------
// Inventory by site

TEST_F(Reports, InventoryFixtures) {
  // The address here and a device name below contain & and angle brackets, to show that such text
  // is printed literally and not read as markup.
  std::int64_t zakret = site("Zakręt", "dach", "ul. A & <B>");
  // An unconfirmed site gets "do potwierdzenia" in its heading. Its type has no label, so the code
  // "wieza" is printed as it is, and the empty address leaves no gap between separators.
  std::int64_t laka = site("Łąka", "wieza", "", 0);
  std::int64_t alfa = site("alfa", "slup");
  // A site without devices gets no heading, yet it counts in the summary: Zakręt, Łąka, alfa and
  // Pusta make the 4 sites, while the deleted one is not counted.
  site("Pusta");
  std::int64_t deleted = site("Usunięta", "dach", "", 1, 1);
  device({{"typ", "kamera"},
          {"nazwa", "K9"},
          {"ip", "10.0.0.9"},
          {"lokalizacja_id", zakret},
          {"model", "M1"},
          {"producent", ""},
          {"numer_seryjny", "S3"}});
  device({{"typ", "kamera"},
          {"nazwa", "K10 & <x>"},
          {"ip", "10.0.0.10"},
          {"lokalizacja_id", zakret},
          {"producent", "Hik"},
          {"numer_seryjny", "S1"},
          {"nr_inwentarzowy", "I1"}});
  // Shares its address with K10, so the order of the two comes from the type code: "antena" sorts
  // before "kamera".
  device({{"typ", "antena"},
          {"nazwa", "A1"},
          {"ip", "10.0.0.10"},
          {"lokalizacja_id", zakret},
          {"producent", "Ubnt"},
          {"model", "NanoBeam"},
          {"nr_inwentarzowy", "I2"},
          {"status", "naprawa"}});
  // Neither this type nor this status has a label, so both are printed as stored. The null
  // producer and model must give an empty cell.
  device({{"typ", "dron"},
          {"nazwa", "D1"},
          {"lokalizacja_id", laka},
          {"status", "zepsute"},
          {"producent", nullptr},
          {"model", nullptr}});
  device(
      {{"typ", "kamera"}, {"nazwa", "Zlikwidowana"}, {"lokalizacja_id", laka}, {"status", "zlikwidowane"}});
  device({{"typ", "kamera"}, {"nazwa", "Stara"}, {"lokalizacja_id", alfa}, {"status", "zlikwidowane"}});
  // This device has no site and the next one sits on a deleted site. Neither appears in the
  // inventory or its totals, with or without scrapped devices.
  device({{"typ", "kamera"}, {"nazwa", "Bez obiektu"}});
  device({{"typ", "kamera"}, {"nazwa", "Na usuniętej"}, {"lokalizacja_id", deleted}});

  // Taken after the last insert and compared once the loop is done, so it covers both variants of
  // the report.
  const std::string before = snapshot();
  // The flag drops only devices with status "zlikwidowane"; broken ones and those in repair stay.
  // That gives K9, K10, A1 and D1 = 4, and with the two scrapped devices 6. alfa has nothing but a
  // scrapped device, so its heading is there only in the second case. The headings put "alfa"
  // before "Zakręt", so case is ignored, and "Łąka" comes last because its first letter lies
  // outside ASCII.
  struct Case {
    bool tylko_aktywne;
    std::vector<std::string> headings;
    std::string summary;
  } cases[] = {
      {true,
       {"Zakręt Dach · ul. A & <B> · 3 urz.", "Łąka wieza · 1 urz. · do potwierdzenia"},
       "Razem: 4 urządzeń w 4 lokalizacjach."},
      {false,
       {"alfa Słup · 1 urz.", "Zakręt Dach · ul. A & <B> · 3 urz.", "Łąka wieza · 2 urz. · do potwierdzenia"},
       "Razem: 6 urządzeń w 4 lokalizacjach."},
  };
  // Zakręt is heading and table 0 in the first case and 1 in the second, where alfa comes before
  // it. The index expressions in the loop follow from that shift.
  for (const auto& c : cases) {
    auto b = traced([&] { return wykaz_pdf(conn(), s_, c.tylko_aktywne); });
    std::vector<std::string> headings;
    for (const auto* p : paragraphs(b.trace, "h2")) headings.push_back(p->text);
    EXPECT_EQ(headings, c.headings);
    auto summary = paragraphs(b.trace, "p");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]->text, c.summary);
    // The small grey run of a heading.
    const auto& runs = paragraphs(b.trace, "h2")[c.tylko_aktywne ? 0 : 1]->runs;
    // A fatal check, since the lines below index both runs. The grey run begins with the space
    // that separates it from the site name.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].text, "Zakręt");
    EXPECT_EQ(runs[1].text, " Dach · ul. A & <B> · 3 urz.");
    EXPECT_DOUBLE_EQ(runs[1].size, 7);
    EXPECT_EQ(runs[1].color, "#666666");
    // The Zakręt table: type-code order, then the address as text.
    auto rows = rows_of(b.trace, c.tylko_aktywne ? 0 : 1);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"Typ", "Nazwa", "Model", "IP", "Nr seryjny / inwent.", "Status"}));
    // " / I2": a paragraph drops the white space at the start and end of its lines.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"Antena radiowa", "A1", "Ubnt NanoBeam", "10.0.0.10", "/ I2",
                                                 "W naprawie"}));
    EXPECT_EQ(rows[2],
              (std::vector<std::string>{"Kamera", "K10 & <x>", "Hik", "10.0.0.10", "S1 / I1", "Aktywne"}));
    // With a serial number and no inventory number the cell is just "S3"; the slash comes with the
    // inventory number.
    EXPECT_EQ(rows[3], (std::vector<std::string>{"Kamera", "K9", "M1", "10.0.0.9", "S3", "Aktywne"}));
    // The drone is in row 1 in both cases, because the scrapped camera that joins it in the second
    // one has the later type code.
    auto laka_rows = rows_of(b.trace, c.tylko_aktywne ? 1 : 2);
    EXPECT_EQ(laka_rows[1], (std::vector<std::string>{"dron", "D1", "", "", "", "zepsute"}));
    // Headings and tables are kept together; the signatures close the document.
    auto signatures = rows_of(b.trace, table_count(b.trace) - 1);
    ASSERT_EQ(signatures.size(), 2u);
    EXPECT_EQ(signatures[0], (std::vector<std::string>{"sporządził", "sprawdził", "zatwierdził"}));
    EXPECT_EQ(signatures[1][0], "\n\n" + std::string(41, '.'));
  }
  EXPECT_EQ(snapshot(), before);
  auto pdf = wykaz_pdf(conn(), s_);
  save("wykaz.pdf", pdf);
  // The run of spaces belongs to the column layout of pdfinfo, so the string has to match it
  // exactly.
  EXPECT_NE(tool("pdfinfo", pdf).find("Title:           Wykaz sprzętu wg lokalizacji"), std::string::npos);
  std::string text = tool("pdftotext", pdf);
  for (const char* want : {"Zakręt", "ul. A & <B> · 3 urz.", "K10 & <x>", "do inwentaryzacji", "zatwierdził"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
}

TEST_F(Reports, InventoryEmptyAndLongSites) {
  {
    auto b = traced([&] { return wykaz_pdf(conn(), s_); });
    EXPECT_TRUE(paragraphs(b.trace, "h2").empty());
    EXPECT_EQ(paragraphs(b.trace, "p")[0]->text, "Razem: 0 urządzeń w 0 lokalizacjach.");
    EXPECT_EQ(table_count(b.trace), 1) << "the signature block alone";
    const auto& center = paragraphs(b.trace, "center");
    // The date after "stan na" changes from day to day, so only the text on either side of it is
    // checked.
    EXPECT_NE(center[0]->text.find("Gmina Łęczna · stan na "), std::string::npos);
    EXPECT_TRUE(center[0]->text.ends_with(" · do inwentaryzacji"));
  }
  std::int64_t big = site("Duży");
  // Enough rows to push a single table over a page break.
  for (int i = 0; i < 120; ++i)
    device({{"typ", "kamera"},
            {"nazwa", "K" + std::to_string(i)},
            {"ip", "10.1.0." + std::to_string(100 + i)},
            {"lokalizacja_id", big}});
  auto b = traced([&] { return wykaz_pdf(conn(), s_); });
  int parts = 0;
  for (const auto& p : b.trace.tables)
    if (p.table == 0) {
      // The first part carries the original header and is let through; later parts must be marked
      // as having a repeated one. Either way "Typ" has to be the first cell of the part.
      if (parts++) {
        EXPECT_TRUE(p.header_repeated);
      }
      EXPECT_EQ(p.cells[0][0].text, "Typ");
    }
  EXPECT_GE(parts, 2);
  // The header plus 120 devices: no row is lost or printed twice where the pages break.
  EXPECT_EQ(rows_of(b.trace, 0).size(), 121u);
}

// ---------------------------------------------------------------------------------------------
// Device list

TEST_F(Reports, DeviceListSubtitles) {
  // Filter values and the end of the subtitle they lead to. Known codes turn into labels, while
  // "dron" stays as it is. A site filter on its own is not mentioned, so the second case still
  // reads "wszystkie".
  struct Case {
    std::string typ, status, lok, q, sub;
  } cases[] = {
      {"", "", "", "", "wszystkie"},
      {"", "", "1", "", "wszystkie"},
      {"kamera", "aktywne", "", "x & y", "typ: Kamera, status: Aktywne, szukaj: x & y"},
      {"dron", "", "", "", "typ: dron"},
      {"", "naprawa", "", "", "status: W naprawie"},
  };
  for (const auto& c : cases) {
    // The database has no devices here, so the subtitle can depend on nothing but the filters, and
    // the total is 0 in each case.
    auto b = traced([&] { return urzadzenia_pdf(conn(), s_, c.typ, c.status, c.lok, c.q); });
    EXPECT_TRUE(paragraphs(b.trace, "center")[0]->text.ends_with(" · " + c.sub))
        << paragraphs(b.trace, "center")[0]->text;
    EXPECT_EQ(paragraphs(b.trace, "p")[0]->text, "Razem: 0 pozycji.");
  }
}

TEST_F(Reports, DeviceListFilters) {
  std::int64_t magazyn = site("Magazyn Główny");
  std::int64_t old = site("Stary punkt", "dach", "", 1, 1);
  // Inserted with a fixed id so that the site filter below can be written as the literal " 7 ".
  conn().execute("INSERT INTO lokalizacje (id, nazwa) VALUES (7, 'Siódemka')");
  conn().commit();
  // 123 characters, of which the report keeps the first 120. Character 120 is "ą", which takes two
  // bytes in UTF-8, so a cut after 120 bytes would split it and fail the check on the notes
  // column.
  std::string uwagi = std::string(119, 'a') + "ąbcd";
  device({{"typ", "kamera"},
          {"nazwa", "Kamera-1"},
          {"ip", "10.0.0.9"},
          {"producent", "Hikvision"},
          {"model", "DS-2CD"},
          {"lokalizacja_id", magazyn},
          {"uwagi", uwagi}});
  device({{"typ", "kamera"},
          {"nazwa", "Kamera 2"},
          {"ip", "10.0.0.10"},
          {"lokalizacja_id", old},
          {"status", "zlikwidowane"}});
  device(
      {{"typ", "antena"}, {"nazwa", "Antena"}, {"ip", "10.0.0.20"}, {"lokalizacja_id", 7}, {"mac", "AA:BB"}});
  device({{"typ", "nvr"}, {"nazwa", "Rejestrator"}, {"ip", "10.0.0.30"}});

  const std::string before = snapshot();
  // Runs the report with the given filters and returns the device names, which are in column 1, in
  // printed order.
  auto names = [&](std::string typ, std::string status, std::string lok, std::string q) {
    auto b = traced([&] { return urzadzenia_pdf(conn(), s_, typ, status, lok, q); });
    return column(rows_of(b.trace, 0), 1);
  };
  using V = std::vector<std::string>;
  // Unlike the inventory, the unfiltered list keeps scrapped devices and those whose site is
  // deleted or not set. Rows follow the type code: antena, kamera, nvr.
  EXPECT_EQ(names("", "", "", ""), (V{"Antena", "Kamera 2", "Kamera-1", "Rejestrator"}));
  EXPECT_EQ(names("", "", "", "Hikv"), V{}) << "the producer is not searched";
  EXPECT_EQ(names("", "", "", "ds-2"), V{"Kamera-1"}) << "the model is, ASCII case ignored";
  EXPECT_EQ(names("", "", "", "Magazyn G"), V{"Kamera-1"}) << "the site name is";
  EXPECT_EQ(names("", "", "", "Kamera_1"), V{"Kamera-1"}) << "_ is a wildcard";
  // After "10.0.0." some later 0 is needed, so .10, .20 and .30 match and .9 does not.
  EXPECT_EQ(names("", "", "", "10.0.0.%0"), (V{"Antena", "Kamera 2", "Rejestrator"})) << "% is a wildcard";
  // Blanks around the site id are ignored.
  EXPECT_EQ(names("", "", " 7 ", ""), V{"Antena"});
  EXPECT_EQ(names("", "zlikwidowane", "", ""), V{"Kamera 2"});
  // The filters are combined: the address text fits all four devices, the type leaves two, and the
  // status removes the scrapped one.
  EXPECT_EQ(names("kamera", "aktywne", "", "10.0"), V{"Kamera-1"});
  // The id must be a whole decimal number that fits 64 bits. Trailing letters, a lone sign, a
  // fraction, a hex prefix and a value of twenty digits are refused with the same exception type,
  // overflow included.
  for (const char* bad : {"7a", "99999999999999999999", "-", "1.0", "0x7"})
    EXPECT_THROW(urzadzenia_pdf(conn(), s_, "", "", bad, ""), std::invalid_argument) << bad;

  // With the filter arguments left at their defaults the call lists the four devices again, this
  // time to check the cells.
  auto b = traced([&] { return urzadzenia_pdf(conn(), s_); });
  auto rows = rows_of(b.trace, 0);
  EXPECT_EQ(rows[0], (V{"Typ", "Nazwa", "Producent / model", "IP", "MAC", "Nr seryjny", "Nr inwent.",
                        "Lokalizacja", "Status", "Uwagi"}));
  EXPECT_EQ(rows[1],
            (V{"Antena radiowa", "Antena", "", "10.0.0.20", "AA:BB", "", "", "Siódemka", "Aktywne", ""}));
  EXPECT_EQ(rows[2][7], "Stary punkt") << "a deleted site still names its devices";
  EXPECT_EQ(rows[2][8], "Zlikwidowane");
  EXPECT_EQ(rows[3][2], "Hikvision DS-2CD");
  EXPECT_EQ(rows[3][9], std::string(119, 'a') + "ą");
  EXPECT_EQ(rows[4][7], "");
  EXPECT_EQ(paragraphs(b.trace, "p")[0]->text, "Razem: 4 pozycji.");
  // The edges are in points and mm() converts them. The last column ends at 283 mm on a landscape
  // A4 page, which is 297 mm wide.
  EXPECT_NEAR(testing::mm(b.trace.tables[0].column_edges.back()), 283, 1e-6);
  EXPECT_EQ(snapshot(), before);
  save("urzadzenia.pdf", b.pdf);
  EXPECT_NE(tool("pdfinfo", b.pdf).find("841.89 x 595.276 pts (A4)"), std::string::npos);
  EXPECT_NE(tool("pdftotext", b.pdf).find("Razem: 4 pozycji."), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Device record

Row device_record() {
  // A record with each field filled in. Tests change or erase single keys of their own copy, so a
  // difference in the output comes from that key.
  return Row{{"id", 42},
             {"typ", "kamera"},
             {"nazwa", "Kamera & <wjazd>"},
             {"producent", "Hik"},
             {"model", "DS-2"},
             {"numer_seryjny", "SN1"},
             {"nr_inwentarzowy", "INV/7"},
             {"ip", "10.0.0.5"},
             {"mac", "AA:BB:CC:00:11:22"},
             {"pozycja", "słup 3"},
             {"status", "aktywne"},
             {"data_zakupu", "2024-01-02"},
             {"gwarancja_do", "2027-01-02"},
             {"uwagi", "uwaga"},
             {"lokalizacja_nazwa", "Rynek"}};
}

TEST_F(Reports, RecordKindAndTitle) {
  // The status must match exactly: "Naprawa" with a capital letter and the unknown "uszkodzone"
  // both fall back to the general state record. kind is the upper-case form for the heading, title
  // the form used in the page text and the document properties.
  struct Case {
    std::string status, kind, title;
  } cases[] = {
      {"zlikwidowane", "LIKWIDACJI", "Protokół likwidacji"},
      {"magazyn", "PRZEKAZANIA DO MAGAZYNU", "Protokół przekazania do magazynu"},
      {"naprawa", "PRZEKAZANIA DO NAPRAWY", "Protokół przekazania do naprawy"},
      {"aktywne", "STANU URZĄDZENIA", "Protokół stanu urządzenia"},
      {"uszkodzone", "STANU URZĄDZENIA", "Protokół stanu urządzenia"},
      {"Naprawa", "STANU URZĄDZENIA", "Protokół stanu urządzenia"},
  };
  for (const auto& c : cases) {
    Row d = device_record();
    d["status"] = c.status;
    auto b = traced([&] { return protokol_pdf(d, {}, s_); });
    EXPECT_EQ(paragraphs(b.trace, "h1")[0]->text, "PROTOKÓŁ " + c.kind);
    EXPECT_TRUE(paragraphs(b.trace, "center")[0]->text.ends_with(" · nr ewid. 42"));
    EXPECT_NE(b.trace.pages[0].texts[0].text.find(" · " + c.title + " · Kolvarine · "), std::string::npos);
    // The external tools run for one status only; the trace checks above cover the wording of the
    // others.
    if (c.status == "aktywne") {
      EXPECT_NE(tool("pdfinfo", b.pdf).find("Title:           Protokół stanu urządzenia"), std::string::npos);
      std::string text = tool("pdftotext", b.pdf);
      for (const char* want : {"PROTOKÓŁ STANU URZĄDZENIA", "Kamera & <wjazd>", "przyjmujący / komisja"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
      save("protokol.pdf", b.pdf);
    }
  }
}

TEST_F(Reports, RecordFieldRows) {
  using V = std::vector<std::string>;
  {
    auto b = traced([&] { return protokol_pdf(device_record(), {}, s_); });
    auto rows = rows_of(b.trace, 0);
    // This table has no header row, so both columns are read from row 0 on.
    EXPECT_EQ(column(rows, 0, false),
              (V{"Rodzaj urządzenia", "Nazwa", "Producent / model", "Numer seryjny", "Numer inwentarzowy",
                 "Adres IP / MAC", "Ostatnia lokalizacja", "Status", "Data zakupu / gwarancja do", "Uwagi"}));
    EXPECT_EQ(column(rows, 1, false),
              (V{"Kamera", "Kamera & <wjazd>", "Hik DS-2", "SN1", "INV/7", "10.0.0.5 / AA:BB:CC:00:11:22",
                 "Rynek słup 3", "Aktywne", "2024-01-02 / 2027-01-02", "uwaga"}));
    // Labels are bold and values regular, and no row has a background.
    EXPECT_EQ(b.trace.tables[0].cells[0][0].face, "DejaVu-Bold");
    EXPECT_EQ(b.trace.tables[0].cells[0][1].face, "DejaVu");
    EXPECT_TRUE(b.trace.tables[0].backgrounds.empty());
  }
  Row blank = device_record();
  for (const char* k : {"producent", "numer_seryjny", "mac", "data_zakupu", "uwagi"}) blank[k] = "";
  blank["nr_inwentarzowy"] = nullptr;
  blank["lokalizacja_nazwa"] = nullptr;
  blank["typ"] = "dron";
  blank["status"] = "x";
  auto b = traced([&] { return protokol_pdf(blank, {}, s_); });
  EXPECT_EQ(column(rows_of(b.trace, 0), 1, false), (V{"dron", "Kamera & <wjazd>", "DS-2", "—", "—",
                                                      "10.0.0.5 /", "— słup 3", "x", "— / 2027-01-02", ""}));
  // A site name key that is absent gives the same dash as a null one, and a null position adds
  // nothing after it. With producer and model both empty the cell is blank, not a dash.
  blank.erase("lokalizacja_nazwa");
  blank["pozycja"] = nullptr;
  blank["model"] = nullptr;
  b = traced([&] { return protokol_pdf(blank, {}, s_); });
  auto values = column(rows_of(b.trace, 0), 1, false);
  EXPECT_EQ(values[2], "");
  EXPECT_EQ(values[6], "—");
}

TEST_F(Reports, RecordHistoryAndMissingKeys) {
  // Runs with no events and with more than the report prints. For 25 events min(25, 20) + 1 gives
  // 21 rows; for none the heading and the header row are still there.
  for (int n : {0, 25}) {
    Rows hist;
    for (int i = 0; i < n; ++i)
      hist.push_back({{"ts", "2026-01-02 10:0" + std::to_string(i % 10) + ":59"},
                      {"typ", "edycja"},
                      {"opis", "zmiana " + std::to_string(i)},
                      {"uzytkownik", "jan"}});
    auto b = traced([&] { return protokol_pdf(device_record(), hist, s_); });
    EXPECT_EQ(paragraphs(b.trace, "h2")[0]->text, "Ostatnie zdarzenia");
    auto rows = rows_of(b.trace, 1);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(std::min(n, 20) + 1));
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Kiedy", "Typ", "Opis", "Kto"}));
    if (n) {
      // The time is cut to the minute, not rounded: "10:00:59" becomes "10:00". Events keep the
      // order in which they were passed, so the last one printed is number 19.
      EXPECT_EQ(rows[1], (std::vector<std::string>{"2026-01-02 10:00", "edycja", "zmiana 0", "jan"}));
      EXPECT_EQ(rows[20][2], "zmiana 19");
    }
    // Here the dots and the caption share one cell, whereas the inventory puts the captions in a
    // row above the dots.
    auto signatures = rows_of(b.trace, 2);
    EXPECT_EQ(signatures[0],
              (std::vector<std::string>{"\n\n" + std::string(41, '.') + "\nprzekazujący",
                                        "\n\n" + std::string(41, '.') + "\nprzyjmujący / komisja"}));
  }
  // A null position is accepted, but a missing key is an error. The same goes for a history row
  // without its user.
  Row d = device_record();
  d.erase("pozycja");
  EXPECT_THROW(protokol_pdf(d, {}, s_), std::exception);
  EXPECT_THROW(protokol_pdf(device_record(), {{{"ts", "x"}, {"typ", "t"}, {"opis", "o"}}}, s_),
               std::exception);
}

// ---------------------------------------------------------------------------------------------
// Site card

Row site_record() {
  // The name contains markup characters, and the latitude has more decimals than the card prints,
  // so escaping and rounding are both exercised.
  return Row{{"id", 3},           {"nazwa", "Rynek & <1>"},
             {"typ", "slup"},     {"adres", "ul. Długa 1"},
             {"lat", 51.1234567}, {"lon", 22.5},
             {"opis", "opis"},    {"dostep", "klucz"}};
}
// The devices are scrapped ones, which shows that the card lists them too. The MAC can be emptied
// to test the two-line address cell.
Row card_device(std::string nazwa, std::string mac = "AA:BB") {
  return Row{{"typ", "kamera"},       {"nazwa", nazwa},   {"producent", "Hik"},
             {"model", "DS"},         {"ip", "10.0.0.1"}, {"mac", mac},
             {"numer_seryjny", "SN"}, {"pozycja", "p1"},  {"status", "zlikwidowane"}};
}

TEST_F(Reports, CardPositionRow) {
  // The latitude decides whether there is a position: null, zero as integer or float, and an empty
  // string give a single dash, even with a longitude present. With a latitude and no longitude
  // only the second half is a dash. Values are rounded to five decimals, so -51.1234567 becomes
  // -51.12346.
  struct Case {
    ojson lat, lon;
    std::string text;
  } cases[] = {
      {nullptr, 22.5, "—"},
      {0, 22.5, "—"},
      {0.0, 22.5, "—"},
      {"", 22.5, "—"},
      {-51.1234567, 22.0000049, "-51.12346, 22.00000"},
      {51.5, nullptr, "51.50000, —"},
  };
  for (const auto& c : cases) {
    Row lok = site_record();
    lok["lat"] = c.lat;
    lok["lon"] = c.lon;
    auto b = traced([&] { return karta_lokalizacji_pdf(lok, {}, {}, {}, s_); });
    EXPECT_EQ(rows_of(b.trace, 0)[1][1], c.text) << c.lat << " " << c.lon;
  }
}

TEST_F(Reports, CardSections) {
  Row lok = site_record();
  lok["adres"] = nullptr;
  lok["opis"] = "";
  {
    // With empty lists the device section stays, with a count of 0 and a bare header row, while
    // links and history disappear together with their headings. That leaves two tables: the site
    // fields and the devices.
    auto b = traced([&] { return karta_lokalizacji_pdf(lok, {}, {}, {}, s_); });
    std::vector<std::string> h2;
    for (auto* p : paragraphs(b.trace, "h2")) h2.push_back(p->text);
    EXPECT_EQ(h2, std::vector<std::string>{"Urządzenia (0)"});
    EXPECT_EQ(table_count(b.trace), 2);
    EXPECT_EQ(rows_of(b.trace, 1).size(), 1u) << "the devices table with its header alone";
    // A null address becomes a dash, whereas an empty description stays empty.
    EXPECT_EQ(column(rows_of(b.trace, 0), 1, false),
              (std::vector<std::string>{"—", "51.12346, 22.50000", "", "klucz"}));
    EXPECT_EQ(paragraphs(b.trace, "h1")[0]->text, "Karta obiektu — Rynek & <1>");
    EXPECT_TRUE(paragraphs(b.trace, "center")[0]->text.ends_with(" · Słup"));
    EXPECT_NE(b.trace.pages[0].texts[0].text.find(" · Karta obiektu: Rynek & <1> · "), std::string::npos);
  }
  Rows urz{card_device("K & <1>"), card_device("K2", "")};
  // Parameters for the fixed radio wording. The null mcs_ul leaves nothing after the slash in "MCS
  // 7/", and numbers keep their form, so 350.0 is printed with its decimal and -60 without.
  ojson radio_par = ojson::object();
  for (auto [k, v] : std::vector<std::pair<std::string, ojson>>{{"essid", "Sieć & co"},
                                                                {"freq", 5180},
                                                                {"sygnal_na_ap", -60},
                                                                {"sygnal_na_sta", -62.5},
                                                                {"mcs_dl", 7},
                                                                {"mcs_ul", nullptr},
                                                                {"odleglosc_m", 350.0}})
    radio_par[k] = v;
  // Other link types list their parameters as key=value in the order of insertion. A true value is
  // printed as "True" and a null one as nothing.
  ojson cable_par = ojson::object();
  cable_par["wlokna"] = 12;
  cable_par["dlugosc_m"] = 120.5;
  cable_par["ok"] = true;
  cable_par["brak"] = nullptr;
  // A radio link whose essid is empty does not get the radio wording; its parameters are listed as
  // key=value, giving "essid=; freq=5500".
  ojson no_essid = ojson::object();
  no_essid["essid"] = "";
  no_essid["freq"] = 5500;
  // The site names "aln" and "bln" and the note "uwagi" may be missing, as in the second and third
  // links.
  Rows pol{
      {{"typ", "radio"},
       {"an", "AP"},
       {"bn", "ST"},
       {"aln", "Rynek"},
       {"bln", nullptr},
       {"stan", "aktywne"},
       {"par", radio_par},
       {"uwagi", ""}},
      {{"typ", "swiatlowod"}, {"an", "S1"}, {"bn", "S2"}, {"stan", "nieaktywne"}, {"par", cable_par}},
      {{"typ", "radio"}, {"an", "A"}, {"bn", "B"}, {"stan", "aktywne"}, {"par", no_essid}},
      {{"typ", "kabel"},
       {"an", "A"},
       {"bn", "B"},
       {"stan", "aktywne"},
       {"par", ojson::object()},
       {"uwagi", "x<y"}},
  };
  Rows hist;
  // Five more events than the card prints. Just the first names a device, which is put before its
  // description as "Kamera: opis 0".
  for (int i = 0; i < 35; ++i)
    hist.push_back({{"ts", "2026-02-03 04:05:06"},
                    {"typ", "monitor"},
                    {"opis", "opis " + std::to_string(i)},
                    {"uzytkownik", "system"},
                    {"un", i == 0 ? ojson("Kamera") : ojson(nullptr)}});
  auto b = traced([&] { return karta_lokalizacji_pdf(lok, urz, pol, hist, s_); });
  std::vector<std::string> h2;
  for (auto* p : paragraphs(b.trace, "h2")) h2.push_back(p->text);
  EXPECT_EQ(h2, (std::vector<std::string>{"Urządzenia (2)", "Połączenia (4)", "Historia (ostatnie 30)"}));
  auto devices = rows_of(b.trace, 1);
  EXPECT_EQ(devices[1], (std::vector<std::string>{"Kamera", "K & <1>", "Hik DS", "10.0.0.1\nAA:BB", "SN",
                                                  "p1", "Zlikwidowane"}));
  // The line break between address and MAC stays even when the MAC is empty.
  EXPECT_EQ(devices[2][3], "10.0.0.1\n");
  auto links = rows_of(b.trace, 2);
  ASSERT_EQ(links.size(), 5u);
  // The null site at the far end leaves an empty second line after "ST". The empty note adds no
  // line to the parameters.
  EXPECT_EQ(links[1], (std::vector<std::string>{"Łącze radiowe", "AP\nRynek", "ST\n",
                                                "Sieć & co · 5180 MHz/ · -60/-62.5 dBm · MCS 7/ · 350.0 m",
                                                "aktywne"}));
  EXPECT_EQ(links[2][0], "Światłowód");
  EXPECT_EQ(links[2][3], "wlokna=12; dlugosc_m=120.5; ok=True; brak=");
  EXPECT_EQ(links[2][4], "nieaktywne");
  EXPECT_EQ(links[3][3], "essid=; freq=5500");
  EXPECT_EQ(links[4][0], "kabel");
  // The note goes on a line of its own after the parameters, and this link has none, so the cell
  // starts with the break.
  EXPECT_EQ(links[4][3], "\nx<y");
  auto events = rows_of(b.trace, 3);
  // The header and 30 of the 35 events, taken from the front of the list: the last one is "opis
  // 29".
  ASSERT_EQ(events.size(), 31u);
  EXPECT_EQ(events[1], (std::vector<std::string>{"2026-02-03 04:05", "monitor", "Kamera: opis 0", "system"}));
  EXPECT_EQ(events[2][2], "opis 1");
  EXPECT_EQ(events[30][2], "opis 29");
  // The grey site line of a link end.
  for (const auto& part : b.trace.tables)
    if (part.table == 2) {
      // Row 1 is the first link and cell 1 its near end, where the name and the site are separate
      // runs.
      const auto& runs = part.cells[1][1].runs;
      ASSERT_EQ(runs.size(), 2u);
      EXPECT_DOUBLE_EQ(runs[1].size, 6.5);
      EXPECT_EQ(runs[1].color, "#666666");
    }
  save("karta.pdf", b.pdf);
  std::string text = tool("pdftotext", b.pdf);
  for (const char* want : {"Karta obiektu — Rynek & <1>", "Sieć & co", "x<y", "K & <1>"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  EXPECT_NE(tool("pdfinfo", b.pdf).find("Title:           Karta obiektu: Rynek & <1>"), std::string::npos);
  // A link without "bn" and "par" is refused with an exception, not printed with blanks.
  Rows broken{{{"typ", "radio"}, {"an", "A"}, {"stan", "aktywne"}}};
  EXPECT_THROW(karta_lokalizacji_pdf(lok, {}, broken, {}, s_), std::exception);
}

// ---------------------------------------------------------------------------------------------
// Open alerts

TEST_F(Reports, OpenAlerts) {
  conn().execute("INSERT INTO infrastruktury (id, nazwa) VALUES (2, 'Druga & <sieć>')");
  conn().commit();
  std::int64_t d1 = device({{"typ", "kamera"}, {"nazwa", "K1"}, {"ip", "10.0.0.1"}});
  std::int64_t d2 =
      device({{"typ", "kamera"}, {"nazwa", "K2"}, {"ip", "10.0.0.2"}, {"infrastruktura_id", 2}});
  // The device is passed as JSON so that an alert can point to a real id, to null or to an id that
  // does not exist. The first timestamp has seconds and a fraction, which the report cuts to
  // "08:00".
  auto add = [&](std::string klucz, ojson dev, std::string waga, std::string ostatni,
                 std::string stan = "otwarty", std::string bylo = "", std::string jest = "") {
    alert({{"klucz", klucz},
           {"urzadzenie_id", dev},
           {"kategoria", "offline"},
           {"waga", waga},
           {"opis", "opis " + klucz},
           {"bylo", bylo},
           {"jest", jest},
           {"stan", stan},
           {"pierwszy_ts", "2026-01-01 08:00:59.5"},
           {"ostatni_ts", ostatni},
           {"wystapien", 3}});
  };
  // The order comes from the severity and then the latest time, newest first: alarm a4, a1, then
  // uwaga a2, a8, then the rest a7, a3. "Alarm" with a capital is not the code "alarm", so a7 is
  // ranked with the rest. The closed a5 and the accepted a6 are not listed.
  add("a1", d1, "alarm", "2026-01-01 10:00:00", "otwarty", "online", "brak");
  add("a2", d2, "uwaga", "2026-01-03 10:00:00", "otwarty", "", "5 GHz");
  add("a3", nullptr, "info", "2026-01-02 10:00:00");
  add("a4", d2, "alarm", "2026-01-02 10:00:00");
  add("a5", d1, "alarm", "2026-01-05 10:00:00", "zamkniety");
  add("a6", d1, "alarm", "2026-01-05 10:00:00", "zaakceptowany");
  add("a7", d1, "Alarm", "2026-01-04 10:00:00");
  add("a8", 999, "uwaga", "2026-01-01 09:00:00");
  const std::string before = snapshot();
  using V = std::vector<std::string>;
  // No value and 0 both mean no filter. 2 keeps the alerts whose device belongs to that
  // infrastructure, which leaves out a3 with no device. The unknown 99 gives an empty report
  // without a subtitle.
  struct Case {
    std::optional<std::int64_t> infra;
    std::string sub;
    V keys;
  } cases[] = {
      {std::nullopt, "", {"opis a4", "opis a1", "opis a2", "opis a8", "opis a7", "opis a3"}},
      {0, "", {"opis a4", "opis a1", "opis a2", "opis a8", "opis a7", "opis a3"}},
      {2, "Druga & <sieć>", {"opis a4", "opis a2"}},
      {99, "", {}},
  };
  for (const auto& c : cases) {
    auto b = traced([&] { return alerty_pdf(conn(), s_, c.infra); });
    auto rows = rows_of(b.trace, 0);
    EXPECT_EQ(column(rows, 4), c.keys);
    const std::string& line = paragraphs(b.trace, "center")[0]->text;
    if (c.sub.empty()) {
      // Without a subtitle no separator may follow the date; the search starts at "stan na"
      // because an earlier part of the line may contain one.
      EXPECT_EQ(line.find(" · ", line.find("stan na")), std::string::npos) << line;
    } else {
      EXPECT_TRUE(line.ends_with(" · " + c.sub)) << line;
    }
    EXPECT_EQ(paragraphs(b.trace, "p")[0]->text,
              "Razem: " + std::to_string(c.keys.size()) + " otwartych alertów.");
  }
  auto b = traced([&] { return alerty_pdf(conn(), s_); });
  auto rows = rows_of(b.trace, 0);
  EXPECT_EQ(rows[0],
            (V{"Waga", "Kategoria", "Urządzenie", "IP", "Opis", "Było → jest", "Od", "Ostatnio", "×"}));
  EXPECT_EQ(rows[2], (V{"alarm", "offline", "K1", "10.0.0.1", "opis a1", "online → brak", "2026-01-01 08:00",
                        "2026-01-01 10:00", "3"}));
  // With no earlier value the cell shows the new one alone, without the arrow. Row 6, where both
  // are empty, has an empty cell.
  EXPECT_EQ(rows[3][5], "5 GHz");
  EXPECT_EQ(rows[4][2], "") << "the device no longer exists";
  EXPECT_EQ(rows[6][5], "");
  // Bold only for exactly "alarm".
  std::vector<std::string> faces;
  // Reads the severity cell of each body row; starting at 1 skips the header of each part. The
  // fifth entry belongs to "Alarm", which is printed in the regular face.
  for (const auto& part : b.trace.tables)
    for (std::size_t r = 1; r < part.cells.size(); ++r) faces.push_back(part.cells[r][0].face);
  EXPECT_EQ(faces, (V{"DejaVu-Bold", "DejaVu-Bold", "DejaVu", "DejaVu", "DejaVu", "DejaVu"}));
  EXPECT_EQ(snapshot(), before);
  save("alerty.pdf", b.pdf);
  EXPECT_NE(tool("pdfinfo", b.pdf).find("841.89 x 595.276 pts (A4)"), std::string::npos);
  EXPECT_NE(tool("pdftotext", b.pdf).find("online → brak"), std::string::npos);

  // With no alerts left the report is still built, with a header row and a total of 0.
  conn().execute("DELETE FROM alerty");
  conn().commit();
  b = traced([&] { return alerty_pdf(conn(), s_); });
  EXPECT_EQ(rows_of(b.trace, 0).size(), 1u);
  EXPECT_EQ(paragraphs(b.trace, "p")[0]->text, "Razem: 0 otwartych alertów.");
}

TEST_F(Reports, ALongDeviceListIsOneTableTintedEveryOtherRow) {
  // Read and laid out batch by batch: one table whose header row repeats on every page and whose
  // tints fall on every even row index, across the batches.
  for (int i = 0; i < 700; ++i)
    device({{"typ", "kamera"},
            {"nazwa", "K" + std::to_string(i)},
            {"ip", "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250)}});
  auto b = traced([&] { return urzadzenia_pdf(conn(), s_); });
  EXPECT_EQ(table_count(b.trace), 1);
  EXPECT_EQ(rows_of(b.trace, 0).size(), 701u);
  EXPECT_EQ(paragraphs(b.trace, "p")[0]->text, "Razem: 700 pozycji.");
  int parts = 0, tinted = 0;
  for (const auto& part : b.trace.tables) {
    EXPECT_EQ(part.cells[0][0].text, "Typ");
    if (parts++) {
      EXPECT_TRUE(part.header_repeated);
    }
    // Row 0 is the header, with its own colour, and is left out of the count. The even rows from 2
    // to 700 make the 350 tinted ones expected below; a tint pattern that started afresh with an
    // odd-sized batch would break the numbering.
    for (const auto& [row, colour] : part.backgrounds) {
      EXPECT_EQ(colour, row == 0 ? "#eef3fb" : "#f8fafd") << row;
      EXPECT_TRUE(row == 0 || row % 2 == 0) << row;
      tinted += row > 0;
    }
  }
  EXPECT_GT(parts, 10);
  EXPECT_EQ(tinted, 350);
}

// ---------------------------------------------------------------------------------------------

TEST_F(Reports, EveryReportFailsWithoutTheBoldFont) {
  // Once the fonts are registered a missing file no longer matters, so the failure can be shown
  // only in a process where no earlier test has registered them.
  if (_zarejestrowane()) GTEST_SKIP() << "fonts already registered in this process";
  // The font is moved out of the application directory shared by the whole test program, so it has
  // to be put back before the test ends. rename() works only within one file system.
  std::filesystem::rename(fonts_ / "DejaVuSans-Bold.ttf", dir_ / "aside.ttf");
  const std::string before = snapshot();
  std::vector<std::function<std::string()>> builders{
      [&] { return wykaz_pdf(conn(), s_); },
      [&] { return urzadzenia_pdf(conn(), s_); },
      [&] { return protokol_pdf(device_record(), {}, s_); },
      [&] { return karta_lokalizacji_pdf(site_record(), {}, {}, {}, s_); },
      [&] { return alerty_pdf(conn(), s_); },
  };
  // Each report must stop with a runtime_error that names the missing file. ADD_FAILURE lets the
  // loop go on, so one report that gets through does not hide the others.
  for (auto& b : builders) {
    try {
      b();
      ADD_FAILURE() << "a report without its bold font";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("DejaVuSans-Bold.ttf"), std::string::npos);
    }
  }
  // Checked while the font is still missing, to show that the failed attempts wrote nothing to the
  // database.
  EXPECT_EQ(snapshot(), before);
  std::filesystem::rename(dir_ / "aside.ttf", fonts_ / "DejaVuSans-Bold.ttf");
  // The same calls succeed in the same process once the file is back, so a failed attempt must not
  // be remembered as final.
  for (auto& b : builders) EXPECT_TRUE(b().starts_with("%PDF"));
}

}  // namespace
}  // namespace kolvarine::wydruki
