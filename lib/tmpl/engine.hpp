// HTML template engine: a Jinja-compatible subset ({{ }}, {% %}, {# #}) rendered over
// ordered_json contexts, with HTML auto-escaping, template inheritance, includes and filters
// registered by name. Template files are parsed once and kept; rendering is thread-safe.
#pragma once

#include "lib/json_text.hpp"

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

struct Template;

class Engine {
 public:
  // Templates are read from `folder` (names are relative paths with "/" separators).
  explicit Engine(std::filesystem::path folder);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers (or replaces) a filter under `name`. Filter names are resolved when a template is
  // parsed, so adding a filter drops the parsed templates.
  void add_filter(const std::string& name, Filter filter);

  // Renders the template file `name` with `context` (an object; anything else counts as an
  // empty context). Throws TemplateError for a missing file, a syntax error or a failed
  // rendering (an unknown filter, a division by zero, includes nested too deep).
  std::string render(const std::string& name, const ojson& context) const;

  // Renders template text that has no file; `name` is used in error messages, includes and
  // extends resolve against the folder.
  std::string render_string(std::string_view source, const ojson& context,
                            const std::string& name = "<string>") const;

  // Parses the file (or takes it from the cache) without rendering it; throws as render does.
  void load(const std::string& name) const;

  const std::filesystem::path& folder() const { return folder_; }

  struct Impl;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolvarine::tmpl
