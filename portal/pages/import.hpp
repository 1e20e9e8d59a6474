// The import page: the files of the site import folder, the last start-data import, and one
// import run started by hand. Its paths are an administrator prefix (/import).
#pragma once

#include "lib/json_text.hpp"
#include "lib/web/app.hpp"

#include <filesystem>

namespace kolvarine::portal {

// GET /import: the files of the import folder, the folder and the last start-data import.
web::Response import_form(web::Request& r);
// POST /import: one import run of the folder for the signed-in user, then the page with its summary.
web::Response import_run(web::Request& r);

// The names of the regular files directly inside `folder`, sorted by their bytes; bytes that are
// not UTF-8 are shown as U+FFFD. Empty when the folder is missing or is no folder.
ojson pliki_importu(const std::filesystem::path& folder);

}  // namespace kolvarine::portal
