// Named loggers of the system ("kolvarine", "monitor", "odkrywanie", "maintenance").
// Every logger writes to one process-wide distributing sink; setup_logging (maintenance) adds the
// log file and the standard error stream to it. Before that, records go nowhere, so modules
// can log from tests without any set-up. Tests that check log lines add a sink of their own.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

#include <memory>
#include <string>

namespace kolvarine::log {

// The logger of that name, created on first use at level info; lives for the whole process.
spdlog::logger& get(const std::string& name);

// The process-wide sink every logger of the system writes to.
std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks();

}  // namespace kolvarine::log
