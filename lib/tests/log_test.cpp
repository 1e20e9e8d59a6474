/*
 * Checks that loggers fetched by name write through one shared set of sinks and that debug
 * messages are held back.
 */
#include "lib/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

TEST(Log, NamedLoggersShareTheProcessSink) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n|%v");
  kolvarine::log::sinks()->add_sink(sink);
  kolvarine::log::get("odkrywanie").info("start {}", 1);
  kolvarine::log::get("monitor").debug("hidden");
  kolvarine::log::get("monitor").warn("uwaga");
  // The sink refers to the local stream, so it must be detached before the stream is destroyed.
  kolvarine::log::sinks()->remove_sink(sink);
  EXPECT_EQ(out.str(), "odkrywanie|start 1\nmonitor|uwaga\n");
  EXPECT_EQ(&kolvarine::log::get("odkrywanie"), &kolvarine::log::get("odkrywanie"));
}
