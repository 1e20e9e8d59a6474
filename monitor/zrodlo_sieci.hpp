// The live monitoring source: asks the devices themselves, over their own web interfaces, for
// their state. Radios speak airOS; recorders and cameras go to the client of their interface
// family, chosen from the register's maker and model (api_marki).
//
// Every request uses an HTTP client of its own (nothing is kept between requests or calls but
// the airOS sign-in's cookies within one call), with every network wait bounded by the source's
// time-out, no redirects followed and certificates verified (airOS alone follows redirects and
// accepts any certificate: radios present self-signed ones). A device address goes into a URL
// only when net::url_address_error finds nothing wrong with it; otherwise nothing is sent.
// Failed requests are logged at info level on the "monitor" log with the address, the path and
// the error text, never a password.
#pragma once

#include "monitor/zrodlo.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kolvarine::monitor {

// Whether the maker text or the model names a Dahua device.
bool jest_dahua(std::string_view producent, std::string_view model = "");

// The interface family of a recorder or camera: "hikvision", "dahua", "reolink", "uniview",
// "axis" or "onvif" (anything unrecognised).
std::string api_marki(std::string_view producent, std::string_view model = "");

struct konfiguracja_sieci {
  // The liveness test behind ping; by default discovery's zyje(ip) with its default ports.
  std::function<bool(const std::string&)> zyje;

  konfiguracja_sieci();
};

class ZrodloSieci : public ZrodloMonitora {
 public:
  // `timeout` in seconds bounds every network wait; it is turned into whole milliseconds once
  // (rounded up, at least 1 ms, at most a day; NaN counts as 1 ms).
  explicit ZrodloSieci(double timeout = 6.0, konfiguracja_sieci konfiguracja = {});

  std::string nazwa() const override { return "sieć"; }
  bool brak_to_pominiecie() const override { return false; }

  std::optional<ojson> airos_status(const std::string& ip, const std::string& login = "",
                                    const std::string& haslo = "") override;
  std::optional<ojson> nvr_status(const std::string& ip, const std::string& login = "",
                                  const std::string& haslo = "", const std::string& producent = "",
                                  const std::string& model = "") override;
  std::optional<bool> ping(const std::string& ip) override;
  std::optional<ojson> kamera_info(const std::string& ip, const std::string& login = "",
                                   const std::string& haslo = "", const std::string& producent = "",
                                   const std::string& model = "", const std::string& xaddr = "") override;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // --- the clients of the interface families, called by the dispatch ---

  // Hikvision ISAPI (Digest): the body of a 200 answer, "_blad:" + any other status, or nothing
  // when no answer came.
  std::optional<std::string> _isapi(const std::string& ip, const std::string& path, const std::string& login,
                                    const std::string& haslo);
  std::optional<ojson> nvr_status_isapi(const std::string& ip, const std::string& login = "",
                                        const std::string& haslo = "");
  std::optional<ojson> kamera_info_isapi(const std::string& ip, const std::string& login = "",
                                         const std::string& haslo = "");

  // Dahua CGI: Digest, then Basic after a 401; results as _isapi ("_blad:401" when both are
  // refused).
  std::optional<std::string> _dahua_get(const std::string& ip, const std::string& path,
                                        const std::string& login, const std::string& haslo);
  std::optional<ojson> nvr_status_dahua(const std::string& ip, const std::string& login = "",
                                        const std::string& haslo = "");
  std::optional<ojson> kamera_info_dahua(const std::string& ip, const std::string& login = "",
                                         const std::string& haslo = "");

  // ONVIF device service (SOAP 1.2 with WS-Security): the answer text of a 200, 400, 401 or 500
  // (faults arrive as 400 and 500), else nothing.
  std::optional<std::string> onvif_post(const std::string& url, const std::string& body,
                                        const std::string& login = "", const std::string& haslo = "");
  std::optional<ojson> kamera_info_onvif(const std::string& ip, const std::string& login = "",
                                         const std::string& haslo = "", const std::string& xaddr = "");

  // Reolink JSON interface.
  std::optional<std::string> _reolink_login(const std::string& ip, const std::string& login,
                                            const std::string& haslo);
  std::optional<ojson> _reolink_cmd(const std::string& ip, const std::string& token, const std::string& cmd,
                                    const ojson& param = ojson::object());
  std::optional<ojson> nvr_status_reolink(const std::string& ip, const std::string& login = "",
                                          const std::string& haslo = "");
  std::optional<ojson> kamera_info_reolink(const std::string& ip, const std::string& login = "",
                                           const std::string& haslo = "");

  // Uniview LAPI (Digest).
  std::optional<ojson> _lapi(const std::string& ip, const std::string& path, const std::string& login,
                             const std::string& haslo);
  std::optional<ojson> nvr_status_uniview(const std::string& ip, const std::string& login = "",
                                          const std::string& haslo = "");
  std::optional<ojson> kamera_info_uniview(const std::string& ip, const std::string& login = "",
                                           const std::string& haslo = "", const std::string& xaddr = "");

  // Axis VAPIX (Digest).
  std::optional<ojson> kamera_info_axis(const std::string& ip, const std::string& login = "",
                                        const std::string& haslo = "", const std::string& xaddr = "");

 private:
  std::chrono::milliseconds timeout_;
  konfiguracja_sieci konfiguracja_;
};

}  // namespace kolvarine::monitor
