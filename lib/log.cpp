/*
 * Hands out named spdlog loggers from one registry. All of them share a single sink, so a sink
 * added to it later also receives the records of loggers made before.
 */
#include "lib/log.hpp"

#include <map>
#include <mutex>

namespace kolvarine::log {

namespace {

struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

// Never destroyed: background threads may log while the process exits.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

spdlog::logger& get(const std::string& name) {
  Registry& r = registry();
  // Covers both lookup and insertion, so threads asking for a new name at once get one logger.
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(name, r.dist);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    it = r.loggers.emplace(name, std::move(logger)).first;
  }
  return *it->second;
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks() { return registry().dist; }

}  // namespace kolvarine::log
