/*
 * Turns what a client sent into parameters, uploads and paths, and builds the responses that go
 * back. A target is split and decoded as soon as it is set, while the body waits until body(),
 * form(), files(), file() or json() first asks for it and is then kept. Form parsing fills the
 * fields and the uploads together in one pass, whichever of the two is asked for first. Malformed
 * multipart input and oversized bodies surface as HttpError with a 4xx status. On the response
 * side, header text from callers passes a control-character check or is percent-encoded before it
 * is stored.
 */
#include "lib/web/http.hpp"

#include "lib/utf8.hpp"

#include <Poco/Exception.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

namespace kolvarine::web {

namespace {

// Touches A to Z only, so the result does not depend on the locale and bytes of UTF-8 sequences
// pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives 0 to 15, or -1 for anything that is not a hex digit; percent_decode relies on the negative
// value to leave a broken escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC5 would be negative there and
// count as below 0x20. Tab, CR and LF are all controls here.
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The media type without parameters, lower case ("multipart/form-data").
std::string bare_media_type(std::string_view content_type) {
  std::string out;
  for (char c : content_type) {
    if (c == ';') break;
    if (c != ' ' && c != '\t') out += ascii_lower(c);
  }
  return out;
}

// One parameter of a part's Content-Disposition as sent. Poco's splitter trims blanks off the end of
// every value, even inside quotes; a file name keeps them, so that "x.png " has the extension ".png ".
// Quotes and backslash escapes are read as the splitter reads them; blanks outside quotes are dropped.
std::optional<std::string> disposition_param(std::string_view header, std::string_view wanted) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The first ';' ends the disposition type itself ("form-data"); a header without one has no
  // parameters and the loop is not entered.
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;  // past the ';'
    while (i < header.size() && blank(header[i])) ++i;
    std::string name;
    while (i < header.size() && header[i] != '=' && header[i] != ';') name += ascii_lower(header[i++]);
    while (!name.empty() && blank(name.back())) name.pop_back();
    if (i < header.size() && header[i] == '=') ++i;
    while (i < header.size() && blank(header[i])) ++i;
    std::string value;
    // Trimming stops at this length. For filename="x.png " the closing quote sets it to 6, so the
    // blank stays; for an unquoted x.png followed by a blank it is still 0 and the value shrinks
    // to 5 characters.
    std::size_t quoted_end = 0;  // blanks up to here came from inside quotes
    while (i < header.size() && header[i] != ';') {
      if (header[i] == '"') {
        ++i;
        // Reading up to the closing quote here keeps a ';' inside quotes part of the value, where
        // the outer loop would end the parameter at it.
        while (i < header.size() && header[i] != '"') {
          // Skips the backslash and takes the next character literally, so \" adds a quote without
          // closing the string. A backslash at the very end of the header has nothing to escape
          // and is dropped.
          if (header[i] == '\\' && ++i == header.size()) break;
          value += header[i++];
        }
        // Steps over the closing quote; when the quote is missing, i is already at the end and
        // must not move past it.
        if (i < header.size()) ++i;
        quoted_end = value.size();
      } else {
        if (header[i] == '\\' && ++i == header.size()) break;
        value += header[i++];
      }
    }
    while (value.size() > quoted_end && blank(value.back())) value.pop_back();
    // Names were lower-cased while reading, so wanted has to be given in lower case. The first
    // parameter of that name wins.
    if (name == wanted) return value;
  }
  return std::nullopt;
}

// Appends each part to fields or files in body order. The content type must arrive as the client
// sent it, since the boundary is compared with the body byte for byte and lower-casing it would
// break the match.
void parse_multipart(const std::string& body, std::string_view content_type, Params& fields,
                     std::vector<UploadedFile>& files) {
  std::string type;
  Poco::Net::NameValueCollection params;
  Poco::Net::MessageHeader::splitParameters(std::string(content_type), type, params);
  const std::string boundary = params.get("boundary", "");
  if (boundary.empty()) throw HttpError(400, "multipart body without boundary");
  std::istringstream in(body);
  try {
    Poco::Net::MultipartReader reader(in, boundary);
    while (reader.hasNextPart()) {
      Poco::Net::MessageHeader part_header;
      reader.nextPart(part_header);
      std::string disposition;
      Poco::Net::NameValueCollection disp_params;
      Poco::Net::MessageHeader::splitParameters(part_header.get("Content-Disposition", ""), disposition,
                                                disp_params);
      std::ostringstream data;
      // Copies the part up to its boundary, which also moves the underlying stream forward to
      // where the next part is looked for.
      data << reader.stream().rdbuf();
      const std::string name = disp_params.get("name", "");
      // The presence of a filename parameter makes a part an upload, even when the name is empty,
      // as browsers send it for a file input left blank.
      if (disp_params.has("filename")) {
        const std::string disp_header = part_header.get("Content-Disposition", "");
        files.push_back(UploadedFile{name, disposition_param(disp_header, "filename").value_or(""),
                                     part_header.get("Content-Type", "application/octet-stream"),
                                     std::move(data).str()});
      } else {
        // Text fields are repaired to valid UTF-8 like urlencoded ones; the bytes of an upload
        // above are kept as received.
        fields.add(name, utf8::decode_replace(std::move(data).str()));
      }
      // A body that ends before its closing boundary: the reader would offer the same empty
      // part at the end of the text again and again.
      if (reader.hasNextPart() && in.rdbuf()->sgetc() == std::char_traits<char>::eof())
        throw HttpError(400, "malformed multipart body: no closing boundary");
    }
  } catch (const Poco::Exception& e) {
    // Translates the library's parse errors into a 400, because the fault lies in what the client
    // sent.
    throw HttpError(400, "malformed multipart body: " + e.displayText());
  }
}

// Replaces byte by byte, so a two-byte letter gives two underscores: "zdjęcie.jpg" becomes
// "zdj__cie.jpg". Quotes and backslashes have to go because the result is placed inside a quoted
// string.
std::string ascii_fallback(std::string_view filename) {
  std::string out;
  for (char c : filename) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u >= 0x7f || c == '"' || c == '\\' || c == '/') ? '_' : c;
  }
  return out;
}

// Percent-encodes the UTF-8 bytes for the extended filename* parameter: "ó" (C3 B3) becomes
// "%C3%B3".
std::string rfc5987(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

}  // namespace

// Header names are compared without regard to ASCII case; the size check first keeps b[i] in
// range.
bool header_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// An escape is decoded only if two hex digits follow; otherwise the '%' stays as text, so "%zz"
// and a trailing "%4" come out unchanged. Decoded bytes are not scanned again: "%2541" gives
// "%41". The result may hold NUL or invalid UTF-8.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

// Keeps order, duplicates and empty names: "a&b=&=&&a=2" gives a="", b="", ""="" and a="2", with
// only the empty piece between the two '&' skipped.
Params parse_urlencoded(std::string_view text) {
  Params params;
  std::size_t start = 0;
  // Using <= lets start equal the size after a trailing '&'; that last piece is empty and skipped,
  // and start then passes the size and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      // Splitting comes before decoding, so "%26" and "%3D" end up inside a name or value instead
      // of acting as separators. UTF-8 repair comes last, since one character may be spread over
      // several escapes.
      params.add(utf8::decode_replace(percent_decode(name, true)),
                 utf8::decode_replace(percent_decode(value, true)));
    }
    start = end + 1;
  }
  return params;
}

// ---- Params

void Params::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

bool Params::has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == name; });
}

// With duplicates the first value wins; get_all returns them all in the order they were added. An
// empty value still counts as present.
std::optional<std::string> Params::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string Params::get_or(std::string_view name, std::string_view fallback) const {
  auto v = get(name);
  return v ? *v : std::string(fallback);
}

std::vector<std::string> Params::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

// ---- Request

Request Request::make(std::string method, std::string_view target, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers) {
  Request req;
  req.set_target(std::move(method), target);
  req.headers = std::move(headers);
  req.peer_address = "127.0.0.1";
  auto shared = std::make_shared<std::string>(std::move(body));
  // The text is held by shared pointer, so copies of this lambda share it, and each call returns a
  // fresh copy. A body of exactly the limit is accepted.
  req.body_source_ = [shared](std::size_t limit) {
    if (shared->size() > limit) throw HttpError(413, "request body over the limit");
    return *shared;
  };
  return req;
}

void Request::set_target(std::string m, std::string_view t) {
  method = std::move(m);
  target = std::string(t);
  // Only the first '?' splits: "/f?q=1?x" has the path "/f" and the query string "q=1?x".
  // Splitting before decoding keeps a "%3F" within the path.
  const std::size_t q = t.find('?');
  const std::string_view raw_path = t.substr(0, q);
  query_string = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  // Decoded once: "%2e%2e" becomes "..", which the mounts then refuse; it is never decoded again.
  path = percent_decode(raw_path, false);
  // The query is parsed from its raw form because parse_urlencoded does its own decoding, with '+'
  // as a blank; in the path a '+' stays a plus.
  query_ = parse_urlencoded(query_string);
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (header_name_equal(k, name)) return v;
  }
  return std::nullopt;
}

// Reads the source once and serves the stored text afterwards, so the limit has to be set before
// the first successful read. If the source throws, body_ stays unset and the next call asks it
// again.
const std::string& Request::body() {
  if (!body_) body_ = body_source_ ? body_source_(body_limit_) : std::string();
  return *body_;
}

// Runs once per request and is what keeps form() and files() consistent with each other. Any other
// content type, or none, leaves an empty form without reading the body.
void Request::parse_form() {
  if (form_) return;
  Params fields;
  const std::string content_type = header("Content-Type").value_or("");
  const std::string type = bare_media_type(content_type);
  if (type == "application/x-www-form-urlencoded") {
    fields = parse_urlencoded(body());
  } else if (type == "multipart/form-data") {
    parse_multipart(body(), content_type, fields, files_);
  }
  // Set last, so a parse that throws does not mark the form as done; it also guarantees a value
  // for form() to dereference.
  form_ = std::move(fields);
}

const Params& Request::form() {
  parse_form();
  return *form_;
}

const std::vector<UploadedFile>& Request::files() {
  parse_form();
  return files_;
}

// Returns the first upload of that field, or null. The pointer leads into files_, which the
// request owns.
const UploadedFile* Request::file(std::string_view field) {
  for (const auto& f : files()) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

// Does not look at the Content-Type. Unparsable text gives nullopt, while an HttpError from
// reading the body passes through to the caller.
std::optional<ojson> Request::json() {
  auto value = try_parse_json(body());
  if (!value) return std::nullopt;
  return value;
}

namespace {
// Shared lookup behind the accessors for declared parameters. A missing name means that the
// handler and its route declaration disagree, hence out_of_range and not a client error. The
// reference points into the map.
template <typename Map>
const auto& bound(const Map& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end()) throw std::out_of_range("parameter not declared by the route: " + std::string(name));
  return it->second;
}
}  // namespace

std::int64_t Request::path_int(std::string_view name) const { return bound(path_ints_, name); }
const std::string& Request::arg(std::string_view name) const { return bound(texts_, name); }
std::int64_t Request::arg_int(std::string_view name) const { return bound(ints_, name); }
const UploadedFile& Request::upload(std::string_view name) const { return bound(uploads_, name); }

// ---- Response

Response Response::html(std::string html, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(html);
  return r;
}

Response Response::text(std::string text, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response Response::json(const ojson& value, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = to_json_text(value);
  return r;
}

// Existing '%' signs pass through, so a location that is already encoded is not encoded twice. A
// blank becomes "%20", and CR and LF become "%0D" and "%0A", so they cannot split the header; this
// is why Location is stored without going through add_header.
Response Response::redirect(std::string_view location, int status) {
  static const char* hex = "0123456789ABCDEF";
  std::string safe;
  for (char c : location) {
    const auto u = static_cast<unsigned char>(c);
    // A backslash is no URL character, and browsers read "/\host" as "//host", another site.
    if (u <= 0x20 || u >= 0x7f || c == '\\') {
      safe += '%';
      safe += hex[u >> 4];
      safe += hex[u & 15];
    } else {
      safe += c;
    }
  }
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(safe));
  return r;
}

// The file name may hold any bytes, since content_disposition replaces or encodes them, but a
// control character in content_type makes add_header throw.
Response Response::download(std::string bytes, std::string_view filename, std::string content_type,
                            Disposition disposition) {
  Response r;
  r.add_header("Content-Type", std::move(content_type));
  r.add_header("Content-Disposition", content_disposition(filename, disposition));
  r.body = std::move(bytes);
  return r;
}

// Stores the path and size and leaves body empty, so the contents are not loaded here. An empty
// filename leaves out the Content-Disposition header.
Response Response::send_file(const std::filesystem::path& path, std::string content_type,
                             std::string_view filename, Disposition disposition) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The error_code overloads keep filesystem failures from throwing their own exceptions: a
  // missing path and a directory both end as 404.
  if (ec || !std::filesystem::is_regular_file(path, ec)) throw HttpError(404, "file not found");
  Response r;
  r.add_header("Content-Type", std::move(content_type));
  if (!filename.empty()) r.add_header("Content-Disposition", content_disposition(filename, disposition));
  r.file = std::make_shared<std::filesystem::path>(path);
  r.file_size = size;
  return r;
}

// Refuses CR and LF, which would let a value start a new header line, and a ':' in the name, which
// would shift where the value begins. Appends without replacing, so Set-Cookie can occur several
// times.
Response& Response::add_header(std::string name, std::string value) {
  if (name.empty() || has_control(name) || has_control(value) || name.find(':') != std::string::npos) {
    throw std::invalid_argument("header with a control character: " + name);
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Removes every header of that name, in whatever case it was written, so exactly one remains after
// the add.
Response& Response::set_header(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& kv) { return header_name_equal(kv.first, name); });
  return add_header(std::move(name), std::move(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (header_name_equal(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Response::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (header_name_equal(k, name)) out.push_back(v);
  }
  return out;
}

// Gives the full body whichever way the response was built, loading a file response into memory
// whole; binary mode keeps its bytes unaltered.
std::string Response::body_bytes() const {
  if (!file) return body;
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// Writes the plain name for every client and adds the encoded one only when the plain form lost
// something: "żuk.png" gives filename="__uk.png"; filename*=UTF-8''%C5%BCuk.png.
std::string content_disposition(std::string_view filename, Disposition disposition) {
  std::string out = disposition == Disposition::inline_ ? "inline" : "attachment";
  out += "; filename=\"" + ascii_fallback(filename) + "\"";
  // This test has to mirror ascii_fallback: a character replaced there but accepted here would
  // lose its original form without a filename* to carry it.
  const bool ascii = std::all_of(filename.begin(), filename.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != '/';
  });
  if (!ascii) out += "; filename*=UTF-8''" + rfc5987(filename);
  return out;
}

std::string media_type_for(const std::filesystem::path& path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "application/xml"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".db", "application/octet-stream"},
  };
  // Only the last extension counts, so "a.tar.gz" is looked up as ".gz". Lower-casing makes ".JPG"
  // match, and a name without an extension falls to application/octet-stream.
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// An unlisted status gives an empty phrase. The views refer to string literals and stay valid for
// the whole run.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 408:
      return "Request Timeout";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace kolvarine::web
