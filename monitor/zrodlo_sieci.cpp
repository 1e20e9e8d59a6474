/*
 * Sends each monitoring question about a live device to the client for its make. api_marki reduces
 * producent and model to a family name, and nvr_status and kamera_info choose the reader by that
 * name. Without a matching reader, a recorder is only tested for being alive through ping, and a
 * camera is asked over ONVIF. The liveness test is a function held in the configuration, so it can
 * be replaced.
 */
#include "monitor/zrodlo_sieci.hpp"

#include "lib/utf8.hpp"
#include "monitor/klienci.hpp"
#include "odkrywanie/zyje.hpp"

#include <algorithm>
#include <cmath>

namespace kolvarine::monitor {

namespace {

// Rounds up and clamps to between 1 ms and one day: 0.0004 s gives 1 ms, and zero or a negative
// value also gives 1 ms, never 0.
std::chrono::milliseconds na_milisekundy(double sekundy) {
  constexpr double doba_ms = 24.0 * 3600 * 1000;
  // NaN would pass through clamp unchanged, and casting it to an integer is undefined.
  if (std::isnan(sekundy)) return std::chrono::milliseconds(1);
  const double ms = std::clamp(std::ceil(sekundy * 1000.0), 1.0, doba_ms);
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

}  // namespace

bool jest_dahua(std::string_view producent, std::string_view model) {
  if (utf8::lower(producent).find("dahua") != std::string::npos) return true;
  static constexpr std::string_view prefiksy[] = {
      "DH-",     "NVR", "XVR", "HCVR", "IPC-HDW", "IPC-HFW", "IPC-HDBW", "IPC-HUM",
      "IPC-PFW", "SD1", "SD2", "SD4",  "SD5",     "SD6",     "SD8",      "PSDW"};
  // The prefixes are in capitals and compared exactly, so the model is raised first: "ipc-hdw2431"
  // matches "IPC-HDW".
  const std::string m = utf8::upper(model);
  return std::any_of(std::begin(prefiksy), std::end(prefiksy),
                     [&](std::string_view p) { return m.starts_with(p); });
}

std::string api_marki(std::string_view producent, std::string_view model) {
  const std::string p = utf8::lower(producent);
  const std::string m = utf8::upper(model);
  // The first family that matches wins, so moving a test changes results: producent "Dahua" with a
  // model starting "DS-" gives "hikvision".
  if (p.starts_with("hikvision") || m.starts_with("DS-") || m.starts_with("IDS-")) return "hikvision";
  if (jest_dahua(producent, model)) return "dahua";
  if (p.find("reolink") != std::string::npos || m.starts_with("RLC-") || m.starts_with("RLN") ||
      m.starts_with("RLC"))
    return "reolink";
  // "unv" must stand alone or be followed by a space, so a longer word that merely begins with it
  // does not match.
  if (p.find("uniview") != std::string::npos || p == "unv" || p.starts_with("unv ")) return "uniview";
  if (p.starts_with("axis")) return "axis";
  return "onvif";
}

konfiguracja_sieci::konfiguracja_sieci() : zyje([](const std::string& ip) { return odkrywanie::zyje(ip); }) {}

ZrodloSieci::ZrodloSieci(double timeout, konfiguracja_sieci konfiguracja)
    : timeout_(na_milisekundy(timeout)), konfiguracja_(std::move(konfiguracja)) {}

std::optional<bool> ZrodloSieci::ping(const std::string& ip) {
  // An exception leaving a source operation would end the whole scan, so a failed test is turned
  // into nothing.
  try {
    // Calling an empty std::function throws; an unset test is answered as not tested instead.
    if (!konfiguracja_.zyje) return std::nullopt;
    return konfiguracja_.zyje(ip);
  } catch (...) {
    return std::nullopt;  // not tested; deliberately not logged
  }
}

std::optional<ojson> ZrodloSieci::nvr_status(const std::string& ip, const std::string& login,
                                             const std::string& haslo, const std::string& producent,
                                             const std::string& model) {
  const std::string rodzina = api_marki(producent, model);
  if (rodzina == "dahua") return nvr_status_dahua(ip, login, haslo);
  if (rodzina == "reolink") return nvr_status_reolink(ip, login, haslo);
  if (rodzina == "uniview") return nvr_status_uniview(ip, login, haslo);
  if (rodzina == "hikvision") return nvr_status_isapi(ip, login, haslo);
  // No recorder client for this family: being alive is all that can be said.
  const std::optional<bool> zywy = ping(ip);
  // Three outcomes stay distinct: not tested gives nothing, no reply gives an error record, and a
  // reply gives a record marked "ping" without channel details.
  if (!zywy) return std::nullopt;
  if (!*zywy) return blad("brak odpowiedzi");
  return pusty_stan_rejestratora("ping");
}

std::optional<ojson> ZrodloSieci::kamera_info(const std::string& ip, const std::string& login,
                                              const std::string& haslo, const std::string& producent,
                                              const std::string& model, const std::string& xaddr) {
  const std::string rodzina = api_marki(producent, model);
  if (rodzina == "hikvision") return kamera_info_isapi(ip, login, haslo);
  if (rodzina == "dahua") return kamera_info_dahua(ip, login, haslo);
  if (rodzina == "reolink") return kamera_info_reolink(ip, login, haslo);
  // xaddr goes along because this reader falls back to ONVIF when LAPI gives no usable identity.
  if (rodzina == "uniview") return kamera_info_uniview(ip, login, haslo, xaddr);
  if (rodzina == "axis") return kamera_info_axis(ip, login, haslo, xaddr);
  return kamera_info_onvif(ip, login, haslo, xaddr);
}

}  // namespace kolvarine::monitor
