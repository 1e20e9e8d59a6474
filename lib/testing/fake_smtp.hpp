// A loopback fake SMTP server for mail tests: EHLO offering STARTTLS and AUTH PLAIN LOGIN,
// STARTTLS or TLS from the start with a self-signed certificate made at run time for one host
// name, and modes that refuse or break a step. It records every session: the commands (and
// whether each came encrypted), the envelope and the message.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kolvarine::testing {

class FakeSmtpServer {
 public:
  enum class Mode {
    normal,
    no_starttls,       // STARTTLS not offered
    starttls_454,      // offered, refused with 454
    broken_handshake,  // STARTTLS answered 220, then no TLS but garbage
    implicit_tls,      // TLS from the first byte (as on port 465)
    auth_refused,      // AUTH answered 535
    rcpt_refused,      // RCPT TO answered 550
    stall,             // no answer after the message data
  };

  struct Command {
    std::string line;
    bool encrypted = false;
  };
  struct Session {
    std::vector<Command> commands;
    std::string mail_from;
    std::vector<std::string> rcpt_to;
    std::string data;  // the message as received, without the final "." line
    bool quit = false;
    bool auth_in_clear = false;
  };

  // The certificate names `host` (DNS) and 127.0.0.1 (IP).
  explicit FakeSmtpServer(Mode mode = Mode::normal, std::string host = "smtp.test");
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  int port() const { return port_; }
  // A PEM file holding the server's certificate, to be trusted by the client under test.
  const std::string& ca_file() const { return ca_file_; }
  std::vector<Session> sessions() const;

 private:
  void serve();
  void handle(int fd);

  Mode mode_;
  void* ssl_ctx_ = nullptr;
  std::string ca_file_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Session> sessions_;
};

}  // namespace kolvarine::testing
