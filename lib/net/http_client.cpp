#include "lib/net/http_client.hpp"

#include "lib/net/curl_common.hpp"
#include "lib/net/guard.hpp"
#include "lib/utf8.hpp"

#include <curl/curl.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <tuple>

namespace kolvarine::net {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_http(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Slist {
  curl_slist* list = nullptr;
  Slist() = default;
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& s) {
    if (curl_slist* n = curl_slist_append(list, s.c_str())) list = n;
  }
};

// Process-wide redirections of the test hook. `list` is the libcurl form of `entries`, made
// when they change: a request takes it as it is, instead of building it each time.
struct ConnectTo {
  std::mutex mu;
  std::vector<std::string> entries;  // "HOST:PORT:127.0.0.1:PORT2"
  std::shared_ptr<const Slist> list;
  void rebuild() {
    auto made = std::make_shared<Slist>();
    for (const auto& e : entries) made->add(e);
    list = made->list ? std::move(made) : nullptr;
  }
};
ConnectTo& connect_to() {
  static ConnectTo* c = new ConnectTo();
  return *c;
}

using detail::CurlGuard;

// State of one transfer shared with libcurl's callbacks.
struct Transfer : CurlGuard {
  HttpResponse* response = nullptr;
  std::size_t cap = 0;
  bool cut = false;  // the body reached the cap and the transfer was ended on purpose
  Clock::time_point last_activity = Clock::now();
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  t->last_activity = Clock::now();
  std::string& body = t->response->body;
  const std::size_t room = t->cap > body.size() ? t->cap - body.size() : 0;
  if (len > room) {
    body.append(data, room);
    t->cut = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR, recognised by `cut`
  }
  body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  t->last_activity = Clock::now();
  std::string_view line(data, len);
  HttpHeaders& headers = t->response->headers;
  if (line.substr(0, 5) == "HTTP/") {
    headers.clear();  // each response (interim, redirect, final) starts over
    return len;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Obsolete line folding: continues the previous value.
    if (!headers.empty()) {
      const auto more = trim_http(line);
      if (!more.empty()) headers.back().second += " " + std::string(more);
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  headers.emplace_back(std::string(trim_http(line.substr(0, colon))),
                       std::string(trim_http(line.substr(colon + 1))));
  return len;
}

// Every socket libcurl opens passes here: the guard sees the address actually connected to,
// after name resolution and after every redirect; sockets are close-on-exec so parallel child
// processes never inherit them.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* a) {
  auto* t = static_cast<CurlGuard*>(user);
  if (loopback_only()) {
    bool allowed = false;
    if (a->family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&a->addr);
      allowed = destination_allowed(static_cast<unsigned int>(ntohl(sin->sin_addr.s_addr)));
    }
    if (!allowed) {
      t->guarded = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Called before libcurl resolves the host of the request or of a redirect: while the guard is on,
// a name is never looked up (the query itself would leave the machine), unless the test hook maps
// that host to a loopback port.
int on_resolver_start(void*, void*, void* user) {
  auto* t = static_cast<CurlGuard*>(user);
  if (!loopback_only()) return 0;
  char* url = nullptr;
  curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &url);
  std::string host;
  if (url) {
    if (CURLU* u = curl_url()) {
      char* h = nullptr;
      if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
        host = h;
      }
      curl_free(h);
      curl_url_cleanup(u);
    }
  }
  if (!host.empty() && name_lookup_allowed(host)) return 0;
  {
    auto& c = connect_to();
    std::lock_guard<std::mutex> lock(c.mu);
    for (const auto& e : c.entries) {
      if (!host.empty() && e.compare(0, host.size() + 1, host + ":") == 0) return 0;
    }
  }
  t->guarded = true;
  return 1;
}

int curl_ms(std::chrono::milliseconds ms) {
  return static_cast<int>(std::clamp<long long>(ms.count(), 1, 24LL * 3600 * 1000));
}

// Everything that moves while a transfer makes progress; a change counts as activity.
using Progress = std::tuple<curl_off_t, curl_off_t, curl_off_t, curl_off_t, long>;
Progress progress_of(CURL* h) {
  curl_off_t connect = 0, app = 0, up = 0, down = 0;
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &app);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  return {connect, app, up, down, redirects};
}

}  // namespace

// --- response ------------------------------------------------------------------------------

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool HttpResponse::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return iequals(kv.first, name); });
}

std::string HttpResponse::charset() const {
  const std::string type = header("Content-Type");
  std::string lower(type);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t pos = 0;
  while ((pos = lower.find(';', pos)) != std::string::npos) {
    ++pos;
    std::string_view param = trim_http(std::string_view(lower).substr(pos));
    if (param.substr(0, 8) != "charset=") continue;
    param.remove_prefix(8);
    const auto end = param.find(';');
    param = trim_http(param.substr(0, end));
    if (param.size() >= 2 && (param.front() == '"' || param.front() == '\''))
      param = param.substr(1, param.size() - 2);
    return std::string(param);
  }
  return {};
}

std::string HttpResponse::text() const { return decode_text(body, charset()); }

std::string decode_text(std::string_view bytes, std::string_view charset) {
  const std::string cs(charset);
  if (cs.empty() || iequals(cs, "utf-8") || iequals(cs, "utf8")) return utf8::decode_replace(bytes);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(cs.c_str(), &status);
  if (U_FAILURE(status) || !conv) return utf8::decode_replace(bytes);
  icu::UnicodeString u(bytes.data(), static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX)),
                       conv, status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return utf8::decode_replace(bytes);
  std::string out;
  u.toUTF8String(out);
  return utf8::decode_replace(out);  // lone surrogates of a broken source become U+FFFD too
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto enc = [](const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        o += static_cast<char>(c);
      } else if (c == ' ') {
        o += '+';
      } else {
        o += '%';
        o += hex[c >> 4];
        o += hex[c & 15];
      }
    }
    return o;
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += enc(k) + "=" + enc(v);
  }
  return out;
}

void detail::curl_global() { global_init(); }

curl_slist* detail::apply_common(CURL* h, CurlGuard* guard) {
  guard->handle = h;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, guard);
  curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, on_resolver_start);
  curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, guard);
  curl_slist* list = nullptr;
  auto& c = connect_to();
  std::lock_guard<std::mutex> lock(c.mu);
  for (const auto& e : c.entries) {
    if (curl_slist* n = curl_slist_append(list, e.c_str())) list = n;
  }
  if (list) curl_easy_setopt(h, CURLOPT_CONNECT_TO, list);
  return list;
}

void add_test_connect_to(const std::string& host, int port, int loopback_port) {
  auto& c = connect_to();
  std::lock_guard<std::mutex> lock(c.mu);
  c.entries.push_back(host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(loopback_port));
  c.rebuild();
}

void clear_test_connect_to() {
  auto& c = connect_to();
  std::lock_guard<std::mutex> lock(c.mu);
  c.entries.clear();
  c.rebuild();
}

// --- client --------------------------------------------------------------------------------

// The cookie jar: a libcurl share object holding the cookies of every request of one client.
struct HttpClient::Jar {
  CURLSH* share = nullptr;
  std::mutex mu;
  Jar() {
    global_init();
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data, curl_lock_access, void* u) { static_cast<Jar*>(u)->mu.lock(); });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data, void* u) { static_cast<Jar*>(u)->mu.unlock(); });
  }
  ~Jar() {
    if (share) curl_share_cleanup(share);
  }
};

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)), jar_(std::make_unique<Jar>()) {}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::get(const std::string& url, const HttpHeaders& headers) {
  return send({"GET", url, headers, std::nullopt});
}

HttpResponse HttpClient::post(const std::string& url, std::string body, const std::string& content_type,
                              const HttpHeaders& headers) {
  HttpRequest r{"POST", url, headers, std::move(body)};
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
  return send(r);
}

HttpResponse HttpClient::post_form(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& fields,
                                   const HttpHeaders& headers) {
  return post(url, form_encode(fields), "application/x-www-form-urlencoded", headers);
}

HttpResponse HttpClient::post_json(const std::string& url, const ojson& value, const HttpHeaders& headers) {
  return post(url, to_json_text(value, true), "application/json", headers);
}

std::vector<std::string> HttpClient::cookies() const {
  std::vector<std::string> out;
  CURL* h = curl_easy_init();
  if (!h) return out;
  curl_easy_setopt(h, CURLOPT_SHARE, jar_->share);
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
    // Netscape cookie-file lines: domain, tailmatch, path, secure, expires, name, value.
    for (curl_slist* l = list; l; l = l->next) {
      std::string line(l->data);
      std::vector<std::string> f;
      std::size_t pos = 0, tab;
      while ((tab = line.find('\t', pos)) != std::string::npos) {
        f.push_back(line.substr(pos, tab - pos));
        pos = tab + 1;
      }
      f.push_back(line.substr(pos));
      if (f.size() >= 7) out.push_back(f[5] + "=" + f[6]);
    }
    curl_slist_free_all(list);
  }
  curl_easy_cleanup(h);
  return out;
}

namespace {

// The multi handle that drives this thread's transfers, made once per thread: making one per
// request costs a socket pair and a few tables each time. It holds no connection between
// requests (each easy handle forbids reuse) and no answer; it keeps the parsed certificate
// store, so HTTPS requests do not read the CA bundle each time.
CURLM* thread_multi() {
  struct Owned {
    CURLM* multi = curl_multi_init();
    ~Owned() {
      if (multi) curl_multi_cleanup(multi);
    }
  };
  thread_local Owned owned;
  return owned.multi;
}

}  // namespace

HttpResponse HttpClient::send(const HttpRequest& request) {
  global_init();
  HttpResponse response;
  Transfer t;
  t.response = &response;
  t.cap = options_.max_body;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  CURLM* multi = thread_multi();
  if (!easy || !multi) throw HttpError("cannot create an HTTP handle");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // devices are reached directly, never through a proxy
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Every request on a connection of its own, closed after it, with a full TLS handshake.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(curl_ms(options_.timeout)));
  if (options_.total_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(curl_ms(options_.total_timeout)));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L);  // 301/302/303 after a POST go on as GET, like browsers
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options_.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options_.verify_tls ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, static_cast<CurlGuard*>(&t));
  t.handle = h;
  curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, on_resolver_start);
  curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, static_cast<CurlGuard*>(&t));
  if (jar_->share) {
    curl_easy_setopt(h, CURLOPT_SHARE, jar_->share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read from disk
  }
  if (options_.auth != HttpAuth::none) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH,
                     static_cast<long>(options_.auth == HttpAuth::basic ? CURLAUTH_BASIC : CURLAUTH_DIGEST));
    curl_easy_setopt(h, CURLOPT_USERNAME, options_.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, options_.password.c_str());
  }

  Slist headers;
  for (const auto& [k, v] : request.headers) headers.add(v.empty() ? k + ";" : k + ": " + v);
  headers.add("Expect:");  // no 100-continue round trip before a body
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  // Held until the transfer ends: libcurl reads the list, it does not copy it.
  std::shared_ptr<const Slist> redirections;
  {
    auto& c = connect_to();
    std::lock_guard<std::mutex> lock(c.mu);
    redirections = c.list;
  }
  if (redirections) curl_easy_setopt(h, CURLOPT_CONNECT_TO, redirections->list);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }

  // The multi interface lets this loop end the transfer as soon as nothing has moved for
  // `timeout`: libcurl's own low-speed limit only counts whole seconds.
  if (curl_multi_add_handle(multi, h) != CURLM_OK) throw HttpError("cannot start an HTTP transfer");
  // Taken out of the thread's multi handle on every path, before the easy handle goes.
  struct Attached {
    CURLM* multi;
    CURL* easy;
    ~Attached() { curl_multi_remove_handle(multi, easy); }
  } attached{multi, h};
  Progress seen = progress_of(h);
  bool idle_expired = false;
  int running = 1;
  while (running) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (!running) break;
    const Progress now = progress_of(h);
    if (now != seen) {
      seen = now;
      t.last_activity = std::max(t.last_activity, Clock::now());
    }
    const auto idle = Clock::now() - t.last_activity;
    if (idle >= options_.timeout) {
      idle_expired = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout - idle);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(left.count(), 1, 50)), nullptr);
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
      result = msg->data.result;
      done = true;
    }
  }

  // libcurl's own time limits (connecting, the whole exchange) fail as a wait over its limit does.
  if (idle_expired || result == CURLE_OPERATION_TIMEDOUT)
    throw HttpError("timed out waiting for " + request.url);
  if (!done) throw HttpError("transfer of " + request.url + " did not complete");
  if (t.guarded) throw HttpError("destination refused by the loopback guard: " + request.url);
  if (result == CURLE_WRITE_ERROR && t.cut) {
    response.truncated = true;
  } else if (result != CURLE_OK) {
    throw HttpError(std::string(errbuf[0] ? errbuf : curl_easy_strerror(result)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  char* final_url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url)
    response.url = final_url;
  return response;
}

}  // namespace kolvarine::net
