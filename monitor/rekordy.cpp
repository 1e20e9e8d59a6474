// Reductions of device answers that the scan reads: the airOS status summary and the ONVIF
// service address kept in a device's technical data.
#include "lib/utf8.hpp"
#include "monitor/klienci.hpp"
#include "monitor/monitor.hpp"

#include <limits>

namespace kolvarine::monitor {

namespace {

const ojson kNull = nullptr;

// Member `key` of `obj`, or null when `obj` is no object or lacks it.
const ojson& pole(const ojson& obj, const char* key) {
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

const ojson& obiekt(const ojson& v) {
  static const ojson pusty = ojson::object();
  return v.is_object() ? v : pusty;
}

const ojson& lista(const ojson& v) {
  static const ojson pusta = ojson::array();
  return v.is_array() ? v : pusta;
}

// An error counter: integers and reals as they are, anything else (null, texts, booleans) 0.
ojson licznik(const ojson& v) {
  if (v.is_number_integer() || v.is_number_float()) return v;
  return 0;
}

// A whole number that fits in 64 bits (the parser keeps positive integers unsigned).
std::optional<std::int64_t> int64_of(const ojson& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// rx + tx: an integer while both are integers and the sum fits, else a real.
ojson suma(const ojson& a, const ojson& b) {
  const auto ai = int64_of(a), bi = int64_of(b);
  std::int64_t s = 0;
  if (ai && bi && !__builtin_add_overflow(*ai, *bi, &s)) return s;
  return a.get<double>() + b.get<double>();
}

}  // namespace

ojson _z_airos(const ojson& d) {
  const ojson& w = obiekt(pole(d, "wireless"));
  const ojson& host = obiekt(pole(d, "host"));

  const ojson* eth = nullptr;
  for (const ojson& itf : lista(pole(d, "interfaces"))) {
    if (itf.is_object() && pole(itf, "ifname") == "eth0") {
      eth = &itf;
      break;
    }
  }
  const ojson& status = obiekt(eth ? pole(*eth, "status") : kNull);

  ojson stacje = ojson::array();
  for (const ojson& st : lista(pole(w, "sta"))) {
    if (!st.is_object()) continue;
    const ojson& remote = obiekt(pole(st, "remote"));
    const ojson& mac = pole(st, "mac");
    const ojson& odl_zdalna = pole(remote, "distance");
    ojson s = ojson::object();
    s["ip"] = pole(st, "lastip");
    s["mac"] = mac.is_string() ? utf8::upper(mac.get_ref<const std::string&>()) : std::string();
    s["sygnal"] = pole(st, "signal");
    s["lancuchy"] = pole(st, "chainrssi");
    s["sygnal_zdalny"] = pole(remote, "signal");
    s["lancuchy_zdalne"] = pole(remote, "chainrssi");
    s["mcs_dl"] = pole(st, "tx_idx");
    s["mcs_ul"] = pole(st, "rx_idx");
    s["oczek_dl"] = pole(st, "dl_signal_expect");
    s["oczek_ul"] = pole(st, "ul_signal_expect");
    s["odleglosc"] = prawdziwe(odl_zdalna) ? odl_zdalna : pole(st, "distance");
    s["uptime"] = pole(st, "uptime");
    stacje.push_back(std::move(s));
  }

  ojson p = ojson::object();
  p["mode"] = pole(w, "mode");
  p["essid"] = pole(w, "essid");
  p["freq"] = pole(w, "frequency");
  p["center"] = pole(w, "center1_freq");
  p["bw"] = pole(w, "chanbw");
  p["txpower"] = pole(w, "txpower");
  p["noise"] = pole(w, "noisef");
  p["cac"] = pole(w, "cac");
  p["eth_speed"] = pole(status, "speed");
  p["eth_plugged"] = pole(status, "plugged");
  p["eth_errors"] = suma(licznik(pole(status, "rx_errors")), licznik(pole(status, "tx_errors")));
  p["uptime"] = pole(host, "uptime");
  p["fw"] = pole(host, "fwversion");
  p["hostname"] = pole(host, "hostname");
  p["stacje"] = std::move(stacje);
  p["mcs_dl"] = pole(w, "tx_idx");
  p["mcs_ul"] = pole(w, "rx_idx");
  return p;
}

namespace {

// The address of the first "@ http://..." or "@ https://..." in `text` (up to the next white
// space), or nothing.
std::optional<std::string> adres_po_malpie(std::string_view text) {
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::string_view rest = text.substr(at + 1);
    if (rest.empty() || rest.front() != ' ') continue;
    rest.remove_prefix(1);
    std::size_t scheme = 0;
    if (rest.starts_with("http://")) {
      scheme = 7;
    } else if (rest.starts_with("https://")) {
      scheme = 8;
    } else {
      continue;
    }
    std::size_t end = scheme;
    while (end < rest.size()) {
      std::size_t next = end;
      if (utf8::is_space(utf8::decode_at(rest, next))) break;
      end = next;
    }
    if (end == scheme) continue;  // the scheme alone: no address follows
    return std::string(rest.substr(0, end));
  }
  return std::nullopt;
}

}  // namespace

std::string onvif_xaddr_z_danych(const ojson& dane) {
  const ojson& odkryte = obiekt(pole(dane, "odkryte"));
  for (const ojson& dowod : lista(pole(odkryte, "dowody"))) {
    const std::string tekst = dowod.is_string() ? dowod.get<std::string>() : value_text(dowod);
    auto adres = adres_po_malpie(tekst);
    if (adres && adres->find("onvif") != std::string::npos) return *adres;
  }
  const ojson& zapisany = pole(dane, "onvif_xaddr");
  return zapisany.is_string() ? zapisany.get<std::string>() : std::string();
}

}  // namespace kolvarine::monitor
