// Reductions of device answers that the scan reads: the airOS status summary and the ONVIF
// service address kept in a device's technical data.
#include "lib/json_read.hpp"
#include "lib/utf8.hpp"
#include "monitor/klienci.hpp"
#include "monitor/monitor.hpp"

#include <limits>

namespace kolvarine::monitor {

namespace {

// A named object with static lifetime, so the reference to a missing port status in _z_airos has
// something lasting to bind to.
const ojson kNull = nullptr;

// An error counter: integers and reals as they are, anything else (null, texts, booleans) 0.
ojson licznik(const ojson& v) {
  if (v.is_number_integer() || v.is_number_float()) return v;
  return 0;
}

// A whole number that fits in 64 bits (the parser keeps positive integers unsigned).
std::optional<std::int64_t> int64_of(const ojson& v) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and a
  // value above the signed maximum would wrap in the conversion.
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
  // 3 and 4 give the integer 7. If the sum passes the signed 64-bit maximum, the builtin reports
  // overflow and the reals are added instead. Both arguments must be numbers, which licznik
  // ensures.
  if (ai && bi && !__builtin_add_overflow(*ai, *bi, &s)) return s;
  return a.get<double>() + b.get<double>();
}

}  // namespace

ojson _z_airos(const ojson& d) {
  const ojson& w = json::object_or_empty(json::member(d, "wireless"));
  const ojson& host = json::object_or_empty(json::member(d, "host"));

  const ojson* eth = nullptr;
  for (const ojson& itf : json::list_or_empty(json::member(d, "interfaces"))) {
    // The port is chosen by name, not by position, and the first match wins. Without an eth0 entry
    // the status is read from kNull and eth_errors comes out as 0.
    if (itf.is_object() && json::member(itf, "ifname") == "eth0") {
      eth = &itf;
      break;
    }
  }
  const ojson& status = json::object_or_empty(eth ? json::member(*eth, "status") : kNull);

  ojson stacje = ojson::array();
  for (const ojson& st : json::list_or_empty(json::member(w, "sta"))) {
    if (!st.is_object()) continue;
    const ojson& remote = json::object_or_empty(json::member(st, "remote"));
    const ojson& mac = json::member(st, "mac");
    const ojson& odl_zdalna = json::member(remote, "distance");
    ojson s = ojson::object();
    s["ip"] = json::member(st, "lastip");
    // A mac that is no text becomes an empty string, since get_ref would throw on another kind.
    s["mac"] = mac.is_string() ? utf8::upper(mac.get_ref<const std::string&>()) : std::string();
    s["sygnal"] = json::member(st, "signal");
    s["lancuchy"] = json::member(st, "chainrssi");
    s["sygnal_zdalny"] = json::member(remote, "signal");
    s["lancuchy_zdalne"] = json::member(remote, "chainrssi");
    // Directions are seen from the radio that was asked: its transmit index is the downlink, its
    // receive index the uplink.
    s["mcs_dl"] = json::member(st, "tx_idx");
    s["mcs_ul"] = json::member(st, "rx_idx");
    s["oczek_dl"] = json::member(st, "dl_signal_expect");
    s["oczek_ul"] = json::member(st, "ul_signal_expect");
    // The distance reported by the remote side wins; a missing or zero one falls back to the
    // station entry's own.
    s["odleglosc"] = json::truthy(odl_zdalna) ? odl_zdalna : json::member(st, "distance");
    s["uptime"] = json::member(st, "uptime");
    stacje.push_back(std::move(s));
  }

  ojson p = ojson::object();
  p["mode"] = json::member(w, "mode");
  p["essid"] = json::member(w, "essid");
  p["freq"] = json::member(w, "frequency");
  p["center"] = json::member(w, "center1_freq");
  p["bw"] = json::member(w, "chanbw");
  p["txpower"] = json::member(w, "txpower");
  p["noise"] = json::member(w, "noisef");
  p["cac"] = json::member(w, "cac");
  p["eth_speed"] = json::member(status, "speed");
  p["eth_plugged"] = json::member(status, "plugged");
  p["eth_errors"] =
      suma(licznik(json::member(status, "rx_errors")), licznik(json::member(status, "tx_errors")));
  p["uptime"] = json::member(host, "uptime");
  p["fw"] = json::member(host, "fwversion");
  p["hostname"] = json::member(host, "hostname");
  p["stacje"] = std::move(stacje);
  p["mcs_dl"] = json::member(w, "tx_idx");
  p["mcs_ul"] = json::member(w, "rx_idx");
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
    // The length of the matched scheme, 7 or 8, which is also where the scan for the end of the
    // address begins.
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
      // decode_at moves next past one whole character, and end follows only when that is no white
      // space, so a multi-byte character is never cut in half.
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
  const ojson& odkryte = json::object_or_empty(json::member(dane, "odkryte"));
  // The first evidence whose address contains "onvif" wins. Only the first address of each entry
  // is looked at, and an entry that is no text is searched in its text form.
  for (const ojson& dowod : json::list_or_empty(json::member(odkryte, "dowody"))) {
    const std::string tekst = dowod.is_string() ? dowod.get<std::string>() : value_text(dowod);
    auto adres = adres_po_malpie(tekst);
    if (adres && adres->find("onvif") != std::string::npos) return *adres;
  }
  // Fallback: the address that an earlier identification stored in the device's data (see
  // Skan::identyfikacja), or an empty string.
  const ojson& zapisany = json::member(dane, "onvif_xaddr");
  return zapisany.is_string() ? zapisany.get<std::string>() : std::string();
}

}  // namespace kolvarine::monitor
