// The monitoring source interface and the records its operations return.
//
// The monitoring scan never talks to a device itself: it asks a source, one device after
// another from its own worker thread, four questions (a radio's status document, a recorder's
// status, whether a device answers, a camera's identity). Two sources exist: the live network
// source and the dump file source.
//
// Every operation returns one of three kinds of result and never throws:
//  - a record: the device answered usefully;
//  - an error record: any JSON object holding the member "_blad" (see jest_bledem); the scan
//    shows value_text of that member to the user; a producer may add further members;
//  - nothing (std::nullopt): no usable answer. For airos_status and nvr_status the scan reads
//    nothing as "no answer" ("brak odpowiedzi"), except for a source whose
//    brak_to_pominiecie() is true (the dump source), where it means "skipped". Nothing from
//    ping is "skipped" with every source; kamera_info's nothing and error records are ignored.
// An exception that does escape an operation ends the whole scan with nothing written.
//
// Records (nlohmann::ordered_json; member order is part of the stored measurement):
//
// airos_status: the radio's status document exactly as the radio returns it (a JSON object).
//   The scan reduces it with _z_airos (monitor.hpp) to podsumowanie_anteny:
//     mode, essid, freq, center, bw, txpower, noise, cac, eth_speed, eth_plugged, eth_errors,
//     uptime, fw, hostname, stacje, mcs_dl, mcs_ul
//   with stacje a list of stacja_radiowa:
//     ip, mac, sygnal, lancuchy, sygnal_zdalny, lancuchy_zdalne, mcs_dl, mcs_ul, oczek_dl,
//     oczek_ul, odleglosc, uptime
//
// nvr_status: stan_rejestratora, members in this order:
//     kanaly                object: channel key -> online flag (bool); always present, may be {}
//     wolna_pamiec_mb       number (MiB, fraction allowed) or null
//     calkowita_pamiec_mb   number or null
//     uptime_s              whole number of seconds or null
//     czas                  text, the recorder's local clock "YYYY-MM-DD[T ]HH:MM:SS..." (only the
//                           first 19 characters are read), "" when not reported
//     kamery_zdalne         optional object: channel key -> {"ip", "nazwa", "model", "sn"} (texts;
//                           "ip" always present, "" when not reported)
//     api                   optional text: "dahua", "reolink", "uniview", "ping"
//     model                 optional text (the Reolink reader adds it last)
//   Channel numbers count from 1 (as przypisania.numer); JSON keys are texts, so a channel key is
//   the canonical decimal text of the number: klucz_kanalu(7) == "7", never "07" or "7.0".
//   Readers of devices that count from 0 add 1 before making the key.
//
// ping: true (answers), false (does not answer) or nothing (no liveness test possible).
//
// kamera_info: informacje_kamery, every member optional, every value a text:
//     model, sn, fw, mac, producent, nazwa, hw, czas_utc ("%Y-%m-%d %H:%M:%S", UTC),
//     xaddr (full URL of the ONVIF device service), _api ("dahua", "reolink", "uniview", "axis",
//     "onvif"; absent for the Hikvision interface)
#pragma once

#include "lib/json_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolvarine::monitor {

using kolvarine::ojson;

// The monitoring source. Operations are called from the scan's worker thread only, never twice
// for the same device in one scan; kamera_info follows ping for the same camera. The scan never
// calls ping with an empty address (the other operations may get one).
class ZrodloMonitora {
 public:
  virtual ~ZrodloMonitora() = default;

  // Display name, copied into the scan's summary ("zrodlo") and its history line.
  virtual std::string nazwa() const = 0;

  // The radio's status document, an error record or nothing.
  virtual std::optional<ojson> airos_status(const std::string& ip, const std::string& login = "",
                                            const std::string& haslo = "") = 0;

  // stan_rejestratora, an error record or nothing.
  virtual std::optional<ojson> nvr_status(const std::string& ip, const std::string& login = "",
                                          const std::string& haslo = "", const std::string& producent = "",
                                          const std::string& model = "") = 0;

  // Whether the device answers: true, false, or nothing when no test was possible.
  virtual std::optional<bool> ping(const std::string& ip) = 0;

  // informacje_kamery, an error record or nothing. `xaddr` is the camera's known ONVIF device
  // service address or "".
  virtual std::optional<ojson> kamera_info(const std::string& ip, const std::string& login = "",
                                           const std::string& haslo = "", const std::string& producent = "",
                                           const std::string& model = "", const std::string& xaddr = "") = 0;

  // Whether nothing from airos_status / nvr_status means "skipped" (a dump source that holds no
  // file for the device) rather than "no answer". False for every source but the dump source.
  virtual bool brak_to_pominiecie() const { return false; }
};

// ---------------------------------------------------------------------------------------------
// Record conventions shared by the sources and the scan

// An error record: {"_blad": tekst}.
ojson blad(std::string_view tekst);

// Whether a result is an error record: a JSON object holding "_blad", whatever else it holds.
bool jest_bledem(const ojson& wynik);
bool jest_bledem(const std::optional<ojson>& wynik);

// The error text of an error record: value_text of its "_blad" ("" when it has none).
std::string tekst_bledu(const ojson& wynik);

// The key of channel `numer` in "kanaly" / "kamery_zdalne": its canonical decimal text.
std::string klucz_kanalu(std::int64_t numer);

// The channel number of a key, when the key is a canonical decimal text ("7", "-1"; not "07",
// " 7", "+7", "7.0"); nothing otherwise.
std::optional<std::int64_t> numer_kanalu(std::string_view klucz);

// The lenient number conversion: integers and reals give their value (never NaN or infinity:
// those give `def`), booleans 1 or 0, texts the number their decimal notation denotes after
// trimming blanks (sign, fraction, exponent; "nan", "inf", "0x10" and out-of-range values such as
// "1e999" are no numbers); null, lists, objects and other texts give `def`.
std::optional<double> _num(const ojson& v, std::optional<double> def = std::nullopt);
double _num(const ojson& v, double def);

// The whole value: a number truncated toward zero (when it fits in 64 bits), a boolean 1 or 0, a
// text holding a whole number in decimal (blanks around it and a sign allowed); nothing for
// anything else (a text with a fraction, null, lists, objects, NaN).
std::optional<std::int64_t> wartosc_calkowita(const ojson& v);
std::optional<std::int64_t> wartosc_calkowita(double v);

// A number with no decimals, fixed-point, rounded to the nearest with ties to even
// (printf "%.0f"): 2.5 -> "2", 3.5 -> "4", -0.4 -> "-0".
std::string bez_miejsc(double v);

}  // namespace kolvarine::monitor
