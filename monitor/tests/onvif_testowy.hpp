// A fake ONVIF device service for the live-source tests: checks the Content-Type, reads the
// WS-Security UsernameToken with an XML parser of its own, verifies the password digest and
// answers by the body's element.
#pragma once

#include "lib/testing/fake_servers.hpp"

#include <openssl/evp.h>
#include <pugixml.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kolvarine::monitor::testing {

// For SHA-1, n becomes 20 and the buffer gets 4 * ((20 + 2) / 3) + 1 = 29 bytes: 28 characters and
// the terminating NUL that EVP_EncodeBlock writes. The returned length leaves the NUL out, so the
// resize drops it.
inline std::string sha1_base64(const std::string& dane) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(dane.data(), dane.size(), d, &n, EVP_sha1(), nullptr);
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, static_cast<int>(n))));
  return out;
}

// EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of three: 24
// characters ending in "==" give 18, and removing 2 leaves the real 16. Malformed input gives "",
// which the handler's nonce length check then rejects.
inline std::string z_base64(const std::string& b64) {
  std::string out(b64.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return "";
  const std::size_t dopelnienie = b64.size() >= 2 && b64.compare(b64.size() - 2, 2, "==") == 0 ? 2
                                  : !b64.empty() && b64.back() == '='                          ? 1
                                                                                               : 0;
  out.resize(static_cast<std::size_t>(n) - dopelnienie);
  return out;
}

// Declares the SOAP-ENV, tds and tt prefixes that the sample texts below rely on. The content is
// inserted as markup, without escaping.
inline std::string odpowiedz_soap(const std::string& tresc) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
         "xmlns:tt=\"http://www.onvif.org/ver10/schema\">\n<SOAP-ENV:Body>" +
         tresc + "</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";
}

// Body content only; it needs odpowiedz_soap around it to be a full reply.
inline const char* BLAD_AUTORYZACJI =
    "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value><SOAP-ENV:Subcode>"
    "<SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code><SOAP-ENV:Reason>"
    "<SOAP-ENV:Text xml:lang=\"en\">Sender not Authorized</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>";

// Keeps one table of answers and one list of requests, shared by the test and the handler under a
// mutex. A request is recorded first, then its login is checked, and then its answer is looked up,
// so refused and unknown requests can be seen in zadania() too.
class OnvifTestowy {
 public:
  // Credentials the device wants; an empty login means requests without a header are served.
  OnvifTestowy(std::string login, std::string haslo) : login_(std::move(login)), haslo_(std::move(haslo)) {}

  // Answer (status, SOAP body content) of a request element: GetDeviceInformation ...
  void ustaw(const std::string& element, int status, const std::string& tresc) {
    std::lock_guard<std::mutex> l(mu_);
    // Setting the same element again replaces its earlier answer.
    odpowiedzi_[element] = {status, tresc};
  }

  // Per request: the body's element and the Username of its token ("" without a header).
  std::vector<std::pair<std::string, std::string>> zadania() const {
    std::lock_guard<std::mutex> l(mu_);
    // Returns a copy made under the lock, so later requests do not change what the test holds.
    return zadania_;
  }

  // The handler keeps a plain pointer to this object, which must therefore outlive the server that
  // uses it.
  kolvarine::testing::Handler handler() {
    return [this](const kolvarine::testing::FakeRequest& r) -> kolvarine::testing::FakeReply {
      // Requests turned away here or as bad XML are not recorded.
      if (r.method != "POST" || r.header("Content-Type") != "application/soap+xml; charset=utf-8")
        return {415, {}, "unsupported"};
      pugi::xml_document d;
      if (!d.load_string(r.body.c_str())) return {400, {}, "bad xml"};
      // pugixml does not resolve namespaces, so the literal "s:" prefix must match the client's
      // text. A missing node yields further empty nodes and "" as text, so the chain needs no
      // checks.
      const pugi::xml_node koperta = d.child("s:Envelope");
      const pugi::xml_node token = koperta.child("s:Header").child("Security").child("UsernameToken");
      const pugi::xml_node cialo = koperta.child("s:Body").first_child();
      std::string element = cialo.name();
      const std::string uzytkownik = token.child("Username").text().get();
      bool zgodny = false;
      if (token) {
        const std::string nonce = z_base64(token.child("Nonce").text().get());
        const std::string utworzono = token.child("Created").text().get();
        // The digest is recomputed from the decoded nonce bytes, and the parser has already
        // unescaped the user name.
        zgodny = nonce.size() == 16 && uzytkownik == login_ &&
                 sha1_base64(nonce + utworzono + haslo_) == token.child("Password").text().get();
      }
      std::pair<int, std::string> odp;
      {
        std::lock_guard<std::mutex> l(mu_);
        zadania_.emplace_back(element, uzytkownik);
        // The refusal comes with 400, so a client has to recognise it by the fault in the body.
        if (!login_.empty() && !zgodny) return {400, {}, odpowiedz_soap(BLAD_AUTORYZACJI)};
        const auto it = odpowiedzi_.find(element);
        if (it == odpowiedzi_.end()) return {404, {}, "no such action"};
        // Copied while locked, so the reply can be built after the lock is released.
        odp = it->second;
      }
      return {
          odp.first, {{"Content-Type", "application/soap+xml; charset=utf-8"}}, odpowiedz_soap(odp.second)};
    };
  }

 private:
  // Set in the constructor and not changed afterwards, so the handler reads them without the lock.
  std::string login_, haslo_;
  // Mutable so that the const zadania() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> odpowiedzi_;
  std::vector<std::pair<std::string, std::string>> zadania_;
};

inline const char* INFO_ONVIF =
    "<tds:GetDeviceInformationResponse><tds:Manufacturer>BCS</tds:Manufacturer><tds:Model>BCS-P-DIP24FSR3"
    "</tds:Model><tds:FirmwareVersion>V2.1.4</tds:FirmwareVersion><tds:SerialNumber>SN-77</tds:SerialNumber>"
    "<tds:HardwareId>1.0</tds:HardwareId></tds:GetDeviceInformationResponse>";
// The first address is in lower case with dashes, while the identity test expects
// "A4:14:37:0B:CD:EF"; the second interface checks that the first one wins.
inline const char* SIEC_ONVIF =
    "<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\"><tt:Enabled>true</tt:Enabled>"
    "<tt:Info><tt:Name>eth0</tt:Name><tt:HwAddress>a4-14-37-0b-cd-ef</tt:HwAddress></tt:Info>"
    "</tds:NetworkInterfaces><tds:NetworkInterfaces token=\"eth1\"><tt:Info><tt:HwAddress>00:00:00:00:00:01"
    "</tt:HwAddress></tt:Info></tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse>";
// Single-digit values exercise the zero padding, and the differing local hour would reveal a read
// from the wrong block.
inline const char* CZAS_ONVIF =
    "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>"
    "<tt:UTCDateTime><tt:Time><tt:Hour>9</tt:Hour><tt:Minute>5</tt:Minute><tt:Second>0</tt:Second></tt:Time>"
    "<tt:Date><tt:Year>2026</tt:Year><tt:Month>3</tt:Month><tt:Day>7</tt:Day></tt:Date></tt:UTCDateTime>"
    "<tt:LocalDateTime><tt:Time><tt:Hour>10</tt:Hour></tt:Time></tt:LocalDateTime>"
    "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>";

}  // namespace kolvarine::monitor::testing
