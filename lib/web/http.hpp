// The request and response of the web layer. Both are plain values: the transport (server.hpp)
// fills a Request from a socket and writes the Response back; tests build a Request with
// Request::make and read the Response directly, with no socket involved.
#pragma once

#include "lib/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolvarine::web {

// Bodies larger than this are refused with 413 unless the route or the handler allows more.
inline constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;

// An error with the HTTP status it is answered with (413 for a body over the limit, 400 for a
// malformed body). The application turns it into a plain answer with that status.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Ordered multi-map of text fields (query string, form body). An absent field and a field sent
// with an empty value are different: get() gives nullopt for the first and "" for the second.
class Params {
 public:
  void add(std::string name, std::string value);
  bool has(std::string_view name) const;
  // The first value of the field, or nullopt when the field was not sent.
  std::optional<std::string> get(std::string_view name) const;
  std::string get_or(std::string_view name, std::string_view fallback) const;
  // Every value of a repeated field, in the order sent.
  std::vector<std::string> get_all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// One file part of a multipart/form-data body.
struct UploadedFile {
  std::string field;         // form field name
  std::string filename;      // as the client sent it (may be empty); never a path to trust
  std::string content_type;  // as the client sent it
  std::string data;          // the bytes
};

// Header names compare without regard to case (RFC 9110).
bool header_name_equal(std::string_view a, std::string_view b);

// Percent-decoding; `plus_is_space` for form and query encoding. A malformed escape is kept as it is.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Parses application/x-www-form-urlencoded text (also the query string). Values are made valid
// UTF-8 (invalid sequences become U+FFFD); a name without "=" is present with the empty value.
Params parse_urlencoded(std::string_view text);

class Request {
 public:
  // Where the body comes from: called once, with the limit in force, and returns the whole body
  // or throws HttpError(413). In-process requests hold their body as text.
  using BodySource = std::function<std::string(std::size_t limit)>;

  // A request as a client would send it: `target` is the path with an optional query string
  // ("/a/b?x=1"), percent-encoded as on the wire.
  static Request make(std::string method, std::string_view target, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {});

  // Fills method, target, path and query from the request line; the transport uses it too.
  void set_target(std::string method, std::string_view target);
  void set_body_source(BodySource source) { body_source_ = std::move(source); }

  std::string method;        // "GET", "POST" ...
  std::string target;        // the raw request target
  std::string path;          // the target's path, percent-decoded once; what routes and mounts match
  std::string query_string;  // the raw text after "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string peer_address;  // the client's IP address
  // The prefix of the mount that serves this request ("" for routes).
  std::string mount_root;
  // The decoded session (a JSON object, empty when there is none); handlers change it in place.
  ojson session = ojson::object();

  // The first header of that name, or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // Query parameters, from the query string only.
  const Params& query() const { return query_; }

  // The largest body that will be read; set it before the body is first read.
  void set_body_limit(std::size_t limit) { body_limit_ = limit; }
  std::size_t body_limit() const { return body_limit_; }
  bool body_read() const { return body_.has_value(); }
  // The whole body, read on first use. Throws HttpError(413) when it is over the limit.
  const std::string& body();
  // Form fields of an application/x-www-form-urlencoded or multipart/form-data body (empty for
  // any other body). Throws HttpError(400) for a malformed multipart body, 413 as body().
  const Params& form();
  // Files of a multipart/form-data body, in the order sent.
  const std::vector<UploadedFile>& files();
  // The first uploaded file of that field, or nullptr.
  const UploadedFile* file(std::string_view field);
  // The body as JSON, or nullopt when it is not JSON text.
  std::optional<ojson> json();

  // Values bound from the route's declared parameters (app.hpp), available in the handler.
  // Each throws std::out_of_range for a name the route did not declare.
  std::int64_t path_int(std::string_view name) const;
  const std::string& arg(std::string_view name) const;
  std::int64_t arg_int(std::string_view name) const;
  const UploadedFile& upload(std::string_view name) const;

  // Used by the router while binding.
  void bind_path_int(std::string name, std::int64_t value) { path_ints_[std::move(name)] = value; }
  void bind_text(std::string name, std::string value) { texts_[std::move(name)] = std::move(value); }
  void bind_int(std::string name, std::int64_t value) { ints_[std::move(name)] = value; }
  void bind_upload(std::string name, UploadedFile file) { uploads_[std::move(name)] = std::move(file); }

 private:
  void parse_form();

  Params query_;
  BodySource body_source_;
  std::size_t body_limit_ = kDefaultBodyLimit;
  std::optional<std::string> body_;
  std::optional<Params> form_;
  std::vector<UploadedFile> files_;
  std::map<std::string, std::int64_t, std::less<>> path_ints_;
  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, std::int64_t, std::less<>> ints_;
  std::map<std::string, UploadedFile, std::less<>> uploads_;
};

enum class Disposition { inline_, attachment };

struct Response {
  int status = 200;
  // Every header but Content-Length, which the transport writes from the body.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A file body streamed by the transport instead of `body` (static files, downloads).
  std::shared_ptr<std::filesystem::path> file;
  std::uintmax_t file_size = 0;

  static Response html(std::string html, int status = 200);
  static Response text(std::string text, int status = 200);
  // JSON in the system's text form (member order kept), media type application/json.
  static Response json(const ojson& value, int status = 200);
  // A redirect (303 by default). Control characters, spaces, backslashes and non-ASCII bytes of
  // the target are percent-encoded, so nothing but visible ASCII reaches the Location header and
  // a browser cannot turn "/\host" into another site's address.
  static Response redirect(std::string_view location, int status = 303);
  // In-memory download with Content-Disposition.
  static Response download(std::string bytes, std::string_view filename, std::string content_type,
                           Disposition disposition = Disposition::attachment);
  // A file on disk, streamed; Content-Disposition when a filename is given. Throws HttpError(404)
  // when the file cannot be read.
  static Response send_file(const std::filesystem::path& path, std::string content_type,
                            std::string_view filename = {},
                            Disposition disposition = Disposition::attachment);

  // Adds a header; throws std::invalid_argument when the name or value holds a control character
  // (a CR/LF in a value would split the header).
  Response& add_header(std::string name, std::string value);
  // Replaces every header of that name.
  Response& set_header(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_all(std::string_view name) const;
  // The body's bytes: `body`, or the file's content (for tests).
  std::string body_bytes() const;
};

// The Content-Disposition value for a file name: an ASCII fallback in filename= and the exact
// UTF-8 name in filename*= (RFC 6266).
std::string content_disposition(std::string_view filename, Disposition disposition);

// The media type for a file name by its extension ("application/octet-stream" when unknown).
std::string media_type_for(const std::filesystem::path& path);

// The standard reason phrase of a status.
std::string_view reason_phrase(int status);

}  // namespace kolvarine::web
