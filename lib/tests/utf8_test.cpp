/*
 * Checks the UTF-8 helpers for counting and cutting by character, strict validation, repair of
 * malformed bytes, trimming and case change. Malformed input is spelled as raw byte escapes.
 */
#include "lib/utf8.hpp"

#include <gtest/gtest.h>

namespace utf8 = kolvarine::utf8;

TEST(Utf8, LengthAndCut) {
  EXPECT_EQ(utf8::length(""), 0u);
  EXPECT_EQ(utf8::length("abc"), 3u);
  EXPECT_EQ(utf8::length("Łódź"), 4u);
  EXPECT_EQ(utf8::length("\xF0\x9F\x98\x80x"), 2u);
  // A byte that is not valid UTF-8 still counts as one character.
  EXPECT_EQ(utf8::length("a\xFF"), 2u);
  // The limit counts characters, not bytes: these two take four bytes.
  EXPECT_EQ(utf8::cut("Łódź", 2), "Łó");
  EXPECT_EQ(utf8::cut("Łódź", 0), "");
  EXPECT_EQ(utf8::cut("Łódź", 10), "Łódź");
  EXPECT_EQ(utf8::cut("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}

TEST(Utf8, StrictValidation) {
  const struct {
    const char* s;
    bool ok;
  } cases[] = {
      {"", true},
      {"zażółć gęślą jaźń", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // truncated
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.s), c.ok) << c.s;
}

TEST(Utf8, DecodeReplaceAndDrop) {
  // Some literals are split before "b" because it is a hex digit and would otherwise be read as
  // part of the escape.
  const struct {
    const char* in;
    const char* replaced;
    const char* dropped;
  } cases[] = {
      {"abc", "abc", "abc"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       "ab"},
      // A truncated three-byte sequence is one maximal subpart: one replacement.
      {"a\xE2\x82"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       "ab"},
      // Overlong: each byte is its own invalid subpart.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"ż\xC3", "ż\xEF\xBF\xBD", "ż"},
  };
  // Both functions skip the same bad bytes; one leaves U+FFFD for each invalid part, the other
  // nothing. In the surrogate row A0 may not follow ED, so ED, A0 and 80 each fail alone and give
  // three replacements.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::decode_replace(c.in), c.replaced) << c.in;
    EXPECT_EQ(utf8::decode_drop(c.in), c.dropped) << c.in;
  }
}

TEST(Utf8, TrimAndCase) {
  EXPECT_EQ(utf8::trim("  ab c \t\n"), "ab c");
  EXPECT_EQ(utf8::trim("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(utf8::trim("   "), "");
  EXPECT_EQ(utf8::trim(""), "");
  EXPECT_EQ(utf8::trim("ż"), "ż");
  EXPECT_EQ(utf8::lower("ŁÓDŹ Kamera"), "łódź kamera");
  EXPECT_EQ(utf8::upper("łódź"), "ŁÓDŹ");
  // Upper case can lengthen text: six characters become seven here.
  EXPECT_EQ(utf8::upper("straße"), "STRASSE");
  EXPECT_EQ(utf8::lower("ABC-123"), "abc-123");
}
