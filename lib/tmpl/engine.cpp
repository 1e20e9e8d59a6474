/*
 * Loads templates from one folder, parses them once and renders them with a JSON context. A lookup
 * goes to the cache first and on a miss reads, checks and parses the file, then stores the result;
 * the renderer uses the same lookup through the Loader interface. One shared mutex covers the
 * cache and the filter table, held shared for reading and parsing and exclusively for changes.
 * Templates are held by shared_ptr, so a render keeps its own alive when the cache is cleared.
 */
#include "lib/tmpl/engine.hpp"

#include "lib/tmpl/ast.hpp"
#include "lib/tmpl/render.hpp"
#include "lib/utf8.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

namespace kolvarine::tmpl {

namespace {

// A line of 0 or less means the error concerns the whole file, so no number is printed.
std::string error_text(const std::string& file, int line, const std::string& message) {
  if (line <= 0) return file + ": " + message;
  return file + ":" + std::to_string(line) + ": " + message;
}

// A template name is a relative path below the folder: no absolute paths, no "..", no
// backslashes, so an include can never reach a file outside the template folder.
bool valid_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  // Compares whole path parts, so "a/../b" is refused while "a..b" passes.
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string_view part(name.data() + start, (slash == std::string::npos ? name.size() : slash) - start);
    if (part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

TemplateError::TemplateError(std::string file, int line, const std::string& message)
    : std::runtime_error(error_text(file, line, message)),
      file_(std::move(file)),
      line_(line),
      message_(message) {}

struct Engine::Impl final : detail::Loader {
  std::filesystem::path folder;
  mutable std::shared_mutex mutex;
  detail::FilterTable filters;
  mutable std::unordered_map<std::string, std::shared_ptr<const detail::Template>> cache;

  // Returns null for a missing file and throws for one that is not UTF-8 or does not parse. Misses
  // are not stored, so a file added later is found, but a cached template is not compared with its
  // file again.
  std::shared_ptr<const detail::Template> find(const std::string& name) const override {
    {
      std::shared_lock lock(mutex);
      auto it = cache.find(name);
      if (it != cache.end()) return it->second;
    }
    // A name that could leave the folder is answered like a missing file.
    if (!valid_name(name)) return nullptr;
    std::ifstream in(folder / name, std::ios::binary);
    // On some systems a directory opens as a stream without error, hence the separate check.
    if (!in || std::filesystem::is_directory(folder / name)) return nullptr;
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string source = buf.str();
    if (!utf8::is_valid(source)) throw TemplateError(name, 0, "the file is not valid UTF-8");
    std::shared_ptr<const detail::Template> tpl;
    {
      // Parsed under the shared lock, so filters cannot change underneath; a second thread
      // parsing the same file at the same time only wastes its work.
      std::shared_lock lock(mutex);
      tpl = detail::parse_template(source, name, filters);
    }
    std::unique_lock lock(mutex);
    // If another thread stored this name first, emplace keeps that entry and it is the one
    // returned.
    auto [it, inserted] = cache.emplace(name, tpl);
    return it->second;
  }
};

Engine::Engine(std::filesystem::path folder) : folder_(std::move(folder)), impl_(std::make_unique<Impl>()) {
  impl_->folder = folder_;
}

Engine::~Engine() = default;

void Engine::add_filter(const std::string& name, Filter filter, FilterReads reads) {
  std::unique_lock lock(impl_->mutex);
  impl_->filters[name] = std::make_shared<const detail::CustomFilter>(
      detail::CustomFilter{std::move(filter), std::move(reads.members)});
  // A parsed template holds the filter functions it was parsed with, so cached ones must be parsed
  // again to pick up the new one.
  impl_->cache.clear();
}

// Parses ahead of rendering, so syntax errors in this template show up here.
void Engine::load(const std::string& name) const {
  if (!impl_->find(name)) throw TemplateError(name, 0, "template not found");
}

std::string Engine::render(const std::string& name, const ojson& context) const {
  return render(name, context, {});
}

std::string Engine::render(const std::string& name, const ojson& context, const PageRows& rows) const {
  auto tpl = impl_->find(name);
  if (!tpl) throw TemplateError(name, 0, "template not found");
  std::string out;
  const std::size_t last = tpl->last_size.load(std::memory_order_relaxed);
  // Room for the last page plus an eighth, at least 16384 bytes: after 80000 bytes it reserves
  // 90000. The size is just a hint, so relaxed atomics are enough.
  out.reserve(std::max<std::size_t>(16384, last + last / 8));
  detail::render_template(*impl_, tpl, context, rows, out);
  tpl->last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

std::string Engine::render_string(std::string_view source, const ojson& context,
                                  const std::string& name) const {
  return render_string(source, context, {}, name);
}

std::string Engine::render_string(std::string_view source, const ojson& context, const PageRows& rows,
                                  const std::string& name) const {
  std::shared_ptr<const detail::Template> tpl;
  {
    // The lock covers parsing alone, which reads the filter table. It must be released before
    // rendering, because the loader locks the same mutex in find.
    std::shared_lock lock(impl_->mutex);
    tpl = detail::parse_template(source, name, impl_->filters);
  }
  std::string out;
  // The parsed text is not cached, but templates it refers to are looked up through the engine's
  // loader.
  detail::render_template(*impl_, tpl, context, rows, out);
  return out;
}

}  // namespace kolvarine::tmpl
