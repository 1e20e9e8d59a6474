// Sites made by the import: site names cleaned from channel names, the automatic site of a
// device, the additional devices of the corrections file and the catch-all site.
#include "importer/detail.hpp"
#include "lib/utf8.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

namespace kolvarine::importer {

namespace {

// Compiled once for the whole process and never destroyed; each call makes its own matcher,
// so runs in several threads do not share matcher state.
struct Wzorce {
  icu::RegexPattern* prefix;
  icu::RegexPattern* suffix;
  icu::RegexPattern* spaces;
};

// The caller owns the returned pattern; wzorce() keeps it for good. The patterns are part of the
// program, not input, so one that does not compile is a std::logic_error.
icu::RegexPattern* kompiluj(std::string_view wzorzec, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError blad;
  icu::RegexPattern* p = icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(wzorzec.data(), static_cast<int32_t>(wzorzec.size()))),
      flags, blad, status);
  if (U_FAILURE(status))
    throw std::logic_error("site name pattern does not compile: " + std::string(wzorzec));
  return p;
}

// The function-local static makes the first call build the set, and other threads wait until it is
// ready. If kompiluj throws, nothing is stored and the next call tries again. Of the three
// patterns the suffix alone ignores case.
const Wzorce& wzorce() {
  static const Wzorce* w = new Wzorce{kompiluj(RE_PREFIX, 0), kompiluj(RE_SUFFIX, UREGEX_CASE_INSENSITIVE),
                                      kompiluj(R"(\s{2,})", 0)};
  return *w;
}

// Replaces the first match of `p`, or all of them with `wszystkie`, and returns UTF-8. `na` is an
// ICU replacement template, so a "$" or a backslash in it would not be taken literally; the
// callers here pass "" and " ".
std::string zamien(const icu::RegexPattern& p, const std::string& text, std::string_view na, bool wszystkie) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  // The matcher keeps a reference to `input` instead of a copy, so `input` has to be a named
  // variable that outlives it.
  std::unique_ptr<icu::RegexMatcher> m(p.matcher(input, status));
  if (U_FAILURE(status)) throw std::runtime_error("site name pattern failed");
  icu::UnicodeString zamiennik =
      icu::UnicodeString::fromUTF8(icu::StringPiece(na.data(), static_cast<int32_t>(na.size())));
  icu::UnicodeString wynik =
      wszystkie ? m->replaceAll(zamiennik, status) : m->replaceFirst(zamiennik, status);
  if (U_FAILURE(status)) throw std::runtime_error("site name pattern failed");
  std::string out;
  wynik.toUTF8String(out);
  return out;
}

// Removes every character of `znaki` from both ends.
std::string obetnij(std::string_view s, std::string_view znaki) {
  // `znaki` is a set of single bytes, so it may hold ASCII only: a multi-byte letter in it could
  // cut another letter in half. Text made up solely of these characters gives "".
  auto b = s.find_first_not_of(znaki);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(znaki);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Works in a fixed order: prefix, suffixes, runs of whitespace, underscores, then the ends. A
// result of nothing falls back to the given name, so cleaning alone does not leave a site without
// a name.
std::string _czysc_nazwe_lokalizacji(std::string_view nazwa) {
  const Wzorce& w = wzorce();
  std::string s = utf8::trim(zamien(*w.prefix, std::string(nazwa), "", false));
  // Trimming after a removed suffix can bring another suffix to the end, so the step is repeated,
  // at most three times, and stops early once a pass changes nothing.
  for (int i = 0; i < 3; ++i) {
    std::string nowy = obetnij(zamien(*w.suffix, s, "", false), " -_");
    if (nowy == s) break;
    s = std::move(nowy);
  }
  s = zamien(*w.spaces, s, " ", true);
  std::replace(s.begin(), s.end(), '_', ' ');
  // Underscores have just become spaces, so the ends are trimmed once more.
  s = obetnij(s, " -");
  // For "- -" the trimming leaves nothing, so the name comes back as "- -".
  if (!s.empty()) return s;
  return utf8::trim(nazwa);
}

// Returns the site of device `uid`, giving it one if needed: the site it already has, else a site
// with this name, else a new unconfirmed one. `typ` and `opis` matter just for a new site; one
// that is found keeps its own.
std::int64_t Importer::_lokalizacja_auto(Connection& conn, std::int64_t uid, std::string_view nazwa,
                                         std::string_view typ, std::string_view opis) {
  auto dev = conn.query_one("SELECT lokalizacja_id FROM urzadzenia WHERE id=?", {uid});
  if (dev && !(*dev)["lokalizacja_id"].is_null()) {
    const ojson& lid = (*dev)["lokalizacja_id"];
    // An id of 0 counts as no site, the same as NULL, and is replaced below.
    if (lid.is_number_integer() && lid.get<std::int64_t>() != 0) return lid.get<std::int64_t>();
  }
  std::int64_t lid;
  // A site marked as deleted is not reused, so its name can get a new row. Among several sites
  // with one name the lowest id wins, which keeps repeated runs on the same site.
  ojson found = conn.scalar("SELECT id FROM lokalizacje WHERE nazwa=? AND usunieta=0 ORDER BY id LIMIT 1",
                            {std::string(nazwa)});
  if (found.is_number_integer()) {
    lid = found.get<std::int64_t>();
  } else {
    conn.execute("INSERT INTO lokalizacje(nazwa, typ, opis, potwierdzona) VALUES(?,?,?,0)",
                 {std::string(nazwa), std::string(typ), std::string(opis)});
    lid = conn.last_insert_rowid();
    // The counter has to hold a number already: reading an integer from a null value throws.
    stat["lokalizacje_nowe"] = stat["lokalizacje_nowe"].get<std::int64_t>() + 1;
  }
  conn.execute("UPDATE urzadzenia SET lokalizacja_id=? WHERE id=?", {lid, uid});
  return lid;
}

using detail::czlon_korekt;
using detail::tekst_korekt;

// Adds the listed devices, then puts the devices that still have no site on the catch-all site.
// The second part covers the whole table and runs without a list too. It belongs after the steps
// that choose sites, because _lokalizacja_auto keeps a site once it is set.
void Importer::import_dodatkowe(Connection& conn) {
  if (const ojson* lista =
          czlon_korekt(detail::korekty_obiekt(korekty), "urzadzenia_dodatkowe", ojson::value_t::array, "")) {
    for (std::size_t i = 0; i < lista->size(); ++i) {
      const ojson& e = (*lista)[i];
      std::string gdzie = "urzadzenia_dodatkowe[" + std::to_string(i) + "]";
      if (!e.is_object()) throw std::runtime_error("korekty: " + gdzie + " nie jest obiektem");
      gdzie += ".";
      // The message gives the full path of the entry, for example "korekty:
      // urzadzenia_dodatkowe[2].typ: brak wymaganego pola".
      if (!czlon_korekt(e, "typ", ojson::value_t::string, gdzie)) {
        throw std::runtime_error("korekty: " + gdzie + "typ: brak wymaganego pola");
      }
      upsert_urzadzenie(conn, tekst_korekt(e, "typ", gdzie), tekst_korekt(e, "nazwa", gdzie),
                        {.ip = tekst_korekt(e, "ip", gdzie),
                         .mac = tekst_korekt(e, "mac", gdzie),
                         .model = tekst_korekt(e, "model", gdzie),
                         .producent = tekst_korekt(e, "producent", gdzie),
                         .sn = tekst_korekt(e, "numer_seryjny", gdzie),
                         .fw = tekst_korekt(e, "firmware", gdzie),
                         .uwagi = tekst_korekt(e, "uwagi", gdzie)});
    }
  }

  auto bez = conn.query("SELECT id, nazwa FROM urzadzenia WHERE lokalizacja_id IS NULL");
  // Returning here keeps the catch-all site from being created when no device needs it.
  if (bez.empty()) return;
  ojson lid = conn.scalar(
      "SELECT id FROM lokalizacje WHERE nazwa='Nieprzypisane' AND usunieta=0 ORDER BY id LIMIT 1");
  if (!lid.is_number_integer()) {
    conn.execute(
        "INSERT INTO lokalizacje(nazwa, typ, opis, potwierdzona) VALUES('Nieprzypisane','inne','Urządzenia z "
        "importu bez znanego miejsca — przenieś je na właściwy obiekt.',0)");
    lid = conn.last_insert_rowid();
  }
  for (const auto& r : bez) conn.execute("UPDATE urzadzenia SET lokalizacja_id=? WHERE id=?", {lid, r["id"]});
}

}  // namespace kolvarine::importer
