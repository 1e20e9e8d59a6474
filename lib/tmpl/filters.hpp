// The built-in filters, applied by the renderer. Private to lib/tmpl.
#pragma once

#include "lib/tmpl/ast.hpp"
#include "lib/tmpl/value.hpp"

#include <array>
#include <optional>
#include <string>

namespace kolvarine::tmpl::detail {

// What a filter needs of the renderer: member and item lookup, and errors at a template line.
class FilterHost {
 public:
  virtual Value item(const Value& base, const Value& key) = 0;
  [[noreturn]] virtual void fail(int line, const std::string& msg) const = 0;

 protected:
  ~FilterHost() = default;
};

// The evaluated arguments of one call, in order; null for an argument not given.
struct FilterArgs {
  std::array<const Value*, 4> values{};
};

// Applies a built-in filter (never BuiltinFilter::custom) to `in`; the result may take `in`.
Value apply_builtin_filter(BuiltinFilter filter, int line, Value& in, const FilterArgs& args,
                           FilterHost& host);

}  // namespace kolvarine::tmpl::detail
