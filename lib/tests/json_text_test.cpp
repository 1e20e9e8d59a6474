/*
 * Checks JSON parsing and the ways of writing a value: to_json_text for a whole value, JsonWriter
 * piece by piece, and value_text for a plain display form. Texts are compared byte for byte, so
 * separators, member order, number forms and escapes are all fixed here. Parsing repairs malformed
 * UTF-8 but refuses bad syntax, by exception from parse_json and by an empty optional from
 * try_parse_json.
 */
#include "lib/json_text.hpp"
#include "lib/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

using kolvarine::ojson;
using kolvarine::parse_json;
using kolvarine::real_text;
using kolvarine::to_json_text;
using kolvarine::try_parse_json;
using kolvarine::value_text;

TEST(RealText, ShortestRoundTripWithPointKept) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {5.0, "5.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {0.00015, "0.00015"},
      {1e-4 * 1.5, "0.00015000000000000001"},
      {123.456, "123.456"},
      {1e100, "1e+100"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0 / 3.0, "0.6666666666666666"},
      {5200.0, "5200.0"},
      {1e-300, "1e-300"},
      {-1.25e-7, "-1.25e-07"},
  };
  // The text has the fewest digits that read back as the same double, with an exponent from 1e16
  // up and below 1e-4. Whole values keep ".0", so they still read as reals. The product 1e-4 * 1.5
  // is not the same double as 0.00015 and needs its long form.
  for (const auto& c : cases) EXPECT_EQ(real_text(c.v), c.text) << c.text;
  EXPECT_EQ(real_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(real_text(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(real_text(-std::numeric_limits<double>::infinity()), "-Infinity");
}

TEST(JsonText, SeparatorsOrderAndNumbers) {
  ojson v = ojson::object();
  v["z"] = 1;
  v["a"] = 5200;
  v["r"] = 5200.0;
  v["l"] = ojson::array({1, "x", nullptr, true, false});
  v["e"] = ojson::object();
  v["n"] = ojson::array();
  // The largest unsigned 64-bit value would come out as -1 if it passed through a signed type.
  v["u"] = std::uint64_t{18446744073709551615ULL};
  v["neg"] = -3;
  EXPECT_EQ(to_json_text(v),
            R"({"z": 1, "a": 5200, "r": 5200.0, "l": [1, "x", null, true, false], "e": {}, "n": [], )"
            R"("u": 18446744073709551615, "neg": -3})");
}

TEST(JsonText, StringEscapes) {
  const struct {
    const char* in;
    bool ascii;
    const char* out;
  } cases[] = {
      {"Łódź", false, "\"Łódź\""},
      {"Łódź", true, "\"\\u0141\\u00f3d\\u017a\""},
      {"a\"b\\c", false, R"("a\"b\\c")"},
      {"\n\r\t\b\f", false, R"("\n\r\t\b\f")"},
      {"\x01\x1f", false, R"("\u0001\u001f")"},
      {"\x7f", false, "\"\x7f\""},
      {"\x7f", true, R"("\u007f")"},
      {"\xF0\x9F\x98\x80", true, R"("\ud83d\ude00")"},
      {"\xF0\x9F\x98\x80", false, "\"\xF0\x9F\x98\x80\""},
      {"ab\xFF", false, "\"ab\xEF\xBF\xBD\""},
      {"ab\xFF", true, R"("ab\ufffd")"},
      {"</script>", false, "\"</script>\""},
  };
  // With ascii on, U+1F600 lies above U+FFFF and needs the surrogate pair d83d de00. The byte 0x7F
  // is escaped in that mode alone, while an invalid byte becomes U+FFFD in both.
  for (const auto& c : cases) EXPECT_EQ(to_json_text(ojson(c.in), c.ascii), c.out) << c.in;
  ojson key = ojson::object();
  key["zażółć"] = "x";
  EXPECT_EQ(to_json_text(key, true), R"({"za\u017c\u00f3\u0142\u0107": "x"})");
}

TEST(JsonText, Indent) {
  ojson v = ojson::object();
  v["a"] = ojson::array({1, 2});
  v["b"] = ojson::object();
  // Empty containers stay closed on one line even when an indent is set.
  EXPECT_EQ(to_json_text(v, false, 2), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
}

TEST(JsonParse, KeepsOrderAndTypesAndReplacesInvalidUtf8) {
  ojson v = parse_json(R"({"b": 1, "a": 1.0, "c": "x"})");
  EXPECT_EQ(v.begin().key(), "b");
  EXPECT_TRUE(v["b"].is_number_integer());
  EXPECT_TRUE(v["a"].is_number_float());
  EXPECT_EQ(to_json_text(v), R"({"b": 1, "a": 1.0, "c": "x"})");

  ojson bad = parse_json("{\"name\": \"cam\xFF\xFE\"}");
  // Each of the two bad bytes gets its own U+FFFD.
  EXPECT_EQ(bad["name"].get<std::string>(), "cam\xEF\xBF\xBD\xEF\xBF\xBD");

  EXPECT_FALSE(try_parse_json("{not json").has_value());
  EXPECT_FALSE(try_parse_json("").has_value());
  EXPECT_TRUE(try_parse_json("[1, 2]").has_value());
  EXPECT_THROW(parse_json("{"), ojson::parse_error);
}

TEST(JsonParse, NestingDepthIsBounded) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Depth 512 is the deepest accepted. Arrays holding one array have no separators, so the text
  // comes back as 512 + 512 = 1024 brackets.
  EXPECT_EQ(to_json_text(parse_json(nested(512))).size(), 1024u);
  EXPECT_THROW(parse_json(nested(513)), ojson::parse_error);
  // A parser that recursed once per level could run out of stack at this depth; an ordinary
  // refusal is expected instead.
  EXPECT_FALSE(try_parse_json(nested(200000)).has_value());
  EXPECT_FALSE(try_parse_json("{\"a\": " + nested(600) + "}").has_value());
  // Brackets inside strings are text, not nesting.
  const std::string in_text = "[\"" + std::string(1000, '[') + "\\\"\"]";
  ASSERT_TRUE(try_parse_json(in_text).has_value());
  // 1000 brackets plus the escaped quote, which decodes to one character, make 1001. Taking that
  // quote for the end of the string would turn what follows into structure.
  EXPECT_EQ(try_parse_json(in_text)->at(0).get<std::string>().size(), 1001u);
}

// The forms match Python's str(): a string is bare on its own but quoted inside a list or mapping,
// with double quotes when it contains a single one.
TEST(ValueText, PlainForms) {
  const struct {
    ojson v;
    const char* text;
  } cases[] = {
      {ojson("tekst ż"), "tekst ż"},
      {ojson(42), "42"},
      {ojson(-7), "-7"},
      {ojson(5.0), "5.0"},
      {ojson(0.5), "0.5"},
      {ojson(nullptr), "None"},
      {ojson(true), "True"},
      {ojson(false), "False"},
      {ojson::array({1, "a", nullptr}), "[1, 'a', None]"},
      {ojson::parse(R"({"k": "it's"})"), "{'k': \"it's\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_text(c.v), c.text) << c.text;
}

// Written piece by piece, a value comes out as to_json_text writes it whole.
TEST(JsonWriter, SameTextAsTheWholeValue) {
  const ojson v = ojson::parse(R"({"id": 7, "nazwa": "Łąka \"A\"\n", "lat": 52.0, "typy": ["kamera", "nvr"],
    "pusta": [], "obiekt": {}, "brak": null, "ok": true, "zagn": {"a": [1, {"b": -2.5}]}})");
  for (const bool ascii : {false, true}) {
    kolvarine::JsonWriter w(ascii);
    // The outer array makes the writer place commas between siblings at more than one level.
    w.begin_array().begin_object();
    // Members take different routes through the writer: key followed by a typed call, an array
    // built item by item, or member for a whole value. Each route must leave the writer ready to
    // put the right separator before the next member.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "nazwa")
        w.key(it.key()).string(it.value().get<std::string>());
      else if (it.key() == "id")
        w.key(it.key()).integer(7);
      else if (it.key() == "typy") {
        w.key(it.key()).begin_array();
        for (const auto& t : it.value()) w.value(t);
        w.end_array();
      } else if (it.key() == "brak")
        w.key(it.key()).null();
      else
        w.member(it.key(), it.value());
    }
    // The empty object checks that a new container starts without a leftover comma. In the last
    // string 0xC3 opens a two-byte sequence that "(" cannot continue, so both writers must treat
    // the broken text alike.
    w.end_object().begin_object().end_object().string("\xC3(").end_array();
    EXPECT_EQ(w.text(), "[" + to_json_text(v, ascii) + ", {}, " + to_json_text(ojson("\xC3("), ascii) + "]");
  }
}
