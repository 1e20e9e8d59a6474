// One fuzz input: template text parsed and rendered with a small context. Only TemplateError
// may come out; anything else (a crash, another exception, a hang) is a fault.
#pragma once

#include "lib/tmpl/engine.hpp"

#include <string_view>

namespace kolvarine::tmpl::fuzz {

inline const ojson& fuzz_context() {
  static const ojson* ctx = new ojson(ojson::parse(R"J({
    "x": 1, "y": -2.5, "s": "<a href='x'>&</a>", "t": true, "n": null, "pl": "zażółć\u2028",
    "rows": [{"a": "x", "n": 1, "d": {"k": [1, 2]}}, {"a": "y", "n": 2}, {"a": null}],
    "m": {"1": "jeden", "b": [true, false]}, "e": [], "big": 9223372036854775807
  })J"));
  return *ctx;
}

// The engine's folder holds no files: includes and extends fail cleanly.
inline void fuzz_one(const Engine& engine, std::string_view text) {
  try {
    engine.render_string(text, fuzz_context(), "fuzz.html");
  } catch (const TemplateError&) {
  }
}

}  // namespace kolvarine::tmpl::fuzz
