// The reports page, the five PDF downloads and the device CSV export: their handlers and the
// seams their tests use.
#pragma once

#include "database/database.hpp"
#include "lib/json_text.hpp"
#include "lib/web/app.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kolvarine::portal {

// ---------------------------------------------------------------------------------------------
// Reports

// GET /raporty: every site that is not deleted (by name, letter case ignored) with `n`, the
// number of its devices in service, and `urz`, those devices by type and address.
web::Response raporty(web::Request& r);

// The PDF downloads. Each builds the whole document inside one database block, writes its audit
// entry (none for the alerts report) and answers the document for display.
web::Response raport_wykaz_pdf(web::Request& r);
web::Response raport_urzadzenia_pdf(web::Request& r);
web::Response raport_alerty_pdf(web::Request& r);
web::Response protokol_pdf(web::Request& r);
web::Response karta_lokalizacji_pdf(web::Request& r);

// A PDF answer: the bytes as they are, application/pdf, `inline; filename="<name>"`.
web::Response _pdf(std::string bytes, std::string_view name);

// GET /raporty/urzadzenia.csv: the whole device register as a semicolon-separated file.
web::Response raport_csv(web::Request& r);

// The CSV file of every device (byte-order mark, header, one record per device, CR LF after each),
// read on the caller's connection.
std::string eksport_csv(database::Connection& conn);

// One field of the export: empty for null, the decimal text of a number, the text itself, with a
// leading "'" before a leading formula character (=, +, -, @, TAB, CR) unless the whole field is
// a number, and in double quotes (inner ones doubled) when it holds ";", '"', CR or LF.
std::string pole_csv(const ojson& value);

// ---------------------------------------------------------------------------------------------
// Test seams (set only by tests, never while requests run; an empty value restores the default)

// The clock that dates the PDF file names (local date).
using Zegar = std::function<std::chrono::system_clock::time_point()>;
void set_zegar_raportow_for_tests(Zegar zegar);

// The five report builders the PDF handlers call; a member left empty calls the real builder.
struct Drukarnia {
  std::function<std::string(database::Connection&, const ojson& s, bool tylko_aktywne)> wykaz;
  std::function<std::string(database::Connection&, const ojson& s, std::string_view typ,
                            std::string_view status, std::string_view lok, std::string_view q)>
      urzadzenia;
  std::function<std::string(database::Connection&, const ojson& s, std::optional<std::int64_t> infra_id)>
      alerty;
  std::function<std::string(const database::Row& d, const database::Rows& hist, const ojson& s)> protokol;
  std::function<std::string(const database::Row& lok, const database::Rows& urz, const database::Rows& pol,
                            const database::Rows& hist, const ojson& s)>
      karta;
};
void set_drukarnia_for_tests(Drukarnia drukarnia);

}  // namespace kolvarine::portal
