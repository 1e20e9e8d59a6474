// Photos of devices and sites: upload and deletion.
#include "portal/sites_devices/sites_devices.hpp"

#include "bramka/crypto.hpp"
#include "database/database.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>

namespace kolvarine::portal {

using database::Connection;

namespace {

// Room for the multipart framing around the file and the description field.
constexpr std::size_t RAMKA_MULTIPART = 64 * 1024;

// The photo size limit in bytes: max_mb_zdjecia (default 20) megabytes; a negative setting
// admits nothing, a huge one saturates.
std::int64_t limit_bajtow() {
  // With the default of 20 the result is 20 * 1048576 = 20971520 bytes. A setting of 0 gives 0,
  // which still admits an empty file.
  const std::int64_t mb = database::get_int("max_mb_zdjecia", 20, DB_PATH());
  constexpr std::int64_t mib = 1024 * 1024;
  // Compared by division before multiplying, because a signed overflow in mb * mib would be
  // undefined behaviour.
  if (mb > std::numeric_limits<std::int64_t>::max() / mib) return std::numeric_limits<std::int64_t>::max();
  // Sizes start at 0, so -1 makes the later size comparison refuse even an empty file.
  if (mb < 0) return -1;
  return mb * mib;
}

}  // namespace

// Returns the lowercased last extension with its dot, or "" if there is none. Both slash kinds end
// a folder part, so "C:\a.b\Foto.JPG" gives ".jpg". A leading dot (".jpg"), a trailing dot
// ("foto.") and a name without a dot all give "".
std::string _rozszerzenie(std::string_view filename) {
  const auto slash = filename.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return "";
  return utf8::lower(last.substr(dot));
}

// Shared by the two upload routes, which each pass one id and leave the other empty. Everything
// that can refuse the request is checked before the file is written, and the file is written
// before its row, so a refusal leaves nothing to undo.
web::Response _zapisz_zdjecie(web::Request& r, std::optional<std::int64_t> urzadzenie_id,
                              std::optional<std::int64_t> lokalizacja_id) {
  const std::string login = _login(r);
  // A device id of 0 counts as no device, and the request then goes down the location branch with
  // owner 0.
  const bool urz = urzadzenie_id && *urzadzenie_id != 0;
  const std::int64_t owner = urz ? *urzadzenie_id : lokalizacja_id.value_or(0);
  const std::string strona = (urz ? "/urzadzenia/" : "/lokalizacje/") + std::to_string(owner);

  // The body is read here, with a limit that fits the photo limit: the route declares no fields.
  const std::int64_t limit = limit_bajtow();
  // The min() keeps the sum within the int64 range when the limit is saturated. With the default
  // setting the body may hold 20971520 + 65536 = 21037056 bytes.
  const std::size_t body_limit = limit < 0 ? RAMKA_MULTIPART
                                           : static_cast<std::size_t>(std::min<std::int64_t>(
                                                 limit, std::numeric_limits<std::int64_t>::max() -
                                                            static_cast<std::int64_t>(RAMKA_MULTIPART))) +
                                                 RAMKA_MULTIPART;
  // Has to come before r.file() and r.form(), which read the body under this limit.
  r.set_body_limit(body_limit);
  const web::UploadedFile* plik = nullptr;
  std::string opis;
  try {
    plik = r.file("plik");
    opis = r.form().get_or("opis", "");
  } catch (const web::HttpError& e) {
    // Only the too-large answer becomes a message on the owner's page; other HTTP errors go on to
    // the caller.
    if (e.status() == 413) return _redirect(strona, "Plik jest za duży.", "warning");
    throw;
  }
  // Answered as the route binding answers a missing required field.
  if (!plik) return web::Response::text("Niepoprawne dane żądania: plik\n", 422);

  const std::string ext = _rozszerzenie(plik->filename);
  if (std::find(OBRAZY.begin(), OBRAZY.end(), ext) == OBRAZY.end())
    return _redirect(strona, "Dozwolone są tylko obrazy (jpg, png, webp, gif).", "warning");
  // The body limit alone is too loose because of the framing allowance: a file of 20971521 bytes
  // fits into 21037056 but is one byte over the photo limit.
  if (static_cast<std::int64_t>(plik->data.size()) > limit)
    return _redirect(strona, "Plik jest za duży.", "warning");

  // The owner must exist: ids are never reused, so a photo of a missing owner would pass to a
  // later device or site.
  const bool jest = database::db(DB_PATH(), [&](Connection& conn) {
    return conn
        .query_one(urz ? "SELECT 1 FROM urzadzenia WHERE id=?" : "SELECT 1 FROM lokalizacje WHERE id=?",
                   {owner})
        .has_value();
  });
  if (!jest)
    return urz ? _redirect("/urzadzenia", "Nie ma takiego urządzenia.", "warning")
               : _redirect("/lokalizacje", "Nie ma takiej lokalizacji.", "warning");

  // Gives names such as "u7_" plus 12 hex digits plus ".jpg". Only the extension comes from the
  // uploaded name, and it has already matched OBRAZY. The random part keeps several photos of one
  // owner apart.
  const std::string nazwa = std::string(urz ? "u" : "l") + std::to_string(owner) + "_" +
                            bramka::hex_lower(bramka::random_bytes(6)) + ext;
  const std::filesystem::path path = MEDIA_DIR / nazwa;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(plik->data.data(), static_cast<std::streamsize>(plik->data.size()));
    // Closed explicitly so that an error while flushing the last bytes, for example on a full
    // disk, shows in the stream state tested next; the destructor would drop it.
    out.close();
    if (!out) {
      std::error_code ec;
      // The error_code overload does not throw on a failed removal, so the exception below still
      // reports the write error.
      std::filesystem::remove(path, ec);
      throw std::runtime_error("cannot write photo file " + path.string());
    }
  }
  try {
    database::db(DB_PATH(), [&](Connection& conn) {
      // One owner column is filled and the other is NULL. Deletion relies on this to choose the
      // history reference and the page to return to.
      conn.execute("INSERT INTO zdjecia(urzadzenie_id, lokalizacja_id, plik, opis) VALUES(?,?,?,?)",
                   {urz ? ojson(owner) : ojson(nullptr), urz ? ojson(nullptr) : ojson(owner), nazwa, opis});
      database::HistoryRefs refs;
      if (urz)
        refs.urzadzenie_id = owner;
      else
        refs.lokalizacja_id = owner;
      // The history entry names the photo by its description, or by its generated file name when
      // the description is empty.
      database::log_history(conn, "zdjecie", "Dodano zdjęcie " + (opis.empty() ? nazwa : opis), login, refs);
    });
  } catch (...) {
    // No row holds the file: it goes too.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    throw;
  }
  return _redirect(strona, "Zdjęcie dodane.");
}

web::Response urzadzenie_zdjecie(web::Request& r) {
  return _zapisz_zdjecie(r, r.path_int("uid"), std::nullopt);
}

web::Response lokalizacja_zdjecie(web::Request& r) {
  return _zapisz_zdjecie(r, std::nullopt, r.path_int("lid"));
}

// Removes the row first and the file afterwards, so a failing database call leaves the file in
// place.
web::Response zdjecie_usun(web::Request& r) {
  const std::string login = _login(r);
  const std::int64_t zid = r.path_int("zid");
  auto row = database::db(DB_PATH(), [&](Connection& conn) -> std::optional<ojson> {
    // The whole row is read before the DELETE, since its file name and owner are still needed once
    // it is gone.
    auto z = conn.query_one("SELECT * FROM zdjecia WHERE id=?", {zid});
    if (!z) return std::nullopt;
    conn.execute("DELETE FROM zdjecia WHERE id=?", {zid});
    database::HistoryRefs refs;
    if ((*z)["urzadzenie_id"].is_number_integer())
      refs.urzadzenie_id = (*z)["urzadzenie_id"].get<std::int64_t>();
    if ((*z)["lokalizacja_id"].is_number_integer())
      refs.lokalizacja_id = (*z)["lokalizacja_id"].get<std::int64_t>();
    database::log_history(conn, "zdjecie", "Usunięto zdjęcie " + _tekst((*z)["plik"]), login, refs);
    return z;
  });
  // Deleting the same photo twice ends here the second time, with no history entry and no file
  // touched.
  if (!row) return _redirect("/", "Nie ma takiego zdjęcia.", "warning");
  const std::string plik = _tekst((*row)["plik"]);
  // The stored name is joined to MEDIA_DIR only if it passes this check. Otherwise the file step
  // is skipped, while the row stays deleted.
  if (_bezpieczna_nazwa_pliku(plik)) {
    std::error_code ec;
    // A file that is already missing or cannot be removed does not stop the redirect, because the
    // error code is ignored.
    std::filesystem::remove(MEDIA_DIR / plik, ec);
  }
  const ojson& u = (*row)["urzadzenie_id"];
  // A NULL or 0 device id means the photo belongs to a location, mirroring the choice made at
  // upload.
  if (u.is_number_integer() && u.get<std::int64_t>() != 0)
    return _redirect("/urzadzenia/" + std::to_string(u.get<std::int64_t>()), "Zdjęcie usunięte.");
  return _redirect("/lokalizacje/" + value_text((*row)["lokalizacja_id"]), "Zdjęcie usunięte.");
}

}  // namespace kolvarine::portal
