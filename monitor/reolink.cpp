// Reolink JSON interface: every request is a POST of a one-command list to /cgi-bin/api.cgi; the
// login gives a token that the later commands carry in the URL, and a logout ends the session.
#include "lib/json_read.hpp"
#include "lib/net/address.hpp"
#include "lib/utf8.hpp"
#include "monitor/klienci.hpp"
#include "monitor/zrodlo_sieci.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace kolvarine::monitor {

namespace {

// Builds the body shape the interface expects: a list with a single object holding cmd, action and
// param. The same command name also goes into the URL query.
ojson polecenie(const std::string& cmd, ojson param) {
  ojson c = ojson::object();
  c["cmd"] = cmd;
  c["action"] = 0;
  c["param"] = std::move(param);
  return ojson::array({std::move(c)});
}

// The first answer object of a command answer; throws on other shapes (logged by the caller).
const ojson& pierwsza_odpowiedz(const ojson& js) {
  if (!js.is_array()) throw std::runtime_error("the answer is no JSON list");
  // Must come before front(), which is undefined on an empty list. The returned reference points
  // into js, so the caller has to keep the parsed answer alive.
  if (js.empty()) throw std::runtime_error("the answer is an empty list");
  if (!js.front().is_object()) throw std::runtime_error("the first answer is no JSON object");
  return js.front();
}

// The error text with every occurrence of `url` replaced by the URL without its query, so that
// no token reaches the log.
std::string bez_zapytania(std::string tekst, const std::string& url) {
  const std::string krotki = url.substr(0, url.find('?'));
  // The search goes on behind the inserted text, so a replacement is not scanned again. The url
  // must not be empty, or the loop would not advance.
  for (std::size_t i = 0; (i = tekst.find(url, i)) != std::string::npos; i += krotki.size())
    tekst.replace(i, url.size(), krotki);
  return tekst;
}

// Device channels count from 0 and the record counts from 1, so 0 becomes 1 and 7 becomes 8. The
// maximum is refused because adding 1 would overflow.
std::optional<std::int64_t> plus_jeden(const ojson& v) {
  const auto n = wartosc_calkowita(v);
  if (!n || *n == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return *n + 1;
}

}  // namespace

std::optional<std::string> ZrodloSieci::_reolink_login(const std::string& ip, const std::string& login,
                                                       const std::string& haslo) {
  return wywolaj_klienta("Reolink " + ip + " login", [&]() -> std::optional<std::string> {
    // The address is checked before the request, since it is pasted into the URL as it stands.
    if (const auto zly = net::url_address_error(ip)) throw net::HttpError(*zly);
    net::HttpClient klient(opcje_zadania(timeout_));
    ojson param = ojson::object();
    param["User"] = ojson::object();
    param["User"]["userName"] = login;
    param["User"]["password"] = haslo;
    const net::HttpResponse r =
        klient.post_json("http://" + ip + "/cgi-bin/api.cgi?cmd=Login", polecenie("Login", std::move(param)));
    // Kept in a named variable because token and nazwa refer into it until the return.
    const ojson js = parse_json(r.text());
    const ojson& token = json::member_object(json::member_object(pierwsza_odpowiedz(js), "value"), "Token");
    const auto nazwa = token.find("name");
    if (nazwa == token.end()) return std::nullopt;
    if (nazwa->is_string()) return nazwa->get<std::string>();
    // A numeric token is accepted and turned into text, as the later commands put it into the
    // query as a string.
    if (nazwa->is_number()) return value_text(*nazwa);
    return std::nullopt;  // a token of another kind is no token
  });
}

std::optional<ojson> ZrodloSieci::_reolink_cmd(const std::string& ip, const std::string& token,
                                               const std::string& cmd, const ojson& param) {
  // The token is percent-encoded: a device's token must not be able to add query parameters.
  const std::string url =
      "http://" + ip + "/cgi-bin/api.cgi?" + net::form_encode({{"cmd", cmd}, {"token", token}});
  // The label names only the device and the command, and the last argument strips the query from
  // error texts, because url carries the session token.
  return wywolaj_klienta(
      "Reolink " + ip + " " + cmd,
      [&]() -> std::optional<ojson> {
        if (const auto zly = net::url_address_error(ip)) throw net::HttpError(*zly);
        net::HttpClient klient(opcje_zadania(timeout_));
        // A param that is missing, empty or no object is sent as an empty object.
        const net::HttpResponse r = klient.post_json(
            url, polecenie(cmd, param.is_object() && !param.empty() ? param : ojson::object()));
        const ojson js = parse_json(r.text());
        // An empty answer counts as no result here, before pierwsza_odpowiedz could throw because
        // of its shape.
        if (!json::truthy(js)) return std::nullopt;
        const ojson& odp = pierwsza_odpowiedz(js);
        if (const auto kod = odp.find("code"); kod != odp.end()) {
          // Success is the number 0, the boolean false or no code at all. Any other code, even the
          // text "0", is a refusal.
          const bool zero =
              (kod->is_number() && kod->get<double>() == 0.0) || (kod->is_boolean() && !kod->get<bool>());
          if (!zero) return std::nullopt;  // the device refused the command: not logged
        }
        const auto wartosc = odp.find("value");
        // A null value is treated like a missing one, so callers have one case to test. A Logout
        // result is ignored by its callers either way.
        if (wartosc == odp.end() || wartosc->is_null()) return std::nullopt;
        return *wartosc;
      },
      [&](std::string tekst) { return bez_zapytania(std::move(tekst), url); });
}

// The result separates three failures: nothing when the device does not answer a ping either, the
// error "login" when it is alive but gave no token, and the error "GetChannelstatus" when the
// session works but the channel list does not.
std::optional<ojson> ZrodloSieci::nvr_status_reolink(const std::string& ip, const std::string& login,
                                                     const std::string& haslo) {
  const auto token = _reolink_login(ip, login.empty() ? "admin" : login, haslo);
  if (!token || token->empty()) {
    const auto zywy = ping(ip);
    if (zywy && *zywy) return blad("login");
    return std::nullopt;
  }
  const auto kanaly = _reolink_cmd(ip, *token, "GetChannelstatus");
  if (!kanaly) {
    // Every path that signed in signs out, so the device keeps no stale session.
    _reolink_cmd(ip, *token, "Logout");
    return blad("GetChannelstatus");
  }
  // These three commands are optional. Each may yield nothing, and _z_reolink then leaves the
  // matching fields as pusty_stan_rejestratora set them.
  const auto dyski = _reolink_cmd(ip, *token, "GetHddInfo");
  const auto zegar = _reolink_cmd(ip, *token, "GetTime");
  const auto urzadzenie = _reolink_cmd(ip, *token, "GetDevInfo");
  ojson r = _z_reolink(kanaly, dyski, zegar, urzadzenie);
  _reolink_cmd(ip, *token, "Logout");
  return r;
}

std::optional<ojson> ZrodloSieci::kamera_info_reolink(const std::string& ip, const std::string& login,
                                                      const std::string& haslo) {
  const auto token = _reolink_login(ip, login.empty() ? "admin" : login, haslo);
  // Unlike nvr_status_reolink, a failed login gives nothing here: no ping is sent and no error
  // record is made.
  if (!token || token->empty()) return std::nullopt;
  const auto urzadzenie = _reolink_cmd(ip, *token, "GetDevInfo");
  const auto lacze = _reolink_cmd(ip, *token, "GetLocalLink");
  auto r = _z_reolink_info(urzadzenie, lacze);
  // Reached also when _z_reolink_info yielded nothing, so the session is closed on that path too.
  _reolink_cmd(ip, *token, "Logout");
  return r;
}

ojson _z_reolink(const std::optional<ojson>& status, const std::optional<ojson>& hdd,
                 const std::optional<ojson>& czas, const std::optional<ojson>& devinfo) {
  ojson r = pusty_stan_rejestratora("reolink");

  obiekt_numerowany kanaly, zdalne;
  if (status) {
    if (const ojson* lista = czlon(*status, "status"); lista && lista->is_array()) {
      for (const ojson& e : *lista) {
        if (!e.is_object()) continue;
        const auto kanal = e.find("channel");
        // An entry without a channel field counts as channel 1; one with an unusable channel value
        // is skipped.
        const auto n = kanal == e.end() ? std::optional<std::int64_t>(1) : plus_jeden(*kanal);
        if (!n) continue;  // no whole number: the entry says nothing usable
        const auto online = e.find("online");
        kanaly.ustaw(*n, online != e.end() && json::truthy(*online));
        // A camera entry is made only when the device names it or its type. The scan turns such
        // entries into channel assignments, so a bare channel flag does not create one.
        if (czlon(e, "name") || czlon(e, "typeInfo")) {
          ojson wpis = ojson::object();
          const ojson* ip = czlon(e, "ip");
          wpis["ip"] = ip ? *ip : ojson("");
          wpis["nazwa"] = e.value("name", ojson(""));
          wpis["model"] = e.value("typeInfo", ojson(""));
          wpis["sn"] = e.value("uid", ojson(""));
          zdalne.ustaw(*n, std::move(wpis));
        }
      }
    }
  }
  r["kanaly"] = kanaly.json();
  r["kamery_zdalne"] = zdalne.json();

  if (hdd && json::truthy(*hdd)) {
    double pojemnosc = 0, wolne = 0;
    if (const ojson* dyski = czlon(*hdd, "HddInfo"); dyski && dyski->is_array()) {
      for (const ojson& d : *dyski) {
        if (!d.is_object()) continue;
        const auto mount = d.find("mount");
        // A disk without a mount field counts as mounted; only an explicit false or zero leaves it
        // out.
        if (mount != d.end() && !json::truthy(*mount)) continue;
        pojemnosc += _num(d.value("capacity", ojson()), 0.0);
        wolne += _num(d.value("size", ojson()), 0.0);
      }
    }
    // Disks of 1000 and 2000 with 100 and 200 free give 3000 and 300. A zero or non-finite total
    // leaves both fields unset, so no free percentage is worked out from it.
    if (pojemnosc > 0 && std::isfinite(pojemnosc) && std::isfinite(wolne)) {
      r["wolna_pamiec_mb"] = wolne;
      r["calkowita_pamiec_mb"] = pojemnosc;
    }
  }

  if (czas) {
    if (const ojson* t = czlon(*czas, "Time"); t && t->is_object()) {
      std::int64_t v[6];
      bool pelny = true;
      const char* nazwy[] = {"year", "mon", "day", "hour", "min", "sec"};
      for (int i = 0; i < 6 && pelny; ++i) {
        const auto it = t->find(nazwy[i]);
        std::optional<std::int64_t> n;
        if (it != t->end()) n = wartosc_calkowita(*it);
        if (n) v[i] = *n;
        // The first missing part ends the loop. The array v has no initial values, so it may be
        // read only when pelny is still true after all six.
        pelny = n.has_value();
      }
      if (pelny) {
        // Six 64-bit numbers of up to 20 characters, five separators and the terminator need 126
        // bytes, so 160 cannot be exceeded.
        char buf[160];
        // Zero padding (month 3 becomes "03") puts each part at the fixed position where the
        // scan's clock reader expects it.
        std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                      static_cast<long long>(v[0]), static_cast<long long>(v[1]),
                      static_cast<long long>(v[2]), static_cast<long long>(v[3]),
                      static_cast<long long>(v[4]), static_cast<long long>(v[5]));
        r["czas"] = buf;
      }
    }
  }

  if (devinfo) {
    if (const ojson* d = czlon(*devinfo, "DevInfo"); d && d->is_object())
      r["model"] = d->value("model", ojson(""));
  }
  return r;
}

std::optional<ojson> _z_reolink_info(const std::optional<ojson>& devinfo,
                                     const std::optional<ojson>& locallink) {
  // DevInfo is required for an identification; the link data only adds the mac, which stays empty
  // without it.
  if (!devinfo) return std::nullopt;
  const ojson* d = czlon(*devinfo, "DevInfo");
  if (!d || !d->is_object()) return std::nullopt;
  std::string mac;
  if (locallink) {
    if (const ojson* l = czlon(*locallink, "LocalLink")) {
      if (const ojson* m = czlon(*l, "mac"); m && m->is_string()) mac = m->get<std::string>();
    }
  }
  ojson r = ojson::object();
  r["model"] = json::member_text(*d, "model");
  r["sn"] = json::member_text(*d, "serial");
  r["fw"] = json::member_text(*d, "firmVer");
  r["mac"] = utf8::upper(mac);
  r["nazwa"] = json::member_text(*d, "name");
  r["producent"] = "Reolink";
  // Skan::identyfikacja stores the measurement under this name.
  r["_api"] = "reolink";
  return r;
}

}  // namespace kolvarine::monitor
