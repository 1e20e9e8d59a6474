// Helpers shared by the monitoring module's own sources; not part of its interface.
#pragma once

#include "database/database.hpp"
#include "lib/json_text.hpp"
#include "monitor/praca.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace kolvarine::monitor::detail {

// The module's logger, "monitor".
spdlog::logger& logger();

// The monitoring state and its lock. Allocated once and never destroyed: the worker thread is
// detached and may still run while the process exits.
struct Stan {
  std::mutex mutex;
  ojson stan =
      ojson{{"trwa", false}, {"start", ""}, {"koniec", ""}, {"postep", ""}, {"ostatni_wynik", nullptr},
            {"blad", ""}};
  std::function<void(const std::string&)> obserwator;
};

Stan& STAN();

// The source of scheduled scans: the live network source with its default time-out.
FabrykaZrodla fabryka_sieci();

// Scheduler threads started in this process (0 or 1).
int watki_harmonogramu();

// _zamknij_nieaktualne, returning the number of rows it closed.
std::int64_t zamknij_nieaktualne(database::Connection& conn, const std::set<std::string>& aktywne_klucze,
                                 const std::vector<std::string>& prefiksy);

// Commits the scan's transaction on `conn` (the file at `path`) and then moves the held count of
// measurements by `zmiana` (rows inserted minus rows pruned), both under the counter's lock.
void zatwierdz_pomiary(database::Connection& conn, const std::string& path, std::int64_t zmiana);

}  // namespace kolvarine::monitor::detail
