// Helpers shared by the import's own sources; not part of its interface.
#pragma once

#include "importer/importer.hpp"
#include "lib/csv.hpp"
#include "lib/json_read.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kolvarine::importer::detail {

// A CSV list larger than this ends the run; a corrections or radio file larger than this counts
// as unreadable.
inline constexpr std::size_t kMaxListBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxJsonBytes = std::size_t{8} << 20;

// The first regular file directly in `dir` whose name is prefix + anything + suffix (case as
// written), names compared byte by byte; nullopt when there is none or `dir` does not exist.
// A `dir` that exists but cannot be listed is an error.
std::optional<std::filesystem::path> pierwszy_plik(const std::filesystem::path& dir, std::string_view prefix,
                                                   std::string_view suffix);
// Every such file, in name order.
std::vector<std::filesystem::path> pliki(const std::filesystem::path& dir, std::string_view prefix,
                                         std::string_view suffix);

// Upper case, "-" as ":", white space around removed.
std::string normalizuj_mac(std::string_view mac);

// A member of the corrections file that must be of one JSON kind: nullptr when absent or null,
// else the value; another kind fails the run naming the member (`gdzie` + key).
const ojson* czlon_korekt(const ojson& obj, const char* key, ojson::value_t kind, const std::string& gdzie);
// A text member of the corrections file ("" when absent or null; another kind fails the run).
std::string tekst_korekt(const ojson& obj, const char* key, const std::string& gdzie);
// The corrections as an object; a top level of another kind fails the run.
const ojson& korekty_obiekt(const ojson& korekty);

// Whether two JSON values are equal, object members compared regardless of their order.
bool rowne(const ojson& a, const ojson& b);

}  // namespace kolvarine::importer::detail
