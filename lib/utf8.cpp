/*
 * Works on UTF-8 bytes through one scanner, valid_sequence, which the counting, cutting,
 * validating and decoding functions call at each position to learn how far to advance. Invalid
 * input is stepped over in two ways: length and cut move one byte, while decode and decode_at skip
 * the whole invalid subpart. trim builds on decode_at and is_space; case mapping leaves this path
 * and goes through ICU.
 */
#include "lib/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kolvarine::utf8 {

namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the length of the
// maximal invalid subpart (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // lo and hi bound only the second byte; later ones take 80..BF. E0 needs at least A0 and F0 at
  // least 90, or the form would be overlong; ED stops at 9F to keep out surrogates, and F4 at 8F
  // to stay within U+10FFFF. C0 and C1 are refused as lead bytes because they could only start
  // overlong forms.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is left out of the bad part, as it may start a character itself: E2 82
      // 41 gives bad = 2, and the caller can resume at 41, the letter A.
      bad = k;
      return 0;
    }
  }
  return need;
}

std::string decode(std::string_view bytes, bool replace) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      if (replace) out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::string case_map(std::string_view text, bool to_upper) {
  // The root locale keeps the mapping independent of the host's language settings.
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (to_upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::size_t length(std::string_view text) {
  std::size_t count = 0, i = 0;
  while (i < text.size()) {
    std::size_t bad;
    const std::size_t n = valid_sequence(text, i, bad);
    // One byte, not bad: a lone E2 82 counts as 2 here, though decode_replace makes it one U+FFFD.
    // cut steps the same way, so the two agree on any text.
    i += n ? n : 1;
    ++count;
  }
  return count;
}

std::string cut(std::string_view text, std::size_t count) {
  std::size_t i = 0, seen = 0;
  while (i < text.size() && seen < count) {
    std::size_t bad;
    const std::size_t n = valid_sequence(text, i, bad);
    i += n ? n : 1;
    ++seen;
  }
  return std::string(text.substr(0, i));
}

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad;
    const std::size_t n = valid_sequence(text, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string decode_replace(std::string_view bytes) { return decode(bytes, true); }
std::string decode_drop(std::string_view bytes) { return decode(bytes, false); }

// pos must be below s.size(), since the lead byte is read unchecked. Invalid input gives U+FFFD
// and still moves pos by at least one, so a loop over the text ends.
char32_t decode_at(std::string_view s, std::size_t& pos) {
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  std::size_t bad;
  const std::size_t n = valid_sequence(s, pos, bad);
  if (!n) {
    pos += bad;
    return 0xFFFD;
  }
  char32_t cp;
  if (n == 1) {
    cp = c;
  } else if (n == 2) {
    cp = c & 0x1F;
  } else if (n == 3) {
    cp = c & 0x0F;
  } else {
    cp = c & 0x07;
  }
  // Each continuation byte adds six bits: for E2 82 AC, cp goes from 2 to 0x82 to 0x20AC.
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  pos += n;
  return cp;
}

// The reverse of decode_at: 0x20AC falls in the three-byte range and gives E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_space(char32_t cp) {
  if (cp >= 0x1C && cp <= 0x1F) return true;  // information separators count as white space
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

std::string trim(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  // Forward to the first non-space character.
  while (start < end) {
    std::size_t p = start;
    const char32_t cp = decode_at(text, p);
    if (!is_space(cp)) break;
    start = p;
  }
  // Walk all characters to find the end of the last non-space one.
  std::size_t last_end = start;
  // For "  a b " start is 2 and last_end moves to 3, then 5, giving "a b". When the text is all
  // white space, start has already reached the end and the result is empty.
  std::size_t p = start;
  while (p < end) {
    const char32_t cp = decode_at(text, p);
    if (!is_space(cp)) last_end = p;
  }
  return std::string(text.substr(start, last_end - start));
}

std::string lower(std::string_view text) { return case_map(text, false); }
std::string upper(std::string_view text) { return case_map(text, true); }

}  // namespace kolvarine::utf8
