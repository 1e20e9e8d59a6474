// The syntax of a plain decimal number in text, shared by the readers of typed and received
// numbers.
#pragma once

#include <string_view>

namespace kolvarine {

// Whether `s` is a decimal number: an optional sign, digits with an optional fraction (or a
// fraction alone), an optional exponent. Nothing else: no blanks, "nan", "inf", hexadecimal or
// digit separators.
bool decimal_notation(std::string_view s);

}  // namespace kolvarine
