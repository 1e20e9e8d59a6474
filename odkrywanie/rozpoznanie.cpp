/*
 * Turns free texts, model codes and hardware addresses into maker labels and device types. The
 * text lookups lower-case their input once and walk an ordered list of compiled patterns, where
 * the first hit decides. Model codes run through a fixed chain of prefix tests, which also serves
 * as the fallback for Dahua classes, and addresses go through a map keyed by prefix. The lists and
 * the map sit in one Tabele object that is built at load and only read afterwards.
 */
#include "odkrywanie/rozpoznanie.hpp"

#include "lib/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <sstream>
#include <stdexcept>

namespace kolvarine::odkrywanie {

namespace {

// ICU rather than std::regex: device texts can be long (std::regex recurses per character), and
// ICU's default "\b" is the Unicode word boundary these rules are written for. No flags: "."
// does not match a line break, nothing is anchored.
icu::RegexPattern* kompiluj(const std::string& wzorzec) {
  // ICU calls do nothing when handed a status that already holds a failure, so it has to start as
  // U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  UParseError blad{};
  icu::RegexPattern* p = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(wzorzec), 0, blad, status);
  // The patterns are constants, so a failure here is a programming error. The tables are built
  // during static initialisation, where an escaping exception ends the process at start instead of
  // leaving a rule out.
  if (U_FAILURE(status)) {
    throw std::logic_error("odkrywanie: bad built-in pattern " + wzorzec);
  }
  // The caller owns the pattern; Tabele keeps it for the life of the process and never deletes it.
  return p;
}

// A compiled pattern is immutable and can be shared between threads, but a matcher holds the
// search position, so each call makes its own. The matcher refers to `tekst` without copying it,
// which is fine because it dies before the call returns. An ICU error counts as "no match", so the
// caller simply moves on to its next rule.
bool szukaj(const icu::RegexPattern& p, const icu::UnicodeString& tekst) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(p.matcher(tekst, status));
  if (U_FAILURE(status)) {
    return false;
  }
  // The order matters: find() may set `status`, which U_SUCCESS then reads.
  return m->find(status) && U_SUCCESS(status);
}

// The patterns are lower case and compiled without a case-insensitive flag, so a text has to pass
// through here before szukaj. The root locale keeps the result independent of the machine's
// settings: under Turkish rules "I" would become a dotless "ı" and "MIKROTIK" would miss
// "mikrotik".
icu::UnicodeString male(std::string_view tekst) {
  // The length is passed explicitly because a string_view need not end in a null byte.
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(tekst.data(), static_cast<int32_t>(tekst.size())));
  u.toLower(icu::Locale::getRoot());
  return u;
}

// `typ` points at a string literal and the pattern is never freed, so copying a rule copies two
// plain pointers.
struct RegulaTypu {
  icu::RegexPattern* wzorzec;
  const char* typ;
};

// Every table of the module, built once in this order (MAC prefixes, then the text rules, then
// the weak labels) and kept for the whole process: it is never destroyed, so no static
// destructor can pull it from under a scan thread still running at exit.
struct Tabele {
  // Lookup form of oui_lista, one entry per prefix, with one label replaced after the fill.
  std::map<std::string, std::string> oui;
  std::vector<std::pair<std::string, std::string>> oui_lista;
  std::vector<RegulaProducenta> producenci;
  // Compiled form of `producenci`, index for index; rozpoznaj uses one index for both, so they
  // must keep the same length and order.
  std::vector<icu::RegexPattern*> producenci_wzorce;
  std::set<std::string> slabe;
  std::vector<RegulaTypu> typy_opisu;

  Tabele() {
    oui_lista = {
        {"Ubiquiti",
         "24:5A:4C F4:E2:C6 E4:38:83 60:22:32 0C:EA:14 AC:8B:A9 6C:63:F8 70:A7:41 1C:6A:1B "
         "9C:05:D6 78:8A:20 74:83:C2 68:D7:9A B4:FB:E4 FC:EC:DA 80:2A:A8 04:18:D6 DC:9F:DB "
         "18:E8:29 44:D9:E7 F0:9F:C2 78:45:58 D0:21:F9 E0:63:DA 00:15:6D 00:27:22 24:A4:3C "
         "74:AC:B9 94:2A:6F 68:72:51 D8:B3:70 F4:92:BF 28:70:4E"},
        {"Hikvision",
         "BC:AD:28 C0:56:E3 54:C4:15 4C:BD:8F 28:57:BE A4:14:37 C4:2F:90 18:68:CB BC:9B:5E "
         "BC:5E:33 DC:07:F8 E0:BA:AD 98:F1:12 C0:6D:ED 54:8C:81 AC:CB:51 58:03:FB 44:19:B6 "
         "B4:A3:82 FC:49:2D 44:47:CC 4C:F5:DC 94:E1:AC 24:0F:9B 50:E5:38 A4:D5:C2 2C:A5:9C "
         "10:12:FB 08:A1:89 40:AC:BF 68:6D:BC 80:7C:62 84:9A:40"},
        {"MikroTik",
         "4C:5E:0C 64:D1:54 6C:3B:6B D4:CA:6D E4:8D:8C CC:2D:E0 B8:69:F4 48:8F:5A 2C:C8:1B "
         "08:55:31 DC:2C:6E 18:FD:74 74:4D:28 C4:AD:34 78:9A:18 48:A9:8A F4:1E:57 04:F4:1C"},
        {"Dahua",
         "3C:EF:8C A0:BD:1D E0:50:8B 4C:11:BF 9C:14:63 B4:4C:3B 08:ED:ED 38:AF:29 C0:39:5A "
         "E4:24:6C 14:A7:8B 24:52:6A 90:02:A9 FC:5F:49"},
        {"Axis", "00:40:8C AC:CC:8E B8:A4:4F E8:27:25"},
        {"Hanwha Vision", "00:09:18 00:16:6C"},
        {"Bosch", "00:07:5F 00:1C:44 00:04:63"},
        {"Uniview", "48:EA:63 6C:F1:7E"},
        {"Reolink", "EC:71:DB"},
        {"Vivotek", "00:02:D1"},
        {"Mobotix", "00:03:C5"},
        {"Avigilon", "00:18:85"},
        {"Cisco",
         "00:00:0C 00:1E:F7 00:26:0B 58:97:BD 00:1B:D4 00:1C:0E 00:23:04 00:25:45 2C:3F:38 "
         "70:DB:98 00:1D:E5"},
        {"HPE Aruba", "00:0B:86 24:DE:C6 D8:C7:C8 94:B4:0F 9C:1C:12 20:A6:CD 6C:F3:7F 84:D4:7E"},
        {"TP-Link",
         "50:C7:BF 14:CC:20 60:E3:27 EC:08:6B F4:F2:6D 98:DA:C4 B0:BE:76 30:DE:4B 1C:61:B4 "
         "54:AF:97 60:32:B1 00:31:92 A8:42:A1"},
        {"Zyxel", "00:13:49 00:19:CB 00:23:F8 40:4A:03 5C:F4:AB 58:8B:F3 B8:EC:A3 FC:F5:28 A0:E4:CB"},
        {"Netgear",
         "00:14:6C 20:4E:7F 28:C6:8E A0:21:B7 9C:3D:CF 6C:B0:CE C4:04:15 E0:46:9A 08:BD:43 "
         "B0:7F:B9"},
        {"D-Link",
         "00:05:5D 00:15:E9 1C:7E:E5 28:10:7B 34:08:04 1C:BD:B9 C8:BE:19 00:26:5A B8:A3:86 "
         "F0:7D:68"},
        {"Planet", "00:30:4F A8:F7:E0"},
        {"Moxa", "00:90:E8"},
        {"Siemens", "00:1B:1B 00:0E:8C 20:87:56 28:63:36 08:00:06 E0:DC:A0"},
        {"Teltonika", "00:1E:42"},
        {"Cambium", "00:04:56 58:C1:7A BC:E6:7C"},
        {"Mimosa", "20:B5:C6"},
        {"Fortinet", "00:09:0F 04:D5:90 70:4C:A5 90:6C:AC E8:1C:BA"},
        {"APC (UPS)", "00:C0:B7 28:29:86"},
        {"Eaton (UPS)", "00:20:85"},
        {"Synology", "00:11:32 90:09:D0"},
        {"QNAP", "24:5E:BE 00:08:9B"},
        {"Raspberry Pi", "B8:27:EB DC:A6:32 E4:5F:01 28:CD:C1 D8:3A:DD 2C:CF:67"},
        {"VMware", "00:0C:29 00:50:56"},
        {"Intel (komputer)", "3C:E9:F7 A4:BF:01 00:1B:21 8C:8C:AA 48:51:C5"},
        {"Dell (komputer)", "18:DB:F2 F8:BC:12 D4:BE:D9 B0:83:FE 14:FE:B5 F4:8E:38"},
        {"HP (komputer/drukarka)", "3C:D9:2B 10:60:4B 94:57:A5 B4:B5:2F 80:CE:62 C8:D9:D2 FC:15:B4"},
        {"Lenovo (komputer)", "28:D2:44 54:EE:75 F0:76:1C 98:FA:9B"},
        {"Brother (drukarka)", "00:80:77 30:05:5C"},
        {"Kyocera (drukarka)", "00:C0:EE"},
        {"Xerox (drukarka)", "9C:93:4E 00:00:AA"},
    };
    // Splits each blank-separated list and inverts it: the "Axis" row gives four entries, among
    // them "00:40:8C" -> "Axis". Assignment through [] means a prefix listed twice would keep the
    // later maker. This has to run before the single override below, which replaces the plain
    // "MikroTik" label in the map while oui_lista keeps that prefix in its MikroTik row.
    for (const auto& [producent, prefiksy] : oui_lista) {
      std::istringstream in(prefiksy);
      std::string prefiks;
      while (in >> prefiks) {
        oui[prefiks] = producent;
      }
    }
    // This prefix came from a scan of the operator's own network, not from the registry.
    oui["04:F4:1C"] = "MikroTik (wg skanu — potwierdzić)";

    // Order decides between overlapping rules. "Ubiquiti EdgeSwitch 24" reaches the edgeswitch
    // rule first and becomes a switch; with the two Ubiquiti rules swapped it would become an
    // antena. The general Windows and Linux rules stand last so that a maker named in the same
    // text wins over the operating system.
    producenci = {
        {"hikvision|hiwatch", "Hikvision", "kamera"},
        {R"(dahua|\bdh-(ipc|nvr|xvr|hcvr|sd)|\bipc-h[a-z0-9]{2})", "Dahua", "kamera"},
        {R"(\baxis\b|axis-cgi)", "Axis", "kamera"},
        {"reolink", "Reolink", "kamera"},
        {R"(uniview|\bunv\b)", "Uniview", "kamera"},
        {"hanwha|wisenet|samsung techwin", "Hanwha Vision", "kamera"},
        {R"(\bbosch\b)", "Bosch", "kamera"},
        {"avigilon", "Avigilon", "kamera"},
        {"vivotek", "Vivotek", "kamera"},
        {"mobotix", "Mobotix", "kamera"},
        {"milesight", "Milesight", "kamera"},
        {R"(\bbcs\b)", "BCS", "kamera"},
        {"optiva", "Optiva (OEM)", "kamera"},
        {R"(\btvt\b|tvt digital)", "TVT", "kamera"},
        {"edgeswitch|edgerouter|unifi", "Ubiquiti", "switch"},
        {R"(ubiquiti|airos|\bubnt\b)", "Ubiquiti", "antena"},
        {"mikrotik|routeros", "MikroTik", "router"},
        {R"(\bcisco\b|catalyst|\bmeraki\b)", "Cisco", "switch"},
        {R"(\baruba\b|procurve|hewlett.?packard|hp switch|\bhpe\b)", "HPE Aruba", "switch"},
        {"zyxel", "Zyxel", "switch"},
        {"netgear", "Netgear", "switch"},
        {"tp-?link|omada", "TP-Link", "switch"},
        {"d-?link", "D-Link", "switch"},
        {R"(\bplanet\b)", "Planet", "switch"},
        {R"(\bmoxa\b)", "Moxa", "switch"},
        {"siemens|scalance|simatic", "Siemens", "switch"},
        {R"(teltonika|\brut[0-9]{3})", "Teltonika", "router"},
        {R"(cambium|\bepmp\b|cnpilot)", "Cambium", "antena"},
        {"mimosa", "Mimosa", "antena"},
        {"fortinet|fortigate", "Fortinet", "router"},
        {"stormshield", "Stormshield", "router"},
        {R"(\bapc\b|smart-ups|schneider electric)", "APC (UPS)", "zasilanie"},
        {R"(\beaton\b|powerware)", "Eaton (UPS)", "zasilanie"},
        {"synology|diskstation", "Synology", "komputer"},
        {R"(\bqnap\b)", "QNAP", "komputer"},
        {R"(laserjet|officejet|\bbrother\b|kyocera|\bxerox\b|\bepson\b|\bricoh\b|konica)", "drukarka",
         "inne"},
        {"windows|microsoft", "Windows (komputer)", "komputer"},
        {R"(\blinux\b|ubuntu|debian)", "Linux (komputer)", "komputer"},
    };
    for (const auto& r : producenci) {
      producenci_wzorce.push_back(kompiluj(r.wzorzec));
    }
    // These must equal the `producent` labels above character for character, since rozpoznaj
    // compares whole strings; a renamed label would silently stop being weak.
    slabe = {"Windows (komputer)", "Linux (komputer)"};

    // Here too the first match wins: "wireless router" is a router because that rule precedes the
    // one with "wireless". "switch" has no word boundaries, so it is also found inside
    // "edgeswitch".
    typy_opisu = {
        {kompiluj(R"(\bnvr\b|\bxvr\b|\bdvr\b|recorder|rejestrator)"), "nvr"},
        {kompiluj("switch"), "switch"},
        {kompiluj(R"(router|gateway|firewall|\butm\b)"), "router"},
        {kompiluj(R"(access point|\bap\b|wireless)"), "antena"},
        {kompiluj(R"(\bups\b)"), "zasilanie"},
    };
  }
};

// The language guarantees that a function-local static is initialised once even when several
// threads arrive together. Going through this function also makes the tables available to static
// initialisers that run before the one below.
const Tabele& tabele() {
  static const Tabele* t = new Tabele();
  return *t;
}

// Built at load, as the module's start-up code does, so the first scan pays nothing.
[[maybe_unused]] const Tabele& kTabeleNaStarcie = tabele();

template <std::size_t N>
bool zaczyna_jednym(std::string_view tekst, const std::string_view (&prefiksy)[N]) {
  for (auto p : prefiksy) {
    if (tekst.starts_with(p)) {
      return true;
    }
  }
  return false;
}

// Whether the code point right after `prefiks` at the start of `tekst` is a decimal digit of
// any script (as a Unicode "\d" takes it). `tekst` is valid UTF-8 (it comes from the case
// mapping).
bool cyfra_po(std::string_view tekst, std::string_view prefiks) {
  // With nothing after the prefix there is no code point to decode, so this test must come before
  // decode_at. "NVR4" passes it and yields true for the "4"; a bare "NVR" yields false.
  if (!tekst.starts_with(prefiks) || tekst.size() == prefiks.size()) {
    return false;
  }
  std::size_t pos = prefiks.size();
  return u_isdigit(static_cast<UChar32>(utf8::decode_at(tekst, pos)));
}

}  // namespace

// The references handed out here stay valid until the process ends, so callers may keep them.
const std::vector<RegulaProducenta>& PRODUCENCI() { return tabele().producenci; }
const std::set<std::string>& _SLABE() { return tabele().slabe; }
const std::vector<std::pair<std::string, std::string>>& _OUI_LISTA() { return tabele().oui_lista; }
const std::map<std::string, std::string>& OUI() { return tabele().oui; }

std::pair<std::string, std::string> rozpoznaj(std::string_view tekst, bool tylko_mocne) {
  if (tekst.empty()) {
    return {"", ""};
  }
  icu::UnicodeString t = male(tekst);
  if (t.isEmpty()) {
    return {"", ""};
  }
  const Tabele& tab = tabele();
  for (std::size_t i = 0; i < tab.producenci.size(); ++i) {
    const RegulaProducenta& r = tab.producenci[i];
    // Skipped before the search, so a later strong rule could still match. "Windows Server" gives
    // the Windows label and "komputer" normally, but two empty strings with tylko_mocne.
    if (tylko_mocne && tab.slabe.contains(r.producent)) {
      continue;
    }
    if (szukaj(*tab.producenci_wzorce[i], t)) {
      return {r.producent, r.typ};
    }
  }
  return {"", ""};
}

std::string _typ_z_opisu(std::string_view opis, std::string_view domyslny) {
  icu::UnicodeString t = male(opis);
  for (const RegulaTypu& r : tabele().typy_opisu) {
    if (szukaj(*r.wzorzec, t)) {
      return r.typ;
    }
  }
  return std::string(domyslny);
}

// A chain of tests on the upper-cased code in which the first hit returns, so moving a block can
// change the type of codes that fit more than one.
std::string _typ_z_modelu(std::string_view model) {
  std::string m = utf8::upper(model);
  // Drops the leading "DH-" so that "DH-IPC-HFW2431" is tested as "IPC-HFW2431"; the prefix tests
  // below look only at the start.
  if (m.starts_with("DH-")) {
    m.erase(0, 3);
  }
  static constexpr std::string_view kRejestratorCyfra[] = {"NVR", "XVR", "HCVR", "DVR", "NVS", "IVSS", "EVS"};
  for (auto p : kRejestratorCyfra) {
    if (cyfra_po(m, p)) {
      return "nvr";
    }
  }
  // Needs no digit after the prefix, so "NVR-X" is a recorder as well. DVR and NVS are absent here
  // and count only when a digit follows, as in "DVR5104".
  static constexpr std::string_view kRejestrator[] = {"NVR", "XVR", "HCVR", "IVSS", "EVS"};
  if (zaczyna_jednym(m, kRejestrator)) {
    return "nvr";
  }
  // "SD" and the other prefixes settle the type at once, while codes starting with IPC-B, IPC-D or
  // IPC-T go on to the tests below.
  static constexpr std::string_view kKamera[] = {"IPC-", "SD", "HAC-", "PSDW", "TPC-"};
  static constexpr std::string_view kNieKamera[] = {"IPC-B", "IPC-D", "IPC-T"};
  if (zaczyna_jednym(m, kKamera) && !zaczyna_jednym(m, kNieKamera)) {
    return "kamera";
  }
  // "UDI" may stand anywhere in the code, unlike the prefixes, and is looked for before the
  // recorder and keyboard series.
  if (m.starts_with("DS-69") || m.find("UDI") != std::string::npos) {
    return "dekoder";
  }
  // The code is upper case by now, so "iDS-7..." has to be listed as "IDS-7".
  static constexpr std::string_view kNvrHik[] = {"DS-71", "DS-72", "DS-73", "DS-76", "DS-77",
                                                 "DS-86", "DS-96", "IDS-7", "IDS-9"};
  if (zaczyna_jednym(m, kNvrHik)) {
    return "nvr";
  }
  static constexpr std::string_view kKlawiatura[] = {"DS-1200KI", "DS-1600KI", "DS-10"};
  if (zaczyna_jednym(m, kKlawiatura)) {
    return "klawiatura";
  }
  // An unrecognised code is taken for a camera, for example "DS-2CD2043". Only an empty one gives
  // "inne", which includes a bare "DH-" once its prefix has been removed.
  return m.empty() ? "inne" : "kamera";
}

// A known class outranks the model: class "nvr" gives "nvr" whatever the model says. The
// comparison is on the whole class, so "IPC-HFW" is not "IPC" and the model decides.
std::string _typ_dahua(std::string_view klasa, std::string_view model) {
  std::string k = utf8::upper(klasa);
  static constexpr std::string_view kNvr[] = {"NVR", "DVR", "XVR", "HCVR", "NVS", "IVSS", "EVS"};
  static constexpr std::string_view kKamera[] = {"IPC", "SD", "PTZ", "HAC"};
  for (auto c : kNvr) {
    if (k == c) {
      return "nvr";
    }
  }
  for (auto c : kKamera) {
    if (k == c) {
      return "kamera";
    }
  }
  return _typ_z_modelu(model);
}

// Brings the address to the form of the map keys, upper case with colons: "bc-ad-28-11-22-33"
// becomes "BC:AD:28:11:22:33", is cut to "BC:AD:28" and gives "Hikvision". An address written
// without separators matches no key and gives an empty string, as does an empty one.
std::string producent_z_mac(std::string_view mac) {
  std::string m = utf8::upper(mac);
  for (char& c : m) {
    if (c == '-') {
      c = ':';
    }
  }
  const auto& oui = tabele().oui;
  auto it = oui.find(utf8::cut(m, 8));
  return it == oui.end() ? std::string() : it->second;
}

}  // namespace kolvarine::odkrywanie
