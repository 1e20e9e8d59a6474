// Parsed form of a template: expression and statement trees. Private to lib/tmpl.
#pragma once

#include "lib/tmpl/engine.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::tmpl::detail {

enum class ExprKind : std::uint8_t {
  constant,    // value
  name,        // text
  attr,        // kids[0].text
  index,       // kids[0][kids[1]]
  slice,       // kids[0][kids[1]:kids[2]:kids[3]] (null kids for missing bounds)
  list,        // [kids...] and tuples
  dict,        // {kids[0]: kids[1], ...}
  not_,        // not kids[0]
  neg,         // -kids[0]
  pos,         // +kids[0]
  and_,        // kids[0] and kids[1]
  or_,         // kids[0] or kids[1]
  compare,     // kids[0] ops[0] kids[1] ops[1] kids[2] ...
  binary,      // kids[0] op kids[1]
  test,        // kids[0] is [not] test(kids[1..])
  filter,      // kids[0] | filter(kids[1..]); a missing optional argument is a null kid
  cond,        // kids[0] if kids[1] else kids[2] (kids[2] may be null)
  call,        // kids[0].text(kids[1..]): the few methods of mappings and of loop
  namespace_,  // namespace(names[i] = kids[i])
  super_,      // super()
};

enum class Op : std::uint8_t {
  eq,
  ne,
  lt,
  le,
  gt,
  ge,
  in,
  not_in,  // comparisons
  add,
  sub,
  mul,
  div,
  floordiv,
  mod,
  pow,
  concat  // arithmetic and ~
};

enum class BuiltinFilter : std::uint8_t {
  custom,
  default_,
  length,
  escape,
  safe,
  tojson,
  join,
  upper,
  lower,
  trim,
  truncate,
  replace,
  round,
  int_
};

enum class BuiltinTest : std::uint8_t {
  defined,
  undefined,
  none,
  boolean,
  true_,
  false_,
  number,
  integer,
  float_,
  string,
  mapping,
  sequence,
  iterable,
  even,
  odd,
  divisibleby
};

// Members of the loop variable, resolved when the template is parsed.
enum class LoopAttr : std::uint8_t { none, index, index0, first, last, length, revindex, revindex0 };

// A filter registered by the application, with the members it reads of a mapping (all when
// empty).
struct CustomFilter {
  Filter fn;
  std::vector<std::string> reads;
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// The members the renderer reads most come first.
struct Expr {
  ExprKind kind;
  Op op = Op::eq;
  bool negated = false;                 // test: "is not"
  LoopAttr loop_attr = LoopAttr::none;  // attr: which loop member the name would be
  BuiltinFilter filter = BuiltinFilter::custom;
  BuiltinTest test = BuiltinTest::defined;
  int line = 0;
  // name, attr: the renderer's cache place for the name (numbered as names are parsed, so the
  // names of one template have places side by side).
  std::uint32_t slot = 0;
  std::uint32_t base_slot = 0;
  // attr whose base is a plain name: that name (base_slot its cache place), read without the
  // base node.
  std::string_view base_name;
  std::vector<ExprPtr> kids;
  ojson value;                                 // constant
  std::string text;                            // name, attribute, method, filter or test name
  int depth = 1;                               // height of the tree below, this node included
  std::shared_ptr<const CustomFilter> custom;  // filter: the registered function
  std::vector<Op> ops;                         // compare chain
  std::vector<std::string> names;              // namespace keywords
};

enum class NodeKind : std::uint8_t { text, output, if_, for_, set, set_attr, include, block };

struct Node;
using Body = std::vector<Node>;

// The members a page reads at every node come first, in one cache line.
struct Node {
  NodeKind kind;
  int line = 0;
  ExprPtr expr;  // output, for (iterable), set, include (name)
  // text: the text, kept with sixteen bytes of room after it (the renderer copies it in whole
  // blocks); set/set_attr: variable; block: name
  std::string text;
  std::string attr;                                // set_attr: the namespace member
  ExprPtr filter;                                  // for: the item filter after "if", or null
  std::vector<std::string> targets;                // for
  std::vector<std::pair<ExprPtr, Body>> branches;  // if/elif/else (else has a null condition)
  Body body;                                       // for, block
  Body else_body;                                  // for
  bool ignore_missing = false;                     // include
};

struct Template {
  std::string name;
  Body body;
  ExprPtr extends;                                         // parent template name, or null
  std::map<std::string, const Node*, std::less<>> blocks;  // every block of this file
  // The size of the last page rendered from this file, to make room for the next one at once.
  mutable std::atomic<std::size_t> last_size{0};
};

// Filters known to the engine when a template is parsed.
using FilterTable = std::map<std::string, std::shared_ptr<const CustomFilter>, std::less<>>;

// Parses template text; throws TemplateError naming `name` and the line.
std::shared_ptr<const Template> parse_template(std::string_view source, const std::string& name,
                                               const FilterTable& filters);

}  // namespace kolvarine::tmpl::detail
