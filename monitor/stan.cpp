/*
 * Holds the monitor's single process-wide state, a JSON document plus an optional progress
 * observer; each access to them here takes the state's mutex.
 */
#include "lib/log.hpp"
#include "monitor/detail.hpp"
#include "monitor/monitor.hpp"

namespace kolvarine::monitor {

namespace detail {

spdlog::logger& logger() { return kolvarine::log::get("monitor"); }

Stan& STAN() {
  static Stan* s = new Stan();
  return *s;
}

namespace {
// Made while the library loads, before any thread can ask for it.
[[maybe_unused]] Stan& kStanNaStarcie = STAN();
}  // namespace

}  // namespace detail

void _ustaw_postep(const std::string& postep) {
  std::function<void(const std::string&)> obserwator;
  {
    std::lock_guard lock(detail::STAN().mutex);
    detail::STAN().stan["postep"] = postep;
    obserwator = detail::STAN().obserwator;
  }
  // The copied observer runs after the lock is released, so a slow one does not hold up stan_kopia
  // callers.
  if (obserwator) {
    obserwator(postep);
  }
}

void set_obserwator_postepu_for_tests(std::function<void(const std::string&)> obserwator) {
  std::lock_guard lock(detail::STAN().mutex);
  detail::STAN().obserwator = std::move(obserwator);
}

ojson stan_kopia() {
  std::lock_guard lock(detail::STAN().mutex);
  return detail::STAN().stan;
}

}  // namespace kolvarine::monitor
