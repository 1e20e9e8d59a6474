// Rendering of parsed templates. Private to lib/tmpl.
#pragma once

#include "lib/tmpl/ast.hpp"
#include "lib/tmpl/table.hpp"

#include <memory>
#include <string>

namespace kolvarine::tmpl::detail {

// What the renderer needs of the engine: templates by name (null when there is no such file or
// the name could leave the template folder; a TemplateError for a syntax error).
class Loader {
 public:
  virtual ~Loader() = default;
  virtual std::shared_ptr<const Template> find(const std::string& name) const = 0;
};

void render_template(const Loader& loader, const std::shared_ptr<const Template>& tpl, const ojson& context,
                     const PageRows& rows, std::string& out);

// HTML escaping of & < > " ' (the five characters markup-safe output escapes).
void escape_html(std::string& out, std::string_view text);

// JSON text safe inside an inline <script> and in a single-quoted attribute.
std::string html_safe_json(const ojson& value, int indent);

}  // namespace kolvarine::tmpl::detail
