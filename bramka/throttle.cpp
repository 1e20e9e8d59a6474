// Client address and sign-in throttling: two process-wide tables in memory, each under its own
// lock, bounded in size by evicting the least useful keys.
#include "bramka/bramka.hpp"
#include "lib/log.hpp"
#include "lib/paths.hpp"
#include "lib/utf8.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

namespace kolvarine::bramka {

namespace {

constexpr std::size_t kMaxLoginKeys = 5000;
constexpr std::size_t kMaxRateKeys = 10000;

using Key = std::pair<std::string, std::string>;

struct RateEntry {
  std::vector<double> hits;
  double window = 0;  // the window of the latest call, used to find stale keys
};

// Allocated once and never destroyed: request threads may still use them while the process
// exits.
struct State {
  std::mutex login_lock;
  std::map<Key, std::vector<double>> login_fails;
  std::mutex rate_lock;
  std::map<Key, RateEntry> rate;
  std::mutex clock_lock;
  clock_fn clock;
  std::mutex proxies_lock;
  std::shared_ptr<const std::set<std::string>> proxies;
};

State& state() {
  static State* s = new State();
  return *s;
}

double now() {
  State& s = state();
  clock_fn clock;
  {
    std::lock_guard lock(s.clock_lock);
    clock = s.clock;
  }
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Key login_key(std::string_view client, std::string_view login) {
  return {std::string(client), utf8::lower(login)};
}

bool counts(double t, double now, double window) { return now - t < window; }

// Brings `table` down to `limit` keys without ever emptying it: an emptied table would let
// anyone lift every lock with a burst of cheap failures. First go all the keys with nothing left
// in their window (they hold no information), then, when still above, the keys that are not
// locked, those whose newest entry is oldest first; locked keys go only when more of them than
// the limit are locked at once, again oldest first. So piling up failures on other logins cannot
// lift a lock. `keep` (the key of the current call) is never dropped.
template <class Table, class TimesOf, class WindowOf, class LockedOf>
void evict(Table& table, std::size_t limit, const Key& keep, double t_now, TimesOf times_of,
           WindowOf window_of, LockedOf locked_of) {
  if (table.size() <= limit) return;
  for (auto it = table.begin(); it != table.end();) {
    const auto& times = times_of(it->second);
    const double window = window_of(it->second);
    const bool live =
        std::any_of(times.begin(), times.end(), [&](double t) { return counts(t, t_now, window); });
    if (!live && it->first != keep) {
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  if (table.size() <= limit) return;
  struct Candidate {
    bool locked;
    double newest;
    typename Table::iterator it;
  };
  std::vector<Candidate> order;
  order.reserve(table.size());
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->first == keep) continue;
    const auto& times = times_of(it->second);
    order.push_back({locked_of(it->second, t_now), *std::max_element(times.begin(), times.end()), it});
  }
  const std::size_t drop = std::min(table.size() - limit, order.size());
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return a.locked != b.locked ? b.locked : a.newest < b.newest;
                   });
  for (std::size_t i = 0; i < drop; ++i) table.erase(order[i].it);
}

std::shared_ptr<const std::set<std::string>> current_proxies() {
  State& s = state();
  std::lock_guard lock(s.proxies_lock);
  if (!s.proxies) s.proxies = std::make_shared<const std::set<std::string>>(load_trusted_proxies(base_dir()));
  return s.proxies;
}

}  // namespace

std::set<std::string> load_trusted_proxies(const std::filesystem::path& base_dir) {
  const auto path = base_dir / "config.json";
  std::set<std::string> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  auto& log = log::get("kolvarine");
  std::ostringstream text;
  text << in.rdbuf();
  const auto config = try_parse_json(text.str());
  if (!config || !config->is_object()) {
    log.warn("{}: nie jest obiektem JSON; brak zaufanych serwerów pośredniczących", path.string());
    return out;
  }
  const auto it = config->find("trusted_proxies");
  if (it == config->end() || it->is_null()) return out;
  if (!it->is_array()) {
    log.warn("{}: \"trusted_proxies\" nie jest listą; pomijam", path.string());
    return out;
  }
  for (const auto& entry : *it) {
    const std::string address = entry.is_string() ? utf8::trim(entry.get<std::string>()) : std::string();
    if (address.empty()) {
      log.warn("{}: pomijam element \"trusted_proxies\", który nie jest adresem: {}", path.string(),
               to_json_text(entry));
      continue;
    }
    out.insert(address);
  }
  return out;
}

void set_trusted_proxies_for_tests(std::set<std::string> proxies) {
  State& s = state();
  auto next = std::make_shared<const std::set<std::string>>(std::move(proxies));
  std::lock_guard lock(s.proxies_lock);
  s.proxies = std::move(next);
}

std::set<std::string> trusted_proxies() { return *current_proxies(); }

std::string client_ip(std::optional<std::string_view> peer_address,
                      std::optional<std::string_view> x_forwarded_for) {
  if (!peer_address || peer_address->empty()) return "?";
  const std::string peer(*peer_address);
  const auto proxies = current_proxies();
  if (!proxies->count(peer) || !x_forwarded_for || x_forwarded_for->empty()) return peer;
  // Each proxy appends the address it received the request from, so only the elements on the
  // right, added by our own proxies, can be believed: the first one from the right that is not
  // a proxy of ours is the client. Anything further left was written by the client itself.
  std::string_view rest = *x_forwarded_for;
  while (true) {
    const auto comma = rest.rfind(',');
    const std::string_view element = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    const std::string candidate = utf8::trim(element);
    if (!candidate.empty() && !proxies->count(candidate)) return candidate;
    if (comma == std::string_view::npos) break;
    rest = rest.substr(0, comma);
  }
  return peer;
}

bool login_locked(std::string_view client, std::string_view login) {
  const Key key = login_key(client, login);
  const double t_now = now();
  State& s = state();
  std::lock_guard lock(s.login_lock);
  auto& times = s.login_fails[key];
  std::erase_if(times, [&](double t) { return !counts(t, t_now, LOGIN_WINDOW_S); });
  return times.size() >= static_cast<std::size_t>(LOGIN_MAX_FAILS);
}

void login_failed(std::string_view client, std::string_view login) {
  const Key key = login_key(client, login);
  State& s = state();
  std::lock_guard lock(s.login_lock);
  const double t_now = now();
  s.login_fails[key].push_back(t_now);
  evict(
      s.login_fails, kMaxLoginKeys, key, t_now, [](const std::vector<double>& v) -> const auto& { return v; },
      [](const std::vector<double>&) { return static_cast<double>(LOGIN_WINDOW_S); },
      [](const std::vector<double>& v, double at) {
        return std::count_if(v.begin(), v.end(), [&](double t) { return counts(t, at, LOGIN_WINDOW_S); }) >=
               LOGIN_MAX_FAILS;
      });
}

void login_ok(std::string_view client, std::string_view login) {
  State& s = state();
  std::lock_guard lock(s.login_lock);
  s.login_fails.erase(login_key(client, login));
}

bool rate_limited(std::string_view client, std::string_view bucket, int max_hits, double window_s) {
  const Key key{std::string(bucket), std::string(client)};
  const double t_now = now();
  State& s = state();
  std::lock_guard lock(s.rate_lock);
  RateEntry& entry = s.rate[key];
  entry.window = window_s;
  std::erase_if(entry.hits, [&](double t) { return !counts(t, t_now, window_s); });
  if (static_cast<long long>(entry.hits.size()) >= max_hits) return true;
  entry.hits.push_back(t_now);
  evict(
      s.rate, kMaxRateKeys, key, t_now, [](const RateEntry& e) -> const auto& { return e.hits; },
      [](const RateEntry& e) { return e.window; }, [](const RateEntry&, double) { return false; });
  return false;
}

void set_throttle_clock_for_tests(clock_fn clock) {
  State& s = state();
  std::lock_guard lock(s.clock_lock);
  s.clock = std::move(clock);
}

void reset_throttling_for_tests() {
  State& s = state();
  {
    std::lock_guard lock(s.login_lock);
    s.login_fails.clear();
  }
  std::lock_guard lock(s.rate_lock);
  s.rate.clear();
}

}  // namespace kolvarine::bramka
