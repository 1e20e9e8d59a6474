// The application: the session layer, the middleware chain, the mounts and the route table.
// App::handle takes a request and always returns a response; the transport (server.hpp) and the
// tests both drive it that way.
//
// Order of one request, outermost first: the session layer (decodes the cookie before, writes it
// after), the middlewares in the order added, then routing: the mounts by prefix, then the routes in
// registration order. A path that matches a route with another method only answers 405; no match
// answers 404; a declared parameter that does not bind answers 422 before the handler runs; an
// exception from a handler or a middleware answers a plain 500 (and is logged).
#pragma once

#include "lib/web/http.hpp"
#include "lib/web/session.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kolvarine::web {

using Handler = std::function<Response(Request&)>;
using Next = std::function<Response(Request&)>;
using Middleware = std::function<Response(Request&, const Next&)>;

// A parameter a route declares; it is bound before the handler runs and read there with
// Request::arg / arg_int / upload.
struct Param {
  enum class Source { query, form, upload };
  Source source = Source::query;
  std::string name;
  bool integer = false;
  bool required = false;
  std::string default_text;
  std::int64_t default_int = 0;
};

// Text parameters: absent gives the default; a value sent empty stays the empty text.
Param query(std::string name, std::string fallback = {});
Param form(std::string name, std::string fallback = {});
Param form_required(std::string name);
// Whole-number parameters: a value that is not a whole number (optional sign, within 64 bits)
// refuses the request; absent or empty gives the default (or refuses when required).
Param query_int(std::string name, std::int64_t fallback);
Param form_int(std::string name, std::int64_t fallback);
Param form_int_required(std::string name);
// A file of a multipart body; always required.
Param upload(std::string name);

// A whole number in decimal with an optional sign; nullopt for anything else or on overflow.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

class Route {
 public:
  Route(std::string method, std::string path_template, Handler handler, std::vector<Param> params);

  // The largest request body this route reads (kDefaultBodyLimit unless set).
  Route& max_body(std::size_t bytes) {
    max_body_ = bytes;
    return *this;
  }
  // Marks a route whose handler never waits (no database, no file, no device): the transport
  // answers it on its I/O thread instead of handing it to a worker. Only for a template without
  // parameters.
  Route& never_blocks() {
    never_blocks_ = true;
    return *this;
  }
  bool is_never_blocking() const { return never_blocks_; }

  const std::string& method() const { return method_; }
  const std::string& path_template() const { return template_; }
  std::size_t body_limit() const { return max_body_; }
  const std::vector<Param>& params() const { return params_; }
  const Handler& handler() const { return handler_; }

  // Whether the path's segments (split once per request) have this route's shape; fills the raw
  // texts of the {name} segments.
  bool matches(const std::vector<std::string_view>& parts,
               std::vector<std::pair<std::string, std::string>>& captures) const;

 private:
  struct Segment {
    std::string text;  // fixed text, or the parameter name
    bool parameter = false;
  };
  std::string method_;
  std::string template_;
  std::vector<Segment> segments_;
  Handler handler_;
  std::vector<Param> params_;
  std::size_t max_body_ = kDefaultBodyLimit;
  bool never_blocks_ = false;
};

// The answer to an error that no handler caught, with the text its log line gives for the error.
struct ErrorAnswer {
  Response response;
  std::string log_text;
};
// Chooses that answer for the errors the application knows (nullopt: the plain 500 answer).
using ErrorPage = std::function<std::optional<ErrorAnswer>(const std::exception&, const Request&)>;

class App {
 public:
  // A mount takes every path equal to the prefix or below it ("/static", "/static/a.css"); the
  // request's mount_root is set to the prefix before the handler runs. A mount whose handler
  // never waits (it only names a file, which the transport streams) may be answered on the
  // transport's I/O thread.
  void mount(std::string prefix, Handler handler, bool never_blocks = false);

  // Registers a route; "{name}" segments are whole-number path parameters. Throws
  // std::invalid_argument for a malformed template.
  Route& route(std::string method, std::string path_template, Handler handler,
               std::vector<Param> params = {});
  Route& get(std::string path_template, Handler handler, std::vector<Param> params = {});
  Route& post(std::string path_template, Handler handler, std::vector<Param> params = {});

  // The registered routes, in registration order (the order routing tries them).
  const std::vector<std::unique_ptr<Route>>& routes() const { return routes_; }

  // Adds a middleware inside the session layer; the first added runs first.
  void use(Middleware middleware);

  // Adds the signed-cookie session layer around everything else.
  void set_session(SessionSettings settings);

  // The answer to an uncaught error; an ErrorPage that throws falls back to the plain answer.
  void set_error_page(ErrorPage page);

  // Runs one request through the whole application. Never throws.
  Response handle(Request& request) const;

  // Whether a request for `path` (decoded) with `method` reaches a route marked never_blocks:
  // the transport may then run handle() on its I/O thread.
  bool never_blocks(std::string_view method, std::string_view path) const;
  // The smallest body limit of any route (kDefaultBodyLimit at most): a body up to it is read
  // before the request is handled, a larger one only when the handler asks for it.
  std::size_t smallest_body_limit() const;

 private:
  struct Mount {
    std::string prefix;
    Handler handler;
    bool never_blocks = false;
  };
  Response dispatch(Request& request) const;
  Response run_chain(Request& request, std::size_t index) const;
  Response with_session(Request& request) const;

  std::vector<Mount> mounts_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> middlewares_;
  std::optional<SessionSettings> session_;
  ErrorPage error_page_;
};

}  // namespace kolvarine::web
