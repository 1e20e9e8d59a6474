// One fuzz input for what a browser sends: the first byte picks the part of a request the rest
// fills, and the request goes through an application with signed sessions and routes that
// declare query, form and upload parameters, as the server hands requests over:
//   0: the request target ("/" + bytes: path and query string)
//   1: an application/x-www-form-urlencoded body
//   2: a multipart/form-data body: the Content-Type parameters, "\n", the body
//   3: the Cookie header
//   4: a session payload signed with the application's key (what a cookie of ours may hold)
//   5: a JSON body
// The answer is never a 500 (an exception past the parsers); urlencoded fields and sessions
// read back as written.
#pragma once

#include "lib/net/http_client.hpp"
#include "lib/testing/fuzz.hpp"
#include "lib/web/app.hpp"
#include "lib/web/session.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::web::fuzz {

using kolvarine::fuzz::sprawdz;

inline constexpr const char* kKlucz = "fuzz-signing-key";
inline constexpr std::int64_t kTeraz = 1'800'000'000;

inline std::string podpis(std::string_view dane) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), kKlucz, static_cast<int>(std::string_view(kKlucz).size()),
       reinterpret_cast<const unsigned char*>(dane.data()), dane.size(), md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

inline const App& aplikacja() {
  static const App* app = [] {
    auto* a = new App();
    SessionSettings s;
    s.secret = kKlucz;
    s.clock = [] { return kTeraz; };
    a->set_session(std::move(s));
    a->get("/f", [](Request& r) { return Response::text(r.arg("q") + std::to_string(r.arg_int("n"))); },
           {query("q"), query_int("n", 0)});
    a->post("/f", [](Request& r) { return Response::text(r.arg("a") + std::to_string(r.arg_int("b"))); },
            {form("a"), form_int("b", 0)});
    a->post("/u", [](Request& r) { return Response::text(r.upload("plik").filename); }, {upload("plik")});
    a->get("/s", [](Request& r) {
      // The handler keeps a counter in the session, so every answer that changes it signs it anew.
      const auto it = r.session.find("n");
      r.session["n"] =
          it != r.session.end() && it->is_number_integer() ? it->get<std::int64_t>() % 1000 + 1 : 1;
      return Response::text("ok");
    });
    a->post("/j", [](Request& r) { return Response::text(r.json() ? "json" : "nie"); });
    return a;
  }();
  return *app;
}

// The session a Set-Cookie of the application stores reads back as the handler left it.
inline void sesja_wraca(const Response& odp) {
  for (const auto& c : odp.header_all("Set-Cookie")) {
    const auto eq = c.find('='), sc = c.find(';');
    const std::string wartosc = c.substr(eq + 1, sc - eq - 1);
    if (wartosc.empty()) continue;
    const auto s = decode_session(wartosc, kKlucz, kTeraz, 604800);
    sprawdz(s && s->contains("n"), "a stored session reads back");
  }
}

inline Response obsluz(Request& r) {
  const Response odp = aplikacja().handle(r);
  sprawdz(odp.status != 500, "a request never ends in 500");
  return odp;
}

inline void zadanie(std::string_view wejscie) {
  if (wejscie.empty()) return;
  const auto wybor = static_cast<unsigned char>(wejscie[0]) % 6;
  const std::string dane(wejscie.substr(1));
  switch (wybor) {
    case 0: {
      Request r = Request::make("GET", "/");
      r.set_target("GET", "/" + dane);
      obsluz(r);
      // The query string alone, against the route that binds it.
      Request q = Request::make("GET", "/f?" + dane);
      obsluz(q);
      return;
    }
    case 1: {
      Request r = Request::make("POST", "/f", dane, {{"Content-Type", "application/x-www-form-urlencoded"}});
      obsluz(r);
      // A body over the limit was answered 413 and has no fields to read back.
      Params p;
      try {
        p = r.form();
      } catch (const HttpError&) {
        return;
      }
      const Params znowu = parse_urlencoded(net::form_encode(p.items()));
      sprawdz(znowu.items() == p.items(), "urlencoded fields read back as encoded");
      return;
    }
    case 2: {
      const auto nl = dane.find('\n');
      const std::string parametry = dane.substr(0, nl);
      const std::string tresc = nl == std::string::npos ? std::string() : dane.substr(nl + 1);
      Request r = Request::make("POST", "/u", tresc, {{"Content-Type", "multipart/form-data; " + parametry}});
      obsluz(r);
      Request f = Request::make("POST", "/f", tresc, {{"Content-Type", "multipart/form-data; " + parametry}});
      obsluz(f);
      return;
    }
    case 3: {
      Request r = Request::make("GET", "/s", {}, {{"Cookie", dane}});
      sesja_wraca(obsluz(r));
      return;
    }
    case 4: {
      const std::string podpisane = base64url_encode(dane) + "." + std::to_string(kTeraz - 5);
      const std::string ciastko =
          "kolvarine_session=" + podpisane + "." + base64url_encode(podpis(podpisane));
      const auto s = decode_session(ciastko.substr(18), kKlucz, kTeraz, 604800);
      if (s) {
        sprawdz(s->is_object(), "a session is an object");
        sprawdz(decode_session(encode_session(*s, kKlucz, kTeraz), kKlucz, kTeraz, 604800) == s,
                "session round trip");
      }
      Request r = Request::make("GET", "/s", {}, {{"Cookie", ciastko}});
      sesja_wraca(obsluz(r));
      return;
    }
    default: {
      Request r = Request::make("POST", "/j", dane, {{"Content-Type", "application/json"}});
      obsluz(r);
    }
  }
}

inline std::vector<std::string> nasiona_zadan() {
  using kolvarine::fuzz::z_wyborem;
  using namespace std::string_literals;
  const std::string ciastko =
      encode_session(ojson{{"user_id", 1}, {"n", 7}, {"flash", {"Zapisano ✓"}}}, kKlucz, kTeraz - 10);
  return {
      z_wyborem(0, "f?q=Rynek+%C5%81%C3%B3d%C5%BA&n=-12&n=3&x&=y"),
      z_wyborem(0, "urzadzenia/%2e%2E/%00?dalej=%2F%2Fexample&n=9223372036854775808"),
      z_wyborem(1, "a=Brama%20p%C3%B3%C5%82nocna&b=+42&b=x&c=%zz&%FF=%E2%80"),
      z_wyborem(1, "a&b=&=&&a=2"),
      z_wyborem(2,
                "boundary=XyZ\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nzażółć\r\n"
                "--XyZ\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"../zdj\xC4\x99"
                "cie.jpg\"\r\n"
                "Content-Type: image/jpeg\r\n\r\n\xFF\xD8\xFF\xE0\x00\r\n--XyZ--\r\n"),
      z_wyborem(2,
                "boundary=\"a b\"; charset=utf-8\n--a b\r\nContent-Disposition: form-data; name=b\r\n\r\n5"
                "\r\n--a b--"),
      // Found by the fuzzer: a multipart body that ends before its closing boundary (the reader
      // offered an empty part at its end forever).
      "\x02"
      "boundary=\"a b\"; chsraet=utf-8\n--a b\r\nContent-Disposition:\x04{\"us form-data; "
      "name=b\r\n\r\n5\r\n--a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
      "er_id\": 1, \"n\": 9223372036854775823n=-123=\xff\x00&&n\xff\xffx&\"}\xff\xff\xff"s,
      z_wyborem(3, "kolvarine_session=" + ciastko + "; theme=dark; kolvarine_session=\"stary\""),
      z_wyborem(3, "kolvarine_session=e30.1799999999.AAAA; kolvarine_session=" + ciastko),
      z_wyborem(4, R"({"user_id": 1, "n": 9223372036854775807, "csrf": "x"})"),
      z_wyborem(4, "[1]"),
      z_wyborem(5, R"({"ids": [1, 2, 3], "nazwa": "Słup 5", "lat": 51.1, "deep": [[[[]]]]})"),
  };
}

inline const std::vector<std::string>& kawalki_zadan() {
  static const std::vector<std::string> k = {"%",
                                             "%00",
                                             "%2F",
                                             "%C5%81",
                                             "%FF",
                                             "+",
                                             "&",
                                             "=",
                                             "?",
                                             "/",
                                             "..",
                                             "\\",
                                             "\r\n",
                                             "\r\n\r\n",
                                             "--",
                                             "--XyZ",
                                             "--XyZ--",
                                             "Content-Disposition: form-data; ",
                                             "name=\"",
                                             "filename=\"",
                                             "filename*=UTF-8''",
                                             "Content-Type: ",
                                             "boundary=",
                                             "\"",
                                             ";",
                                             " ",
                                             "kolvarine_session=",
                                             ".",
                                             "e30",
                                             "{",
                                             "}",
                                             "[",
                                             "]",
                                             "9223372036854775807",
                                             "-",
                                             "\\u0000",
                                             "\xC3",
                                             "\xE2\x80\xA8"};
  return k;
}

}  // namespace kolvarine::web::fuzz
