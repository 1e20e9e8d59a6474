// What the device clients of the live source share: the Dahua-style key=value answer parsers,
// request options and their log, XML lookups by local name, and record building.
// Internal to the monitor module (and its tests).
#pragma once

#include "lib/json_read.hpp"
#include "lib/json_text.hpp"
#include "lib/net/http_client.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pugi {
class xml_node;
class xml_document;
}  // namespace pugi

namespace kolvarine::monitor {

// A mapping of texts that keeps the order in which keys first appeared; setting a key again
// replaces its value in place. Lookups are by hash, so large answers stay linear.
class mapa_kv {
 public:
  void ustaw(std::string klucz, std::string wartosc);
  // The value of a key, or nullptr when absent.
  const std::string* znajdz(std::string_view klucz) const;
  // The value of a key, or "" when absent.
  std::string wartosc(std::string_view klucz) const;
  const std::vector<std::pair<std::string, std::string>>& pary() const { return pary_; }
  std::size_t size() const { return pary_.size(); }
  bool empty() const { return pary_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pary_;
  std::unordered_map<std::string, std::size_t> indeks_;
};

// Groups of list-like keys ("prefix[N].field"), by group number in first-appearance order.
using grupy_dahua = std::vector<std::pair<std::uint64_t, mapa_kv>>;

// Lines of "key=value" (split at every line boundary: LF, CR, CRLF, VT, FF, 0x1C-0x1E, U+0085,
// U+2028, U+2029); lines without "=" skipped; key and value cut at the first "=" and stripped of
// white space; a repeated key keeps its first place and takes the last value. nullopt or an
// empty text give an empty mapping.
mapa_kv _dahua_kv(std::optional<std::string_view> txt);

// The keys of `kv` that are `prefiks` (literally), "[", one or more ASCII digits, "]", "." and a
// non-empty field name (the rest of the key), grouped by the number; a group number that does
// not fit 64 bits skips that key.
grupy_dahua _dahua_grupy(const mapa_kv& kv, std::string_view prefiks);

// The readers of the Dahua recorder and camera answers, as the Dahua client applies them:
// the channel states of getCameraState (channel key -> connected flag), the remote cameras of
// getCameraAll (channel key -> {ip, nazwa, model, sn}), the disk figures of getDeviceAllInfo and
// the up time of getUpTime written into the status record `r`, and the first non-empty
// ".PhysicalAddress" of the network configuration ("" without one).
ojson _z_dahua_stany(std::string_view txt);
ojson _z_dahua_kamery(std::string_view txt);
void _z_dahua_dyski(ojson& r, std::string_view txt);
void _z_dahua_czas_pracy(ojson& r, std::string_view txt);
std::string _z_dahua_mac(std::string_view txt);

// Appends a member to a JSON object without looking for an equal key: for callers that have
// made the keys unique themselves (building a large object member by member would otherwise
// cost a search per member).
void dopisz_unikalny(ojson& obiekt, std::string klucz, ojson wartosc);

// The members every recorder record (stan_rejestratora) starts with, nothing read yet: no
// channels, storage, uptime and clock unknown; in their order.
ojson podstawa_stanu_rejestratora();

// A recorder record with nothing read yet, made by the interface `api`: the members above, then
// no remote cameras and the interface's name.
ojson pusty_stan_rejestratora(std::string_view api);

// Builds an object keyed by the decimal text of each number, in first-appearance order, a later
// entry with the same number replacing the earlier value in place.
class obiekt_numerowany {
 public:
  void ustaw(std::int64_t numer, ojson wartosc);
  ojson json() const;

 private:
  std::vector<std::pair<std::int64_t, ojson>> pozycje_;
  std::unordered_map<std::int64_t, std::size_t> indeks_;
};

// Options of one device request: every network wait bounded by `timeout` and the whole request
// by five times that, no redirects, certificates verified, the given authentication.
net::HttpOptions opcje_zadania(std::chrono::milliseconds timeout, net::HttpAuth auth = net::HttpAuth::none,
                               const std::string& login = "", const std::string& haslo = "");

// The log of the device clients.
spdlog::logger& log_klientow();

// Runs one request of a device client, which never throws to the scan: the request's own answer,
// or nothing when it throws. The failure is logged at information level in log_klientow() as
// "<opis>: <error text>" ("unknown error" for an exception of no standard type); `tekst_bledu`
// may rewrite the error text before it is logged.
template <class Zadanie, class TekstBledu = std::identity>
auto wywolaj_klienta(std::string_view opis, Zadanie&& zadanie, TekstBledu tekst_bledu = {})
    -> decltype(zadanie()) {
  try {
    return zadanie();
  } catch (const std::exception& e) {
    log_klientow().info("{}: {}", opis, tekst_bledu(std::string(e.what())));
  } catch (...) {
    log_klientow().info("{}: {}", opis, "unknown error");
  }
  return std::nullopt;
}

// --- ISAPI ---

// The readers of the Hikvision answers: the channel list of InputProxy/channels/status
// (channel key -> online flag; nothing when the text is no XML document or an id is no whole
// number), the system status figures written into the status record `r` in order (stopping at
// the first that cannot be read) and the identity of System/deviceInfo (nothing without XML).
std::optional<ojson> _z_isapi_kanaly(std::string_view xml);
void _z_isapi_status(ojson& r, std::string_view xml);
std::optional<ojson> _z_isapi_info(std::string_view xml);

// --- ONVIF ---

// The WS-Security UsernameToken values of one envelope: 16 nonce bytes and the creation time as
// UTC "%Y-%m-%dT%H:%M:%SZ".
struct znacznik_wss {
  std::string nonce;
  std::string utworzono;
};
// A fresh nonce from the system's secure random source and the current UTC time.
znacznik_wss nowy_znacznik_wss();

// The SOAP 1.2 envelope of `body` as one text with nothing between its elements; with a
// non-empty login a WS-Security header with a password digest (Base64 of SHA-1 of nonce,
// creation time and password bytes). The login is XML-escaped; `body` goes in unchanged.
std::string _onvif_koperta(std::string_view body, std::string_view login = "", std::string_view haslo = "");
std::string _onvif_koperta(std::string_view body, std::string_view login, std::string_view haslo,
                           const znacznik_wss& znacznik);

// The content of the first element with local name `nazwa` (any prefix of word characters and
// "-", or none; attributes only after white space) up to the first end tag of that local name,
// white space stripped; "" when there is none. Plain text search, linear in the text.
std::string _xml_tekst(std::optional<std::string_view> xml, std::string_view nazwa);

// The identity fields of a GetDeviceInformation answer (producent, model, fw, sn, hw, mac "",
// _api "onvif"), or nothing when the text holds no "GetDeviceInformationResponse".
std::optional<ojson> _z_onvif_info(std::optional<std::string_view> xml);

// The UTCDateTime of a GetSystemDateAndTime answer as "YYYY-MM-DD HH:MM:SS" (year at least four
// digits, the rest at least two), "" when it or one of its six numbers is missing or unreadable.
std::string _z_onvif_czas(std::optional<std::string_view> xml);

// --- Reolink ---

// stan_rejestratora from the results ("value") of GetChannelstatus, GetHddInfo, GetTime and
// GetDevInfo; any may be nothing. Entries of other shapes are skipped, never raised on.
ojson _z_reolink(const std::optional<ojson>& status, const std::optional<ojson>& hdd = std::nullopt,
                 const std::optional<ojson>& czas = std::nullopt,
                 const std::optional<ojson>& devinfo = std::nullopt);

// informacje_kamery from the results of GetDevInfo and GetLocalLink, or nothing without DevInfo.
std::optional<ojson> _z_reolink_info(const std::optional<ojson>& devinfo,
                                     const std::optional<ojson>& locallink = std::nullopt);

// --- Uniview ---

// stan_rejestratora from a decoded LAPI channel list answer.
ojson _z_uniview_kanaly(const std::optional<ojson>& js);
// informacje_kamery from a decoded LAPI device information answer, or nothing without data.
std::optional<ojson> _z_uniview_info(const std::optional<ojson>& js);

// --- Axis ---

// informacje_kamery from a VAPIX param.cgi answer, or nothing when no key starts with "root.".
std::optional<ojson> _z_vapix(std::optional<std::string_view> txt);

// --- reading JSON answers ---

// A member of an object that is set (json::truthy), or nullptr; nullptr too when `o` is no object.
const ojson* czlon(const ojson& o, std::string_view klucz);

// XML of a device answer: no DTD is read and no entity beyond the predefined ones and character
// references is expanded. False when the text is no well-formed document with a root element.
bool wczytaj_xml(pugi::xml_document& dokument, std::string_view tekst);

// An element's name without its namespace prefix.
std::string_view nazwa_lokalna(const pugi::xml_node& element);
// The first direct child element with that local name (an empty node when none).
pugi::xml_node dziecko(const pugi::xml_node& element, std::string_view nazwa);
// The first element with that local name below `element` (not itself), in document order.
pugi::xml_node potomek(const pugi::xml_node& element, std::string_view nazwa);
// The element's own text: its character data before its first child element ("" when none).
std::string wlasny_tekst(const pugi::xml_node& element);

}  // namespace kolvarine::monitor
