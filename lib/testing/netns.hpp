// Test bodies that send multicast and broadcast datagrams run in a private network namespace that
// holds nothing but loopback, so that the groups and the broadcast address of the real protocols
// can be used and still no datagram can leave the machine:
//
//   TEST(Suite, Name) {
//     KOLVARINE_IN_PRIVATE_NETNS();  // the rest of the body runs only inside the namespace
//     ...
//   }
//
// The test process runs the same test again as a child in `unshare --net` (util-linux) with
// KOLVARINE_IN_NETNS=1 and reports the child's result as its own. The child first checks that
// its namespace has no interface other than loopback (else the test fails, and nothing is sent),
// then brings lo up with multicast on, the extra addresses 127.0.0.2 and 127.0.0.3, and routes
// for 224.0.0.0/4 and 255.255.255.255 onto lo. When no namespace can be made (not root, no
// unshare), the test is skipped with the reason.
#pragma once

#include "lib/platform/netinfo.hpp"
#include "lib/platform/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace kolvarine::testing {

inline constexpr const char* kInNetnsEnv = "KOLVARINE_IN_NETNS";

struct NetnsStep {
  bool run_body = false;    // true only inside the prepared namespace
  std::string skip_reason;  // set when the test is to be skipped
};

inline std::string netns_tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string p = std::string(dir) + name;
    if (std::filesystem::exists(p)) return p;
  }
  return name;
}

// Inside the child: checks the namespace and prepares lo. Failures are test failures.
inline bool prepare_private_netns() {
  if (!platform::only_loopback_interfaces()) {
    ADD_FAILURE() << "not in a loopback-only network namespace: nothing is sent";
    return false;
  }
  const std::string ip = netns_tool("ip");
  const std::vector<std::vector<std::string>> steps = {
      {ip, "link", "set", "lo", "up"},
      {ip, "link", "set", "lo", "multicast", "on"},
      {ip, "addr", "add", "127.0.0.2/8", "dev", "lo"},
      {ip, "addr", "add", "127.0.0.3/8", "dev", "lo"},
      {ip, "route", "add", "224.0.0.0/4", "dev", "lo"},
      {ip, "route", "add", "255.255.255.255/32", "dev", "lo"},
  };
  for (const auto& step : steps) {
    const platform::ProcessResult r = platform::run_process(step);
    if (!r.ok()) {
      std::string line;
      for (const auto& a : step) line += a + " ";
      ADD_FAILURE() << line << "failed: " << r.error << r.err;
      return false;
    }
  }
  // Checked again: the steps above must not have brought in anything but loopback.
  if (!platform::only_loopback_interfaces()) {
    ADD_FAILURE() << "the namespace holds more than loopback";
    return false;
  }
  return true;
}

// In the test process: runs this test again inside a new namespace and reports its result.
inline NetnsStep private_netns() {
  const char* inside = std::getenv(kInNetnsEnv);
  if (inside && std::string(inside) == "1") return {prepare_private_netns(), {}};

  const std::string unshare = netns_tool("unshare");
  const platform::ProcessResult probe = platform::run_process({unshare, "--net", "true"});
  if (!probe.ok()) {
    return {false, "no private network namespace can be made here (needs root and util-linux unshare): " +
                       probe.error + probe.err};
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  platform::ProcessOptions o;
  o.time_limit = std::chrono::seconds(120);
  o.env = {{kInNetnsEnv, "1"}};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const platform::ProcessResult child = platform::run_process(
      {unshare, "--net", "--", self, "--gtest_filter=" + filter, "--gtest_color=no"}, o);
  const std::string output = child.out + child.err;
  if (!child.ok()) {
    ADD_FAILURE() << "inside the private network namespace:\n" << output << child.error;
    return {};
  }
  if (output.find("[  PASSED  ] 1 test") == std::string::npos) {
    if (output.find("[  SKIPPED ]") != std::string::npos)
      return {false, "skipped inside the namespace:\n" + output};
    ADD_FAILURE() << "the test did not run inside the namespace:\n" << output;
    return {};
  }
  std::cout << output;
  return {};
}

}  // namespace kolvarine::testing

#define KOLVARINE_IN_PRIVATE_NETNS()                                                             \
  if (const ::kolvarine::testing::NetnsStep netns_step_ = ::kolvarine::testing::private_netns(); \
      !netns_step_.run_body) {                                                                   \
    if (!netns_step_.skip_reason.empty()) GTEST_SKIP() << netns_step_.skip_reason;               \
    return;                                                                                      \
  }
