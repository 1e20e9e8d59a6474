/*
 * Turns loosely typed JSON values from devices into numbers, channel keys and error records that
 * the sources and the scan share. Numbers are read in two ways: _num gives a finite double and
 * takes fractions in texts, while wartosc_calkowita gives a 64-bit whole number and refuses them.
 * Both trim texts first and switch on the JSON type. A value that cannot be read becomes nothing
 * or the caller's default. No state is kept between calls.
 */
#include "monitor/zrodlo.hpp"

#include "lib/decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kolvarine::monitor {

namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  // For an all-blank text b is npos, and substr would throw on it.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

std::optional<double> text_number(std::string_view text) {
  std::string_view s = trim(text);
  // Comes before from_chars, which would also accept "inf" and "nan". The front() below relies on
  // an empty text being refused here.
  if (!decimal_notation(s)) return std::nullopt;
  // from_chars takes a leading minus but no plus.
  if (s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc() && ptr == s.data() + s.size())
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  // from_chars reports this error for both extremes and leaves d untouched, so a second, wider
  // parse tells them apart. Where long double has the greater range, "1e-400" is read and narrows
  // to 0, while "1e400" fails the magnitude test and gives nothing.
  if (ec == std::errc::result_out_of_range) {
    // Either too large (no number) or too small for a double (reads as the nearest: 0).
    long double ld = 0;
    auto [p2, ec2] = std::from_chars(s.data(), s.data() + s.size(), ld);
    (void)p2;
    if (ec2 == std::errc() && std::fabs(ld) < 1.0L) return static_cast<double>(ld);
  }
  return std::nullopt;
}

// Truncates before the range test, so -2.7 gives -2. The test must precede the cast, because
// converting an out-of-range double to an integer is undefined.
std::optional<std::int64_t> from_real(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  const double t = std::trunc(v);
  // [-2^63, 2^63): both bounds are exact doubles.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace

ojson blad(std::string_view tekst) {
  ojson r = ojson::object();
  r["_blad"] = std::string(tekst);
  return r;
}

bool jest_bledem(const ojson& wynik) { return wynik.is_object() && wynik.contains("_blad"); }

bool jest_bledem(const std::optional<ojson>& wynik) { return wynik && jest_bledem(*wynik); }

std::string tekst_bledu(const ojson& wynik) {
  if (!jest_bledem(wynik)) return "";
  return value_text(wynik.at("_blad"));
}

std::string klucz_kanalu(std::int64_t numer) { return std::to_string(numer); }

std::optional<std::int64_t> numer_kanalu(std::string_view klucz) {
  if (klucz.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(klucz.data(), klucz.data() + klucz.size(), n);
  // "7.0" stops at the point with text left over, so it is refused here.
  if (ec != std::errc() || ptr != klucz.data() + klucz.size()) return std::nullopt;
  // Writing the number back catches spellings that parse but are not canonical: "07" gives 7,
  // whose key is "7", and "-0" gives "0".
  if (klucz_kanalu(n) != klucz) return std::nullopt;
  return n;
}

std::optional<double> _num(const ojson& v, std::optional<double> def) {
  switch (v.type()) {
    case ojson::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case ojson::value_t::number_integer:
      return static_cast<double>(v.get<std::int64_t>());
    case ojson::value_t::number_unsigned:
      return static_cast<double>(v.get<std::uint64_t>());
    case ojson::value_t::number_float: {
      const double d = v.get<double>();
      return std::isfinite(d) ? std::optional<double>(d) : def;
    }
    case ojson::value_t::string: {
      auto n = text_number(v.get_ref<const std::string&>());
      return n ? n : def;
    }
    default:
      return def;
  }
}

// Each branch of the other overload returns a number or def, and def is set here, so the
// dereference always finds a value.
double _num(const ojson& v, double def) { return *_num(v, std::optional<double>(def)); }

std::optional<std::int64_t> wartosc_calkowita(double v) { return from_real(v); }

std::optional<std::int64_t> wartosc_calkowita(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case ojson::value_t::number_integer:
      return v.get<std::int64_t>();
    case ojson::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // Without this test a value above the signed maximum would turn negative in the cast.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case ojson::value_t::number_float:
      return from_real(v.get<double>());
    // Parsed directly as an integer, not through a double, so large values stay exact. It also
    // means the text "7.0" gives nothing although the number 7.0 gives 7.
    case ojson::value_t::string: {
      std::string_view s = trim(v.get_ref<const std::string&>());
      if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // Once the plus is removed, "+-5" would otherwise be read as -5.
        if (!s.empty() && s.front() == '-') return std::nullopt;
      }
      if (s.empty()) return std::nullopt;
      std::int64_t n = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
      return n;
    }
    default:
      return std::nullopt;
  }
}

std::string bez_miejsc(double v) {
  // The largest finite double needs 309 digits, a sign and the terminator, so 400 bytes hold any
  // result uncut.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.0f", v);
  if (n < 0) return "";
  return std::string(buf,
                     static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

}  // namespace kolvarine::monitor
