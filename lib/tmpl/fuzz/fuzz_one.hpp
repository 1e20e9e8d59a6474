// One fuzz input: template text parsed and rendered with a small context. Only TemplateError
// may come out; anything else (a crash, another exception, a hang) is a fault.
#pragma once

#include "lib/tmpl/engine.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

namespace kolvarine::tmpl::fuzz {

inline const ojson& fuzz_context() {
  static const ojson* ctx = new ojson(ojson::parse(R"J({
    "x": 1, "y": -2.5, "s": "<a href='x'>&</a>", "t": true, "n": null, "pl": "zażółć\u2028",
    "rows": [{"a": "x", "n": 1, "d": {"k": [1, 2]}}, {"a": "y", "n": 2}, {"a": null}],
    "tab": [{"a": "x", "n": 1, "d": {"k": [1, 2]}}, {"a": "<y>", "n": 2.5, "d": []}, {"a": null, "n": null, "d": {}}],
    "m": {"1": "jeden", "b": [true, false]}, "e": [], "big": 9223372036854775807
  })J"));
  return *ctx;
}

// The context's "tab" rows as a table (in reverse order, as a page's sort would hand them).
struct FuzzTable {
  Table table{{"a", "n", "d"}};
  RowList list;
  FuzzTable() {
    for (const auto& row : fuzz_context()["tab"]) {
      const auto r = table.add_row();
      for (std::size_t c = 0; c < 3; ++c) table.at(r, c) = row[table.name(c)];
    }
    list = RowList(table, {2, 1, 0});
  }
};

// The engine's folder holds no files: includes and extends fail cleanly. The same text rendered
// over the table must give the page (or the error) that the same rows as JSON give.
inline void fuzz_one(const Engine& engine, std::string_view text) {
  static const FuzzTable* tab = new FuzzTable;
  static const ojson* reversed = [] {
    ojson* ctx = new ojson(fuzz_context());
    (*ctx)["tab"] = tab->list.to_json();
    return ctx;
  }();
  std::string as_json, as_table;
  try {
    as_json = engine.render_string(text, *reversed, "fuzz.html");
  } catch (const TemplateError& e) {
    as_json = std::string("error: ") + e.what();
  }
  try {
    as_table = engine.render_string(text, fuzz_context(), {{"tab", &tab->list}}, "fuzz.html");
  } catch (const TemplateError& e) {
    as_table = std::string("error: ") + e.what();
  }
  if (as_json != as_table)
    throw std::logic_error("table rows render differently: " + as_table + " / " + as_json);
}

}  // namespace kolvarine::tmpl::fuzz
