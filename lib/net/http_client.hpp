// HTTP and HTTPS client of the system's device interfaces, over libcurl.
//
// Every request gets a handle of its own (nothing of a connection is reused between requests);
// what one client object keeps between its requests is its cookie jar. Every network wait of a
// request (connecting with the TLS handshake, sending, each wait for data) is bounded by
// `timeout`; a body is read up to `max_body` bytes and the transfer ends there.
//
// Only http and https are spoken, also after a redirect; no proxy from the environment is used.
// The loopback guard (lib/net/guard.hpp) is applied to the address each connection is actually
// opened to, so neither a name nor a redirect can lead outside 127.0.0.0/8 while it is on.
#pragma once

#include "lib/json_text.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolvarine::net {

// A transport failure: name resolution, refused or timed-out connection, TLS failure, a
// protocol error, a destination refused by the loopback guard. An HTTP error status is not one.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class HttpAuth {
  none,
  basic,   // credentials sent with the first request
  digest,  // the server's 401 challenge answered once
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
  // Bound of every single network wait of a request.
  std::chrono::milliseconds timeout{6000};
  // Bound of the whole exchange, redirects included; zero means none.
  std::chrono::milliseconds total_timeout{0};
  bool follow_redirects = false;
  long max_redirects = 10;
  // Certificate and host-name verification of HTTPS servers.
  bool verify_tls = true;
  // Bytes of a body kept; a longer body is cut there and the response marked `truncated`.
  std::size_t max_body = 8u << 20;
  HttpAuth auth = HttpAuth::none;
  std::string user;
  std::string password;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response (after redirects), in the order received
  std::string body;     // raw bytes
  bool truncated = false;
  std::string url;  // the URL of the final response

  // First value of a header, the name compared without regard to case; "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The charset parameter of Content-Type, lower case; "" when none is declared.
  std::string charset() const;
  // The body as UTF-8 text: decoded from its declared charset, else read as UTF-8; bytes that
  // do not decode become U+FFFD.
  std::string text() const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpOptions& options() const { return options_; }

  // Each throws HttpError on a transport failure.
  HttpResponse get(const std::string& url, const HttpHeaders& headers = {});
  // Body sent as it is, with this Content-Type (none when empty).
  HttpResponse post(const std::string& url, std::string body, const std::string& content_type,
                    const HttpHeaders& headers = {});
  // application/x-www-form-urlencoded body of the fields, in order.
  HttpResponse post_form(const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& fields,
                         const HttpHeaders& headers = {});
  // application/json body in the usual compact-with-blanks form, non-ASCII escaped.
  HttpResponse post_json(const std::string& url, const ojson& value, const HttpHeaders& headers = {});
  HttpResponse send(const HttpRequest& request);

  // The cookies the jar holds, as "name=value" texts (for tests and diagnostics).
  std::vector<std::string> cookies() const;

 private:
  struct Jar;
  HttpOptions options_;
  std::unique_ptr<Jar> jar_;
};

// "a=1&b=x%20y": each name and value percent-encoded (unreserved characters kept).
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// Bytes in `charset` (any name ICU knows; empty or unknown means UTF-8) as UTF-8 text, with
// U+FFFD for what does not decode.
std::string decode_text(std::string_view bytes, std::string_view charset);

// Test hook: connections to (host, port) of every client go to 127.0.0.1:loopback_port
// instead, while the URL (and so the Host header and TLS name) stays as it was.
void add_test_connect_to(const std::string& host, int port, int loopback_port);
void clear_test_connect_to();

}  // namespace kolvarine::net
