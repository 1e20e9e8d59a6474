#include "lib/tmpl/engine.hpp"

#include <gtest/gtest.h>

namespace {

using kolvarine::ojson;
using kolvarine::tmpl::Engine;
using kolvarine::tmpl::PageRows;
using kolvarine::tmpl::RowList;
using kolvarine::tmpl::Table;

// Three devices (columns as a query gives them plus a parsed column and a list of channel rows)
// and the channels they hold.
struct Fixture {
  Table kanaly{{"nr", "nazwa"}};
  Table urz{{"id", "nazwa", "typ", "ip", "n", "infra"}};
  RowList lista;  // devices 3, 1, 2
  RowList puste;

  Fixture() {
    for (int i = 1; i <= 4; ++i) {
      const auto r = kanaly.add_row();
      kanaly.at(r, 0) = i;
      kanaly.at(r, 1) = "K<" + std::to_string(i) + ">";
    }
    const ojson values[3][6] = {{1, "CAM-1 \"A\"", "kamera", "127.0.0.1", 0, 1},
                                {2, "AP & 2", "antena", "", nullptr, 2},
                                {3, "", "nvr", "127.0.0.3", 2.5, 1}};
    for (const auto& v : values) {
      const auto r = urz.add_row();
      // Names as a query hands texts over: kept as bytes until read.
      for (std::size_t c = 0; c < 6; ++c) {
        if (c == 1)
          urz.set_text(r, c, v[c].get<std::string>());
        else
          urz.at(r, c) = v[c];
      }
    }
    const auto dane = urz.add_column("dane");
    urz.at(0, dane) = ojson{{"model", "DS-2CD"}, {"haslo", "x"}};
    urz.at(1, dane) = ojson::object();
    urz.at(2, dane) = ojson{{"model", "NVR <16>"}};
    // A second column of an existing name keeps its place.
    EXPECT_EQ(urz.add_column("typ"), 2u);
    urz.add_list_column("kan", {RowList(kanaly, {0, 1}), RowList(kanaly, {}), RowList(kanaly, {3})});
    lista = RowList(urz, {2, 0, 1});
    puste = RowList(urz, {});
  }
};

// Whatever a template does with them, table rows give the page that the same rows as JSON give.
TEST(TmplRows, RenderAsTheSameRowsInJson) {
  const Fixture f;
  Engine engine("/nonexistent");
  engine.add_filter(
      "url",
      [](const ojson& d, const std::vector<ojson>&) -> ojson {
        const std::string ip = d.value("ip", "");
        return ip.empty() ? "" : (d.value("typ", "") == "antena" ? "https://" : "http://") + ip + "/";
      },
      {{"ip", "typ"}});
  ojson ctx = {{"INFRA", {{"1", {{"nazwa", "Sieć A"}}}, {"2", {{"nazwa", "Sieć B"}}}}}};
  ojson json_ctx = ctx;
  json_ctx["rows"] = f.lista.to_json();
  json_ctx["puste"] = ojson::array();
  const PageRows rows{{"rows", &f.lista}, {"puste", &f.puste}};
  const char* const sources[] = {
      "{% for r in rows %}{{ loop.index }}.{{ r.nazwa }}|{{ r['typ'] }}|{{ r.get('ip', '-') }}|"
      "{{ r.get('brak', '-') }}|{{ r.dane.model }}|{{ r.nie_ma }}|{{ r.nazwa|default('(bez)', true) }};{% "
      "endfor %}",
      "{{ rows|length }}{{ rows[0].id }}{{ rows[-1].id }}[{{ rows[9] }}]{% if rows %}T{% endif %}"
      "{% if puste %}P{% endif %}{{ puste|length }}{% for r in puste %}x{% else %}pusto{% endfor %}",
      "{% for r in rows if r.n %}{{ r.id }}/{{ loop.length }}/{{ loop.last }} {% else %}brak{% endfor %}",
      "{{ rows|tojson }}|{{ rows[0] }}|{{ rows[1]|tojson }}|{{ puste|tojson }}",
      "{% for k, v in rows[1].items() %}{{ k }}={{ v }};{% endfor %}{{ 'nazwa' in rows[0] }}"
      "{{ rows[0] == rows[0] }}{{ rows[0] == rows[1] }}{{ rows[0].keys()|join(',') }}",
      "{% for r in rows %}{{ r.kan|length }}:{% for k in r.kan %}{{ k.nr }}{{ k.nazwa }}{% endfor %};{% "
      "endfor %}",
      "{% set ns = namespace(x=none) %}{% for r in rows %}{% set ns.x = r %}{% endfor %}{{ ns.x.id }}"
      "{% set a = rows %}{{ a|length }}{{ rows|join(',', attribute='id') }}",
      "{% for r in rows %}{{ r|url }}|{{ INFRA[r.infra].nazwa }}{{ r.id is number }}{{ r is mapping }}"
      "{{ r.n is none }}{{ r.kan is sequence }};{% endfor %}{{ rows is sequence }}",
      "{{ rows[0:2]|length }}{{ rows|default('x')|length }}{{ rows[1].kan }}{{ rows[0].kan[-1].nr }}",
  };
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    std::string expected, got;
    try {
      expected = engine.render_string(source, json_ctx);
    } catch (const std::exception& e) {
      expected = std::string("error: ") + e.what();
    }
    try {
      got = engine.render_string(source, ctx, rows, "<string>");
    } catch (const std::exception& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, expected);
  }
  // And what that page is, for one of them.
  EXPECT_EQ(engine.render_string("{% for r in rows %}{{ r.id }}{{ r|url }}{{ r.kan|length }} {% endfor %}",
                                 ctx, rows, "<string>"),
            "3http://127.0.0.3/1 1http://127.0.0.1/2 20 ");
}

// A page's row list replaces a context member of the same name; other names reach the context.
TEST(TmplRows, PageRowsComeBeforeTheContext) {
  const Fixture f;
  Engine engine("/nonexistent");
  const ojson ctx = {{"rows", "z kontekstu"}, {"inne", 7}};
  EXPECT_EQ(engine.render_string("{{ rows|length }}|{{ inne }}", ctx, {{"rows", &f.lista}}, "<string>"),
            "3|7");
}

// A row whose list cell was never given has an empty list there.
TEST(TmplRows, MissingListCellsAreEmpty) {
  Table t{{"id"}};
  t.at(t.add_row(), 0) = 1;
  t.at(t.add_row(), 0) = 2;
  t.add_list_column("kan", {});
  const RowList all(t);
  Engine engine("/nonexistent");
  EXPECT_EQ(
      engine.render_string("{% for r in rows %}{% for k in r.kan %}x{% else %}-{% endfor %}{{ r.kan|length }}"
                           "{% endfor %}",
                           ojson::object(), {{"rows", &all}}, "<string>"),
      "-0-0");
  EXPECT_EQ(all.to_json(), ojson::parse(R"([{"id": 1, "kan": []}, {"id": 2, "kan": []}])"));
}

// A computed column is made only for the rows a page reads, once each, and is then like any other.
TEST(TmplRows, ComputedColumnsAreMadeWhenRead) {
  Table t{{"id", "dane_json"}};
  for (const char* text : {R"({"model": "A"})", "", R"({"model": "C"})"}) {
    const auto r = t.add_row();
    t.at(r, 0) = static_cast<int>(r) + 1;
    t.at(r, 1) = text;
  }
  int made = 0;
  t.add_computed_column("dane", [&](const Table& tab, std::size_t row) {
    ++made;
    const std::string& text = tab.get(row, "dane_json").get_ref<const std::string&>();
    return text.empty() ? ojson::object() : ojson::parse(text);
  });
  const RowList all(t);
  Engine engine("/nonexistent");
  const PageRows rows{{"rows", &all}};
  EXPECT_EQ(engine.render_string("{{ rows|length }}", ojson::object(), rows, "<string>"), "3");
  EXPECT_EQ(made, 0);
  EXPECT_EQ(engine.render_string("{{ rows[2].dane.model }}{{ rows[2].dane.model }}", ojson::object(), rows,
                                 "<string>"),
            "CC");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(all.to_json()[1], ojson::parse(R"({"id": 2, "dane_json": "", "dane": {}})"));
  EXPECT_EQ(made, 3);
}

}  // namespace
