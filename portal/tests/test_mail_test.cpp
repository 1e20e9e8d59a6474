// The settings page's test e-mail against a loopback fake SMTP server.
#include "lib/net/smtp.hpp"
#include "lib/testing/fake_servers.hpp"
#include "lib/testing/fake_smtp.hpp"
#include "monitor/praca.hpp"
#include "portal/tests/harness.hpp"

#include <chrono>
#include <string>

namespace kolvarine::portal {
namespace {

using kolvarine::testing::FakeSmtpServer;

// Builds the encoded forms of the credentials that the login test searches for. Whole groups of
// three bytes become four characters; a tail of one or two bytes is padded with '=', so "M" gives
// "TQ==".
std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char matter where char is signed: a UTF-8 byte above 127 would
    // otherwise widen to a negative number and set bits outside its own eight.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (i < in.size()) {
    // One byte left gives two characters and "=="; two bytes left give three characters and a
    // single "=".
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Characters outside the alphabet are skipped, which covers the '=' padding as well as the line
// breaks of a wrapped mail body. Bits left over at the end that do not fill a byte are dropped.
std::string unbase64(std::string_view in) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    const auto p = abc.find(c);
    if (p == std::string::npos) continue;
    // v is not cleared between bytes; older bits move up and the 0xFF mask below ignores them. For
    // "TQ==" the values 19 and 16 give 1232 with 12 bits, and 1232 >> 4 is 77, the letter M.
    v = (v << 6) | static_cast<unsigned>(p);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

// The decoded Subject (every encoded word of the header, folded lines included) and body of a
// message as the fake received it.
std::pair<std::string, std::string> temat_i_tresc(const std::string& data) {
  const auto koniec_naglowkow = data.find("\r\n\r\n");
  const std::string naglowki = data.substr(0, koniec_naglowkow);
  std::string temat;
  auto p = naglowki.find("Subject:");
  if (p != std::string::npos) {
    auto end = p;
    // A header goes on as long as the next line starts with a space or tab. If Subject is the last
    // header, end becomes npos, because the block was cut before the blank line.
    while ((end = naglowki.find("\r\n", end + 1)) != std::string::npos && end + 2 < naglowki.size() &&
           (naglowki[end + 2] == ' ' || naglowki[end + 2] == '\t')) {
    }
    const std::string linia =
        naglowki.substr(p + 8, end == std::string::npos ? std::string::npos : end - p - 8);
    // Handles words of the form =?charset?b?text?= with a lower-case b. The decoded bytes are
    // joined with nothing in between, so the folding blanks between two words do not reach the
    // result.
    for (auto w = linia.find("=?"); w != std::string::npos; w = linia.find("=?", w + 2)) {
      const auto b = linia.find("?b?", w);
      const auto e = linia.find("?=", b + 3);
      temat += unbase64(linia.substr(b + 3, e - b - 3));
      w = e;
    }
    // A subject without encoded words is taken as plain text, less its leading spaces.
    if (temat.empty()) temat = linia.substr(linia.find_first_not_of(' '));
  }
  return {temat, unbase64(data.substr(koniec_naglowkow + 4))};
}

class TestMaila : public testing::PortalTest {
 protected:
  // smtp_port is left out here: fake() sets it, so a test calls fake() or sets a port itself
  // before it posts.
  void SetUp() override {
    PortalTest::SetUp();
    database::set_setting("alert_email", "dyzurny@firma.pl", path_);
    database::set_setting("smtp_host", "127.0.0.1", path_);
    database::set_setting("smtp_od", "kolvarine@firma.pl", path_);
  }
  void TearDown() override {
    // The options are set through a free function, not kept in the fixture, so they are put back
    // to empty here and the fake's certificate and short timeouts do not carry over into later
    // tests.
    monitor::set_smtp_options_for_tests({});
    PortalTest::TearDown();
  }
  // Points the mail settings at a fake of that mode; the fake's certificate is trusted.
  std::unique_ptr<FakeSmtpServer> fake(FakeSmtpServer::Mode mode) {
    auto f = std::make_unique<FakeSmtpServer>(mode);
    database::set_setting("smtp_port", std::to_string(f->port()), path_);
    const std::string ca = f->ca_file();
    // The path is captured by value because the callback is kept and runs after fake() has
    // returned.
    monitor::set_smtp_options_for_tests([ca](net::SmtpOptions& o) {
      o.ca_file = ca;
      o.connect_timeout = o.response_timeout = o.stall_timeout = std::chrono::seconds(3);
    });
    return f;
  }
};

TEST_F(TestMaila, SendsTheFixedMessageToTheAlertAddress) {
  // No smtp_user is set here, so the message goes out without a login even though this server
  // offers no encryption. With a user set, the same mode makes sending fail, as the login test
  // shows.
  const auto smtp = fake(FakeSmtpServer::Mode::no_starttls);
  const auto to = redirect(post("/ustawienia/test-mail"));
  EXPECT_EQ(to.path, "/ustawienia");
  EXPECT_EQ(to.msg, "Wysłano testowy e-mail na dyzurny@firma.pl.");
  EXPECT_EQ(to.t, "success");
  const auto sesje = smtp->sessions();
  ASSERT_EQ(sesje.size(), 1u);
  EXPECT_EQ(sesje[0].rcpt_to, std::vector<std::string>{"dyzurny@firma.pl"});
  EXPECT_EQ(sesje[0].mail_from, "kolvarine@firma.pl");
  const auto [temat, tresc] = temat_i_tresc(sesje[0].data);
  EXPECT_EQ(temat, "Kolvarine — test powiadomień");
  EXPECT_EQ(tresc, "Jeśli to czytasz, powiadomienia e-mail działają.");
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(TestMaila, MissingServerOrRecipientSendsNothing) {
  const auto smtp = fake(FakeSmtpServer::Mode::normal);
  for (const char* pusty : {"smtp_host", "alert_email"}) {
    SCOPED_TRACE(pusty);
    // Both settings are restored on each pass before one is blanked, so exactly one is missing at
    // a time.
    database::set_setting("smtp_host", "127.0.0.1", path_);
    database::set_setting("alert_email", "dyzurny@firma.pl", path_);
    database::set_setting(pusty, "", path_);
    const auto to = redirect(post("/ustawienia/test-mail"));
    EXPECT_EQ(to.path, "/ustawienia");
    EXPECT_EQ(to.msg, "Uzupełnij serwer SMTP i adres alertów.");
    EXPECT_EQ(to.t, "warning");
  }
  EXPECT_TRUE(smtp->sessions().empty());
}

TEST_F(TestMaila, RefusalsAndUnreachableServersGiveTheCause) {
  const std::string prefix = "Wysyłka nie powiodła się: ";
  {
    const auto smtp = fake(FakeSmtpServer::Mode::rcpt_refused);
    const auto to = redirect(post("/ustawienia/test-mail"));
    EXPECT_EQ(to.t, "danger");
    EXPECT_TRUE(to.msg.starts_with(prefix)) << to.msg;
    // More than three bytes must follow the prefix, so a cause has to be given while its wording
    // stays open.
    EXPECT_GT(to.msg.size(), prefix.size() + 3) << to.msg;
    EXPECT_EQ(smtp->sessions().size(), 1u);
  }
  // Replaces the port of the fake from the block above, which is gone by now, with one where
  // nothing listens.
  database::set_setting("smtp_port", std::to_string(kolvarine::testing::closed_port()), path_);
  const auto to = redirect(post("/ustawienia/test-mail"));
  EXPECT_EQ(to.t, "danger");
  EXPECT_TRUE(to.msg.starts_with(prefix)) << to.msg;
  EXPECT_GT(to.msg.size(), prefix.size() + 3) << to.msg;
  EXPECT_TRUE(audit_rows().empty());
}

// A refused login, and a server that offers no encryption for the login, never put the
// credentials (in clear or in either AUTH encoding) into the page message.
TEST_F(TestMaila, LoginFailuresNeverCarryTheCredentials) {
  const std::string user = "poczta@firma.pl", haslo = "Sekret-Poczty-77";
  database::set_setting("smtp_user", user, path_);
  database::set_setting("smtp_haslo", haslo, path_);
  // The password in clear, the AUTH PLAIN form (NUL, user, NUL, password) and the AUTH LOGIN form
  // of the password alone. The explicit length 1 is needed, since std::string("\0") would be
  // empty.
  const std::vector<std::string> tajne = {
      haslo, base64(std::string("\0", 1) + user + std::string("\0", 1) + haslo), base64(haslo)};
  for (auto mode : {FakeSmtpServer::Mode::auth_refused, FakeSmtpServer::Mode::no_starttls}) {
    SCOPED_TRACE(mode == FakeSmtpServer::Mode::auth_refused ? "auth refused" : "no STARTTLS");
    const auto smtp = fake(mode);
    const web::Response r = post("/ustawienia/test-mail");
    const auto to = redirect(r);
    EXPECT_EQ(to.t, "danger");
    EXPECT_TRUE(to.msg.starts_with("Wysyłka nie powiodła się: ")) << to.msg;
    for (const auto& t : tajne) {
      EXPECT_EQ(to.msg.find(t), std::string::npos) << to.msg;
      // The raw redirect address is searched as well as the message taken from it.
      EXPECT_EQ(to.location.find(t), std::string::npos) << to.location;
    }
    bool auth = false;
    // Commands of all recorded sessions are joined into one flag, so the result does not depend on
    // how many connections the sender makes.
    for (const auto& s : smtp->sessions()) {
      EXPECT_FALSE(s.auth_in_clear);
      for (const auto& c : s.commands) auth = auth || c.line.starts_with("AUTH");
    }
    // The refused login was tried over TLS; without TLS it is never tried.
    EXPECT_EQ(auth, mode == FakeSmtpServer::Mode::auth_refused);
  }
}

}  // namespace
}  // namespace kolvarine::portal
