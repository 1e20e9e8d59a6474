// Helpers shared by the import's own sources; not part of its interface.
#pragma once

#include "importer/importer.hpp"
#include "lib/csv.hpp"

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

// A column value as text: text as it is, NULL as "", anything else in its plain text form.
std::string tekst(const ojson& value);

// Whether two JSON values are equal, object members compared regardless of their order.
bool rowne(const ojson& a, const ojson& b);

}  // namespace kolvarine::importer::detail
