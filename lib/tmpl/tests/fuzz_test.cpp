// Bounded random test over the parser and renderer: mutated templates must end in a rendered
// page or a TemplateError, never a crash, another exception or a hang.
#include "lib/tmpl/fuzz/fuzz_one.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using kolvarine::tmpl::Engine;
using kolvarine::tmpl::fuzz::fuzz_one;

// Starting templates, taken in turn by index modulo their count: with nine seeds and 10000
// iterations, each is mutated at least 1111 times.
const char* const seeds[] = {
    "{% for r in rows %}{{ loop.index }}{{ r.a|default('-')|upper }}{% else %}pusto{% endfor %}",
    "{% if x > 0 and not n %}{{ s }}{% elif t %}{{ s|safe }}{% else %}{{ m['1'] }}{% endif %}",
    "{% set ns = namespace(c=0) %}{% for k, v in m.items() %}{% set ns.c = ns.c + 1 %}{% endfor %}{{ ns.c }}",
    "{{ rows|tojson }}{{ pl|truncate(4, true) }}{{ y|round(1, 'floor') }}{{ s|replace('&', '+') }}",
    "{% block a %}{{ x ~ y }}{% block b %}{{ 7 // 2 % 3 }}{% endblock %}{% endblock %}{# c #}",
    "{{ rows[0].d.k[-1] if rows is sequence else big + 1 }}{{ pl[1:3] }}{{ e|join(', ') }}",
    "{%- for c in pl -%} {{ c }} {%- endfor %}{{ 'a' in s }}{{ x is divisibleby(2) }}",
    "{% for r in tab if r.n %}{{ r.a }}{{ r['d'].k }}{{ loop.length }}{% endfor %}{{ tab[0].get('n', 1) }}",
    "{{ tab|length }}{{ tab|tojson }}{% set z = tab[1] %}{{ z.n * 2 }}{{ tab|join(',', attribute='a') }}",
};

// Fragments the mutations splice in. Keywords carry spaces so that they stay separate words beside
// a name, and lone quotes and delimiters leave constructs unclosed. The byte 0xC3 begins a UTF-8
// sequence that it does not finish, and -9223372036854775808 is the least 64-bit integer, whose
// digits without the sign do not fit a signed one.
const char* const pieces[] = {
    "{{",         "}}",
    "{%",         "%}",
    "{#",         "#}",
    "-",          "{%-",
    "-%}",        " if ",
    " elif ",     " else ",
    " endif ",    " for ",
    " in ",       " endfor ",
    " set ",      "=",
    " block ",    " endblock ",
    " extends ",  " include ",
    "super()",    "loop.",
    "x",          "rows",
    "tab",        "r.a",
    "|",          "default",
    "length",     "e",
    "safe",       "tojson",
    "join",       "upper",
    "trim",       "truncate",
    "replace",    "round",
    "int",        "(",
    ")",          "[",
    "]",          "{",
    "}",          ",",
    ":",          ".",
    "'a'",        "\"b\"",
    "1",          "2.5",
    "0",          "+",
    "*",          "/",
    "//",         "%",
    "~",          "==",
    "<",          ">=",
    " not ",      " and ",
    " or ",       " is ",
    "none",       "defined",
    "namespace(", "ns.c",
    ".items()",   " ",
    "\n",         "'",
    "\"",         "\\",
    "\xC3",       "\xE2\x80\xA8",
    "big",        "-9223372036854775808",
    "1e308",      "m",
    "s",          "pl",
};

// Applies one to four edits, each to the result of the one before. The generator comes by
// reference so that its state advances from call to call; a copy would repeat the same edits.
std::string mutate(std::mt19937& rng, std::string text) {
  // Gives 0 to n - 1. n must not be zero, because n - 1 would wrap around to the largest size_t.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const int rounds = 1 + static_cast<int>(pick(4));
  for (int r = 0; r < rounds; ++r) {
    // Drawn anew each round because the length changes. It may equal the size, which lets an
    // insertion append.
    const std::size_t pos = text.empty() ? 0 : pick(text.size() + 1);
    switch (pick(4)) {
      case 0:
        text.insert(pos, pieces[pick(std::size(pieces))]);
        break;
      case 1:
        // erase stops at the end of the text: at position 8 of 10, a count of 5 removes two bytes.
        if (!text.empty()) text.erase(pos, pick(8) + 1);
        break;
      case 2:
        // The end position has no byte to overwrite. The new byte may be any value, zero and
        // invalid UTF-8 included.
        if (!text.empty() && pos < text.size()) text[pos] = static_cast<char>(pick(256));
        break;
      default: {
        std::string run;
        for (std::size_t i = 0, n = pick(12) + 1; i < n; ++i) run += pieces[pick(std::size(pieces))];
        text.insert(pos, run);
      }
    }
  }
  return text;
}

TEST(TmplFuzz, MutatedTemplatesNeverCrash) {
  Engine engine("/nonexistent-template-folder");
  // The fixed seed makes a failure repeatable with the same standard library; the distribution's
  // algorithm may differ between libraries.
  std::mt19937 rng(20240607);
  for (int i = 0; i < 10000; ++i) {
    std::string text = seeds[static_cast<std::size_t>(i) % std::size(seeds)];
    text = mutate(rng, text);
    fuzz_one(engine, text);
  }
}

TEST(TmplFuzz, DeepAndLongInputsFailCleanly) {
  Engine engine("/nonexistent-template-folder");
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Nesting, prefix operators, chains and unclosed openings at lengths where one recursive call
  // per level could exhaust the stack, which ends the process instead of throwing.
  const std::string inputs[] = {
      "{{ " + repeat("(", 100000) + "1" + repeat(")", 100000) + " }}",
      "{{ " + repeat("[", 100000) + " }}",
      "{{ " + repeat("-", 100000) + "1 }}",
      "{{ " + repeat("not ", 100000) + "x }}",
      "{{ x" + repeat("|e", 100000) + " }}",
      "{{ x" + repeat(" + 1", 100000) + " }}",
      "{{ rows" + repeat(".a", 100000) + " }}",
      repeat("{% if x %}", 100000),
      repeat("{{", 100000),
      "{{ 'x' " + repeat("~ 'x' ", 5000) + "}}",
  };
  for (const auto& text : inputs) fuzz_one(engine, text);
}

}  // namespace
