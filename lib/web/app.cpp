/*
 * Carries a request from the optional session layer through the middleware chain to a mount or a
 * route, and the response back. handle is the entry: it calls with_session when a session is set,
 * otherwise run_chain directly, and turns exceptions into answers. run_chain recurses over the
 * middlewares and ends in dispatch, which picks the handler and, for a route, binds the declared
 * parameters first. never_blocks repeats the choice dispatch would make, so the two must change
 * together. The request-time methods are const and only read what the registration methods stored.
 */
#include "lib/web/app.hpp"

#include "lib/log.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>

namespace kolvarine::web {

namespace {

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Empty segments are kept: "/a/b" gives "a" and "b", "/a/" gives "a" and "", and "/" gives one
// empty segment. A path without a leading slash gives no segments, which fits no route, as a route
// has at least one. The views point into path, so its text must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t pos = 1;
  while (true) {
    const std::size_t end = path.find('/', pos);
    out.push_back(path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

Response refusal(int status, std::string text) { return Response::text(std::move(text), status); }

Response not_bound(const std::string& name) {
  return refusal(422, "Niepoprawne dane żądania: " + name + "\n");
}

Response error_answer(int status) {
  switch (status) {
    case 400:
      return refusal(400, "Niepoprawne żądanie\n");
    case 413:
      return refusal(413, "Za duże żądanie\n");
    case 503: {
      Response r = refusal(503, "Serwer zajęty, spróbuj ponownie za chwilę\n");
      r.add_header("Retry-After", "5");
      return r;
    }
    default:
      return refusal(status, std::string(reason_phrase(status)) + "\n");
  }
}

}  // namespace

// The builders from here to upload fill Param by position: source, name, integer, required,
// default text, default number. integer and required are both bool, so swapping those fields in
// the struct would still compile and change the meaning of each call.
Param query(std::string name, std::string fallback) {
  return Param{Param::Source::query, std::move(name), false, false, std::move(fallback), 0};
}
Param form(std::string name, std::string fallback) {
  return Param{Param::Source::form, std::move(name), false, false, std::move(fallback), 0};
}
Param form_required(std::string name) {
  return Param{Param::Source::form, std::move(name), false, true, {}, 0};
}
Param query_int(std::string name, std::int64_t fallback) {
  return Param{Param::Source::query, std::move(name), true, false, {}, fallback};
}
Param form_int(std::string name, std::int64_t fallback) {
  return Param{Param::Source::form, std::move(name), true, false, {}, fallback};
}
Param form_int_required(std::string name) {
  return Param{Param::Source::form, std::move(name), true, true, {}, 0};
}
Param upload(std::string name) { return Param{Param::Source::upload, std::move(name), false, true, {}, 0}; }

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  // One sign at most: from_chars takes a '-' itself, so "+-5" must be refused here.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  // from_chars skips no white space and stops at the first character it cannot use, so " 5" fails
  // outright and "5x" fails the end check. A value beyond 64 bits comes back as an error code.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- Route

Route::Route(std::string method, std::string path_template, Handler handler, std::vector<Param> params)
    : method_(std::move(method)),
      template_(std::move(path_template)),
      handler_(std::move(handler)),
      params_(std::move(params)) {
  if (template_.empty() || template_.front() != '/') {
    throw std::invalid_argument("route template must start with '/': " + template_);
  }
  // "/items/{id}/edit" becomes fixed "items", parameter "id", fixed "edit". Braces must enclose
  // the whole segment, so "item-{id}" throws. The split reads template_ and not path_template,
  // which has been moved from by now.
  for (std::string_view seg : split_path(template_)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      segments_.push_back({std::string(seg.substr(1, seg.size() - 2)), true});
    } else if (seg.find_first_of("{}") != std::string_view::npos) {
      throw std::invalid_argument("malformed route template: " + template_);
    } else {
      segments_.push_back({std::string(seg), false});
    }
  }
}

bool Route::matches(const std::vector<std::string_view>& parts,
                    std::vector<std::pair<std::string, std::string>>& captures) const {
  // The shape is checked in full before anything is captured, so a failed match leaves captures
  // untouched. A parameter refuses an empty segment: "/items/" does not fit "/items/{id}". Whether
  // the text is a number is not asked here; "/items/abc" matches, and dispatch then answers 422.
  if (parts.size() != segments_.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!segments_[i].parameter && parts[i] != segments_[i].text) return false;
    if (segments_[i].parameter && parts[i].empty()) return false;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (segments_[i].parameter) captures.emplace_back(segments_[i].text, std::string(parts[i]));
  }
  return true;
}

// ---- App

void App::mount(std::string prefix, Handler handler, bool never_blocks) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // With trailing slashes gone, "/static/" and "/static" mount alike, and the prefix tests can
  // look for the slash that follows. A mount at "/" is stored as the empty prefix and takes every
  // path that starts with a slash, ahead of all routes.
  mounts_.push_back({std::move(prefix), std::move(handler), never_blocks});
}

Route& App::route(std::string method, std::string path_template, Handler handler, std::vector<Param> params) {
  // Each route has its own heap object, so the returned reference stays valid when later
  // registrations grow the vector.
  routes_.push_back(std::make_unique<Route>(std::move(method), std::move(path_template), std::move(handler),
                                            std::move(params)));
  return *routes_.back();
}

Route& App::get(std::string path_template, Handler handler, std::vector<Param> params) {
  return route("GET", std::move(path_template), std::move(handler), std::move(params));
}

Route& App::post(std::string path_template, Handler handler, std::vector<Param> params) {
  return route("POST", std::move(path_template), std::move(handler), std::move(params));
}

void App::use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void App::set_session(SessionSettings settings) {
  // The checks come before the assignment, so a refused call leaves the earlier session settings
  // in force. with_session calls the clock unconditionally, hence the default below.
  if (settings.secret.empty()) throw std::invalid_argument("the session secret must not be empty");
  if (!settings.clock) settings.clock = system_now;
  session_ = std::move(settings);
}

void App::set_error_page(ErrorPage page) { error_page_ = std::move(page); }

Response App::handle(Request& request) const {
  try {
    return session_ ? with_session(request) : run_chain(request, 0);
  } catch (const HttpError& e) {
    // An HttpError already carries its status, so it is answered without a log line or the error
    // page. As with other exceptions, it has left with_session before the cookie step, so session
    // changes made by the failed request are not sent.
    return error_answer(e.status());
  } catch (const std::exception& e) {
    // The method is one of a known few, the path may hold anything: it is not logged.
    const std::string_view method = request.method.size() <= 16 ? std::string_view(request.method) : "?";
    std::optional<ErrorAnswer> answer;
    try {
      // The page runs inside its own try, so an exception from it cannot replace the error being
      // handled: the log then uses e.what() and the plain 500 follows.
      if (error_page_) answer = error_page_(e, request);
    } catch (...) {
      answer.reset();
    }
    log::get("kolvarine").error("błąd obsługi żądania {}: {}", method, answer ? answer->log_text : e.what());
    if (answer) return std::move(answer->response);
  } catch (...) {
    log::get("kolvarine").error("błąd obsługi żądania: nieznany wyjątek");
  }
  return refusal(500, "Błąd serwera\n");
}

bool App::never_blocks(std::string_view method, std::string_view path) const {
  for (const Mount& m : mounts_) {
    if (path.starts_with(m.prefix) && (path.size() == m.prefix.size() || path[m.prefix.size()] == '/'))
      return m.never_blocks;
  }
  // Most requests are for no such route: told by a text comparison, before the path is split.
  const bool candidate = std::any_of(routes_.begin(), routes_.end(), [&](const auto& route) {
    // Comparing the template with the raw path is enough because only templates without parameters
    // may be marked.
    return route->is_never_blocking() && route->method() == method && route->path_template() == path;
  });
  if (!candidate) return false;
  // The route dispatch would choose decides: the first one of that method and shape.
  std::vector<std::pair<std::string, std::string>> captures;
  // An earlier route can still take the path: with GET "/{id}" registered before a marked GET
  // "/ping", dispatch would choose "/{id}" for "/ping", so the answer here is that route's flag.
  const std::vector<std::string_view> parts = split_path(path);
  for (const auto& route : routes_) {
    if (route->method() != method) continue;
    captures.clear();
    if (route->matches(parts, captures)) return route->is_never_blocking();
  }
  return false;
}

std::size_t App::smallest_body_limit() const {
  // Starting from the default means that a route with a larger limit never raises the result, and
  // that an application without routes gets the default.
  std::size_t smallest = kDefaultBodyLimit;
  for (const auto& route : routes_) smallest = std::min(smallest, route->body_limit());
  return smallest;
}

Response App::with_session(Request& request) const {
  const SessionSettings& s = *session_;
  const std::int64_t now = s.clock();
  // Set as soon as a cookie of the session's name is seen, even one that does not verify; it
  // decides below whether there is something to clear in the browser.
  bool had_cookie = false;
  // The first cookie of that name that verifies; browsers may send an old one beside it.
  const auto decode = [&]() -> ojson {
    for (const auto& [name, value] : request.headers) {
      if (!header_name_equal(name, "Cookie")) continue;
      for (const auto& v : cookie_values(value, s.cookie_name)) {
        had_cookie = true;
        if (auto decoded = decode_session(v, s.secret, now, s.max_age)) return std::move(*decoded);
      }
    }
    return ojson::object();
  };
  // The untouched copy is what shows a change after the chain has run. An unchanged session sends
  // no Set-Cookie. A changed one is written when it holds data, and cleared when it was emptied or
  // is no longer an object, but only if the request brought such a cookie.
  const ojson original = decode();
  request.session = original;
  Response response = run_chain(request, 0);
  if (request.session != original) {
    if (request.session.is_object() && !request.session.empty()) {
      response.add_header("Set-Cookie",
                          session_set_cookie(s, encode_session(request.session, s.secret, now)));
    } else if (had_cookie) {
      response.add_header("Set-Cookie", session_clear_cookie(s));
    }
  }
  return response;
}

Response App::run_chain(Request& request, std::size_t index) const {
  // With two middlewares the calls go 0, 1, 2, and index 2 reaches dispatch. Each middleware
  // decides whether to call next; one that returns without doing so answers the request itself,
  // and nothing further in runs.
  if (index == middlewares_.size()) return dispatch(request);
  return middlewares_[index](request, [this, index](Request& r) { return run_chain(r, index + 1); });
}

Response App::dispatch(Request& request) const {
  const std::string& path = request.path;
  for (const Mount& m : mounts_) {
    // The character after the prefix must be a slash or the end, so "/static" takes
    // "/static/a.css" but not "/statics". The first mount that fits wins, not the longest: "/a"
    // added before "/a/b" takes both.
    if (path.starts_with(m.prefix) && (path.size() == m.prefix.size() || path[m.prefix.size()] == '/')) {
      request.mount_root = m.prefix;
      return m.handler(request);
    }
  }

  std::string allowed;
  std::vector<std::pair<std::string, std::string>> captures;
  const std::vector<std::string_view> parts = split_path(path);
  for (const auto& route : routes_) {
    captures.clear();
    if (!route->matches(parts, captures)) continue;
    // A later route may have the same path with the right method, so a mismatch is only noted for
    // the 405 answer and the search goes on.
    if (route->method() != request.method) {
      if (allowed.find(route->method()) == std::string::npos) {
        allowed += allowed.empty() ? route->method() : ", " + route->method();
      }
      continue;
    }

    // From here the route is settled: a value that does not bind answers 422, and no later route
    // is tried.
    for (auto& [name, raw] : captures) {
      const auto value = parse_whole_number(raw);
      if (!value) return not_bound(name);
      request.bind_path_int(name, *value);
    }
    // The limit has to be in place before the loop below, where form() and file() may need the
    // body.
    request.set_body_limit(route->body_limit());
    for (const Param& p : route->params()) {
      if (p.source == Param::Source::upload) {
        const UploadedFile* file = request.file(p.name);
        if (!file) return not_bound(p.name);
        request.bind_upload(p.name, *file);
        continue;
      }
      const std::optional<std::string> raw =
          p.source == Param::Source::query ? request.query().get(p.name) : request.form().get(p.name);
      if (p.integer) {
        // For a number, empty counts as absent: with query_int("page", 1), "?page=" binds 1 and
        // "?page=x" answers 422. The text branches below test only for absence, so "?q=" binds the
        // empty text rather than the default.
        if (!raw || raw->empty()) {
          if (p.required) return not_bound(p.name);
          request.bind_int(p.name, p.default_int);
        } else if (auto value = parse_whole_number(*raw)) {
          request.bind_int(p.name, *value);
        } else {
          return not_bound(p.name);
        }
      } else if (!raw) {
        if (p.required) return not_bound(p.name);
        request.bind_text(p.name, p.default_text);
      } else {
        request.bind_text(p.name, *raw);
      }
    }
    return route->handler()(request);
  }

  // allowed is filled only by routes whose shape fitted, so a non-empty list means that the path
  // exists under other methods, and it becomes the Allow header, such as "GET, POST".
  if (!allowed.empty()) {
    Response r = refusal(405, "Niedozwolona metoda\n");
    r.add_header("Allow", allowed);
    return r;
  }
  return refusal(404, "Nie znaleziono\n");
}

}  // namespace kolvarine::web
