/*
 * Plays the server side of an SMTP dialogue on a loopback port, in one background thread, so that
 * mail code can be tested without a real server. The constructor makes the certificate and the
 * listening socket before it starts the thread, so both are ready once the object exists. The
 * thread takes one connection, carries its dialogue through to the end, then takes the next. What
 * the client sends is recorded under a mutex, so a test can copy the sessions while a dialogue is
 * still running. Waits for input last at most 50 ms at a time, so that the stop flag set by the
 * destructor is noticed.
 */
#include "lib/testing/fake_smtp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace kolvarine::testing {

namespace {

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char above 0x7F can have, hence the
  // cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One connection, plain or TLS, read by lines.
struct Line {
  int fd = -1;
  // Null means plain text. STARTTLS sets it in mid-connection, and send and read switch to TLS
  // from then on.
  SSL* ssl = nullptr;
  std::string buf;
  const std::atomic<bool>* stop = nullptr;

  bool send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // A write may take only part of the text, so the loop goes on from `off`. MSG_NOSIGNAL
      // covers the plain path only; SSL_write relies on the SIGPIPE setting made in
      // listen_loopback.
      const int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                        : static_cast<int>(::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next line without its CRLF; false when the peer closed or the server stops.
  bool read(std::string& line) {
    for (;;) {
      // The buffer is searched before the socket is touched: when "NOOP\r\nQUIT\r\n" arrives at
      // once, the first call returns NOOP and the second finds QUIT already here.
      const auto nl = buf.find("\r\n");
      if (nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        return true;
      }
      // Bytes that OpenSSL has already decrypted no longer show on the descriptor, so polling for
      // them would wait in vain.
      if (!(ssl && SSL_pending(ssl) > 0)) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 50);
        if (stop->load()) return false;
        if (r <= 0) continue;
      }
      char tmp[4096];
      const int n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : static_cast<int>(::recv(fd, tmp, sizeof tmp, 0));
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
  }
};

int listen_loopback(int& port) {
  signal(SIGPIPE, SIG_IGN);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed sin_port asks the kernel for a free port; getsockname below reads back which one it
  // chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A self-signed certificate for `host` and 127.0.0.1, its key, and the PEM file of the
// certificate.
SSL_CTX* make_context(const std::string& host, std::string& pem_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 stands for X.509 version 3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()),
                             -1, -1, 0);
  // Issuer equals subject, and the key that signs is the certificate's own, which makes it
  // self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  const std::string san = "DNS:" + host + ",IP:127.0.0.1";
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str())) {
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed last, because the signature covers all the fields and extensions set above.
  X509_sign(cert, key, EVP_sha256());

  std::random_device rd;
  pem_path = (std::filesystem::temp_directory_path() / ("kolvarine-smtp-ca-" + std::to_string(rd()) + ".pem"))
                 .string();
  if (FILE* f = std::fopen(pem_path.c_str(), "w")) {
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to both, so these calls drop only the local ones.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

FakeSmtpServer::FakeSmtpServer(Mode mode, std::string host) : mode_(mode) {
  ssl_ctx_ = make_context(host, ca_file_);
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

FakeSmtpServer::~FakeSmtpServer() {
  // The flag must be set before the join, or serve() would never return. The socket and the
  // context go only after it, since the thread uses both.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  std::error_code ec;
  std::filesystem::remove(ca_file_, ec);
}

std::vector<FakeSmtpServer::Session> FakeSmtpServer::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

void FakeSmtpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);  // one session at a time: each test sends one message after another
  }
}

void FakeSmtpServer::handle(int fd) {
  std::size_t index;
  {
    // Added before any byte is exchanged, so a connection whose handshake fails still counts as a
    // session, with no commands.
    std::lock_guard lock(mu_);
    sessions_.emplace_back();
    index = sessions_.size() - 1;
  }
  // Locks only for the change itself, not during network calls, so sessions() need not wait for a
  // slow client.
  auto record = [&](auto&& f) {
    std::lock_guard lock(mu_);
    f(sessions_[index]);
  };
  Line c{fd, nullptr, {}, &stop_};
  auto start_tls = [&]() {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    // Plain text that came in behind the STARTTLS line is dropped, or it would be read as if it
    // had come encrypted.
    c.buf.clear();
    return SSL_accept(c.ssl) > 0;
  };
  bool ok = true;
  if (mode_ == Mode::implicit_tls) ok = start_tls();
  if (ok) ok = c.send("220 fake.smtp ESMTP\r\n");
  std::string line;
  while (ok && c.read(line)) {
    // Taken before the command is carried out, so STARTTLS itself is recorded as unencrypted.
    const bool tls = c.ssl != nullptr;
    record([&](Session& s) { s.commands.push_back({line, tls}); });
    const std::string cmd = upper(line.substr(0, line.find(' ')));
    if (cmd == "EHLO") {
      std::string r = "250-fake.smtp\r\n";
      if (!tls && mode_ != Mode::no_starttls) r += "250-STARTTLS\r\n";
      r += "250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n";
      ok = c.send(r);
    } else if (cmd == "HELO" || cmd == "NOOP" || cmd == "RSET") {
      ok = c.send("250 ok\r\n");
    } else if (cmd == "STARTTLS") {
      if (mode_ == Mode::starttls_454 || mode_ == Mode::no_starttls || tls) {
        ok = c.send("454 4.7.0 TLS not available\r\n");
      } else if (mode_ == Mode::broken_handshake) {
        c.send("220 2.0.0 ready\r\n");
        c.send("this is no TLS handshake\r\n");
        ok = false;
      } else {
        ok = c.send("220 2.0.0 ready\r\n") && start_tls();
      }
    } else if (cmd == "AUTH") {
      if (!tls) record([&](Session& s) { s.auth_in_clear = true; });
      // In "AUTH PLAIN abc" the mechanism starts at 5 and the next space is at 10, which gives
      // PLAIN. Without a second space the length runs past the end and substr cuts it there.
      const std::string mech = upper(line.size() > 5 ? line.substr(5, line.find(' ', 5) - 5) : "");
      if (mech == "LOGIN") {
        std::string user, pass;
        // The answers are read here, not by the main loop, so they do not appear among the
        // recorded commands. They are not checked either: the mode alone decides the result.
        ok = c.send("334 VXNlcm5hbWU6\r\n") && c.read(user) && c.send("334 UGFzc3dvcmQ6\r\n") && c.read(pass);
      } else if (line.find(' ', 5) == std::string::npos) {
        std::string resp;
        ok = c.send("334 \r\n") && c.read(resp);
      }
      if (ok)
        ok = c.send(mode_ == Mode::auth_refused ? "535 5.7.8 authentication failed\r\n" : "235 2.7.0 ok\r\n");
    } else if (cmd == "MAIL") {
      // "MAIL FROM:<a@b> SIZE=9" has its brackets at 10 and 14, giving "a@b". The empty sender
      // "<>" is recorded as "".
      const auto lt = line.find('<'), gt = line.rfind('>');
      record([&](Session& s) {
        s.mail_from = lt != std::string::npos && gt > lt ? line.substr(lt + 1, gt - lt - 1) : "";
      });
      ok = c.send("250 2.1.0 ok\r\n");
    } else if (cmd == "RCPT") {
      // A refused recipient stays out of rcpt_to, though its command line is already recorded.
      if (mode_ == Mode::rcpt_refused) {
        ok = c.send("550 5.1.1 no such user\r\n");
        continue;
      }
      const auto lt = line.find('<'), gt = line.rfind('>');
      record([&](Session& s) {
        s.rcpt_to.push_back(lt != std::string::npos && gt > lt ? line.substr(lt + 1, gt - lt - 1) : "");
      });
      ok = c.send("250 2.1.5 ok\r\n");
    } else if (cmd == "DATA") {
      ok = c.send("354 go ahead\r\n");
      std::string body, l;
      while (ok && (ok = c.read(l)) && l != ".") body += l + "\r\n";
      if (!ok) break;
      // Stored before the reply, so a client that has seen the 250 finds the message in
      // sessions(), and a stalled session keeps it too. Lines stay as sent: a doubled leading dot
      // is not undone.
      record([&](Session& s) { s.data = body; });
      if (mode_ == Mode::stall) {
        // Keeps the connection open and discards input until the client hangs up or the server
        // stops, so the client's own time limit is put to the test.
        while (!stop_ && c.read(l)) {
        }
        break;
      }
      ok = c.send("250 2.0.0 queued\r\n");
    } else if (cmd == "QUIT") {
      record([&](Session& s) { s.quit = true; });
      c.send("221 2.0.0 bye\r\n");
      break;
    } else {
      ok = c.send("502 5.5.2 unknown command\r\n");
    }
  }
  if (c.ssl) {
    // Sends the TLS close notice without waiting for the peer's. SSL_free leaves the descriptor
    // open, so it is closed separately.
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  ::close(fd);
}

}  // namespace kolvarine::testing
