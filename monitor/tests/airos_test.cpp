/*
 * Drives ZrodloSieci::airos_status against fake devices on loopback addresses and checks both the
 * returned document and the requests that reached the device. The radio handler stands in for a
 * device whose sign-in and status pages depend on a session cookie. The cases separate two kinds
 * of failure: an HTTP answer that cannot be used yields an object with "_blad", while a refused
 * connection or broken JSON yields nullopt and a log line.
 */
#include "monitor/zrodlo_sieci.hpp"

#include "monitor/tests/urzadzenia_testowe.hpp"

#include <atomic>

namespace kolvarine::monitor {
namespace {

namespace kt = kolvarine::testing;
using testing::Urzadzenie;

class AirOs : public testing::TestSieci {};

// A radio: "/" sets the session cookie, the sign-in needs it and redirects, the status needs it.
kt::Handler radio(std::string haslo, std::string status_body, int status = 200) {
  // Captures by copy, because the returned handler outlives the parameters of radio.
  return [=](const kt::FakeRequest& r) -> kt::FakeReply {
    const bool ciastko = r.header("Cookie").find("AIROS_SESSIONID=s1") != std::string::npos;
    if (r.target == "/") return {200, {{"Set-Cookie", "AIROS_SESSIONID=s1; Path=/"}}, "<html>login</html>"};
    if (r.target == "/api/auth") {
      if (!ciastko || r.method != "POST") return {400, {}, ""};
      // Compares the whole encoded body, so field order and escaping count as well as the password
      // itself.
      if (r.body != net::form_encode({{"username", "ubnt"}, {"password", haslo}}))
        return {403, {}, "{\"error\": \"denied\"}"};
      return {302, {{"Location", "/index.cgi"}}, ""};
    }
    if (r.target == "/index.cgi") return {200, {}, "<html>ok</html>"};
    if (r.target == "/status.cgi") {
      // Without the cookie the status request is sent back to "/", so a client that loses its
      // session gets the login page instead of JSON.
      if (!ciastko) return {302, {{"Location", "/"}}, ""};
      return {status, {{"Content-Type", "application/json"}}, status_body};
    }
    return {404, {}, ""};
  };
}

TEST_F(AirOs, SignsInWithTheCookieAndReturnsTheStatusDocument) {
  testing::PrzechwytLogu log;
  // The "%" in the password has to be escaped in the form body to match, and the blank characters
  // around the JSON must not stop it from being accepted.
  Urzadzenie u(
      "127.0.0.31", 443,
      radio("s3cr%t", "  \r\n {\"host\": {\"devmodel\": \"NanoBeam\"}, \"wireless\": {\"sta\": []}}\n"),
      true);
  ZrodloSieci z;
  const auto d = z.airos_status("127.0.0.31", "ubnt", "s3cr%t");
  ASSERT_TRUE(d);
  EXPECT_EQ(to_json_text(*d), R"({"host": {"devmodel": "NanoBeam"}, "wireless": {"sta": []}})");
  // "/index.cgi" appears because the redirect after sign-in is followed before the status is
  // requested.
  EXPECT_EQ(u.cele(), (std::vector<std::string>{"/", "/api/auth", "/index.cgi", "/status.cgi"}));
  EXPECT_EQ(u.zadania()[1].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(log.tekst(), "");
}

TEST_F(AirOs, RefusedSignInAndUnusableStatusAnswers) {
  struct Przypadek {
    const char* haslo;
    std::string body;
    int status;
    const char* blad;
  } przypadki[] = {
      {"zle", "{}", 200, "auth 403"},
      {"ok", "<html><form>login</form></html>", 200, "status 200"},
      {"ok", "{}", 404, "status 404"},
      {"ok", "", 200, "status 200"},
  };
  for (const auto& p : przypadki) {
    Urzadzenie u("127.0.0.32", 443, radio("ok", p.body, p.status), true);
    ZrodloSieci z;
    const auto d = z.airos_status("127.0.0.32", "ubnt", p.haslo);
    ASSERT_TRUE(d) << p.blad;
    EXPECT_EQ(to_json_text(*d), std::string("{\"_blad\": \"") + p.blad + "\"}");
    if (std::string(p.blad) == "auth 403") {
      EXPECT_EQ(u.cele(), (std::vector<std::string>{"/", "/api/auth"}));  // no status request
    }
    // Each round puts a new device on the same address and port, so the connection override is
    // cleared first.
    net::clear_test_connect_to();
  }
}

TEST_F(AirOs, EmptyCredentialsAreStillSent) {
  Urzadzenie u(
      "127.0.0.33", 443,
      [](const kt::FakeRequest& r) -> kt::FakeReply {
        if (r.target == "/api/auth") return {r.body == "username=&password=" ? 200 : 401, {}, ""};
        if (r.target == "/status.cgi") return {200, {}, "{\"a\": 1}"};
        return {200, {}, ""};
      },
      true);
  ZrodloSieci z;
  EXPECT_EQ(z.airos_status("127.0.0.33"), ojson({{"a", 1}}));
}

TEST_F(AirOs, TransportFailuresAndBrokenJsonGiveNothingWithOneLogLine) {
  testing::PrzechwytLogu log;
  // The body starts like a JSON object but is cut off, which gives nullopt, unlike the HTML page
  // above that gives "status 200".
  Urzadzenie u("127.0.0.34", 443, radio("ok", "{\"host\": {\"x\": 1}, "), true);
  testing::odmawia("127.0.0.35", 443);
  ZrodloSieci z(2.0);
  EXPECT_EQ(z.airos_status("127.0.0.34", "ubnt", "ok"), std::nullopt);
  EXPECT_EQ(z.airos_status("127.0.0.35", "ubnt", "ok"), std::nullopt);
  const auto linie = log.linie();
  ASSERT_EQ(linie.size(), 2u);
  EXPECT_EQ(linie[0].rfind("monitor|info|airOS 127.0.0.34: ", 0), 0u) << linie[0];
  EXPECT_EQ(linie[1].rfind("monitor|info|airOS 127.0.0.35: ", 0), 0u) << linie[1];
  // "password" is a form field name, so finding it would mean the sign-in body had leaked into the
  // log.
  EXPECT_EQ(log.tekst().find("password"), std::string::npos);
}

}  // namespace
}  // namespace kolvarine::monitor
