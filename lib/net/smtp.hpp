// Sending one plain-text mail through an SMTP server, over libcurl.
//
// Port 25 is spoken in clear without STARTTLS; port 465 with TLS from the first byte; any other
// port tries STARTTLS, and without a login carries on in clear when the server refuses or does
// not offer it (a failed TLS handshake still ends the call). Credentials are never sent
// unencrypted: with a user, STARTTLS is required and port 25 is refused before connecting.
// Certificates are verified. Every call opens its own connection and ends it with QUIT.
//
// libcurl logs in only when the server offers AUTH: a server that offers none gets the message
// without a login.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::net {

class SmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SmtpOptions {
  std::string host;
  int port = 587;
  std::string user;      // empty: no login
  std::string password;  // never part of an error text
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds response_timeout{15};  // every server reply
  std::chrono::seconds stall_timeout{15};     // the upload making no progress
  // Test hook: the file of the certificates trusted in place of the system store.
  std::string ca_file;
};

struct MailMessage {
  std::string from;  // header text: "addr", "Name <addr>" or empty
  std::string to;    // one or more of those, separated by commas
  std::string subject;
  std::string body;  // UTF-8, lines separated by "\n" or "\r\n"
};

// The message as sent: From, To, Subject, MIME-Version, Content-Type (text/plain, UTF-8) and
// Content-Transfer-Encoding (base64) headers and the body in base64, CRLF line ends. Non-ASCII
// header text becomes RFC 2047 "=?utf-8?b?...?=" words of at most 75 characters, split between
// characters and folded; in From and To only a display name is encoded, never an address.
std::string mail_text(const MailMessage& message);

// The address of one header entry: the text inside "<...>", else the entry trimmed.
std::string mail_address(std::string_view entry);

// The envelope recipients: the address of every comma-separated, non-empty entry of `to`.
std::vector<std::string> mail_recipients(std::string_view to);

// Sends the message; throws SmtpError with the cause (libcurl's text and the server's last reply
// code) on any failure. CR, LF or NUL in the sender, recipients or subject, an empty host, a port
// outside 1-65535 and a user on port 25 fail before connecting.
void send_mail(const SmtpOptions& options, const MailMessage& message);

}  // namespace kolvarine::net
