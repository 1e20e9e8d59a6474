/*
 * Runs the Reolink login, recorder and camera reads against a scripted HTTP device on loopback,
 * and feeds hand-written answers straight into the summary functions. A test sets a reply per
 * command; the device's handler looks the command up, records the request and answers, and the
 * test then compares the resulting JSON, the log and the order of commands. Handler and test
 * thread share the replies and records under one mutex. The token in the scripted Login reply has
 * to equal the device's own token, or the commands after it are refused.
 */
#include "monitor/klienci.hpp"
#include "monitor/zrodlo_sieci.hpp"

#include "monitor/tests/urzadzenia_testowe.hpp"

#include <chrono>

namespace kolvarine::monitor {
namespace {

namespace kt = kolvarine::testing;
using namespace std::chrono_literals;
using testing::Urzadzenie;

// Undoes URL encoding: "tok%26%25%3D1" becomes "tok&%=1" and '+' a space. A '%' without two
// characters after it is copied as it stands.
std::string odkoduj(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The query parameters of a request target, decoded.
std::map<std::string, std::string> zapytanie(const std::string& cel) {
  std::map<std::string, std::string> p;
  const auto q = cel.find('?');
  if (q == std::string::npos) return p;
  std::string_view reszta = std::string_view(cel).substr(q + 1);
  while (!reszta.empty()) {
    const auto amp = reszta.find('&');
    // Pairs are split before decoding, so an encoded '&' or '=' inside a value does not cut it.
    const std::string_view para = reszta.substr(0, amp);
    const auto eq = para.find('=');
    // A parameter without '=' gets an empty value, and of duplicates the last one stays.
    p[odkoduj(para.substr(0, eq))] = eq == std::string_view::npos ? "" : odkoduj(para.substr(eq + 1));
    // Must come before the line below: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (amp == std::string_view::npos) break;
    reszta.remove_prefix(amp + 1);
  }
  return p;
}

// A Reolink device: answers by command, checks the token, records every command.
class Reolink {
 public:
  // The default token holds '&', '%' and '=', characters that break a query string unless the
  // client encodes them.
  explicit Reolink(std::string token = "tok&%=1") : token_(std::move(token)) {}
  // Replaces the former reply to cmd, from the next request on. Tests use this to change the
  // device's behaviour between two reads.
  void ustaw(const std::string& cmd, kt::FakeReply odp) {
    std::lock_guard<std::mutex> l(mu_);
    odpowiedzi_[cmd] = std::move(odp);
  }
  std::vector<std::string> polecenia() const {
    std::lock_guard<std::mutex> l(mu_);
    return polecenia_;
  }
  std::vector<kt::FakeRequest> zadania() const {
    std::lock_guard<std::mutex> l(mu_);
    return zadania_;
  }
  kt::Handler handler() {
    // The handler keeps a pointer to this object, which therefore has to outlive the server that
    // calls it.
    return [this](const kt::FakeRequest& r) -> kt::FakeReply {
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the checks, so refused and unknown requests show up in the lists too.
      zadania_.push_back(r);
      auto q = zapytanie(r.target);
      polecenia_.push_back(q["cmd"]);
      if (r.target.rfind("/cgi-bin/api.cgi?", 0) != 0 || r.method != "POST") return {404, {}, ""};
      // Login is exempt because the client has no token yet. The refusal comes with HTTP status
      // 200, so the client has to notice it by the code in the body.
      if (q["cmd"] != "Login" && q["token"] != token_)
        return {200, {}, R"([{"cmd": "x", "code": 1, "error": {"rspCode": -6}}])"};
      const auto it = odpowiedzi_.find(q["cmd"]);
      // Commands without a script, such as Logout, succeed with an empty value.
      if (it == odpowiedzi_.end())
        return {200, {}, "[{\"cmd\": \"" + q["cmd"] + "\", \"code\": 0, \"value\": {}}]"};
      return it->second;
    };
  }
  // Public and changeable, for tests whose Login reply hands out a different token.
  std::string token_;

 private:
  mutable std::mutex mu_;
  std::map<std::string, kt::FakeReply> odpowiedzi_;
  std::vector<std::string> polecenia_;
  std::vector<kt::FakeRequest> zadania_;
};

// Wraps value in the one-element array of a successful answer. It is inserted as raw JSON, so
// strings must bring their own quotes.
kt::FakeReply wartosc(const std::string& cmd, const std::string& value) {
  return {200, {}, "[{\"cmd\": \"" + cmd + "\", \"code\": 0, \"value\": " + value + "}]"};
}

// Takes the token as raw JSON too, which lets a test send a number or a list in its place.
kt::FakeReply logowanie(const std::string& token_json) {
  return wartosc("Login", "{\"Token\": {\"leaseTime\": 3600, \"name\": " + token_json + "}}");
}

class ReolinkTest : public testing::TestSieci {
 protected:
  void SetUp() override {
    TestSieci::SetUp();
    // Port 80 because the client's address carries no port, as the logged URL below shows.
    urz_ = std::make_unique<Urzadzenie>("127.0.0.81", 80, dev_.handler());
  }
  // Replaces the check whether the device is alive with a fixed answer, so a failed login can be
  // tested for both outcomes.
  konfiguracja_sieci zyje(bool odp) {
    konfiguracja_sieci k;
    k.zyje = [odp](const std::string&) { return odp; };
    return k;
  }
  // Declared before the server, and so destroyed after it: the handler points into this object.
  Reolink dev_;
  std::unique_ptr<Urzadzenie> urz_;
};

// A numeric token is accepted as text, a list is not. An answer that has the expected outer form
// but refuses the login, or lacks a token, is silent; one that cannot be read as a reply is logged
// once.
TEST_F(ReolinkTest, LoginAnswers) {
  testing::PrzechwytLogu log;
  ZrodloSieci z;
  struct Przypadek {
    kt::FakeReply odp;
    std::optional<std::string> token;
    bool loguje;
  } przypadki[] = {
      {logowanie("\"abc\""), "abc", false},
      {logowanie("12345"), "12345", false},
      {logowanie("[1]"), std::nullopt, false},
      {{200, {}, R"([{"cmd": "Login", "code": 1, "error": {"detail": "login failed"}}])"},
       std::nullopt,
       false},
      {{200, {}, R"([{"cmd": "Login", "code": 0, "value": "x"}])"}, std::nullopt, false},
      {{200, {}, "[]"}, std::nullopt, true},
      {{200, {}, "<html>"}, std::nullopt, true},
      {{200, {}, "[5]"}, std::nullopt, true},
      {{200, {}, "{}"}, std::nullopt, true},
  };
  for (const auto& p : przypadki) {
    dev_.ustaw("Login", p.odp);
    // The log grows over the loop, so each case is judged by the lines it added.
    const std::size_t przed = log.linie().size();
    EXPECT_EQ(z._reolink_login("127.0.0.81", "admin", "pw"), p.token) << p.odp.body;
    EXPECT_EQ(log.linie().size() - przed, p.loguje ? 1u : 0u) << p.odp.body;
  }
  EXPECT_EQ(log.linie().back().rfind("monitor|info|Reolink 127.0.0.81 login: ", 0), 0u);
  const auto zad = dev_.zadania();
  EXPECT_EQ(zad[0].target, "/cgi-bin/api.cgi?cmd=Login");
  // The body is compared as text, so spacing and member order are part of the check.
  EXPECT_EQ(zad[0].body,
            R"([{"cmd": "Login", "action": 0, "param": {"User": {"userName": "admin", "password": "pw"}}}])");
  EXPECT_EQ(zad[0].header("Content-Type"), "application/json");
}

TEST_F(ReolinkTest, RecorderReadInCommandOrderWithLogout) {
  dev_.ustaw("Login", logowanie("\"tok&%=1\""));
  // The device numbers channels from 0 and the summary from 1, so channel 0 becomes "1". Channel 2
  // has no online member and counts as offline; having no name, type or address either, it gets no
  // entry among the remote cameras.
  dev_.ustaw(
      "GetChannelstatus",
      wartosc(
          "GetChannelstatus",
          R"({"count": 3, "status": [{"channel": 0, "online": 1, "name": "Brama", "typeInfo": "RLC-810A", )"
          R"("uid": "U1", "ip": "192.168.1.20"}, {"channel": 1, "online": 0, "name": "Parking"}, )"
          R"({"channel": 2}]})"));
  // size is the free space and capacity the total, and both pass into the megabyte fields without
  // conversion.
  dev_.ustaw("GetHddInfo",
             wartosc("GetHddInfo", R"({"HddInfo": [{"capacity": 3815447, "mount": 1, "size": 1000000}]})"));
  dev_.ustaw(
      "GetTime",
      wartosc("GetTime", R"({"Time": {"year": 2024, "mon": 3, "day": 7, "hour": 9, "min": 5, "sec": 0}})"));
  dev_.ustaw("GetDevInfo", wartosc("GetDevInfo", R"({"DevInfo": {"model": "RLN8-410", "serial": "S"}})"));
  ZrodloSieci z;
  const auto r = z.nvr_status("127.0.0.81", "", "", "Reolink", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(
      to_json_text(*r),
      R"({"kanaly": {"1": true, "2": false, "3": false}, "wolna_pamiec_mb": 1000000.0, )"
      R"("calkowita_pamiec_mb": 3815447.0, "uptime_s": null, "czas": "2024-03-07 09:05:00", "kamery_zdalne": {)"
      R"("1": {"ip": "192.168.1.20", "nazwa": "Brama", "model": "RLC-810A", "sn": "U1"}, )"
      R"("2": {"ip": "", "nazwa": "Parking", "model": "", "sn": ""}}, "api": "reolink", "model": "RLN8-410"})");
  // The logout has to come last, since the reads before it use the session's token.
  EXPECT_EQ(dev_.polecenia(), (std::vector<std::string>{"Login", "GetChannelstatus", "GetHddInfo", "GetTime",
                                                        "GetDevInfo", "Logout"}));
  const auto zad = dev_.zadania();
  // An empty login signs in as admin; the password goes unchanged, empty too.
  EXPECT_EQ(zad[0].body,
            R"([{"cmd": "Login", "action": 0, "param": {"User": {"userName": "admin", "password": ""}}}])");
  // The token travels percent-encoded and decodes back to what the device gave.
  EXPECT_EQ(zad[1].target, "/cgi-bin/api.cgi?cmd=GetChannelstatus&token=tok%26%25%3D1");
  EXPECT_EQ(zad[1].body, R"([{"cmd": "GetChannelstatus", "action": 0, "param": {}}])");
  EXPECT_EQ(zapytanie(zad[5].target)["token"], "tok&%=1");
}

TEST_F(ReolinkTest, RefusedLoginFailedChannelsAndLoggedCommands) {
  testing::PrzechwytLogu log;
  dev_.ustaw("Login", {200, {}, R"([{"cmd": "Login", "code": 1}])"});
  // After a refused login the aliveness check decides: a device that is alive gives a login error,
  // a dead one gives no result. The camera read gives no result even for a live device.
  EXPECT_EQ(to_json_text(*ZrodloSieci(6.0, zyje(true)).nvr_status_reolink("127.0.0.81", "admin", "x")),
            R"({"_blad": "login"})");
  EXPECT_EQ(ZrodloSieci(6.0, zyje(false)).nvr_status_reolink("127.0.0.81", "admin", "x"), std::nullopt);
  EXPECT_EQ(ZrodloSieci(6.0, zyje(true)).kamera_info_reolink("127.0.0.81", "admin", "x"), std::nullopt);
  EXPECT_EQ(log.tekst(), "");

  dev_.ustaw("Login", logowanie("\"tok&%=1\""));
  dev_.ustaw("GetChannelstatus", {200, {}, R"([{"cmd": "GetChannelstatus", "code": 1}])"});
  const std::size_t przed = dev_.polecenia().size();
  // The channel list is essential: when it fails, the other reads are skipped and the error names
  // the command. The session is still closed, as the command list below shows.
  EXPECT_EQ(to_json_text(*ZrodloSieci().nvr_status_reolink("127.0.0.81", "admin", "x")),
            R"({"_blad": "GetChannelstatus"})");
  const auto p = dev_.polecenia();
  EXPECT_EQ(std::vector<std::string>(p.begin() + static_cast<long>(przed), p.end()),
            (std::vector<std::string>{"Login", "GetChannelstatus", "Logout"}));
  EXPECT_EQ(log.tekst(), "");  // a refused command is not logged

  // A command that times out: logged with the command, the URL without its query.
  dev_.ustaw("GetChannelstatus", wartosc("GetChannelstatus", R"({"status": []})"));
  // The reply is held back for 1.5 s against the client's limit of 0.3 s. Time and disk are
  // optional parts, so the read still succeeds with an empty czas and one log line for each.
  dev_.ustaw("GetTime", {200, {}, "[]", 1500ms});
  dev_.ustaw("GetHddInfo", {200, {}, "not json"});
  const auto r = ZrodloSieci(0.3).nvr_status_reolink("127.0.0.81", "admin", "x");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["czas"], "");
  const auto linie = log.linie();
  ASSERT_EQ(linie.size(), 2u);
  EXPECT_EQ(linie[0].rfind("monitor|info|Reolink 127.0.0.81 GetHddInfo: ", 0), 0u) << linie[0];
  EXPECT_EQ(
      linie[1],
      "monitor|info|Reolink 127.0.0.81 GetTime: timed out waiting for http://127.0.0.81/cgi-bin/api.cgi");
  // The query carries the token, so neither its plain nor its encoded form may reach the log.
  for (const char* t : {"tok", "%26", "token"}) EXPECT_EQ(log.tekst().find(t), std::string::npos) << t;
}

TEST_F(ReolinkTest, CameraIdentity) {
  dev_.ustaw("Login", logowanie("\"t\""));
  // The device has to expect the token that the Login reply above hands out.
  dev_.token_ = "t";
  dev_.ustaw(
      "GetDevInfo",
      wartosc("GetDevInfo",
              R"({"DevInfo": {"model": "RLC-810A", "serial": "1921", "firmVer": "v3.1", "name": "Wjazd"}})"));
  dev_.ustaw("GetLocalLink",
             wartosc("GetLocalLink", R"({"LocalLink": {"mac": "ec:71:db:0a:0b:0c", "type": "DHCP"}})"));
  ZrodloSieci z;
  // The brand is matched without regard to case, and the mac comes back in capitals.
  EXPECT_EQ(
      to_json_text(*z.kamera_info("127.0.0.81", "admin", "x", "REOLINK", "", "http://x/onvif")),
      R"({"model": "RLC-810A", "sn": "1921", "fw": "v3.1", "mac": "EC:71:DB:0A:0B:0C", "nazwa": "Wjazd", )"
      R"("producent": "Reolink", "_api": "reolink"})");
  EXPECT_EQ(dev_.polecenia(), (std::vector<std::string>{"Login", "GetDevInfo", "GetLocalLink", "Logout"}));
  // Without a DevInfo member there is nothing to identify the camera by, so the whole result is
  // empty.
  dev_.ustaw("GetDevInfo", wartosc("GetDevInfo", R"({"other": 1})"));
  EXPECT_EQ(z.kamera_info_reolink("127.0.0.81", "admin", "x"), std::nullopt);
  EXPECT_EQ(dev_.polecenia().back(), "Logout");  // the session is closed also then
}

TEST(ZReolink, AnswerShapes) {
  // The summary functions take optionals, where an empty one stands for a command that gave no
  // answer.
  auto js = [](const char* t) { return std::optional<ojson>(parse_json(t)); };
  // Channel 1.7 is cut to 1, so the last entry turns "2" from false to true while the model from
  // the earlier one stays. Entries without a usable number are dropped, as is the largest 64-bit
  // value, which has no successor. The unmounted disk is left out, a missing mount counts as
  // mounted, and "abc" adds 0: 100 + 200 + 7 = 307 free of 1000 + 2000 = 3000. A time without
  // seconds gives an empty czas.
  const ojson r = _z_reolink(
      js(R"({"status": [{"channel": 0, "online": 1}, {"channel": 1, "online": 0, "typeInfo": "T"}, {"channel": 5},)"
         R"( 7, {"channel": "x", "online": 1}, {"channel": null}, {"channel": 9223372036854775807}, {"online": true},)"
         R"( {"channel": 1.7, "online": true, "name": ""}]})"),
      js(R"({"HddInfo": [{"capacity": 1000, "size": 100, "mount": 1}, {"capacity": 2000, "size": 200},)"
         R"( {"capacity": 5000, "size": 5000, "mount": 0}, {"capacity": "abc", "size": "7"}, "x"]})"),
      js(R"({"Time": {"year": 2024, "mon": 3, "day": 7, "hour": 9, "min": 5}})"), js(R"({"DevInfo": {}})"));
  EXPECT_EQ(
      to_json_text(r),
      R"({"kanaly": {"1": true, "2": true, "6": false}, "wolna_pamiec_mb": 307.0, "calkowita_pamiec_mb": 3000.0, )"
      R"("uptime_s": null, "czas": "", "kamery_zdalne": {"2": {"ip": "", "nazwa": "", "model": "T", "sn": ""}}, )"
      R"("api": "reolink"})");
  // A total capacity of 0 is reported as unknown, for the free space too. Time parts may be text
  // or fractions, "3" and 7.9 giving 03 and 07, and the year is padded to four digits. A DevInfo
  // that has members but no model yields an empty model, while the empty one above leaves the
  // member out.
  const ojson s =
      _z_reolink(std::nullopt, js(R"({"HddInfo": [{"capacity": 0, "size": 0}]})"),
                 js(R"({"Time": {"year": 24, "mon": "3", "day": 7.9, "hour": 0, "min": 0, "sec": 0}})"),
                 js(R"({"DevInfo": {"name": "x"}})"));
  EXPECT_EQ(to_json_text(s),
            R"({"kanaly": {}, "wolna_pamiec_mb": null, "calkowita_pamiec_mb": null, "uptime_s": null, )"
            R"("czas": "0024-03-07 00:00:00", "kamery_zdalne": {}, "api": "reolink", "model": ""})");
  // Answers of the wrong type end up like missing ones, and nothing throws.
  EXPECT_EQ(to_json_text(_z_reolink(js("[]"), js("[]"), js("{\"Time\": 5}"), js("\"x\""))),
            R"({"kanaly": {}, "wolna_pamiec_mb": null, "calkowita_pamiec_mb": null, "uptime_s": null, )"
            R"("czas": "", "kamery_zdalne": {}, "api": "reolink"})");

  EXPECT_EQ(_z_reolink_info(js(R"({"x": 1})")), std::nullopt);
  EXPECT_EQ(_z_reolink_info(std::nullopt), std::nullopt);
  // A mac that is not text becomes empty and does not spoil the rest of the identity.
  EXPECT_EQ(
      to_json_text(
          *_z_reolink_info(js(R"({"DevInfo": {"model": "M"}})"), js(R"({"LocalLink": {"mac": 5}})"))),
      R"({"model": "M", "sn": "", "fw": "", "mac": "", "nazwa": "", "producent": "Reolink", "_api": "reolink"})");
}

}  // namespace
}  // namespace kolvarine::monitor
