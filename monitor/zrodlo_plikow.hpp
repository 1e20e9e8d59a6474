// The dump file source: answers the monitoring questions from status files saved on site.
//
// Folder layout (file names built around the device address as the register stores it):
//   airos/air_<ip>.json          the radio's status document
//   nvr/<any>_<ip>_status.json   a recorder status record, channel numbers as text keys
//   nvr/nvr_<ip>_status.xml      a recorder's channel status list (ISAPI form), when no JSON dump
//   nvr/kamera_<ip>_info.json    a camera identity; its presence alone answers ping
// Files are read whole as strict UTF-8 (a byte-order mark or more than 8 MiB: unreadable). An
// address that could not be put into a URL as it is reads nothing. The source never writes,
// never logs and never returns an error record: nothing means "no usable dump", which the scan
// counts as skipped.
#pragma once

#include "monitor/zrodlo.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace kolvarine::monitor {

class ZrodloPlikow : public ZrodloMonitora {
 public:
  // Substitution hook by address: the loaded record goes through the function.
  using Nadpisz = std::map<std::string, std::function<ojson(ojson)>>;

  static constexpr const char* NAZWA = "pliki (zrzuty z audytu)";

  // `folder` empty: the application directory's import/velno.
  explicit ZrodloPlikow(std::filesystem::path folder = {}, Nadpisz nadpisz = {});

  std::string nazwa() const override { return NAZWA; }
  bool brak_to_pominiecie() const override { return true; }

  std::optional<ojson> airos_status(const std::string& ip, const std::string& login = "",
                                    const std::string& haslo = "") override;
  std::optional<ojson> nvr_status(const std::string& ip, const std::string& login = "",
                                  const std::string& haslo = "", const std::string& producent = "",
                                  const std::string& model = "") override;
  // true, or nothing; never false.
  std::optional<bool> ping(const std::string& ip) override;
  std::optional<ojson> kamera_info(const std::string& ip, const std::string& login = "",
                                   const std::string& haslo = "", const std::string& producent = "",
                                   const std::string& model = "", const std::string& xaddr = "") override;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::optional<ojson> nvr_json(const std::string& ip, const std::filesystem::path& plik);
  std::optional<ojson> nvr_xml(const std::string& ip);
  ojson po_nadpisaniu(const std::string& ip, ojson rekord) const;

  std::filesystem::path folder_;
  Nadpisz nadpisz_;
};

}  // namespace kolvarine::monitor
