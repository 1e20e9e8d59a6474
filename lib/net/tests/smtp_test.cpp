// The SMTP sender against a loopback fake server: STARTTLS and login rules, the envelope, the
// message form and its encoded words, refusals and a stalled server.
#include "lib/net/smtp.hpp"

#include "lib/net/http_client.hpp"
#include "lib/testing/fake_servers.hpp"
#include "lib/testing/fake_smtp.hpp"
#include "lib/utf8.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace kolvarine {
namespace {

using net::MailMessage;
using net::SmtpOptions;
using Mode = testing::FakeSmtpServer::Mode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SmtpTest : public ::testing::Test {
 protected:
  // The mappings for smtp.test live outside the fixture and would reach into the next test.
  void TearDown() override { net::clear_test_connect_to(); }

  // Options for the fake reached as smtp.test:port.
  SmtpOptions opcje(const testing::FakeSmtpServer& f, int port, const std::string& user = "") {
    net::add_test_connect_to("smtp.test", port, f.port());
    SmtpOptions o;
    o.host = "smtp.test";
    o.port = port;
    o.user = user;
    o.password = user.empty() ? "" : "tajne-haslo";
    // The sender verifies certificates, so it has to be told to trust the fake's own.
    o.ca_file = f.ca_file();
    // Short limits keep a failing case from holding up the run for the default 15 seconds.
    o.connect_timeout = o.response_timeout = o.stall_timeout = std::chrono::seconds(2);
    return o;
  }
  static MailMessage list() { return {"alarmy@firma.pl", "jan@firma.pl", "Temat", "Treść\nwiersz 2"}; }

  // Decodes "=?utf-8?b?...?=" words of a header value, unfolding it.
  static std::string zdekoduj(const std::string& v) {
    std::string out;
    std::size_t pos = 0;
    while ((pos = v.find("=?utf-8?b?", pos)) != std::string::npos) {
      const auto end = v.find("?=", pos + 10);
      out += b64(v.substr(pos + 10, end - pos - 10));
      pos = end + 2;
    }
    return out;
  }
  static std::string b64(const std::string& s) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    // Six bits come in per character and a byte goes out once eight are held. For "YQ==": Y is 24
    // and Q is 16, giving 1552 in 12 bits; shifted right by 4 that is 97, "a". The 4 leftover bits
    // are dropped, and padding and line ends are skipped as not in the alphabet.
    for (char c : s) {
      const auto i = abc.find(c);
      if (i == std::string::npos) continue;
      v = (v << 6) | static_cast<unsigned>(i);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((v >> bits) & 0xFF);
      }
    }
    return out;
  }
  static std::string naglowek(const std::string& data, const std::string& name) {
    // Requiring the line break in front keeps a name from matching inside another line. The first
    // header has none before it and is tested separately; an absent header gives an empty string.
    auto pos = data.find("\r\n" + name + ": ");
    if (data.rfind(name + ": ", 0) == 0)
      pos = 0;
    else if (pos == std::string::npos)
      return "";
    else
      pos += 2;
    pos += name.size() + 2;
    std::string v;
    for (;;) {
      const auto end = data.find("\r\n", pos);
      v += data.substr(pos, end - pos);
      // A line starting with a space continues the header. The space stays in the joined value
      // while the line break goes.
      if (data.compare(end + 2, 1, " ") != 0) break;
      pos = end + 2;
    }
    return v;
  }
};

TEST_F(SmtpTest, StartTlsAndLoginTable) {
  // The rows without a user show delivery in clear when STARTTLS is missing or refused; the same
  // servers with a user must end in an error and no message.
  struct Case {
    Mode mode;
    int port;
    const char* user;
    bool sent;          // the message reached the server
    bool starttls;      // STARTTLS was spoken
    const char* error;  // part of the error text when not sent
  };
  const std::vector<Case> cases = {
      {Mode::normal, 587, "", true, true, nullptr},
      {Mode::normal, 587, "jan", true, true, nullptr},
      {Mode::no_starttls, 587, "", true, false, nullptr},
      {Mode::starttls_454, 587, "", true, true, nullptr},
      {Mode::no_starttls, 587, "jan", false, false, "STARTTLS"},
      {Mode::starttls_454, 587, "jan", false, true, "STARTTLS"},
      {Mode::broken_handshake, 587, "", false, true, ""},
      {Mode::normal, 25, "", true, false, nullptr},
      {Mode::implicit_tls, 465, "", true, false, nullptr},
      {Mode::implicit_tls, 465, "jan", true, false, nullptr},
      {Mode::auth_refused, 587, "jan", false, true, "535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " " + std::to_string(c.port) + " " + c.user);
    testing::FakeSmtpServer f(c.mode);
    const SmtpOptions o = opcje(f, c.port, c.user);
    std::string blad;
    try {
      net::send_mail(o, list());
    } catch (const net::SmtpError& e) {
      blad = e.what();
    }
    // The next turn maps the same name and often the same port to a new fake, so the old mapping
    // has to go first.
    net::clear_test_connect_to();
    const auto s = f.sessions();
    // Exactly one session also rules out a second attempt over a new connection after a failure.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(!s[0].data.empty(), c.sent) << blad;
    if (c.error) {
      EXPECT_THAT(blad, HasSubstr(c.error));
    }
    if (c.sent) {
      EXPECT_TRUE(s[0].quit);
    }
    EXPECT_FALSE(s[0].auth_in_clear);
    EXPECT_THAT(blad, ::testing::Not(HasSubstr("tajne-haslo")));
    bool starttls = false, ehlo_after = false, auth = false;
    for (const auto& cmd : s[0].commands) {
      if (cmd.line == "STARTTLS") starttls = true;
      // After the handshake the client has to greet again, so only an encrypted EHLO following
      // STARTTLS counts.
      if (starttls && cmd.encrypted && cmd.line.rfind("EHLO", 0) == 0) ehlo_after = true;
      if (cmd.line.rfind("AUTH", 0) == 0) auth = true;
    }
    EXPECT_EQ(starttls, c.starttls);
    // With starttls_454 the command is spoken but refused and the session goes on in clear, so no
    // encrypted EHLO is expected there.
    if (c.sent && c.starttls && c.mode == Mode::normal) {
      EXPECT_TRUE(ehlo_after);
    }
    // AUTH is expected only with a user, and then only if the login stage was reached: not when
    // STARTTLS was unavailable, but yes when the server answered the login with 535.
    EXPECT_EQ(auth, *c.user != '\0' && (c.sent || c.mode == Mode::auth_refused));
  }
}

TEST_F(SmtpTest, RefusedBeforeConnecting) {
  testing::FakeSmtpServer f;
  const std::vector<std::pair<SmtpOptions, MailMessage>> cases = [&] {
    std::vector<std::pair<SmtpOptions, MailMessage>> v;
    auto o = opcje(f, 587);
    auto m = list();
    v.push_back({o, m});
    // Unchecked, the line break would end the subject and turn the rest into a header of its own.
    v.back().second.subject = "Zły\r\nBcc: x@y";
    v.push_back({o, m});
    v.back().second.to = "a@b\n";
    v.push_back({o, m});
    // The explicit length keeps the NUL and the "c" after it; built from the literal alone, the
    // string would stop at "a@b".
    v.back().second.from = std::string("a@b\0c", 5);
    v.push_back({o, m});
    // Just blanks and a comma, so no recipient is left once empty entries are dropped.
    v.back().second.to = " , ";
    v.push_back({o, m});
    v.back().first.host = "";
    v.push_back({o, m});
    v.back().first.port = 0;
    v.push_back({o, m});
    v.back().first.port = 65536;
    v.push_back({o, m});
    v.back().first.host = "smtp.test/x";
    // The one case that fails by combination: port 25 is fine without a user and a user is fine on
    // port 587.
    v.push_back({opcje(f, 25, "jan"), m});
    return v;
  }();
  for (const auto& [o, m] : cases) EXPECT_THROW(net::send_mail(o, m), net::SmtpError) << o.host << o.port;
  // No session at the fake shows that the errors came before connecting, not from a server's
  // reply.
  EXPECT_TRUE(f.sessions().empty());
}

TEST_F(SmtpTest, EnvelopeAndExactHeaders) {
  testing::FakeSmtpServer f;
  // Covers an encoded name, a bare address, a quoted name and empty entries, which must not become
  // recipients.
  MailMessage m{"Łukasz Ś <alarmy@firma.pl>", "jan@firma.pl, \"Żaneta\" <z@firma.pl>,  ,", "Raport", "a\nb"};
  net::send_mail(opcje(f, 587), m);
  const auto s = f.sessions().at(0);
  EXPECT_EQ(s.mail_from, "alarmy@firma.pl");
  EXPECT_THAT(s.rcpt_to, ElementsAre("jan@firma.pl", "z@firma.pl"));
  const std::string head = s.data.substr(0, s.data.find("\r\n\r\n"));
  std::vector<std::string> names;
  for (std::size_t pos = 0; pos < head.size();) {
    // The last header has no line break left in this substring, so find gives npos and the minimum
    // turns it into the end of the text.
    const auto end = std::min(head.find("\r\n", pos), head.size());
    const std::string line = head.substr(pos, end - pos);
    // Lines starting with a space are folds of the header above and carry no name.
    if (line[0] != ' ') names.push_back(line.substr(0, line.find(':')));
    pos = end + 2;
  }
  EXPECT_THAT(names, ElementsAre("From", "To", "Subject", "MIME-Version", "Content-Type",
                                 "Content-Transfer-Encoding"));
  EXPECT_EQ(naglowek(s.data, "Content-Type"), "text/plain; charset=\"utf-8\"");
  EXPECT_EQ(naglowek(s.data, "Subject"), "Raport");
  EXPECT_EQ(zdekoduj(naglowek(s.data, "From")), "Łukasz Ś");
  EXPECT_THAT(naglowek(s.data, "From"), HasSubstr(" <alarmy@firma.pl>"));
  EXPECT_THAT(naglowek(s.data, "To"), HasSubstr("jan@firma.pl"));
  EXPECT_EQ(zdekoduj(naglowek(s.data, "To")), "Żaneta");
  // Skips the 4 characters of the blank line. The body's "\n" has become CRLF before encoding.
  EXPECT_EQ(b64(s.data.substr(s.data.find("\r\n\r\n") + 4)), "a\r\nb");

  // No sender: MAIL FROM:<>.
  MailMessage bez{"", "jan@firma.pl", "x", "y"};
  net::send_mail(opcje(f, 587), bez);
  EXPECT_EQ(f.sessions().at(1).mail_from, "");
  EXPECT_EQ(naglowek(f.sessions().at(1).data, "From"), "");
}

TEST_F(SmtpTest, LongPolishSubjectDecodesBackExactly) {
  std::string temat;
  while (utf8::length(temat) < 200) temat += "Zażółć gęślą jaźń — ";
  // 200 characters, many of them two bytes or more, force several encoded words; a split inside a
  // character or a lost space would break the exact comparison below.
  temat = utf8::cut(temat, 200);
  const std::string tekst = net::mail_text({"a@b", "c@d", temat, ""});
  const std::string v = naglowek(tekst, "Subject");
  EXPECT_EQ(zdekoduj(v), temat);
  std::size_t pos = 0;
  while ((pos = v.find("=?", pos)) != std::string::npos) {
    // The end includes the closing "?=", so the whole word is measured against its limit of 75.
    const auto end = v.find("?=", pos + 10) + 2;
    EXPECT_LE(end - pos, 75u);
    pos = end;
  }
  for (std::size_t a = 0, b; a < tekst.size(); a = b + 2) {
    b = tekst.find("\r\n", a);
    if (b == std::string::npos) break;
    // The line break isn't counted. A fold's leading space plus a full 75-character word makes
    // exactly 76.
    EXPECT_LE(b - a, 76u) << tekst.substr(a, b - a);
  }
}

TEST_F(SmtpTest, ServerRefusalsAndStall) {
  {
    testing::FakeSmtpServer f(Mode::rcpt_refused);
    try {
      net::send_mail(opcje(f, 587), list());
      FAIL();
    } catch (const net::SmtpError& e) {
      EXPECT_THAT(e.what(), HasSubstr("550"));
    }
    // The refusal came at the recipient stage, so no message text may have been sent.
    EXPECT_TRUE(f.sessions().at(0).data.empty());
  }
  net::clear_test_connect_to();
  {
    testing::FakeSmtpServer f(Mode::stall);
    auto o = opcje(f, 587);
    o.response_timeout = o.stall_timeout = std::chrono::seconds(1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(net::send_mail(o, list()), net::SmtpError);
    // Deliberately loose against the 1 second limits: it shows that the call ends, without
    // depending on the machine's speed.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  }
  net::clear_test_connect_to();
  {
    SmtpOptions o;
    o.host = "127.0.0.1";
    // Nothing listens there, so this covers a failed connection, with no name mapping involved.
    o.port = testing::closed_port();
    EXPECT_THROW(net::send_mail(o, list()), net::SmtpError);
  }
}

}  // namespace
}  // namespace kolvarine
