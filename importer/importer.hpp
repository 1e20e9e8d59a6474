// Import of a site's start data: the exported device lists, recorder channel lists, radio status
// files, decoder and keyboard lists and the corrections file of one site folder, read into the
// register (devices, sites, links, channel assignments) in one transaction, with a summary.
//
// What the import page calls:
//   IMPORT_DIR()                      the default site folder (listed by the page);
//   importuj(IMPORT_DIR(), login)     one run; returns wynik_importu, or throws (rolled back).
#pragma once

#include "database/database.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kolvarine::importer {

using database::Connection;
using database::Row;
using kolvarine::ojson;

// The default site folder: base_dir()/import/velno (computed on each call, like DB_PATH()).
// Not created by the import.
std::filesystem::path IMPORT_DIR();

// The two patterns of the site-name cleaning (ICU syntax; RE_SUFFIX is matched ignoring case).
inline constexpr std::string_view RE_PREFIX = R"(^\s*[dD]?\s?\d{1,3}\s*[_\-\s]+\s*)";
inline constexpr std::string_view RE_SUFFIX =
    R"(\s*[-_ ]*(obrotowa|obrot|obrt|obr|stala|panorama|tandem|tunel|w kier\. kmp)\s*$)";

// Device type code (nvr, dekoder, klawiatura, kamera) from a model code.
std::string _typ_z_modelu(std::string_view model);
// Maker name from a model code ("" when unknown).
std::string _producent(std::string_view model);
// A site name made from a channel or device name (empty only for an empty or blank name).
std::string _czysc_nazwe_lokalizacji(std::string_view nazwa);

// Values that belong to one installation's site data rather than to the program.
struct Instalacja {
  // The date naming the corrections file ("korekty_" + date + ".json") and the default
  // correction note of a radio ("zmiana " + date).
  std::string data_korekt = "2025-03-14";
  // The day the radio status files were taken (YYYY-MM-DD).
  std::string data_pomiaru = "2025-03-12";
  // The note of the site's inferred 60 GHz bridge.
  std::string uwaga_mostu = "most 60 GHz GB-Ratusz ↔ GB-Wieza";
  // Addresses of the site's video-wall decoder and control keyboard.
  std::string DEKODER_IP = "10.10.1.250";
  std::string KLAWIATURA_IP = "10.10.1.251";

  // "korekty_" + data_korekt + ".json".
  std::string plik_korekt() const;
};

// The keys of config.json that set the Instalacja values, in the order of its fields.
inline constexpr const char* KLUCZ_DATA_KOREKT = "import_data_korekt";
inline constexpr const char* KLUCZ_DATA_POMIARU = "import_data_pomiaru";
inline constexpr const char* KLUCZ_UWAGA_MOSTU = "import_uwaga_mostu";
inline constexpr const char* KLUCZ_DEKODER_IP = "import_dekoder_ip";
inline constexpr const char* KLUCZ_KLAWIATURA_IP = "import_klawiatura_ip";

// The installation's values from `config_json` (default: config.json of the application
// directory), read at each call: a key that is missing or not a non-empty text, and a file that
// is missing, unreadable, no JSON object or over 1 MiB, give the built-in value of Instalacja.
Instalacja instalacja_z_konfiguracji(const std::filesystem::path& config_json = {});

// The named values of upsert_urzadzenie (each "" / absent by default):
//   imp.upsert_urzadzenie(conn, "kamera", nazwa, {.ip = ip, .mac = mac, .dane = dane});
struct PolaUrzadzenia {
  std::string ip = {};
  std::string mac = {};
  std::string model = {};
  std::string producent = {};
  std::string sn = {};
  std::string fw = {};
  std::string maska = {};
  std::string brama = {};
  std::optional<ojson> dane = std::nullopt;
  std::string uwagi = {};
};

// (device id, created by this call); the id is absent when the device was skipped as excluded.
using WynikUpsert = std::pair<std::optional<std::int64_t>, bool>;

// One import run. Construct, then run() once.
class Importer {
 public:
  // Reads the corrections file of `folder` (before any transaction); an unreadable one is
  // reported in stat["bledy"] and the run goes on without corrections.
  explicit Importer(std::filesystem::path folder = IMPORT_DIR(), std::string user = "import",
                    Instalacja instalacja = {});

  std::filesystem::path folder;
  std::string user;
  // wynik_importu: urzadzenia_nowe, urzadzenia_zaktualizowane, lokalizacje_nowe,
  // polaczenia_nowe, przypisania, bledy, then pominiete_wykluczone after the first skip.
  ojson stat;
  // The parsed corrections file; an empty object when absent or unreadable.
  ojson korekty;
  Instalacja instalacja;

  // The stored device the import takes for this hardware address, address and type.
  std::optional<Row> _znajdz(Connection& conn, std::string_view mac = "", std::string_view ip = "",
                             std::string_view typ = "");
  // Inserts the device, or fills the empty columns of the one found and merges its technical data.
  WynikUpsert upsert_urzadzenie(Connection& conn, std::string_view typ, std::string_view nazwa,
                                const PolaUrzadzenia& pola = {});
  // The device's site after the call: kept when it has one, else the live site of that exact
  // name, else a new unconfirmed site.
  std::int64_t _lokalizacja_auto(Connection& conn, std::int64_t uid, std::string_view nazwa,
                                 std::string_view typ = "inne", std::string_view opis = "");

  // The steps, in the order run() calls them.
  void import_sadp(Connection& conn);
  void import_nvr(Connection& conn);
  void import_airos(Connection& conn);
  void import_dodatkowe(Connection& conn);
  void import_dekoder(Connection& conn);
  void import_klawiatura(Connection& conn);

  // Inserts or updates the assignment (typ, host_id, numer); counts every call.
  void _przypisanie(Connection& conn, std::string_view typ, std::optional<std::int64_t> kamera_id,
                    std::string_view kamera_ip, std::int64_t kanal, std::int64_t host_id, std::int64_t numer,
                    std::string_view nazwa, std::string_view strumien, std::string_view online = "",
                    std::string_view uwagi = "");
  // Creates the link of type `typ` between the two devices, or refreshes the parameters of the
  // one they have (either direction).
  void _polaczenie(Connection& conn, std::int64_t a_id, std::string_view a_port, std::int64_t b_id,
                   std::string_view b_port, std::string_view typ, const ojson& par,
                   std::string_view uwagi = "");

  // The whole run in one transaction on the database `path` (empty: DB_PATH()); returns stat.
  // Any error other than an unreadable corrections or radio file rolls everything back and
  // propagates.
  ojson run(const std::string& path = "");
};

// One run of `folder` for `user`, with the installation's values of config.json read anew;
// returns wynik_importu.
ojson importuj(const std::filesystem::path& folder = IMPORT_DIR(), const std::string& user = "import",
               const std::string& path = "");

}  // namespace kolvarine::importer
