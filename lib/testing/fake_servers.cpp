/*
 * Runs small servers on the loopback interface inside the test process: HTTP with optional TLS,
 * and a bare TCP listener that counts connections. The HTTP server's accept thread starts one
 * worker thread per connection; the worker reads a single request, records it, calls the handler,
 * sends the reply and closes. A mutex guards the recorded requests and the worker list, and a stop
 * flag ends the accept loop and cuts reply delays short. Shutdown joins the accept thread before
 * the workers, so the list can no longer grow while it is walked.
 */
#include "lib/testing/fake_servers.hpp"

#include "lib/web/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

namespace kolvarine::testing {

namespace {

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a listening descriptor that the caller must close, and stores the chosen port in `port`.
// Ignoring SIGPIPE applies to the whole process; TLS writes depend on it, since SSL_write has no
// counterpart to the MSG_NOSIGNAL flag of plain sends.
int listen_loopback(int& port) {
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-reply must not end the test binary
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, so tests running in parallel do not collide;
  // getsockname then reads back which it was.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Waits up to 50 ms for a connection; -1 when none came.
int accept_some(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  // The short wait brings the accept loop back to its stop flag about every 50 ms. A poll error is
  // treated like a timeout.
  if (::poll(&p, 1, 50) <= 0) return -1;
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// One self-signed certificate for 127.0.0.1 per test process.
struct Certificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Certificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // X.509 versions are encoded from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Using the subject as issuer and signing with the certificate's own key makes it self-signed.
    // The signature covers the fields set above, so signing comes last.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
};
// Built on first use, which the language makes thread-safe for a local static, and never freed, so
// it outlives any server that uses it.
const Certificate& certificate() {
  static Certificate* c = new Certificate();
  return *c;
}

// A connection, plain or TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  // Both branches give zero or less at the end of the stream, on an error and on a timeout, so
  // callers need only one test.
  long read(char* buf, int n) {
    return ssl ? SSL_read(ssl, buf, n) : ::recv(fd, buf, static_cast<size_t>(n), 0);
  }
  bool write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // Capped at 64 KiB so the length fits the int that SSL_write takes: 150000 bytes go out as
      // at most 65536, 65536 and 18928. A call may accept less, so the offset advances by what was
      // really written.
      const int chunk = static_cast<int>(std::min<std::size_t>(s.size() - off, 1 << 16));
      const long w =
          ssl ? SSL_write(ssl, s.data() + off, chunk) : ::send(fd, s.data() + off, chunk, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }
};

}  // namespace

// The first match wins, with names compared without regard to case. An absent header and an empty
// one both give an empty string.
std::string FakeRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

FakeHttpServer::FakeHttpServer(Handler handler, bool tls) : handler_(std::move(handler)), tls_(tls) {
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, certificate().cert);
    SSL_CTX_use_PrivateKey(ctx, certificate().key);
    ssl_ctx_ = ctx;
  }
  // The TLS context and the port are set before the thread starts, because the workers use the
  // context and url() needs the port as soon as the constructor returns.
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  stop_ = true;
  thread_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
  // Freed only after all workers have been joined, since they create their sessions from it.
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string FakeHttpServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy made under the lock, so a test can inspect it while further requests arrive.
std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeHttpServer::serve() {
  while (!stop_) {
    const int fd = accept_some(listen_fd_);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void FakeHttpServer::handle(int fd) {
  // A blocked read or write gives up after 5 seconds, so a silent client cannot hold its worker,
  // and the destructor that joins it, indefinitely.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  Conn c{fd};
  if (tls_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    // A client that rejects the certificate usually ends here, before any request is recorded.
    if (SSL_accept(c.ssl) <= 0) {
      SSL_free(c.ssl);
      ::close(fd);
      return;
    }
  }
  std::string data;
  char buf[8192];
  std::size_t head_end;
  // A read can bring in the start of the body along with the head, so everything is collected in
  // `data` and split afterwards. If the client stops before the blank line, nothing is recorded
  // and no reply is sent.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const long n = c.read(buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (head_end != std::string::npos) {
    FakeRequest req;
    const std::string head = data.substr(0, head_end);
    std::size_t pos = head.find("\r\n");
    const std::string first = head.substr(0, pos);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // `pos` stands on the line break before the header to be read. For "GET / HTTP/1.1\r\nHost: x"
    // it starts at 14, the line begins at 16, and as no further break follows, `next` ends the
    // loop after "Host" and "x" are stored.
    while (pos != std::string::npos && pos < head.size()) {
      const std::size_t next = head.find("\r\n", pos + 2);
      const std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), v);
      }
      pos = next;
    }
    const std::string cl = req.header("Content-Length");
    const std::size_t want = cl.empty() ? 0 : std::stoul(cl);
    req.body = data.substr(head_end + 4);
    // Reads only what the head's read did not already deliver. If the client stops early, the
    // handler gets the shorter body.
    while (req.body.size() < want) {
      const long n = c.read(buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the handler runs, so a request counts even if its reply is never
      // delivered. The lock is released first, which lets handlers run in parallel and call
      // requests() themselves.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    const FakeReply reply = handler_(req);
    // In steps of at most 10 ms, so a stopping server does not wait out a long delay.
    for (auto waited = std::chrono::milliseconds(0); waited < reply.delay && !stop_;) {
      // A delay of 25 ms is slept as 10, 10 and 5.
      const auto step = std::min(std::chrono::milliseconds(10), reply.delay - waited);
      std::this_thread::sleep_for(step);
      waited += step;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      std::string(web::reason_phrase(reply.status)) + "\r\n";
    // A Content-Length given by the handler replaces the computed one, so a test can announce a
    // length that differs from the body.
    bool has_length = false;
    for (const auto& [k, v] : reply.headers) {
      out += k + ": " + v + "\r\n";
      has_length = has_length || iequals(k, "Content-Length");
    }
    if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    // When the server is stopping, the reply is dropped and the client just sees the connection
    // close.
    if (!stop_) c.write_all(out + reply.body);
  }
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  ::close(fd);
}

TcpListener::TcpListener() { listen_fd_ = listen_loopback(port_); }

TcpListener::~TcpListener() { ::close(listen_fd_); }

int TcpListener::accepted() {
  // Established connections wait in the backlog until accepted, also after the client closed
  // them, so draining it counts every connection made so far.
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A zero timeout only asks whether a connection is waiting; the socket is blocking, so
    // accepting from an empty backlog would hang. The total is kept between calls.
    if (::poll(&p, 1, 0) <= 0) break;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    ++accepted_;
    ::close(fd);
  }
  return accepted_;
}

int closed_port() {
  // A bound socket that never listens: connections to its port are refused, and no other test
  // running at the same time can be given the port while the process lives.
  static std::mutex mu;
  // Never freed and its descriptors never closed, which keeps each port reserved until the process
  // exits.
  static std::vector<int>* held = new std::vector<int>();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  std::lock_guard<std::mutex> lock(mu);
  held->push_back(fd);
  return ntohs(a.sin_port);
}

// The iterator's own descriptor for the directory is counted too, so compare the results of two
// calls rather than relying on the absolute number.
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace kolvarine::testing
