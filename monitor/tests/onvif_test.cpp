/*
 * Checks the ONVIF client code from the bottom up: the SOAP envelope text, the element lookup in
 * raw XML, the parsers for identity and clock, and then whole exchanges over HTTP. The early tests
 * compare strings and need no network. The later ones start fake devices on loopback addresses,
 * let ZrodloSieci talk to them, and check both its result and the requests the devices recorded.
 * Handlers that refer to a test's own variables need those declared before the device, so that
 * they outlive it.
 */
#include "monitor/klienci.hpp"
#include "monitor/zrodlo_sieci.hpp"

#include "monitor/tests/onvif_testowy.hpp"
#include "monitor/tests/urzadzenia_testowe.hpp"

#include <regex>

namespace kolvarine::monitor {
namespace {

namespace kt = kolvarine::testing;
using testing::OnvifTestowy;
using testing::Urzadzenie;

// The envelope tests compare the text byte for byte, so a change in attribute order or spacing in
// the produced envelope fails them even if the XML means the same.
const std::string POCZATEK =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
    "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">";
const std::string CIALO = "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";

// Builds the expected security header. The nonce and Created values are fixed in the text: the
// Base64 string is "0123456789abcdef" encoded, and both must agree with the znacznik_wss used by
// the golden test. The login is inserted as given, so a caller passes it already XML-escaped.
std::string naglowek(const std::string& login, const std::string& skrot) {
  return "<s:Header><Security s:mustUnderstand=\"1\" "
         "xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><UsernameToken>"
         "<Username>" +
         login +
         "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
         skrot +
         "</Password><Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">MDEyMzQ1Njc4OWFiY2RlZg==</Nonce>"
         "<Created "
         "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
         "2026-12-26T10:00:00Z</Created></UsernameToken></Security></s:Header>";
}

// With nonce and time supplied, the envelope is fully determined. For the first case the hashed
// bytes are "0123456789abcdef2026-12-26T10:00:00Zhaslo": the raw nonce, not its Base64 form,
// followed directly by the time and the password.
TEST(OnvifKoperta, GoldenTextsWithAKnownNonceAndTime) {
  const znacznik_wss z{"0123456789abcdef", "2026-12-26T10:00:00Z"};
  // Digests from: printf '%s' "<nonce><created><password>" | openssl dgst -sha1 -binary | base64
  EXPECT_EQ(_onvif_koperta(CIALO, "admin", "haslo", z),
            POCZATEK + naglowek("admin", "MX17p9NOChJt4oHHBq4cJ66/5uQ=") + "<s:Body>" + CIALO +
                "</s:Body></s:Envelope>");
  // An empty password still produces a header; its digest then covers just the nonce and the time.
  EXPECT_EQ(_onvif_koperta(CIALO, "admin", "", z), POCZATEK +
                                                       naglowek("admin", "uej9cagfZy0PtbRtk77xpZ6nGjE=") +
                                                       "<s:Body>" + CIALO + "</s:Body></s:Envelope>");
  // The login is escaped in the text; the digest takes the password's raw bytes.
  EXPECT_EQ(_onvif_koperta(CIALO, "a<b&c", "p&ss<ł", z),
            POCZATEK + naglowek("a&lt;b&amp;c", "7wAPG2Q+CFk0lXBxnwBCcruGa8E=") + "<s:Body>" + CIALO +
                "</s:Body></s:Envelope>");
  // The login decides whether there is a header: without one the password is ignored, and the
  // result equals the call with no credentials.
  EXPECT_EQ(_onvif_koperta(CIALO, "", "haslo", z), POCZATEK + "<s:Body>" + CIALO + "</s:Body></s:Envelope>");
  EXPECT_EQ(_onvif_koperta(CIALO), POCZATEK + "<s:Body>" + CIALO + "</s:Body></s:Envelope>");
}

TEST(OnvifKoperta, FreshNonceAndTimeEachTime) {
  const std::string a = _onvif_koperta(CIALO, "admin", "x");
  const std::string b = _onvif_koperta(CIALO, "admin", "x");
  // Both calls may fall within the same second, so it is the nonce that has to make the texts
  // differ.
  EXPECT_NE(a, b);
  // Groups 1 to 3 capture the digest, the nonce and the time. The pattern also fixes the order
  // Password, Nonce, Created with nothing between them.
  const std::regex wzor(
      R"(<Password [^>]*>([A-Za-z0-9+/=]*)</Password><Nonce [^>]*>([A-Za-z0-9+/=]*)</Nonce><Created [^>]*>)"
      R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)</Created>)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(a, m, wzor));
  // A SHA-1 digest has 20 bytes, which Base64 turns into 28 characters; the 16-byte nonce becomes
  // 24, including two padding signs.
  EXPECT_EQ(m[1].length(), 28);
  EXPECT_EQ(m[2].length(), 24);
  EXPECT_EQ(testing::z_base64(m[2]).size(), 16u);
}

TEST(XmlTekst, ElementByLocalName) {
  struct Przypadek {
    // Optional, so that a missing document and an empty one can both be tried; both are expected
    // to give "".
    std::optional<std::string> xml;
    const char* nazwa;
    const char* wynik;
  } przypadki[] = {
      {"<tt:Model> M1 </tt:Model>", "Model", "M1"},
      {"<Model>M2</Model>", "Model", "M2"},
      {"<x-y_z:Model a=\"1\">M3</x-y_z:Model>", "Model", "M3"},
      {"<tds:Model>M4</tt:Model>", "Model", "M4"},              // prefixes are not compared
      {"<Modelx>no</Modelx><Model>M5</Model>", "Model", "M5"},  // another name is no match
      {"<a:ModelX>no</a:ModelX>", "Model", ""},
      {"<Model/><Model>M6</Model>", "Model", "M6"},  // a self-closing element does not match itself
      {"<Model>\n  line\n</Model>", "Model", "line"},
      {"<Model\ta='>'>M7</Model>", "Model", "'>M7"},  // the start tag ends at its first ">"
      {"<Model>a<b>c</b></Model>", "Model", "a<b>c</b>"},
      {"<Model>1</Model><Model>2</Model>", "Model", "1"},
      {"<Model>open", "Model", ""},
      {"<Model x", "Model", ""},
      {"<a:b:Model>x</Model>", "Model", ""},
      {"<żółw:Model>Ł</ns:Model>", "Model", "Ł"},  // Unicode letters in the prefix
      {"<Model>x</Model:Model>", "Model", "x"},    // "Model:" reads as the end tag's prefix
      {"<Model>x</Modelx></Model>", "Model", "x</Modelx>"},
      {"", "Model", ""},
      {std::nullopt, "Model", ""},
      {"<Model>x</Model>", "Serial", ""},
  };
  for (const auto& p : przypadki) {
    // The view points into the string held by the table row, which outlives the call.
    const std::optional<std::string_view> xml =
        p.xml ? std::optional<std::string_view>(*p.xml) : std::nullopt;
    EXPECT_EQ(_xml_tekst(xml, p.nazwa), p.wynik) << p.xml.value_or("(none)");
  }
}

TEST(OnvifParsery, IdentityAndClock) {
  // Comparing the JSON text fixes the order of the keys as well as their values.
  EXPECT_EQ(to_json_text(*_z_onvif_info(testing::odpowiedz_soap(testing::INFO_ONVIF))),
            R"({"producent": "BCS", "model": "BCS-P-DIP24FSR3", "fw": "V2.1.4", "sn": "SN-77", "hw": "1.0", )"
            R"("mac": "", "_api": "onvif"})");
  // The response element alone is enough for a record, with the absent fields left empty. Without
  // that element, as in the next check, a Model on its own yields no record.
  EXPECT_EQ(to_json_text(*_z_onvif_info("<GetDeviceInformationResponse/>")),
            R"({"producent": "", "model": "", "fw": "", "sn": "", "hw": "", "mac": "", "_api": "onvif"})");
  EXPECT_EQ(_z_onvif_info("<Model>x</Model>"), std::nullopt);
  EXPECT_EQ(_z_onvif_info(std::nullopt), std::nullopt);

  auto czas = [](const std::string& wnetrze) {
    return _z_onvif_czas("<tt:UTCDateTime>" + wnetrze + "</tt:UTCDateTime>");
  };
  const std::string pelny =
      "<Year>2026</Year><Month>3</Month><Day>7</Day><Hour>9</Hour><Minute>5</Minute><Second>0</Second>";
  // This sample lists Time before Date and also has a local time with hour 10. The expected 09
  // shows that the fields are found by name inside the UTC part.
  EXPECT_EQ(_z_onvif_czas(testing::odpowiedz_soap(testing::CZAS_ONVIF)), "2026-03-07 09:05:00");
  EXPECT_EQ(czas(pelny), "2026-03-07 09:05:00");
  // Numbers are parsed and padded but not range-checked: 26 becomes "0026", "+12" loses its sign,
  // " 31 " is trimmed, and hour -1 already fills two places and stays "-1".
  EXPECT_EQ(czas("<Year>26</Year><Month>+12</Month><Day> 31 "
                 "</Day><Hour>-1</Hour><Minute>0</Minute><Second>59</Second>"),
            "0026-12-31 -1:00:59");
  // One missing field, here Second, empties the whole result; so do a fraction and a number too
  // large to hold, as the next two checks show.
  EXPECT_EQ(czas("<Year>2026</Year><Month>3</Month><Day>7</Day><Hour>9</Hour><Minute>5</Minute>"), "");
  EXPECT_EQ(czas("<Year>2026</Year><Month>3.5</Month><Day>7</Day><Hour>9</Hour><Minute>5</Minute><Second>0</"
                 "Second>"),
            "");
  EXPECT_EQ(czas("<Year>99999999999999999999</Year><Month>3</Month><Day>7</Day><Hour>9</Hour><Minute>5</"
                 "Minute><Second>0</Second>"),
            "");
  EXPECT_EQ(_z_onvif_czas("<UTCDateTime a=\"1\">" + pelny + "</UTCDateTime>"), "");  // no attributes here
  EXPECT_EQ(_z_onvif_czas("<LocalDateTime>" + pelny + "</LocalDateTime>"), "");
  EXPECT_EQ(_z_onvif_czas(std::nullopt), "");
}

// Adds nothing to the base fixture but gives these tests their own suite name.
class Onvif : public testing::TestSieci {};

TEST_F(Onvif, PostSendsTheEnvelopeAndTakesFaultStatuses) {
  testing::PrzechwytLogu log;
  int status = 200;
  // The handler captures status by reference, so the loops below change the answer without
  // restarting the device.
  Urzadzenie u("127.0.0.71", 80, [&](const kt::FakeRequest&) -> kt::FakeReply {
    return {status, {}, "body"};
  });
  ZrodloSieci z;
  // SOAP faults can arrive with 400, 401 or 500, so the body is handed on for these as it is for
  // 200, leaving the caller to read the fault.
  for (int s : {200, 400, 401, 500}) {
    status = s;
    EXPECT_EQ(z.onvif_post("http://127.0.0.71/onvif/device_service", CIALO), "body") << s;
  }
  for (int s : {302, 404, 503}) {
    status = s;
    EXPECT_EQ(z.onvif_post("http://127.0.0.71/onvif/device_service", CIALO, "admin", "x"), std::nullopt) << s;
  }
  const auto r = u.zadania();
  // Four accepted plus three rejected statuses make seven requests, so neither a redirect nor an
  // error caused an extra one.
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0].header("Content-Type"), "application/soap+xml; charset=utf-8");
  EXPECT_EQ(r[0].header("Authorization"), "");
  EXPECT_EQ(r[0].body, POCZATEK + "<s:Body>" + CIALO + "</s:Body></s:Envelope>");
  // An unwanted HTTP status gives no result but is not logged; the failed connection below is.
  EXPECT_EQ(log.tekst(), "");
  testing::odmawia("127.0.0.72", 80);
  EXPECT_EQ(z.onvif_post("http://127.0.0.72/onvif/device_service", CIALO, "admin", "tajne"), std::nullopt);
  ASSERT_EQ(log.linie().size(), 1u);
  // rfind with position 0 is a prefix test. The rest of the line, the error's own wording, is left
  // open.
  EXPECT_EQ(log.linie()[0].rfind("monitor|info|ONVIF http://127.0.0.72/onvif/device_service: ", 0), 0u);
  EXPECT_EQ(log.tekst().find("tajne"), std::string::npos);
}

TEST_F(Onvif, IdentityFromTheFirstAddressThatAnswers) {
  OnvifTestowy kamera("admin", "p@ss");
  kamera.ustaw("GetDeviceInformation", 200, testing::INFO_ONVIF);
  kamera.ustaw("GetNetworkInterfaces", 200, testing::SIEC_ONVIF);
  kamera.ustaw("GetSystemDateAndTime", 200, testing::CZAS_ONVIF);
  // The three ports stand for three outcomes in search order: 80 gives no connection, 8000 answers
  // 404, and 8899 is the camera.
  testing::odmawia("127.0.0.73", 80);
  Urzadzenie brak("127.0.0.73", 8000, [](const kt::FakeRequest&) -> kt::FakeReply { return {404, {}, ""}; });
  Urzadzenie u("127.0.0.73", 8899, kamera.handler());
  ZrodloSieci z(2.0);
  const auto r = z.kamera_info_onvif("127.0.0.73", "admin", "p@ss");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json_text(*r),
            R"({"producent": "BCS", "model": "BCS-P-DIP24FSR3", "fw": "V2.1.4", "sn": "SN-77", "hw": "1.0", )"
            R"("mac": "A4:14:37:0B:CD:EF", "_api": "onvif", "czas_utc": "2026-03-07 09:05:00", )"
            R"("xaddr": "http://127.0.0.73:8899/onvif/device_service"})");
  // The address that answered 404 was asked once; the follow-up requests went to the camera alone.
  EXPECT_EQ(brak.zadania().size(), 1u);
  const auto zad = kamera.zadania();
  ASSERT_EQ(zad.size(), 3u);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // pair.
  EXPECT_EQ(zad[0], (std::pair<std::string, std::string>{"GetDeviceInformation", "admin"}));
  EXPECT_EQ(zad[1].first, "GetNetworkInterfaces");
  EXPECT_EQ(zad[2].first, "GetSystemDateAndTime");
}

TEST_F(Onvif, KnownAddressAloneFaultsAndFollowUps) {
  OnvifTestowy kamera("admin", "p@ss");
  // The other two actions are not set, so the fake answers 404 to them, which is how the
  // follow-ups fail here.
  kamera.ustaw("GetDeviceInformation", 200, "<tds:GetDeviceInformationResponse/>");
  Urzadzenie u("127.0.0.74", 8080, kamera.handler());
  Urzadzenie domyslny("127.0.0.74", 80, [](const kt::FakeRequest&) -> kt::FakeReply {
    return {500, {}, ""};
  });
  ZrodloSieci z(2.0);
  // The follow-ups never fail the read: empty identity, no MAC, no clock.
  EXPECT_EQ(to_json_text(*z.kamera_info_onvif("127.0.0.74", "admin", "p@ss",
                                              "http://127.0.0.74:8080/onvif/device_service")),
            R"({"producent": "", "model": "", "fw": "", "sn": "", "hw": "", "mac": "", "_api": "onvif", )"
            R"("czas_utc": "", "xaddr": "http://127.0.0.74:8080/onvif/device_service"})");
  // A refused login is a fault naming NotAuthorized: the error record, the other addresses untried.
  EXPECT_EQ(to_json_text(*z.kamera_info_onvif("127.0.0.74", "admin", "zle",
                                              "http://127.0.0.74:8080/onvif/device_service")),
            R"({"_blad": "auth", "_api": "onvif"})");
  // The device on port 80 exists to count requests: an empty list proves that the search did not
  // move on to the default address.
  EXPECT_TRUE(domyslny.zadania().empty());
  // With a known address only that one is asked, even when it gives nothing.
  testing::odmawia("127.0.0.74", 8081);
  EXPECT_EQ(z.kamera_info_onvif("127.0.0.74", "admin", "p@ss", "http://127.0.0.74:8081/onvif/device_service"),
            std::nullopt);
  EXPECT_TRUE(domyslny.zadania().empty());

  // A 500 fault with NotAuthorized at the first default address stops the search.
  Urzadzenie odmowa("127.0.0.75", 80, [](const kt::FakeRequest&) -> kt::FakeReply {
    return {500, {}, testing::odpowiedz_soap(testing::BLAD_AUTORYZACJI)};
  });
  Urzadzenie dalszy("127.0.0.75", 8000, [](const kt::FakeRequest&) -> kt::FakeReply {
    return {200, {}, ""};
  });
  EXPECT_EQ(to_json_text(*z.kamera_info_onvif("127.0.0.75", "admin", "x")),
            R"({"_blad": "auth", "_api": "onvif"})");
  EXPECT_TRUE(dalszy.zadania().empty());

  // A redirect, a 404 and a plain 401 page without fault words count as no answer there.
  Urzadzenie p302("127.0.0.76", 80, [](const kt::FakeRequest&) -> kt::FakeReply {
    return {302, {{"Location", "/"}}, ""};
  });
  Urzadzenie p404("127.0.0.76", 8000, [](const kt::FakeRequest&) -> kt::FakeReply { return {404, {}, ""}; });
  // Compare this with the 500 above: the words in the body, not the status, decide between an
  // error record and no answer.
  Urzadzenie p401("127.0.0.76", 8899, [](const kt::FakeRequest&) -> kt::FakeReply {
    return {401, {}, "<html>Unauthorized</html>"};
  });
  EXPECT_EQ(z.kamera_info_onvif("127.0.0.76", "admin", "x"), std::nullopt);
  EXPECT_EQ(p302.zadania().size() + p404.zadania().size() + p401.zadania().size(), 3u);
}

TEST_F(Onvif, EmptyLoginSendsNoHeaderAndBadAddressesNothing) {
  testing::PrzechwytLogu log;
  OnvifTestowy kamera("", "");
  kamera.ustaw("GetDeviceInformation", 200, testing::INFO_ONVIF);
  Urzadzenie u("127.0.0.77", 80, kamera.handler());
  ZrodloSieci z;
  const auto r = z.kamera_info_onvif("127.0.0.77", "", "ignored");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["mac"], "");  // the follow-ups got 404
  // The fake records "" when a request carries no token, so this shows that the follow-ups also
  // went out without a login.
  for (const auto& [element, uzytkownik] : kamera.zadania()) EXPECT_EQ(uzytkownik, "") << element;
  EXPECT_EQ(log.tekst(), "");
  EXPECT_EQ(z.kamera_info_onvif("a/b", "admin", "x"), std::nullopt);
  // One line rather than one per default port: the bad address is rejected once for the whole
  // search.
  ASSERT_EQ(log.linie().size(), 1u);
  EXPECT_EQ(log.linie()[0], "monitor|info|ONVIF a/b: address is no IPv4 address or host name");
}

}  // namespace
}  // namespace kolvarine::monitor
