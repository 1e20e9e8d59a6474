// UTF-8 text helpers: lengths and cuts in code points, validation, lenient decoding, trimming
// and full Unicode case mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kolvarine::utf8 {

// Number of code points; each invalid byte counts as one.
std::size_t length(std::string_view text);

// The first `count` code points (a character is never split).
std::string cut(std::string_view text, std::size_t count);

// Strict validation: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view text);

// Each maximal invalid sequence becomes one U+FFFD.
std::string decode_replace(std::string_view bytes);

// Invalid sequences are dropped.
std::string decode_drop(std::string_view bytes);

// Decodes the code point at `pos` of valid UTF-8 text and moves `pos` past it.
char32_t decode_at(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point.
void append(std::string& out, char32_t cp);

// Leading and trailing white space removed (Unicode white space, as a str.strip() would).
std::string trim(std::string_view text);

// True for the white-space characters that trim removes.
bool is_space(char32_t cp);

// Full Unicode case mapping in the root locale ("Ł" -> "ł", "ß" -> "SS").
std::string lower(std::string_view text);
std::string upper(std::string_view text);

}  // namespace kolvarine::utf8
