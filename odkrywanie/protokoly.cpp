#include "odkrywanie/protokoly.hpp"

#include "lib/ipv4.hpp"
#include "lib/json_read.hpp"
#include "lib/log.hpp"
#include "lib/udp/udp.hpp"
#include "lib/utf8.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kolvarine::odkrywanie {

const std::string_view ONVIF_PROBE =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
    " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
    " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
    "<e:Header>"
    "<w:MessageID>uuid:%s</w:MessageID>"
    "<w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
    "<w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe"
    "</w:Action>"
    "</e:Header>"
    "<e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body>"
    "</e:Envelope>";

namespace {

using net::udp_socket;
using clk = std::chrono::steady_clock;

// Socket options of the searches (fixed by the protocols' usual practice, not configurable).
constexpr double kReceiveTimeout = 0.5;
constexpr int kMulticastTtl = 2;
// A listening time is a few seconds; anything longer than an hour is taken as a mistake.
constexpr double kMaxListening = 3600.0;

std::string replace_placeholder(std::string_view tmpl, std::string_view value) {
  std::string out(tmpl);
  const auto at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Receives for czas_s seconds from T0 on every socket given; the time test comes before every
// wait, so a listening time of 0 or less receives nothing.
template <class Handle>
void listen(std::span<udp_socket* const> sockets, double czas_s, Handle&& handle) {
  if (!(czas_s > 0)) return;
  if (czas_s > kMaxListening) czas_s = kMaxListening;
  const auto t0 = clk::now();
  const auto deadline = t0 + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(czas_s));
  while (clk::now() < deadline) {
    auto d = udp_socket::receive_any(sockets, deadline);
    if (d) handle(d->second);
  }
}

template <class Handle>
void listen(udp_socket& s, double czas_s, Handle&& handle) {
  udp_socket* const one[] = {&s};
  listen(std::span<udp_socket* const>(one), czas_s, std::forward<Handle>(handle));
}

bool is_multicast_group(std::string_view ipv4) {
  const auto a = ipv4::parse_address(ipv4);
  return a && (*a >> 28) == 0xE;
}

// One search: for every local address in order, in its own guarded block, `work` opens,
// sends and listens; an error ends that address only and is logged as "<name> <addr>: <error>".
template <class Work>
void for_each_address(const char* name, const std::vector<std::string>& lokalne, Work&& work) {
  for (const auto& a : lokalne) {
    try {
      work(a);
    } catch (const std::exception& e) {
      kolvarine::log::get("odkrywanie").info("{} {}: {}", name, a, e.what());
    }
  }
}

// First occurrence of "<name>" and the shortest run up to "</name>" after it (SADP answers are
// read by exact tags: an element with attributes or a namespace prefix is not found).
std::string sadp_element(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const auto o = text.find(open);
  if (o == std::string_view::npos) return {};
  const auto start = o + open.size();
  const auto c = text.find(close, start);
  if (c == std::string_view::npos) return {};
  return utf8::trim(text.substr(start, c - start));
}

// The inside of the first element whose tag name contains `name` with any prefix and attributes:
// the first tag "<...name...>" (up to its first ">") and the shortest run up to a closing tag
// "</...name>" that has no ">" before its end. nullopt when there is no such pair.
std::optional<std::string_view> loose_element(std::string_view text, std::string_view name) {
  std::size_t p = 0;
  while ((p = text.find('<', p)) != std::string_view::npos) {
    const auto q = text.find('>', p + 1);
    if (q == std::string_view::npos) return std::nullopt;
    if (text.substr(p + 1, q - p - 1).find(name) == std::string_view::npos) {
      ++p;
      continue;
    }
    // Candidate closing tags, in order: "</" whose first following ">" comes right after name.
    std::size_t r = q + 1;
    while ((r = text.find("</", r)) != std::string_view::npos) {
      const auto s = text.find('>', r + 2);
      if (s == std::string_view::npos) return std::nullopt;
      if (s >= r + 2 + name.size() && text.substr(s - name.size(), name.size()) == name) {
        return text.substr(q + 1, r - q - 1);
      }
      ++r;
    }
    // No closing tag after this opening tag, so none after any later one either.
    return std::nullopt;
  }
  return std::nullopt;
}

// Split at white space (the characters trim removes), empty pieces dropped. The text is valid
// UTF-8 (datagrams are decoded with invalid bytes dropped).
std::vector<std::string> split_space(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t cp = utf8::decode_at(text, i);
    if (utf8::is_space(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(text.substr(at, i - at));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "http://" or "https://" at the start, followed directly by four dot-separated runs of decimal
// digits: those runs as written (no range test); nullopt otherwise.
std::optional<std::string> ipv4_of_url(std::string_view url) {
  std::size_t i;
  if (url.starts_with("http://")) {
    i = 7;
  } else if (url.starts_with("https://")) {
    i = 8;
  } else {
    return std::nullopt;
  }
  const std::size_t start = i;
  for (int run = 0; run < 4; ++run) {
    if (run > 0) {
      if (i >= url.size() || url[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t d = i;
    while (i < url.size() && is_digit(url[i])) ++i;
    if (i == d) return std::nullopt;
  }
  return std::string(url.substr(start, i - start));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// JSON truthiness as the DHDiscover answers are read: missing, null, false, zero and empty
// values count as absent.
bool truthy(const ojson* v) { return v && json::truthy(*v); }

const ojson* member(const ojson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An answer whose members have another shape than a DHDiscover answer's (an object expected, or
// a text for the address and the MAC) is skipped like any other unusable datagram, so that one
// odd device cannot end the search on its local address.
struct odd_answer {};

const ojson& object_member(const ojson& obj, const char* key) {
  static const ojson* empty = new ojson(ojson::object());
  const ojson* v = member(obj, key);
  if (!truthy(v)) return *empty;
  if (!v->is_object()) throw odd_answer{};
  return *v;
}

ojson as_decoded(const ojson& obj, const char* key) {
  const ojson* v = member(obj, key);
  return v ? *v : ojson("");
}

}  // namespace

std::string _uuid4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("RAND_bytes failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

std::string _sadp_zapytanie(std::string_view uuid) {
  return replace_placeholder(SADP_PROBE, ascii_upper(uuid));
}

std::string _onvif_zapytanie(std::string_view uuid) { return replace_placeholder(ONVIF_PROBE, uuid); }

std::string _dahua_zapytanie() {
  const std::string body = R"({"method": "DHDiscover.search", "params": {"mac": "", "uni": 1}})";
  auto le32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  le32(out, 32);
  out += "DHIP";
  out.append(8, '\0');
  le32(out, n);
  out.append(4, '\0');
  le32(out, n);
  out.append(4, '\0');
  return out + body;
}

// ---- SADP ----

std::optional<rekord_sadp> _parse_sadp(std::string_view xml) {
  if (xml.find("<ProbeMatch") == std::string_view::npos &&
      xml.find("<DeviceDescription") == std::string_view::npos) {
    return std::nullopt;
  }
  rekord_sadp r = ojson::object();
  r["ip"] = sadp_element(xml, "IPv4Address");
  r["mac"] = normalizuj_mac(sadp_element(xml, "MAC"));
  r["model"] = sadp_element(xml, "DeviceDescription");
  r["sn"] = sadp_element(xml, "DeviceSN");
  r["fw"] = sadp_element(xml, "SoftwareVersion");
  r["typ_sadp"] = sadp_element(xml, "DeviceType");
  r["brama"] = sadp_element(xml, "IPv4Gateway");
  r["maska"] = sadp_element(xml, "IPv4SubnetMask");
  return r;
}

mapa_sadp sadp(const std::vector<std::string>& lokalne_ipv4, double czas_s, const cele_protokolow& cele) {
  mapa_sadp wynik;
  for_each_address("sadp", lokalne_ipv4, [&](const std::string& a) {
    udp_socket s;
    s.set_reuse_address(true);
    s.set_receive_timeout(kReceiveTimeout);
    s.bind(a, cele.sadp_port_lokalny);
    s.set_multicast_interface(a);
    s.set_multicast_ttl(kMulticastTtl);
    // Devices answer to the sender or to the group. Where a socket bound to A never sees what is
    // sent to the group, a second one bound to the group and joined to it on A listens as well,
    // opened before the inquiry goes out; when it cannot be had, the first one goes on alone.
    std::optional<udp_socket> grupa;
    if (net::kGroupAnswersNeedGroupSocket && is_multicast_group(cele.sadp_grupa)) {
      try {
        grupa.emplace();
        grupa->set_reuse_address(true);
        grupa->set_receive_timeout(kReceiveTimeout);
        grupa->bind(cele.sadp_grupa, cele.sadp_port);
        grupa->join_group(cele.sadp_grupa, a);
      } catch (const std::exception& e) {
        grupa.reset();
        kolvarine::log::get("odkrywanie").info("sadp {}: {}", a, e.what());
      }
    }
    // A new UUID for every local address.
    s.send_to(_sadp_zapytanie(_uuid4()), cele.sadp_grupa, cele.sadp_port);
    std::vector<udp_socket*> gniazda = {&s};
    if (grupa) gniazda.push_back(&*grupa);
    listen(gniazda, czas_s, [&](const net::datagram& d) {
      auto r = _parse_sadp(utf8::decode_drop(d.data));
      if (!r) return;
      const std::string ip = (*r)["ip"].get<std::string>();
      if (!ip.empty()) wynik[ip] = std::move(*r);
    });
  });
  return wynik;
}

// ---- WS-Discovery ----

std::string _odkoduj_procenty(std::string_view tekst) {
  if (tekst.find('%') == std::string_view::npos) return std::string(tekst);
  std::string out, bytes;
  std::size_t i = 0;
  while (i < tekst.size()) {
    if (tekst[i] == '%' && i + 2 < tekst.size() && hex_value(tekst[i + 1]) >= 0 &&
        hex_value(tekst[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(tekst[i + 1]) * 16 + hex_value(tekst[i + 2]));
      i += 3;
      continue;
    }
    if (!bytes.empty()) {
      out += utf8::decode_replace(bytes);
      bytes.clear();
    }
    out += tekst[i++];
  }
  if (!bytes.empty()) out += utf8::decode_replace(bytes);
  return out;
}

std::optional<rekord_onvif> _parse_onvif(std::string_view xml, std::string_view ip_nadawcy,
                                         const std::function<std::string(std::string_view)>& unquote) {
  if (xml.find("ProbeMatch") == std::string_view::npos) return std::nullopt;
  auto decode = [&](std::string_view t) { return unquote ? unquote(t) : std::string(t); };

  const auto xaddrs_run = loose_element(xml, "XAddrs");
  const auto xaddrs = xaddrs_run ? split_space(*xaddrs_run) : std::vector<std::string>{};
  std::string ip(ip_nadawcy);
  for (const auto& x : xaddrs) {
    if (auto a = ipv4_of_url(x)) {
      ip = std::move(*a);
      break;
    }
  }
  const auto scopes_run = loose_element(xml, "Scopes");
  const auto scopes = scopes_run ? split_space(*scopes_run) : std::vector<std::string>{};

  auto scope = [&](std::string_view klucz) -> std::string {
    const std::string prefix = "onvif://www.onvif.org/" + std::string(klucz) + "/";
    const std::string cut = "/" + std::string(klucz) + "/";
    for (const auto& s : scopes) {
      if (s.find(prefix) == std::string::npos) continue;
      return utf8::trim(decode(std::string_view(s).substr(s.find(cut) + cut.size())));
    }
    return {};
  };

  std::string all;
  for (const auto& s : scopes) {
    if (!all.empty()) all += ' ';
    all += decode(s);
  }
  rekord_onvif r = ojson::object();
  r["ip"] = ip;
  r["xaddr"] = xaddrs.empty() ? std::string() : xaddrs.front();
  r["name"] = scope("name");
  r["hardware"] = scope("hardware");
  r["location"] = scope("location");
  r["scopes"] = all;
  return r;
}

mapa_onvif onvif(const std::vector<std::string>& lokalne_ipv4, double czas_s, const cele_protokolow& cele) {
  mapa_onvif wynik;
  // One MessageID per call: every local address sends the same Probe. It is made inside the
  // first guarded block, so that even a failing random source is only logged.
  std::string probe;
  for_each_address("onvif", lokalne_ipv4, [&](const std::string& a) {
    if (probe.empty()) probe = _onvif_zapytanie(_uuid4());
    udp_socket s;
    s.set_receive_timeout(kReceiveTimeout);
    s.bind(a, 0);
    s.set_multicast_interface(a);
    s.set_multicast_ttl(kMulticastTtl);
    s.send_to(probe, cele.onvif_grupa, cele.onvif_port);
    listen(s, czas_s, [&](const net::datagram& d) {
      auto r = _parse_onvif(utf8::decode_drop(d.data), d.sender, _odkoduj_procenty);
      if (!r) return;
      const std::string ip = (*r)["ip"].get<std::string>();
      wynik[ip] = std::move(*r);
    });
  });
  return wynik;
}

// ---- DHDiscover ----

std::optional<rekord_dahua> _parse_dahua(std::string_view data, std::string_view ip_nadawcy) {
  const auto first = data.find('{');
  const auto last = data.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    return std::nullopt;
  }
  // try_parse_json refuses hostile nesting depth, as a datagram can hold thousands of brackets.
  const auto doc = try_parse_json(utf8::decode_drop(data.substr(first, last - first + 1)));
  if (!doc || !doc->is_object()) return std::nullopt;
  try {
    const ojson& info = object_member(object_member(*doc, "params"), "deviceInfo");
    if (info.empty() && !member(*doc, "mac")) return std::nullopt;
    const ojson& ipv4 = object_member(info, "IPv4Address");

    std::string ip(ip_nadawcy);
    if (const ojson* v = member(ipv4, "IPAddress"); truthy(v)) {
      if (!v->is_string()) throw odd_answer{};
      ip = v->get<std::string>();
    }
    std::string mac;
    const ojson* m = member(info, "Mac");
    if (!truthy(m)) m = member(*doc, "mac");
    if (truthy(m)) {
      if (!m->is_string()) throw odd_answer{};
      mac = normalizuj_mac(m->get<std::string>());
    }
    rekord_dahua r = ojson::object();
    r["ip"] = ip;
    r["mac"] = mac;
    r["model"] = as_decoded(info, "DeviceType");
    r["sn"] = as_decoded(info, "SerialNo");
    r["fw"] = as_decoded(info, "Version");
    r["nazwa"] = as_decoded(info, "MachineName");
    r["klasa"] = as_decoded(info, "DeviceClass");
    r["http"] = as_decoded(info, "HttpPort");
    r["brama"] = as_decoded(ipv4, "DefaultGateway");
    r["maska"] = as_decoded(ipv4, "SubnetMask");
    return r;
  } catch (const odd_answer&) {
    return std::nullopt;
  }
}

mapa_dahua dahua(const std::vector<std::string>& lokalne_ipv4, double czas_s, const cele_protokolow& cele) {
  mapa_dahua wynik;
  const std::string request = _dahua_zapytanie();
  for_each_address("dahua", lokalne_ipv4, [&](const std::string& a) {
    udp_socket s;
    s.set_broadcast(true);
    s.set_receive_timeout(kReceiveTimeout);
    s.bind(a, 0);
    // Without a multicast route the broadcast below still reaches the devices, so a failure
    // here is not worth a log line. The time-to-live stays the system's default.
    try {
      s.set_multicast_interface(a);
      s.send_to(request, cele.dahua_grupa, cele.dahua_port);
    } catch (const std::exception&) {
    }
    s.send_to(request, cele.dahua_rozgloszenie, cele.dahua_port);
    listen(s, czas_s, [&](const net::datagram& d) {
      auto r = _parse_dahua(d.data, d.sender);
      if (!r) return;
      const std::string ip = (*r)["ip"].get<std::string>();
      wynik[ip] = std::move(*r);
    });
  });
  return wynik;
}

}  // namespace kolvarine::odkrywanie
