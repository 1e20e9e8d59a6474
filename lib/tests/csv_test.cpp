#include "lib/csv.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace kolvarine::csv {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Keeps only the fields, without each row's line number, so that a table can be compared with a
// plain nested list.
Rows rows_of(const Table& t) {
  Rows out;
  for (const auto& r : t.rows) out.push_back(r.fields);
  return out;
}

TEST(Csv, RecordsAndQuoting) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> header;
    Rows rows;
  };
  // Several cases pin what must come through as data: a second byte order mark, a lone CR, a quote
  // inside an unquoted field. Empty text is no error but a table without header or rows.
  const Case cases[] = {
      {"bom skipped once", "\xEF\xBB\xBFip,mac\n1,2\n", {"ip", "mac"}, {{"1", "2"}}},
      {"second bom is text", "\xEF\xBB\xBF\xEF\xBB\xBFip\n1\n", {"\xEF\xBB\xBFip"}, {{"1"}}},
      {"quoted comma and doubled quote",
       "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n",
       {"a", "b"},
       {{"x,y", "say \"hi\""}}},
      {"embedded LF and CRLF kept",
       "a,b\r\n\"l1\nl2\",\"c1\r\nc2\"\r\nz,w\r\n",
       {"a", "b"},
       {{"l1\nl2", "c1\r\nc2"}, {"z", "w"}}},
      {"no final newline", "a\nlast", {"a"}, {{"last"}}},
      {"empty line skipped, commas row kept", "a,b\n\n\r\n,\n", {"a", "b"}, {{"", ""}}},
      {"fields unchanged", "a\n  spaced  \n", {"a"}, {{"  spaced  "}}},
      {"quote inside unquoted field is text", "a\nab\"c\n", {"a"}, {{"ab\"c"}}},
      {"lone CR is text", "a\nx\ry\n", {"a"}, {{"x\ry"}}},
      {"empty quoted field", "a,b\n\"\",x\n", {"a", "b"}, {{"", "x"}}},
      {"header only", "a,b\n", {"a", "b"}, {}},
      {"empty text", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t = parse(c.text, "lista.csv");
    EXPECT_EQ(t.header, c.header);
    EXPECT_EQ(rows_of(t), c.rows);
  }
}

TEST(Csv, HeaderLookup) {
  Table t = parse("ip,ch,ip\n1,2,3\n4\n", "l.csv");
  // ASSERT ends the test on a wrong count, since the checks below index both rows.
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.get(t.rows[0], "ip"), "3");  // the later duplicate wins
  EXPECT_EQ(t.get(t.rows[1], "ch"), "");   // short row
  EXPECT_EQ(t.get(t.rows[0], "IP"), "");   // exact names only
  EXPECT_EQ(t.rows[1].line, 3u);
  EXPECT_EQ(t.require_int(t.rows[0], "ch"), 2);
  try {
    t.require(t.rows[1], "name");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "l.csv, wiersz 3: brak wymaganej kolumny \"name\" w nagłówku");
  }
}

TEST(Csv, MalformedTextNamesFileAndLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"a\n1\n\"open\nmore\n", "l.csv, wiersz 3: cudzysłów otwarty do końca pliku"},
      {"a\n\"x\"y\n", "l.csv, wiersz 2: tekst po zamykającym cudzysłowie"},
      {"a\n\"x\" ,\n", "l.csv, wiersz 2: tekst po zamykającym cudzysłowie"},
      {"a\nok\nz\xC3\n", "l.csv, wiersz 3: tekst nie jest poprawnym UTF-8"},
      {"a\n\xED\xA0\x80\n", "l.csv, wiersz 2: tekst nie jest poprawnym UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse(c.text, "l.csv");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(Csv, ListsOfMoreFieldsThanTheLimitAreRefused) {
  // Ten columns: the header and 49,999 rows hold exactly the most fields a list may have.
  std::string text = "a,b,c,d,e,f,g,h,i,j\n";
  for (int i = 0; i < 49999; ++i) text += "1,2,3,4,5,6,7,8,9,0\n";
  EXPECT_EQ(parse(text, "l.csv").rows.size(), 49999u);
  text += "1,2,3,4,5,6,7,8,9,0\n";
  try {
    parse(text, "l.csv");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "l.csv, wiersz 50001: lista ma więcej niż 500000 pól");
  }
}

TEST(Csv, IntegerRule) {
  // A leading zero does not mean octal, blanks around the number are ignored, and both ends of the
  // 64-bit range are still accepted.
  const std::pair<const char*, std::int64_t> good[] = {
      {"05", 5},
      {" 7 ", 7},
      {"+3", 3},
      {"-12", -12},
      {"\t42\n", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (auto [text, value] : good) EXPECT_EQ(to_int(text, "l.csv", 4, "ch"), value) << text;
  // Includes the first value beyond each end of the range, which must fail rather than wrap round,
  // and a digit outside ASCII.
  for (const char* bad : {"", " ", "5a", "1_0", "+-5", "--5", "1 2", "0x10", "9223372036854775808",
                          "-9223372036854775809", "٣", "1.0"}) {
    try {
      to_int(bad, "l.csv", 4, "ch");
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const Error& e) {
      // The file name, line and column passed in must come back in the message, with the rejected
      // text quoted unchanged, blanks included.
      EXPECT_EQ(e.what(),
                "l.csv, wiersz 4, kolumna \"ch\": \"" + std::string(bad) + "\" nie jest liczbą całkowitą");
    }
  }
}

TEST(Csv, ReadFileLimit) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("kolvarine-csv-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  auto p = dir / "sadp_x.csv";
  // The temporary stream closes at the end of the statement, so the content is on file before
  // read_file opens it.
  std::ofstream(p, std::ios::binary) << "ip\n10.0.0.1\n";
  EXPECT_EQ(read_file(p, 1024).rows.size(), 1u);
  // The file holds 12 bytes: within the limit of 1024 above, over the limit of 5 here.
  EXPECT_THROW(read_file(p, 5), Error);
  EXPECT_THROW(read_file(dir / "missing.csv", 1024), Error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kolvarine::csv
