// The import run: the run object, the corrections file, the order of the steps, the one
// transaction and the closing history entry.
#include "importer/importer.hpp"

#include "importer/detail.hpp"
#include "lib/paths.hpp"
#include "lib/utf8.hpp"

#include <algorithm>
#include <fstream>

namespace kolvarine::importer {

namespace fs = std::filesystem;
using database::log_history;

std::filesystem::path IMPORT_DIR() { return kolvarine::base_dir() / "import" / "velno"; }

std::string Instalacja::plik_korekt() const { return "korekty_" + data_korekt + ".json"; }

// Starts from the built-in values and overwrites those that the file sets, so each early return
// still gives a complete Instalacja.
Instalacja instalacja_z_konfiguracji(const fs::path& config_json) {
  Instalacja inst;
  const fs::path plik = config_json.empty() ? kolvarine::base_dir() / "config.json" : config_json;
  ojson cfg;
  try {
    constexpr std::size_t kMaxConfigBytes = 1 << 20;
    cfg = json::read_json_file(plik, kMaxConfigBytes);
  } catch (const std::exception&) {
    return inst;  // missing, unreadable or not JSON: every value built in
  }
  // Valid JSON can also be a list or a number, which has no keys to look up below.
  if (!cfg.is_object()) return inst;
  // The pointers lead into inst. A new setting needs its field, its key constant and a pair here.
  const std::pair<const char*, std::string*> pola[] = {
      {KLUCZ_DATA_KOREKT, &inst.data_korekt},     {KLUCZ_DATA_POMIARU, &inst.data_pomiaru},
      {KLUCZ_UWAGA_MOSTU, &inst.uwaga_mostu},     {KLUCZ_DEKODER_IP, &inst.DEKODER_IP},
      {KLUCZ_KLAWIATURA_IP, &inst.KLAWIATURA_IP},
  };
  for (const auto& [klucz, pole] : pola) {
    const auto it = cfg.find(klucz);
    // A number or an empty text leaves the field alone: "import_dekoder_ip": "" keeps 10.10.1.250.
    if (it != cfg.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      *pole = it->get<std::string>();
  }
  return inst;
}

Importer::Importer(std::filesystem::path folder_, std::string user_, Instalacja instalacja_)
    : folder(std::move(folder_)), user(std::move(user_)), instalacja(std::move(instalacja_)) {
  // The counters start at 0 because later code reads them as integers before adding 1, which fails
  // on a missing key.
  stat = ojson::object();
  stat["urzadzenia_nowe"] = 0;
  stat["urzadzenia_zaktualizowane"] = 0;
  stat["lokalizacje_nowe"] = 0;
  stat["polaczenia_nowe"] = 0;
  stat["przypisania"] = 0;
  stat["bledy"] = ojson::array();
  korekty = ojson::object();

  // Uses the members, since the parameters have been moved from by now.
  fs::path plik = folder / instalacja.plik_korekt();
  std::error_code ec;
  // No corrections file is a normal case: korekty stays empty and nothing goes into "bledy".
  if (!fs::is_regular_file(plik, ec)) return;
  try {
    // JSON that is no object passes here without an error; korekty_obiekt is the check that
    // refuses it.
    korekty = json::read_json_file(plik, detail::kMaxJsonBytes);
  } catch (const std::exception& e) {
    korekty = ojson::object();
    stat["bledy"].push_back("korekty: " + std::string(e.what()));
  }
}

ojson Importer::run(const std::string& path) {
  database::db(path, [&](Connection& conn) {
    // The write lock is taken before the first lookup: a second run started meanwhile waits
    // for this one and then sees its rows, instead of reading the register outside any
    // transaction and inserting the same devices again.
    conn.execute("BEGIN IMMEDIATE");
    // The decoder and keyboard steps look up their host and cameras without creating them, so they
    // must follow the steps that add devices.
    import_sadp(conn);
    import_nvr(conn);
    import_airos(conn);
    import_dodatkowe(conn);
    import_dekoder(conn);
    import_klawiatura(conn);
    // The history gets the counters without the error list, while the caller still receives both.
    // The entry is written inside the transaction, so a rolled-back run leaves none.
    ojson podsumowanie = stat;
    podsumowanie.erase("bledy");
    log_history(conn, "import", "Import danych startowych: " + to_json_text(podsumowanie), user);
  });
  return stat;
}

ojson importuj(const std::filesystem::path& folder, const std::string& user, const std::string& path) {
  Importer imp(folder, user, instalacja_z_konfiguracji());
  return imp.run(path);
}

namespace detail {

// Regular files directly in dir whose names have the given start and end, sorted by name. A
// missing folder gives an empty list, but one that cannot be read throws, so that it is not taken
// for a site without files.
std::vector<fs::path> pliki(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw std::runtime_error(dir.string() + ": nie można odczytać katalogu (" + ec.message() + ")");
  }
  if (!fs::is_directory(st)) return out;  // a missing folder reads as an empty one
  fs::directory_iterator it(dir, ec);
  if (ec) throw std::runtime_error(dir.string() + ": nie można odczytać katalogu (" + ec.message() + ")");
  // A failing increment turns the iterator into the end one, which leaves the loop like a normal
  // finish. The check of ec after the loop tells the two apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The length test keeps prefix and suffix from sharing characters: "a_b" does not pass for
    // "a_" and "_b".
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
      continue;
    // A separate code, so an entry that cannot be examined is skipped without failing the whole
    // listing.
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    out.push_back(it->path());
  }
  if (ec) throw std::runtime_error(dir.string() + ": nie można odczytać katalogu (" + ec.message() + ")");
  // Directory order is unspecified; pierwszy_plik relies on this sort.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

// The lowest name wins: of sadp_a.csv and sadp_b.csv the first is taken and the other ignored.
std::optional<fs::path> pierwszy_plik(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  auto all = pliki(dir, prefix, suffix);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// " bc-ad-28-00-00-01" becomes "BC:AD:28:00:00:01". The form is not validated, and an address
// without separators stays without them.
std::string normalizuj_mac(std::string_view mac) {
  std::string s = utf8::upper(utf8::trim(mac));
  std::replace(s.begin(), s.end(), '-', ':');
  return s;
}

// Absent and null both give nullptr; another type throws, with gdzie as the place in the message.
// The pointer leads into obj and holds only while obj lives unchanged. kind should be object,
// array or string, as the message knows no others.
const ojson* czlon_korekt(const ojson& obj, const char* key, ojson::value_t kind, const std::string& gdzie) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (it->type() != kind) {
    const char* jaki = kind == ojson::value_t::object  ? "obiektem"
                       : kind == ojson::value_t::array ? "listą"
                                                       : "tekstem";
    throw std::runtime_error("korekty: " + gdzie + key + " nie jest " + jaki);
  }
  return &*it;
}

std::string tekst_korekt(const ojson& obj, const char* key, const std::string& gdzie) {
  const ojson* v = czlon_korekt(obj, key, ojson::value_t::string, gdzie);
  return v ? v->get<std::string>() : std::string();
}

const ojson& korekty_obiekt(const ojson& korekty) {
  if (!korekty.is_object()) throw std::runtime_error("korekty: plik nie zawiera obiektu JSON");
  return korekty;
}

// Objects are equal whatever the order of their keys: {"a":1,"b":2} equals {"b":2,"a":1}. Keys are
// unique, so equal sizes and a match for each key of a are enough. Lists are compared position by
// position.
bool rowne(const ojson& a, const ojson& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto jt = b.find(it.key());
      if (jt == b.end() || !rowne(*it, *jt)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!rowne(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace detail

}  // namespace kolvarine::importer
