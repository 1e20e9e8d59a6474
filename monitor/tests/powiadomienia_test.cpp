// The alarm e-mail against a loopback fake SMTP server.
#include "lib/net/http_client.hpp"
#include "lib/net/smtp.hpp"
#include "lib/testing/fake_smtp.hpp"
#include "monitor/detail.hpp"
#include "monitor/praca.hpp"
#include "monitor/tests/fixture.hpp"

#include <gmock/gmock.h>

namespace kolvarine::monitor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects six bits per character and emits a byte once eight are there. Characters outside the
// alphabet, such as line breaks and '=' padding, are skipped, so a wrapped body needs no joining
// first. "TQ==" gives 19 and 16, twelve bits in total: the top eight are 0x4D, 'M', and the four
// left over are dropped.
std::string b64(const std::string& s) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : s) {
    const auto i = abc.find(c);
    if (i == std::string::npos) continue;
    // Emitted bits are not cleared: the unsigned shift lets them fall off the top, and the 0xFF
    // mask below hides those still above the current byte.
    v = (v << 6) | static_cast<unsigned>(i);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

struct List {
  // The underscore is needed because do is a C++ keyword.
  std::vector<std::string> do_;
  std::string temat;  // decoded
  std::string tresc;  // decoded
  std::string od;     // From header as sent
};

class PowiadomTest : public testing::BazaTest {
 protected:
  void SetUp() override {
    BazaTest::SetUp();
    serwer_ = std::make_unique<kolvarine::testing::FakeSmtpServer>();
    // Both ports lead to the same fake server, so a test can switch smtp_port between 587 and 25
    // and still land on loopback.
    net::add_test_connect_to("smtp.test", 587, serwer_->port());
    net::add_test_connect_to("smtp.test", 25, serwer_->port());
    const std::string ca = serwer_->ca_file();
    // The callback is kept after SetUp returns, so it captures its own copy of the path.
    set_smtp_options_for_tests([ca](net::SmtpOptions& o) {
      o.ca_file = ca;
      o.connect_timeout = o.response_timeout = o.stall_timeout = std::chrono::seconds(2);
    });
    database::set_setting("smtp_host", "smtp.test", path_);
    database::set_setting("smtp_od", "kolvarine@firma.pl", path_);
    database::set_setting("alert_email", "dyzurny@firma.pl", path_);
  }
  // The redirects and the options hook outlive the fixture unless reset here; they go before the
  // server they point to.
  void TearDown() override {
    set_smtp_options_for_tests({});
    net::clear_test_connect_to();
    serwer_.reset();
    BazaTest::TearDown();
  }
  std::int64_t infra(const std::string& nazwa, const std::string& skrot, const std::string& email) {
    return database::db(path_, [&](database::Connection& c) {
      c.execute("INSERT INTO infrastruktury (nazwa, skrot, alert_email) VALUES (?, ?, ?)",
                {nazwa, skrot, email});
      return c.last_insert_rowid();
    });
  }
  // Writes the row directly, without a scan. The defaults describe an alarm that powiadom picks
  // up; changing waga or stan takes it out of the mail. An empty urz stores NULL as the device.
  std::int64_t alarm(std::optional<std::int64_t> urz, const std::string& opis,
                     const std::string& waga = "alarm", const std::string& stan = "otwarty",
                     const std::string& ts = "2024-05-06 07:08:09") {
    return database::db(path_, [&](database::Connection& c) {
      c.execute(
          "INSERT INTO alerty (klucz, urzadzenie_id, kategoria, waga, opis, stan, pierwszy_ts) "
          "VALUES ('k', ?, 'offline', ?, ?, ?, ?)",
          {urz ? ojson(*urz) : ojson(nullptr), waga, opis, stan, ts});
      return c.last_insert_rowid();
    });
  }
  std::int64_t urz_w(std::int64_t infra_id) {
    const auto id = urz("switch", "s", "");
    sql("UPDATE urzadzenia SET infrastruktura_id = ? WHERE id = ?", {infra_id, id});
    return id;
  }
  // Rebuilds the messages from the recorded sessions, in session order. Sessions pile up over the
  // whole test, so sizes are totals and not counts since the last call.
  std::vector<List> listy() {
    std::vector<List> out;
    for (const auto& s : serwer_->sessions()) {
      // A session that ended before its DATA text delivered no message.
      if (s.data.empty()) continue;
      List l;
      l.do_ = s.rcpt_to;
      const auto head_end = s.data.find("\r\n\r\n");
      std::string head = s.data.substr(0, head_end);
      // Unfolds the headers. Dropping the line break together with the space puts neighbouring
      // encoded words of a long subject side by side.
      for (std::size_t p; (p = head.find("\r\n ")) != std::string::npos;) head.replace(p, 3, "");
      // Returns the text between "name: " and the line end. For "From: a" the break is at 7, and 7
      // - 0 - 4 - 2 leaves one character. The last header has no break after it, as head stops
      // before the blank line, so the rest is taken.
      auto value = [&](const std::string& name) {
        const auto p = head.find(name + ": ");
        const auto e = head.find("\r\n", p);
        return head.substr(p + name.size() + 2,
                           e == std::string::npos ? std::string::npos : e - p - name.size() - 2);
      };
      const std::string t = value("Subject");
      if (t.rfind("=?", 0) == 0) {
        // A long subject may be split into several encoded words; the decoded bytes are appended
        // in order. The 10 is the length of the "=?utf-8?b?" prefix.
        for (std::size_t p = 0; (p = t.find("=?utf-8?b?", p)) != std::string::npos;) {
          const auto e = t.find("?=", p + 10);
          l.temat += b64(t.substr(p + 10, e - p - 10));
          p = e + 2;
        }
      } else {
        l.temat = t;
      }
      l.od = value("From");
      l.tresc = b64(s.data.substr(head_end + 4));
      out.push_back(l);
    }
    return out;
  }
  std::unique_ptr<kolvarine::testing::FakeSmtpServer> serwer_;
};

// The return value counts alarms, not messages: three alarms go out in two mails. An alert_email
// of blanks falls back to the global address, and an empty skrot falls back to nazwa in the
// subject. Rows of lower waga, or no longer otwarty, are left out.
TEST_F(PowiadomTest, OneMessagePerInfrastructure) {
  const auto i2 = infra("Miasto Północ", "MP", "  ");
  const auto i3 = infra("Gmina", "", "gmina@firma.pl, wojt@firma.pl");
  const auto a1 = alarm(urz_w(i2), "Kamera 1 (10.0.0.1) nie odpowiada na ping");
  const auto a2 = alarm(urz_w(i3), "Radio nie odpowiada", "alarm", "otwarty", "2024-05-07 10:11:12");
  const auto a3 = alarm(urz_w(i2), "NVR kanał 2: kamera offline");
  alarm(urz_w(i2), "uwaga", "uwaga");
  alarm(urz_w(i2), "info", "info");
  alarm(urz_w(i2), "zaakceptowany", "alarm", "zaakceptowany");
  alarm(urz_w(i2), "zamkniety", "alarm", "zamkniety");
  EXPECT_EQ(powiadom(path_), 3);
  const auto l = listy();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_THAT(l[0].do_, ElementsAre("dyzurny@firma.pl"));
  EXPECT_EQ(l[0].temat, "Kolvarine [MP]: 2 nowych alarmów");
  // The body uses the full nazwa where the subject has skrot. Seconds are cut from the time, and
  // the last line ends without a break.
  EXPECT_EQ(l[0].tresc,
            "Kolvarine — nowe alarmy (Miasto Północ):\r\n\r\n"
            "• [2024-05-06 07:08] Kamera 1 (10.0.0.1) nie odpowiada na ping\r\n"
            "• [2024-05-06 07:08] NVR kanał 2: kamera offline");
  EXPECT_EQ(l[0].od, "kolvarine@firma.pl");
  EXPECT_THAT(l[1].do_, ElementsAre("gmina@firma.pl", "wojt@firma.pl"));
  EXPECT_EQ(l[1].temat, "Kolvarine [Gmina]: 1 nowych alarmów");
  // The total and the count limited to the three ids must agree; together they show that no other
  // row was flagged.
  EXPECT_EQ(liczba("SELECT count(*) FROM alerty WHERE powiadomiono = 1"), 3);
  EXPECT_EQ(liczba("SELECT count(*) FROM alerty WHERE powiadomiono = 1 AND id IN (?, ?, ?)", {a1, a2, a3}),
            3);
  // Nothing pending: no mail.
  EXPECT_EQ(powiadom(path_), 0);
  EXPECT_EQ(listy().size(), 2u);
}

// An alarm without a device and one whose device is gone both join infrastructure 1. A device
// pointing to a missing infrastructure forms a group of its own with empty names. Groups stay
// separate messages even when the recipient is the same.
TEST_F(PowiadomTest, MissingInfrastructureAndSameRecipient) {
  const auto i2 = infra("Druga", "D", "dyzurny@firma.pl");
  alarm(std::nullopt, "bez urządzenia");
  alarm(std::int64_t{9999}, "urządzenie usunięte");
  alarm(urz_w(i2), "druga");
  const auto i4 = std::int64_t{77};  // infrastructure row that no longer exists
  const auto u = urz("switch", "s", "");
  database::db(path_, [&](database::Connection& c) {
    // No parent row has id 77, so enforced foreign keys would reject the update. SQLite keeps this
    // setting per connection.
    c.execute("PRAGMA foreign_keys = OFF");
    c.execute("UPDATE urzadzenia SET infrastruktura_id = ? WHERE id = ?", {i4, u});
  });
  alarm(u, "sierota");
  EXPECT_EQ(powiadom(path_), 4);
  const auto l = listy();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_THAT(l[0].temat, HasSubstr("]: 2 nowych alarmów"));  // infrastructure 1
  EXPECT_EQ(l[1].temat, "Kolvarine [D]: 1 nowych alarmów");
  EXPECT_EQ(l[2].temat, "Kolvarine []: 1 nowych alarmów");
  EXPECT_THAT(l[2].tresc, HasSubstr("Kolvarine — nowe alarmy ():"));
  for (const auto& m : l) EXPECT_THAT(m.do_, ElementsAre("dyzurny@firma.pl"));
}

// With skrot empty, nazwa goes into the subject, and its line break makes that message fail. The
// failure must stay within its group: the other one is sent and flagged, and the result counts
// just that alarm.
TEST_F(PowiadomTest, FailedGroupStaysPendingOthersAreFlagged) {
  const auto zla = infra("Zła\r\nBcc: obcy@x.pl", "", "");
  const auto dobra = infra("Dobra", "", "");
  const auto a1 = alarm(urz_w(zla), "pierwszy");
  const auto a2 = alarm(urz_w(dobra), "drugi");
  EXPECT_EQ(powiadom(path_), 1);
  EXPECT_EQ(jeden("SELECT powiadomiono FROM alerty WHERE id = ?", {a1}), 0);
  EXPECT_EQ(jeden("SELECT powiadomiono FROM alerty WHERE id = ?", {a2}), 1);
  EXPECT_EQ(listy().size(), 1u);
  // A group without any recipient is skipped and stays pending.
  database::set_setting("alert_email", "", path_);
  // With the name repaired, the missing recipient is the one reason left for not sending.
  sql("UPDATE infrastruktury SET nazwa = 'Naprawiona' WHERE id = ?", {zla});
  EXPECT_EQ(powiadom(path_), 0);
  EXPECT_EQ(jeden("SELECT powiadomiono FROM alerty WHERE id = ?", {a1}), 0);
}

TEST_F(PowiadomTest, SettingsOfTheConnection) {
  alarm(std::nullopt, "a");
  database::set_setting("smtp_host", "", path_);
  // An empty host switches mail off before a connection is made. The alarm stays pending, which is
  // why the call after the host is restored returns 1.
  EXPECT_EQ(powiadom(path_), 0);
  EXPECT_TRUE(serwer_->sessions().empty());

  database::set_setting("smtp_host", "smtp.test", path_);
  database::set_setting("smtp_port", "25", path_);
  database::set_setting("smtp_od", "", path_);
  EXPECT_EQ(powiadom(path_), 1);
  const auto s = serwer_->sessions().at(0);
  // Port 25 is spoken in plain text, without an upgrade to TLS.
  for (const auto& c : s.commands) EXPECT_NE(c.line, "STARTTLS");
  EXPECT_EQ(listy().at(0).od, "");
  EXPECT_EQ(s.mail_from, "");

  // wyslij_mail itself: errors never carry the password.
  database::set_setting("smtp_port", "587", path_);
  database::set_setting("smtp_user", "jan", path_);
  database::set_setting("smtp_haslo", "tajne-haslo", path_);
  EXPECT_TRUE(wyslij_mail("x@firma.pl", "Test", "treść", path_));
  // smtp_od is still empty here, so the envelope sender falls back to smtp_user.
  EXPECT_EQ(serwer_->sessions().back().mail_from, "jan");
  // Credentials combined with port 25 must end in an exception; reaching FAIL means that the mail
  // was accepted.
  database::set_setting("smtp_port", "25", path_);
  try {
    wyslij_mail("x@firma.pl", "Test", "treść", path_);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("tajne-haslo")));
  }
}

}  // namespace
}  // namespace kolvarine::monitor
