// Helpers shared by the data store's own sources; not part of its interface.
#pragma once

#include "database/database.hpp"

#include <string>
#include <string_view>

namespace kolvarine::database::detail {

// Throws std::logic_error when the calling thread holds an uncommitted write transaction on
// the file at `path` (debug builds only): an own-connection writer would otherwise wait on that
// transaction's lock for the whole busy timeout and fail.
void check_no_open_write(const std::string& path, std::string_view function);

// The text of a column value (json::text): text as it is, NULL as "", anything else in its plain
// text form.
std::string text_of(const ojson& value);

// Whether a column value counts as set: not NULL, not 0, not "".
bool is_set(const ojson& value);

}  // namespace kolvarine::database::detail
