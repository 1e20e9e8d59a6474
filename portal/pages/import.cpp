// The import page: the files of the site import folder, the last start-data import, and one
// import run started by hand.
#include "portal/pages/import.hpp"
#include "database/database.hpp"
#include "importer/importer.hpp"
#include "lib/json_text.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "portal/core/formularze.hpp"
#include "portal/core/helpers.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace kolvarine::portal {

namespace fs = std::filesystem;

ojson pliki_importu(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened sets ec instead of throwing; the loop is then skipped and the
  // result is an empty array.
  if (!ec) {
    // increment(ec) moves the iterator to the end when reading fails, so the loop stops and the
    // names gathered so far are still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // Each entry has its own error code: one whose type cannot be read counts as not regular and
      // is left out, without disturbing ec. A symbolic link to a regular file is listed, because
      // is_regular_file follows links.
      std::error_code fec;
      if (it->is_regular_file(fec)) names.push_back(it->path().filename().string());
    }
  }
  // std::string compares bytes as unsigned values: UTF-8 byte order is code point order.
  std::sort(names.begin(), names.end());
  // Decoding comes after the sort, so replaced bytes do not affect the order.
  ojson out = ojson::array();
  for (const auto& n : names) out.push_back(utf8::decode_replace(n));
  return out;
}

namespace {

std::string folder_text(const fs::path& folder) { return utf8::decode_replace(folder.string()); }

}  // namespace

web::Response import_form(web::Request& r) {
  const fs::path folder = importer::IMPORT_DIR();
  std::error_code ec;
  // With an error code is_directory answers false for a missing or unreadable path, so the page
  // still opens, with an empty list.
  ojson pliki = fs::is_directory(folder, ec) ? pliki_importu(folder) : ojson::array();
  // The explicit ojson return type lets both returns share one lambda: JSON null when there was no
  // such import, otherwise an object with ts and opis.
  ojson ostatni = database::db(DB_PATH(), [](database::Connection& conn) -> ojson {
    auto row = conn.query_one(
        "SELECT ts, opis FROM historia WHERE typ = 'import' AND opis LIKE 'Import danych startowych%' "
        "ORDER BY id DESC LIMIT 1");
    if (!row) return nullptr;
    return ojson{{"ts", (*row)["ts"]}, {"opis", (*row)["opis"]}};
  });
  return _tpl(r, "import.html",
              {{"pliki", std::move(pliki)},
               {"folder", folder_text(folder)},
               {"ostatni", std::move(ostatni)},
               {"wynik", nullptr}});
}

web::Response import_run(web::Request& r) {
  const fs::path folder = importer::IMPORT_DIR();
  const std::string login = _login(r);
  ojson wynik;
  try {
    wynik = importer::importuj(folder, login, DB_PATH());
  } catch (const std::exception& e) {
    // The run rolled back: nothing of it is stored. The page says why, with the folder as it is.
    log::get("kolvarine").warn("import of {} failed: {}", folder.string(), e.what());
    web::Response page = _tpl(r, "import.html",
                              {{"pliki", pliki_importu(folder)},
                               {"folder", folder_text(folder)},
                               {"ostatni", nullptr},
                               {"wynik", nullptr},
                               {"blad", utf8::decode_replace(e.what())}});
    page.status = 422;
    return page;
  }
  // The audit entry gets a copy without "bledy", while the page below still receives the complete
  // wynik.
  ojson szczegoly = wynik;
  szczegoly.erase("bledy");
  // Reached only after importuj has returned normally; a failed run has already left through the
  // 422 page and adds no audit entry here.
  database::audit(login, "import", to_json_text(szczegoly, true), "", DB_PATH());
  return _tpl(r, "import.html",
              {{"pliki", pliki_importu(folder)},
               {"folder", folder_text(folder)},
               {"ostatni", nullptr},
               {"wynik", std::move(wynik)}});
}

}  // namespace kolvarine::portal
