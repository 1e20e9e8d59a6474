// HTML template engine: a Jinja-compatible subset rendered over ordered_json contexts, with
// HTML auto-escaping, template inheritance, includes and filters registered by name. Template
// files are parsed once and kept; any number of threads may render at the same time.
//
// The language (what Jinja does, unless said otherwise):
//   {{ expr }}   output, HTML-escaped (& < > " ') unless the value is markup (|safe, |e, |tojson,
//                super()); text as is, integers in decimal, reals as value_text ("5.0"), none
//                "None", booleans "True"/"False", lists and mappings in their Python literal form.
//   {# ... #}    comment.  {%- -%} {{- -}} strip the white space before / after the tag.
//   {% if %}{% elif %}{% else %}{% endif %}
//   {% for x in seq [if cond] %}...{% else %}...{% endfor %}  over lists, a mapping's keys, a
//                mapping's items (for k, v in m.items()) and a text's characters; loop.index,
//                index0, first, last, length, revindex, revindex0, loop.cycle(a, b, ...).
//   {% set x = expr %}, {% set ns = namespace(n=0) %} with {% set ns.n = ns.n + 1 %}
//   {% include "name" [ignore missing] %}  with the current names visible.
//   {% extends "name" %} (top level only), {% block b %}...{% endblock [b] %}, {{ super() }}.
//   Expressions: literals ('x', "x", 1, 2.5, true/True, none/None, [..], (..), {k: v}), names,
//   a.b, a[b], a[i:j:k], a.items()/keys()/values()/get(k[, d]), + - * / // % ** ~, comparisons
//   (chained), in / not in, and / or / not, x is [not] defined|undefined|none|number|integer|
//   float|string|mapping|sequence|iterable|boolean|true|false|even|odd|divisibleby(n),
//   a if c else b, filters x|f(arg, name=arg).
//   Built-in filters: default(d, boolean) / d, length / count, e / escape, safe, tojson(indent),
//   join(sep, attribute), upper, lower, trim(chars), truncate(length, killwords, end, leeway),
//   replace(old, new, count), round(precision, method), int(default, base).
//
// Where it departs from Jinja:
//   - An undefined name or member (and anything taken from it) renders as nothing and is false;
//     arithmetic on it is undefined too. Nothing about an undefined value raises.
//   - Ordering values that do not order (none < 1, "a" > 1) is false rather than an error;
//     length of none is 0 and iterating none gives no passes.
//   - A mapping indexed with an integer finds the member named by its decimal text, so
//     INFRA[d.infrastruktura_id] works on JSON objects keyed by row ids.
//   - tojson keeps the members in their order (no key sorting); non-ASCII and < > & ' U+2028
//     U+2029 are \u escapes, so the text is safe in a <script> block and in an attribute.
//   - Integers are 64-bit; a result beyond that range becomes a real.
//   - Text outside the blocks of a child template is ignored; its top-level set statements apply.
//   - loop is also visible inside an included template.
//   - No macros, call blocks, raw blocks, with blocks, imports or global functions (range ...);
//     no filters beyond the list above; no text repetition ("-" * 10).
//   - A page that runs more than 10 million loop passes or grows past 64 MiB stops with an error.
#pragma once

#include "lib/json_text.hpp"
#include "lib/tmpl/table.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::tmpl {

// A syntax or rendering error. what() is "<file>:<line>: <message>"; a missing template has
// line 0 and the what() "<file>: <message>".
class TemplateError : public std::runtime_error {
 public:
  TemplateError(std::string file, int line, const std::string& message);
  const std::string& file() const { return file_; }
  int line() const { return line_; }
  const std::string& message() const { return message_; }

 private:
  std::string file_;
  int line_;
  std::string message_;
};

// A filter added by the application: receives the filtered value (null for an undefined one)
// and the positional arguments; its result is auto-escaped like any other value.
using Filter = std::function<ojson(const ojson& value, const std::vector<ojson>& args)>;

// What a filter reads of a mapping it is given: every member, or only the members named (a
// table row is then handed over as an object holding just those of its columns).
struct FilterReads {
  std::vector<std::string> members;  // empty: the whole value
};

class Engine {
 public:
  // Templates are read from `folder` (names are relative paths with "/" separators).
  explicit Engine(std::filesystem::path folder);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers (or replaces) a filter under `name`. Filter names are resolved when a template is
  // parsed, so adding a filter drops the parsed templates.
  void add_filter(const std::string& name, Filter filter, FilterReads reads = {});

  // Renders the template file `name` with `context` (an object; anything else counts as an
  // empty context). Throws TemplateError for a missing file, a syntax error or a failed
  // rendering (an unknown filter, a division by zero, includes nested too deep).
  std::string render(const std::string& name, const ojson& context) const;
  // The same with the page's row lists beside the context (see table.hpp): a name found among
  // `rows` is that list, before any member of `context`.
  std::string render(const std::string& name, const ojson& context, const PageRows& rows) const;

  // Renders template text that has no file; `name` is used in error messages, includes and
  // extends resolve against the folder.
  std::string render_string(std::string_view source, const ojson& context,
                            const std::string& name = "<string>") const;
  std::string render_string(std::string_view source, const ojson& context, const PageRows& rows,
                            const std::string& name) const;

  // Parses the file (or takes it from the cache) without rendering it; throws as render does.
  void load(const std::string& name) const;

  const std::filesystem::path& folder() const { return folder_; }

  struct Impl;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolvarine::tmpl
