/*
 * Renders small templates through Engine and compares the page, or the text of the TemplateError,
 * with an exact string. The first tests pass template text to render_string and need no files;
 * those on the TmplFiles fixture write templates into a folder of their own and render them by
 * name, which brings in extends, include and the keeping of parsed templates. Nearly all of them
 * read the same constant context, so a change to its data can alter expected pages far apart in
 * the file.
 */
#include "lib/tmpl/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using kolvarine::ojson;
using kolvarine::tmpl::Engine;
using kolvarine::tmpl::TemplateError;

// Parsed on the first call and shared from then on; initialisation of a local static is
// thread-safe, so the threads of the last test may call this at once. A test that needs more
// members copies it first.
const ojson& context() {
  static const ojson ctx = ojson::parse(R"J({
    "s": "<b>\"Tom\" & 'Jerry'</b>", "n": 5, "f": 5.0, "g": 2.675, "none": null, "t": true,
    "lst": [1, 2, 3], "empty": [], "m": {"b": 2, "a": 1}, "em": {},
    "d": {"typ": "kamera", "infrastruktura_id": 2, "dane": {"model": "DS-2CD"}, "ip": "10.0.0.5",
          "sig": -65.5},
    "ETYKIETY_TYPU": {"kamera": "Kamera", "antena": "Antena"},
    "INFRA": {"1": {"nazwa": "Sieć A"}, "2": {"nazwa": "Sieć B"}},
    "rows": [{"a": "x", "n": 1}, {"a": "y", "n": 2}, {"a": "z", "n": 3}],
    "pl": "Zażółć gęślą jaźń", "sp": "  ab c  ", "ws": "\t\n ab\u001c \u00a0", "ws2": "\u000b\f\r a b\u001f",
    "ws3": " \u3000x\u00a0y ", "neg": -7, "txt": "42", "ftxt": "3.7",
    "js": {"k": "</script><script>alert(1)</script>", "a": "a&b", "q": "it's", "ls": "x\u2028y"}
  })J");
  return ctx;
}

// One input and the exact text it must give. The source is template text in most tables and a file
// name in the table of file errors; expected is a page or an error message.
struct Case {
  const char* source;
  const char* expected;
};

// Each expected page is what python3-jinja2 (autoescape on) renders from the same text and data.
const Case jinja_cases[] = {
    {R"T({{ s }})T", R"T(&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;)T"},
    {R"T({{ s|safe }})T", R"T(<b>"Tom" & 'Jerry'</b>)T"},
    {R"T({{ s|e }})T", R"T(&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;)T"},
    {R"T({{ s|e|e }})T", R"T(&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;)T"},
    {R"T({{ n }}|{{ f }}|{{ none }}|{{ t }}|{{ lst }}|{{ m }})T",
     R"T(5|5.0|None|True|[1, 2, 3]|{&#39;b&#39;: 2, &#39;a&#39;: 1})T"},
    {R"T({{ 1.5 }}|{{ 10 / 4 }}|{{ 10 // 4 }}|{{ -7 // 2 }}|{{ -7 % 3 }}|{{ 7 % -3 }}|{{ 2 * 3 + 1 }}|{{ 1 + 2 * 3 }}|{{ (1 + 2) * 3 }})T",
     R"T(1.5|2.5|2|-4|2|-2|7|7|9)T"},
    {R"T({{ 'a' ~ n ~ none ~ undefined_x }})T", R"T(a5None)T"},
    {R"T({{ 'a' + 'b' }}|{{ lst + [4] }}|{{ -n }}|{{ +n }}|{{ n - 10 }})T", R"T(ab|[1, 2, 3, 4]|-5|5|-5)T"},
    {R"T({{ "x\"y" }}|{{ 'it\'s' }}|{{ [1, 'a', none, true] }}|{{ {'k': 1} }})T",
     R"T(x&#34;y|it&#39;s|[1, &#39;a&#39;, None, True]|{&#39;k&#39;: 1})T"},
    {R"T({{ d.typ }}|{{ d['typ'] }}|{{ ETYKIETY_TYPU[d.typ] }}|{{ INFRA[d.infrastruktura_id].nazwa }}|{{ d.dane.model }}|{{ lst[0] }}|{{ lst[-1] }}|{{ lst.1 }})T",
     R"T(kamera|kamera|Kamera|Sieć B|DS-2CD|1|3|2)T"},
    {R"T({{ pl[0] }}|{{ pl[:6] }}|{{ pl[-4:] }}|{{ lst[::-1] }}|{{ lst[1:] }})T",
     R"T(Z|Zażółć|jaźń|[3, 2, 1]|[2, 3])T"},
    {R"T({{ 1 < 2 }}|{{ 2 <= 2 }}|{{ 'a' < 'b' }}|{{ 1 == 1.0 }}|{{ n != 5 }}|{{ 1 < n < 10 }}|{{ 3 > 2 > 5 }})T",
     R"T(True|True|True|True|False|True|False)T"},
    {R"T({{ n and 'x' }}|{{ 0 or 'y' }}|{{ not n }}|{{ not nie_ma }}|{{ empty or 'puste' }}|{{ none or 'brak' }})T",
     R"T(x|y|False|True|puste|brak)T"},
    {R"T({{ 2 in lst }}|{{ 9 not in lst }}|{{ 'a' in m }}|{{ 'ab' in 'xaby' }}|{{ 2 in INFRA }}|{{ 'x' in nie_ma }})T",
     R"T(True|True|True|True|True|False)T"},
    {R"T({{ none is none }}|{{ n is none }}|{{ nie_ma is defined }}|{{ n is defined }}|{{ d.x is not defined }}|{{ none is not none }})T",
     R"T(True|False|False|True|True|False)T"},
    {R"T({{ n is number }}|{{ s is string }}|{{ m is mapping }}|{{ n is even }}|{{ n is odd }}|{{ 9 is divisibleby(3) }}|{{ f is float }}|{{ n is integer }})T",
     R"T(True|True|True|False|True|True|True|True)T"},
    {R"T({{ 'tak' if t else 'nie' }}|{{ 'tak' if none else 'nie' }}|[{{ 'tak' if none }}]|{{ 'a' if n > 3 else 'b' if n > 1 else 'c' }})T",
     R"T(tak|nie|[]|a)T"},
    {R"T({{ nie_ma|default('—') }}|{{ none|default('—') }}|{{ none|default('—', true) }}|{{ ''|default('x', boolean=true) }}|{{ n|default(1) }}|[{{ nie_ma|default }}])T",
     R"T(—|None|—|x|5|[])T"},
    {R"T({{ lst|length }}|{{ pl|length }}|{{ m|length }}|{{ nie_ma|length }}|{{ rows|count }})T",
     R"T(3|17|2|0|3)T"},
    {R"T({{ pl|upper }}|{{ 'ŁÓDŹ'|lower }}|[{{ sp|trim }}]|[{{ 'xxabxx'|trim('x') }}]|{{ none|upper }})T",
     R"T(ZAŻÓŁĆ GĘŚLĄ JAŹŃ|łódź|[ab c]|[ab]|NONE)T"},
    {R"T([{{ ws|trim }}]|[{{ ws2|trim }}]|[{{ ws3|trim }}])T", "[ab]|[a b]|[x\u00a0y]"},
    {R"T({{ 'Kamera na słupie przy bramie wjazdowej'|truncate(20) }}|{{ 'Kamera na słupie przy bramie'|truncate(20, true) }}|{{ 'abcdefghij'|truncate(8) }}|{{ 'krótki'|truncate(5) }}|{{ 'Kamera na słupie przy bramie'|truncate(20, end='…') }})T",
     R"T(Kamera na słupie...|Kamera na słupie ...|abcdefghij|krótki|Kamera na słupie…)T"},
    {R"T({{ 'a-b-c'|replace('-', '+') }}|{{ 'a-b-c'|replace('-', '', 1) }}|{{ 'ab'|replace('', '.') }}|{{ s|replace('&', 'and') }})T",
     R"T(a+b+c|ab-c|.a.b.|&lt;b&gt;&#34;Tom&#34; and &#39;Jerry&#39;&lt;/b&gt;)T"},
    {R"T({{ g|round(2) }}|{{ 2.5|round }}|{{ 3.5|round }}|{{ n|round }}|{{ 1.234|round(1, 'ceil') }}|{{ 1.267|round(1, 'floor') }}|{{ -65.55|round(1) }}|{{ 1234|round(-2) }})T",
     R"T(2.67|2.0|4.0|5|1.3|1.2|-65.5|1200)T"},
    {R"T({{ txt|int }}|{{ ftxt|int }}|{{ 'abc'|int }}|{{ 'abc'|int(7) }}|{{ 3.9|int }}|{{ -3.9|int }}|{{ none|int }}|{{ t|int }}|{{ ' 12 '|int }}|{{ 'ff'|int(0, 16) }})T",
     R"T(42|3|0|7|3|-3|0|1|12|255)T"},
    {R"T({{ lst|join(', ') }}|{{ rows|join('/', attribute='a') }}|{{ ['<a>', 'b']|join('&') }}|{{ m|join }}|{{ lst|join(' < '|safe) }})T",
     R"T(1, 2, 3|x/y/z|&lt;a&gt;&amp;b|ba|1 < 2 < 3)T"},
    {R"T({% if n > 10 %}a{% elif n > 3 %}b{% else %}c{% endif %}|{% if nie_ma %}x{% else %}y{% endif %}|{% if none %}{% endif %})T",
     R"T(b|y|)T"},
    {R"T({% for x in lst %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.revindex }}:{{ x }};{% endfor %})T",
     R"T(10TrueFalse33:1;21FalseFalse32:2;32FalseTrue31:3;)T"},
    {R"T({% for x in empty %}x{% else %}pusto{% endfor %}|{% for x in nie_ma %}x{% else %}brak{% endfor %}|{% for k in em %}k{% else %}pusta mapa{% endfor %})T",
     R"T(pusto|brak|pusta mapa)T"},
    {R"T({% for k, v in m.items() %}{{ k }}={{ v }},{% endfor %}|{% for k in m %}{{ k }}{% endfor %}|{% for k in m.keys() %}{{ k }}{% endfor %}|{% for v in m.values() %}{{ v }}{% endfor %})T",
     R"T(b=2,a=1,|ba|ba|21)T"},
    {R"T({% for k, v in em.items() %}x{% else %}pusta{% endfor %}|{{ m.get('a') }}|{{ m.get('zz', 'dom') }}|{{ m.get('zz') }})T",
     R"T(pusta|1|dom|None)T"},
    {R"T({% for r in rows %}{% for c in 'ab' %}{{ loop.index }}{{ r.a }}{{ c }}{% endfor %}/{{ loop.index }} {% endfor %})T",
     R"T(1xa2xb/1 1ya2yb/2 1za2zb/3 )T"},
    {R"T({% for r in rows %}{{ loop.cycle('odd', 'even') }} {% endfor %})T", R"T(odd even odd )T"},
    {R"T({% for a, b in [[1, 2], [3, 4]] %}{{ a + b }},{% endfor %})T", R"T(3,7,)T"},
    {R"T({% set x = 3 %}{% set y = x * 2 %}{{ x }}{{ y }}{% for i in lst %}{% set x = i %}{% endfor %}{{ x }}{% if t %}{% set x = 9 %}{% endif %}{{ x }})T",
     R"T(3639)T"},
    {R"T({% set ns = namespace(c=0, s='') %}{% for r in rows %}{% if r.n > 1 %}{% set ns.c = ns.c + r.n %}{% endif %}{% endfor %}{{ ns.c }})T",
     R"T(5)T"},
    {R"T(a {# komentarz {{ nie }} #} b{#- x -#}  c)T", R"T(a  bc)T"},
    {R"T(<ul>
  {%- for x in lst %}
  <li>{{ x }}</li>
  {%- endfor %}
</ul>
)T",
     R"T(<ul>
  <li>1</li>
  <li>2</li>
  <li>3</li>
</ul>)T"},
    {R"T(x
{% if t -%}
   y   
{%- endif %}
z

)T",
     R"T(x
y
z
)T"},
    {R"T({{ {'a': {'b': 1}}['a'] }})T", R"T({&#39;b&#39;: 1})T"},
    {R"T({% for r in rows if r.n > 1 %}{{ loop.index }}/{{ loop.length }}{{ r.a }}{% else %}none{% endfor %}|{% for k, v in m.items() if k != 'b' %}{{ k }}{{ v }}{{ loop.last }}{% endfor %}|{% for r in rows if false %}x{% else %}e{% endfor %})T",
     R"T(1/2y2/2z|a1True|e)T"},
    {R"T({% for c in '' if c %}x{% else %}e{% endfor %}|{% for c in '' %}x{% else %}f{% endfor %}|{% for c in 'ab' if c != 'a' %}{{ c }}{{ loop.length }}{% endfor %})T",
     R"T(e|f|b1)T"},
    {R"T({{ 2**10 }}|{{ 2**0.5 }}|{{ -2**2 }}|{{ 2**-1 }}|{{ 2 * 3 ** 2 }}|{{ 7 // -2 }}|{{ -7.5 // 2 }}|{{ -7.5 % 2 }}|{{ n + t }})T",
     R"T(1024|1.4142135623730951|4|0.5|18|-4|-4.0|0.5|6)T"},
    {R"T(a  {%- if t -%}  b  {%- else -%}  c  {%- endif -%}  d|{{- s -}} | {{ s -}}  |  {{- s }})T",
     R"T(abd|&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;| &lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;|&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;)T"},
    {R"T({{ 'abc'[1] }}{{ 'abc'[-1] }}{{ 'abcdef'[1:4] }}{{ 'abcdef'[::2] }}{{ rows[5:] }}|{{ 0.1 + 0.2 }}|{{ 1e3 }}|{{ 1_000 }}|{{ 1e20 }}|{{ 1e-7 }})T",
     R"T(bcbcdace[]|0.30000000000000004|1000.0|1000|1e+20|1e-07)T"},
    {R"T({{ (s|safe) ~ s }}|{{ s|safe|e }}|{{ s|e|replace('a', '<') }}|{{ ' hi　'|trim }}|{{ '12abc'|int }}|{{ '1e3'|int }}|{{ 'z'|int(base=36) }})T",
     R"T(<b>"Tom" & 'Jerry'</b>&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;|<b>"Tom" & 'Jerry'</b>|&lt;b&gt;&#34;Tom&#34; &&lt;mp; &#39;Jerry&#39;&lt;/b&gt;|hi|0|1000|35)T"},
    {R"T({{ lst|length * 2 }}|{{ (rows|length - 1) }})T", R"T(6|2)T"},
    // A loop over a value that a statement in the loop replaces goes on over the old value.
    {R"T({% set ns = namespace(l=[1, 2]) %}{% for x in ns.l %}{% set ns.l = ns.l + [x * 10] %}{{ x }},{% endfor %}{{ ns.l }}|{% set a = [1, 2] %}{% for x in a %}{% set a = 5 %}{{ a }}{% endfor %}{{ a }})T",
     R"T(1,2,[1, 2, 10, 20]|55[1, 2])T"},
};

// Some expected pages look wrong until the rule is known. 2.5 rounds to 2.0 and 3.5 to 4.0, since
// ties go to the even digit, while 2.675 gives 2.67 because the nearest double lies just below it.
// truncate(8) leaves ten letters alone because Jinja tolerates a few characters of excess. A set
// inside a for ends with the iteration, but one inside an if stays: in the case that gives 3639, x
// prints as 3, y as 6, then x is still 3 after the loop and 9 after the if.
TEST(TmplRender, MatchesJinjaOnEachConstruct) {
  // Template text that extends or includes nothing needs no folder, so a path that does not exist
  // will do.
  Engine engine("/nonexistent");
  for (const auto& c : jinja_cases) {
    // Adds the template text to a failure report; without it a mismatch would show the two pages
    // but not which case they came from.
    SCOPED_TRACE(c.source);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch. A TemplateError is
    // not caught here and would end the test at that case.
    EXPECT_EQ(engine.render_string(c.source, context()), c.expected);
  }
}

// Where the engine departs from Jinja on purpose.
TEST(TmplRender, UndefinedNamesAndMembersRenderAsNothing) {
  Engine engine("/nonexistent");
  // The brackets make an empty result visible and show which expression it came from. Undefined
  // does not vanish everywhere: tojson writes null, while int and length give 0.
  const Case cases[] = {
      {"[{{ d.nie_ma }}][{{ d.nie_ma.dalej }}][{{ lst[10] }}][{{ m['x'] }}][{{ nie_ma }}][{{ none.x }}]",
       "[][][][][][]"},
      {"[{{ nie_ma[0] }}][{{ nie_ma.items() }}][{{ nie_ma|upper }}][{{ nie_ma|round }}][{{ nie_ma|e }}]",
       "[][][][][]"},
      // arithmetic on an undefined name is undefined, not an error
      {"[{{ nie_ma + 1 }}][{{ -nie_ma }}][{{ nie_ma * 2 }}]", "[][][]"},
      {"{% if nie_ma.x %}a{% else %}b{% endif %}{% if not nie_ma %}c{% endif %}", "bc"},
      // ordering values that do not order is false, not an error
      {"{{ none < 1 }}|{{ 'a' > 1 }}|{{ nie_ma >= 0 }}", "False|False|False"},
      {"{{ nie_ma|tojson }}|{{ nie_ma|int }}|{{ nie_ma|length }}|{{ none|length }}", "null|0|0|0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(engine.render_string(c.source, context()), c.expected);
  }
}

TEST(TmplRender, ToJsonIsSafeInsideScriptAndAttribute) {
  Engine engine("/nonexistent");
  // Members keep their order (ordered_json); < > & ' and U+2028 are \u escapes.
  EXPECT_EQ(engine.render_string("<script>var d = {{ js|tojson }};</script>", context()),
            R"(<script>var d = {"k": "\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e", )"
            R"("a": "a\u0026b", "q": "it\u0027s", "ls": "x\u2028y"};</script>)");
  EXPECT_EQ(engine.render_string("<div data-x='{{ {\"t\": \"ż \\u2029\"}|tojson }}'>", context()),
            R"(<div data-x='{"t": "\u017c \u2029"}'>)");
  // The argument of tojson is the indent. A real number keeps its fraction, so f is 5.0 and not 5.
  EXPECT_EQ(engine.render_string("{{ lst|tojson(2) }}|{{ none|tojson }}|{{ f|tojson }}", context()),
            "[\n  1,\n  2,\n  3\n]|null|5.0");
}

TEST(TmplRender, CustomFiltersByName) {
  Engine engine("/nonexistent");
  // Takes the optional first argument as the threshold, -60 by default. The context's d.sig is
  // -65.5, so the plain call gives zly, and klasa(-70) gives <ok>, whose brackets show up escaped
  // in the page.
  engine.add_filter("klasa", [](const ojson& v, const std::vector<ojson>& args) -> ojson {
    // An undefined value reaches the filter as null, which is not a number; without this check
    // get<double> would throw on it.
    if (!v.is_number()) return "";
    const double prog = args.empty() ? -60.0 : args[0].get<double>();
    return v.get<double>() >= prog ? "<ok>" : "zly";
  });
  // Throws an ordinary exception, not a TemplateError, to check that the engine wraps it with the
  // template name, the line and the filter name.
  engine.add_filter(
      "boom", [](const ojson&, const std::vector<ojson>&) -> ojson { throw std::runtime_error("zepsuty"); });
  // The result is escaped like any value; undefined arrives as null.
  EXPECT_EQ(engine.render_string("{{ d.sig|klasa }}|{{ d.sig|klasa(-70) }}|[{{ nie_ma|klasa }}]", context()),
            "zly|&lt;ok&gt;|[]");
  try {
    engine.render_string("a\n{{ n|boom }}", context(), "strona.html");
    FAIL() << "no error";
  } catch (const TemplateError& e) {
    // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(e.what(), "strona.html:2: filter 'boom' failed: zepsuty");
  }
  // A registered filter takes the place of a built-in of the same name.
  engine.add_filter("upper", [](const ojson&, const std::vector<ojson>&) -> ojson { return "własny"; });
  EXPECT_EQ(engine.render_string("{{ 'x'|upper }}", context()), "własny");
}

// Gives each test an empty template folder and removes it afterwards. GoogleTest builds a new
// fixture object for each test, so dir_ is not carried from one to the next.
class TmplFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart, and the test name keeps
    // tests within one run apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("tmpl_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Creates dir_ and the subfolder in one call. It must come before write, because an ofstream
    // does not create missing folders.
    std::filesystem::create_directories(dir_ / "czesci");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The name is relative to dir_ and may include the subfolder. Writing a name again replaces the
  // file's content, which the last test uses.
  void write(const std::string& name, const std::string& text) {
    // Binary mode keeps each newline as one byte on every platform. The stream is a temporary, so
    // the file is flushed and closed by the end of the statement, before an engine reads it.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

// The page extends a section, which extends the layout. The title is built from the inside out:
// the page's super() gives the section's block, whose own super() gives the layout's, so the
// result is Strona — Sekcja · Kolvarine. The block wnetrze exists only inside the section's
// content block, yet the page can replace it by itself.
TEST_F(TmplFiles, BlocksThroughTwoLevelsOfExtendsAndIncludes) {
  write("base.html",
        "<title>{% block title %}Kolvarine{% endblock %}</title>\n"
        "{% include 'czesci/nav.html' %}\n"
        "<main>{% block content %}<p>pusto</p>{% endblock %}</main>\n"
        "{% block stopka %}stopka {{ app_version }}{% endblock %}\n");
  // Reads tytul, which the section template sets at its top level, so the expected nav shows that
  // such a value reaches a file included by the layout. With no user at all, default supplies
  // gość.
  write("czesci/nav.html",
        "<nav>{{ user.login|default('gość') }}{% if tytul %} · {{ tytul }}{% endif %}</nav>");
  write("sekcja.html",
        "{% extends 'base.html' %}\n"
        "{% set tytul = 'Sekcja' %}\n"
        "{% block title %}{{ tytul }} · {{ super() }}{% endblock %}\n"
        "{% block content %}<section>{% block wnetrze %}sekcja{% endblock %}</section>{% endblock %}\n");
  // Text outside the blocks of an extending template is dropped, so the second line must not
  // appear in the page.
  write("strona.html",
        "{% extends \"sekcja.html\" %}\n"
        "tekst poza blokami znika\n"
        "{% block wnetrze %}{% for r in rows %}{% include 'czesci/wiersz.html' %}{% endfor %}{% endblock %}\n"
        "{% block title %}Strona — {{ super() }}{% endblock %}\n");
  // The included file uses r, the loop variable of the template that includes it.
  write("czesci/wiersz.html", "<i>{{ r.a }}</i>");
  Engine engine(dir_);
  // A copy, so the members added below stay out of the shared context.
  ojson ctx = context();
  ctx["app_version"] = "1.0";
  // The nested braces make an object with the one member login, not an array. Its angle brackets
  // must come out escaped in the included nav.
  ctx["user"] = {{"login", "<adm>"}};
  // The layout file ends in a newline but the page does not: as in Jinja, a single newline at the
  // end of a template is dropped.
  EXPECT_EQ(engine.render("strona.html", ctx),
            "<title>Strona — Sekcja · Kolvarine</title>\n"
            "<nav>&lt;adm&gt; · Sekcja</nav>\n"
            "<main><section><i>x</i><i>y</i><i>z</i></section></main>\n"
            "stopka 1.0");
  // The layout alone shows its own blocks.
  EXPECT_EQ(engine.render("base.html", ojson::object()),
            "<title>Kolvarine</title>\n<nav>gość</nav>\n<main><p>pusto</p></main>\nstopka ");
}

TEST_F(TmplFiles, ErrorsNameFileAndLine) {
  write("zly.html", "a\nb {{ x |nie_ma_filtra }}\n");
  // Leaves both an if and a for open; the message asks for the end of the inner one.
  write("niedomkniety.html", "{% if x %}\n<p>\n{% for y in z %}\n");
  // A missing parent is reported at the extends statement that names it. Rendering brak.html
  // directly gives a message without a line, since no template asked for it.
  write("dziecko.html", "{% extends 'brak.html' %}");
  // The fault lies in the included file, so the expected message names zly.html and its line, not
  // the file that includes it.
  write("wlacza.html", "ok\n{% include 'zly.html' %}");
  write("wlacza_brak.html", "\n\n{% include 'nie_ma.html' %}");
  // This file parses; the division fails when the loop body runs, and the message still carries
  // the line of the expression.
  write("dzielenie.html", "{% for r in rows %}\n{{ r.n / 0 }}\n{% endfor %}");
  // Includes itself without end, so rendering must stop at a nesting limit with an error rather
  // than run out of stack.
  write("siebie.html", "x{% include 'siebie.html' %}");
  // Each file of this pair is valid alone; the loop appears when the chain of parents is followed.
  write("petla_a.html", "{% extends 'petla_b.html' %}");
  write("petla_b.html", "{% extends 'petla_a.html' %}");
  // A name that climbs out of the template folder gets the same message as a file that does not
  // exist.
  write("poza.html", "{% include '../poza.html' %}");
  const Case cases[] = {
      {"zly.html", "zly.html:2: no filter named 'nie_ma_filtra'"},
      {"niedomkniety.html", "niedomkniety.html:3: unexpected end of template, expected 'endfor'"},
      {"dziecko.html", "dziecko.html:1: template 'brak.html' not found"},
      {"wlacza.html", "zly.html:2: no filter named 'nie_ma_filtra'"},
      {"wlacza_brak.html", "wlacza_brak.html:3: template 'nie_ma.html' not found"},
      {"dzielenie.html", "dzielenie.html:2: division by zero"},
      {"siebie.html", "siebie.html: templates nested too deep"},
      {"petla_a.html", "petla_b.html:1: templates nested too deep"},
      {"poza.html", "poza.html:1: template '../poza.html' not found"},
      {"brak.html", "brak.html: template not found"},
  };
  Engine engine(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      engine.render(c.source, context());
      // Reached when render returns normally. ADD_FAILURE records the failure and lets the loop go
      // on, where FAIL would leave the test at the first such case.
      ADD_FAILURE() << "no error";
    } catch (const TemplateError& e) {
      // The std::string makes this a comparison of text rather than of pointers.
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
  // Syntax errors in template text, each with its line.
  const Case syntax[] = {
      {"{{ x", "t.html:1: unexpected end of template, expected '}}'"},
      {"\n{% if x %}a{% endfor %}", "t.html:2: unexpected 'endfor'"},
      {"{% block a %}{% endblock b %}", "t.html:1: endblock names 'b', expected 'a'"},
      {"{% block a %}{% endblock %}\n{% block a %}{% endblock %}", "t.html:2: block 'a' defined twice"},
      {"\n\n{{ 'abc }}", "t.html:3: unterminated string"},
      {"{# x", "t.html:1: unterminated comment"},
      {"{% foo %}", "t.html:1: unknown statement 'foo'"},
      {"{{ a + }}", "t.html:1: unexpected '}}'"},
      {"{{ x is cos }}", "t.html:1: no test named 'cos'"},
      {"{{ x|truncate(1, 2, 3, 4, 5) }}", "t.html:1: too many arguments for filter 'truncate'"},
      {"{{ x|round(metoda='x') }}", "t.html:1: filter 'round' has no argument 'metoda'"},
      {"{% if x %}{% extends 'a' %}{% endif %}",
       "t.html:1: extends is allowed only at the top level of a template"},
      {"{{ range(3) }}", "t.html:1: only the methods items, keys, values, get and loop.cycle can be called"},
      {"{% set x.y = 1 %}", "t.html:1: 'x' is not a namespace object"},
      {"{{ 'a' - 1 }}", "t.html:1: unsupported operand type(s) for -: 'str' and 'int'"},
      {"{{ super() }}", "t.html:1: super() used outside a block that overrides one"},
  };
  for (const auto& c : syntax) {
    SCOPED_TRACE(c.source);
    try {
      // The given name replaces a file name in the message, so each expected text starts with
      // t.html and the line counted from the start of the source.
      engine.render_string(c.source, context(), "t.html");
      ADD_FAILURE() << "no error";
    } catch (const TemplateError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
}

// Nothing is rendered before the threads start, so the first load of both templates is itself
// requested from several threads at once, as well as the later reads of what the engine kept.
TEST_F(TmplFiles, ParsedOnceAndSharedByManyThreads) {
  write("base.html", "<ul>{% block items %}{% endblock %}</ul>");
  write(
      "lista.html",
      "{% extends 'base.html' %}{% block items %}{% for r in rows %}"
      "<li class=\"{{ loop.cycle('a', 'b') }}\">{{ r.a|upper }}{{ r.n * 2 }}</li>{% endfor %}{% endblock %}");
  Engine engine(dir_);
  // The rows hold n = 1, 2, 3, which doubled give 2, 4, 6; cycle returns to a at the third row.
  const std::string expected =
      "<ul><li class=\"a\">X2</li><li class=\"b\">Y4</li><li class=\"a\">Z6</li></ul>";
  // Atomic because all the threads add to it; a plain int would lose counts and race.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The lambda refers to engine, expected and good in this scope, which is sound because the
    // threads are joined before the scope ends. An exception leaving it would end the whole
    // process, not just fail the test.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (engine.render("lista.html", context()) == expected) ++good;
      }
    });
  }
  // The count is final once all threads have been joined, so this must come before it is compared.
  for (auto& th : threads) th.join();
  // One wrong page among the 1600 is enough to make the count fall short.
  EXPECT_EQ(good.load(), 8 * 200);
  // Kept: a changed file does not change the page until the engine is made again.
  write("lista.html", "zmieniony");
  EXPECT_EQ(engine.render("lista.html", context()), expected);
  // A new engine starts with nothing kept and reads the changed file, which no longer extends the
  // layout.
  EXPECT_EQ(Engine(dir_).render("lista.html", context()), "zmieniony");
}

}  // namespace
