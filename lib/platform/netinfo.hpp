// What the operating system knows about the local network: the echo-request command, the
// hardware-address (ARP) table and the machine's own IPv4 addresses.
//
// Linux reads the kernel's tables directly (/proc/net/arp, getifaddrs); Windows runs its own
// commands ("arp -a", "ipconfig") and reads their output with the parsers below, which are pure
// functions so that every platform can test them.
#pragma once

#include "lib/platform/process.hpp"

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::platform {

// IPv4 address text -> hardware address as six upper-case hexadecimal pairs joined by ":".
using HardwareTable = std::map<std::string, std::string>;

// --- echo request --------------------------------------------------------------------------

// Whether a host may be handed to the ping command: an IPv4 literal, or a host name of letters,
// digits, ".", "-" and "_" that does not start with "-" (so it can never be read as an option).
bool ping_target_ok(std::string_view host);

// The argument list for one echo request to `host` with `program` as the command:
// Linux (iputils) "-n -c 1 -W 1 -- host", Windows "-n 1 -w 700 host". Empty when the host
// fails ping_target_ok.
std::vector<std::string> ping_argv(const std::string& program, const std::string& host);

// The program name of the platform's ping command.
std::string default_ping_program();

// Options for running the ping command (fixed C locale, so the reply text is not translated).
ProcessOptions ping_options(std::chrono::milliseconds limit);

// An echo reply came back: exit code 0 and "TTL=" in the output, compared in upper case
// (iputils prints "ttl=", Windows "TTL=").
bool ping_answered(const ProcessResult& run);

// --- hardware-address table ----------------------------------------------------------------

// Windows "arp -a" output: every "a.b.c.d   xx-xx-xx-xx-xx-xx" in order, the later of two
// entries for one address winning. Other hardware-address forms do not match.
HardwareTable parse_arp_a(std::string_view text);

// Linux /proc/net/arp: complete entries only (flag ATF_COM set, address not all zero); the
// later of two entries for one address (two interfaces) wins.
HardwareTable parse_proc_net_arp(std::string_view text);

struct HardwareTableResult {
  HardwareTable table;
  std::string error;  // empty when the table was read
};

// The system's table: on Linux the file `proc_path`, on Windows the command "arp -a" with a
// 10-second limit (`proc_path` unused).
HardwareTableResult read_hardware_table(const std::string& proc_path = "/proc/net/arp");

// --- local addresses -----------------------------------------------------------------------

// Windows "ipconfig" output: the address of every line on which "IPv4" comes before the first
// ":", in order of appearance.
std::vector<std::string> parse_ipconfig(std::string_view text);

// IPv4 addresses of the local interfaces (getifaddrs; "ipconfig" with a 5-second limit on
// Windows), in the order the system lists them, loopback included. Empty on failure.
std::vector<std::string> interface_ipv4_addresses();

// IPv4 addresses the machine's own host name resolves to. Empty on failure.
std::vector<std::string> host_name_ipv4_addresses();

// Whether every network interface of the process's network namespace is a loopback interface
// (getifaddrs, each entry IFF_LOOPBACK): then no datagram, multicast and broadcast included, can
// leave the machine. False when the interfaces cannot be listed, and always on Windows.
bool only_loopback_interfaces();

}  // namespace kolvarine::platform
