// Internal to odkrywanie (other modules use skan.hpp, zrodlo*.hpp, ewidencja.hpp, zyje.hpp).
// The three multicast discovery protocols of the live discovery source: Hikvision SADP,
// WS-Discovery for ONVIF video transmitters and Dahua DHDiscover. Each search sends its request
// from every local address given, listens for the given time and returns the answers keyed by the
// device's IPv4 address (the last answer heard for an address wins). The searches never throw:
// a failure ends only the work on one local address and is logged on the "odkrywanie" logger.
#pragma once

#include "lib/json_text.hpp"
#include "odkrywanie/zrodlo.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::odkrywanie {

// Where the requests go and which local port SADP binds; the defaults are the protocols' own
// well-known values, tests point them at loopback peers.
struct cele_protokolow {
  std::string sadp_grupa = "239.255.255.250";
  std::uint16_t sadp_port = 37020;
  // SADP devices answer to the inquiry port, so the socket listens on it too.
  std::uint16_t sadp_port_lokalny = 37020;
  std::string onvif_grupa = "239.255.255.250";
  std::uint16_t onvif_port = 3702;
  std::string dahua_grupa = "239.255.255.251";
  std::string dahua_rozgloszenie = "255.255.255.255";
  std::uint16_t dahua_port = 37810;
};

// The SADP inquiry template: "%s" stands for the upper-case UUID.
inline constexpr std::string_view SADP_PROBE =
    R"(<?xml version="1.0" encoding="utf-8"?><Probe><Uuid>%s</Uuid><Types>inquiry</Types></Probe>)";

// The WS-Discovery Probe template for ONVIF network video transmitters: "%s" stands for the
// lower-case UUID of the MessageID.
extern const std::string_view ONVIF_PROBE;

// A random version-4 UUID in its canonical 36-character lower-case form.
std::string _uuid4();

// The SADP inquiry with the given UUID (upper-cased here): 124 bytes for a canonical UUID.
std::string _sadp_zapytanie(std::string_view uuid);
// The WS-Discovery Probe with the given UUID as MessageID.
std::string _onvif_zapytanie(std::string_view uuid);
// The 96-byte DHDiscover search datagram (32-byte DHIP header and JSON body).
std::string _dahua_zapytanie();

// SADP search. Record rekord_sadp: ip, mac, model, sn, fw, typ_sadp, brama, maska (all texts).
mapa_sadp sadp(const std::vector<std::string>& lokalne_ipv4, double czas_s = 3.0,
               const cele_protokolow& cele = {});
// One SADP answer text -> rekord_sadp; nullopt when the text is not a SADP answer.
std::optional<rekord_sadp> _parse_sadp(std::string_view xml);

// WS-Discovery search. Record rekord_onvif: ip, xaddr, name, hardware, location, scopes (texts).
mapa_onvif onvif(const std::vector<std::string>& lokalne_ipv4, double czas_s = 3.0,
                 const cele_protokolow& cele = {});
// One ProbeMatches text -> rekord_onvif; nullopt when the text holds no ProbeMatch. `unquote`
// decodes scope values; when empty the texts stay as they are.
std::optional<rekord_onvif> _parse_onvif(std::string_view xml, std::string_view ip_nadawcy,
                                         const std::function<std::string(std::string_view)>& unquote = {});
// Percent-decoding of scope values: %XX runs read as UTF-8 (invalid sequences become U+FFFD),
// everything else, "+" included, unchanged.
std::string _odkoduj_procenty(std::string_view tekst);

// DHDiscover search (multicast and broadcast). Record rekord_dahua: ip, mac, model, sn, fw,
// nazwa, klasa, http, brama, maska; `ip` and `mac` are texts, the others the answer's JSON values.
mapa_dahua dahua(const std::vector<std::string>& lokalne_ipv4, double czas_s = 3.0,
                 const cele_protokolow& cele = {});
// One answer datagram (raw bytes) -> rekord_dahua; nullopt when it holds no usable answer.
std::optional<rekord_dahua> _parse_dahua(std::string_view data, std::string_view ip_nadawcy);

}  // namespace kolvarine::odkrywanie
