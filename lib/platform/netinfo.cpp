/*
 * Turns what the operating system reports about the local network into tables, address lists and
 * yes-or-no answers. For ping, the host is checked first, then arguments and options are built for
 * the process runner, and its result is judged last. The table and address readers fetch command
 * output, a kernel file or an interface list, depending on the platform; text goes through parsers
 * that skip entries that do not fit. Failures come back as empty results, false or an error
 * string.
 */
#include "lib/platform/netinfo.hpp"

#include "lib/net/guard.hpp"
#include "lib/utf8.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#endif

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace kolvarine::platform {

namespace {

// ATF_COM of the kernel's ARP flags: the entry is complete.
constexpr unsigned long kArpComplete = 0x2;

bool is_ipv4_literal(std::string_view text) {
  std::string s(text);
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

std::string upper_ascii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Every match of `pattern` over `text`, as the texts of groups 1 and (when present) 2.
std::vector<std::pair<std::string, std::string>> find_all(const char* pattern, std::string_view text) {
  std::vector<std::pair<std::string, std::string>> found;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> re(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
  if (U_FAILURE(status)) return found;
  const std::string valid = utf8::decode_replace(text);
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(valid);
  std::unique_ptr<icu::RegexMatcher> m(re->matcher(input, status));
  if (U_FAILURE(status)) return found;
  // Each search goes on from the end of the last match, so results come in text order; parse_arp_a
  // needs this for the later entry to win.
  while (m->find(status) && U_SUCCESS(status)) {
    std::string g1, g2;
    m->group(1, status).toUTF8String(g1);
    // The ipconfig pattern has one group only; asking for a second would set an error status and
    // end the loop before the match is stored.
    if (m->groupCount() >= 2) m->group(2, status).toUTF8String(g2);
    if (U_FAILURE(status)) break;
    found.emplace_back(std::move(g1), std::move(g2));
  }
  return found;
}

bool is_mac_colon_form(std::string_view mac) {
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    // Positions 2, 5, 8, 11 and 14 hold the colons, the other twelve the hexadecimal digits.
    if (i % 3 == 2) {
      if (mac[i] != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(mac[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// --- echo request --------------------------------------------------------------------------

bool ping_target_ok(std::string_view host) {
  // 253 characters is the longest a DNS name can be in text form.
  if (host.empty() || host.size() > 253 || host.front() == '-') return false;
  if (is_ipv4_literal(host)) return true;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    // ":" is not let through, so IPv6 literals are refused, as are spaces.
    if (!std::isalnum(u) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

std::string default_ping_program() { return "ping"; }

std::vector<std::string> ping_argv(const std::string& program, const std::string& host) {
  if (!ping_target_ok(host)) return {};
#ifdef _WIN32
  // -w counts milliseconds here, while -W in the Linux list counts seconds.
  return {program, "-n", "1", "-w", "700", host};
#else
  // "--" ends the options, so even a name the check let through is only ever an operand.
  return {program, "-n", "-c", "1", "-W", "1", "--", host};
#endif
}

ProcessOptions ping_options(std::chrono::milliseconds limit) {
  ProcessOptions o;
  o.time_limit = limit;
  o.output_cap = 64 * 1024;
#ifndef _WIN32
  o.env = {{"LC_ALL", "C"}};
#endif
  return o;
}

bool ping_answered(const ProcessResult& run) {
  // The exit code alone is not enough: Windows ping can exit with 0 when a router answers that the
  // host is unreachable. Such a line carries no TTL, while a real reply does.
  return run.ok() && upper_ascii(run.out).find("TTL=") != std::string::npos;
}

// --- hardware-address table ----------------------------------------------------------------

HardwareTable parse_arp_a(std::string_view text) {
  HardwareTable table;
  for (auto& [ip, mac] :
       find_all(R"(([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)\s+([0-9a-fA-F]{2}(?:-[0-9a-fA-F]{2}){5}))", text)) {
    // "aa-bb-cc-00-11-22" becomes "AA:BB:CC:00:11:22", the form parse_proc_net_arp stores as well,
    // so tables from both systems compare alike.
    std::string m = upper_ascii(mac);
    for (char& c : m)
      if (c == '-') c = ':';
    table[ip] = m;
  }
  return table;
}

HardwareTable parse_proc_net_arp(std::string_view text) {
  HardwareTable table;
  std::size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a newline is still read; pos then lands past the end and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    if (header) {  // "IP address  HW type  Flags  HW address  Mask  Device"
      header = false;
      continue;
    }
    std::istringstream in(line);
    std::string ip, hw_type, flags, mac;
    // Only the first four columns are needed; a line with fewer, such as a blank one, is skipped.
    if (!(in >> ip >> hw_type >> flags >> mac)) continue;
    unsigned long f = 0;
    try {
      // Base 16 accepts the "0x" prefix, so "0x2" gives 2. Text that is no number, or one too
      // large, throws and drops just this line.
      f = std::stoul(flags, nullptr, 16);
    } catch (...) {
      continue;
    }
    // A bit test, not a comparison: "0x6" has a further bit set and still passes, "0x0" does not.
    if (!(f & kArpComplete) || !is_ipv4_literal(ip) || !is_mac_colon_form(mac)) continue;
    if (mac == "00:00:00:00:00:00") continue;
    table[ip] = upper_ascii(mac);
  }
  return table;
}

HardwareTableResult read_hardware_table(const std::string& proc_path) {
  HardwareTableResult r;
#ifdef _WIN32
  (void)proc_path;
  ProcessOptions o;
  o.time_limit = std::chrono::seconds(10);
  const ProcessResult run = run_process({"arp", "-a"}, o);
  r.table = parse_arp_a(run.out);
  // Output is parsed even after a time-out, so a partial table can come with an error. A non-zero
  // exit code alone is not reported.
  if (!run.started || run.timed_out) r.error = run.error;
#else
  std::ifstream in(proc_path, std::ios::binary);
  if (!in) {
    r.error = "cannot read " + proc_path + ": " + std::strerror(errno);
    return r;
  }
  std::ostringstream text;
  text << in.rdbuf();
  r.table = parse_proc_net_arp(text.str());
#endif
  return r;
}

// --- local addresses -----------------------------------------------------------------------

std::vector<std::string> parse_ipconfig(std::string_view text) {
  std::vector<std::string> found;
  for (auto& m : find_all(R"(IPv4[^\n:]*:\s*([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+))", text))
    found.push_back(m.first);
  return found;
}

std::vector<std::string> interface_ipv4_addresses() {
  std::vector<std::string> found;
#ifdef _WIN32
  ProcessOptions o;
  o.time_limit = std::chrono::seconds(5);
  const ProcessResult run = run_process({"ipconfig"}, o);
  if (run.started) found = parse_ipconfig(run.out);
#else
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr is null for an interface without an address, so it is tested before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) found.emplace_back(buf);
  }
  freeifaddrs(list);
#endif
  return found;
}

bool only_loopback_interfaces() {
#ifdef _WIN32
  return false;
#else
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool only_loopback = true;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Entries of every address family count, so an interface without an IPv4 address also makes
    // the answer false.
    if (!(i->ifa_flags & IFF_LOOPBACK)) only_loopback = false;
  }
  freeifaddrs(list);
  return only_loopback;
#endif
}

std::vector<std::string> host_name_ipv4_addresses() {
  std::vector<std::string> found;
#ifdef _WIN32
  // Winsock must be started before gethostname and getaddrinfo work; the static runs this once, on
  // the first call, and keeps the outcome.
  static const bool winsock = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  if (!winsock) return found;
#endif
  // The zeroed buffer and the size less one keep the name terminated even if it is cut short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return found;
  // The host's own name may be answered by a name server, off the machine.
  if (!net::name_lookup_allowed(name)) return found;
  addrinfo hints{};
  // No socket type is set, so getaddrinfo may list one address once per type and the result can
  // hold repeats.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return found;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) found.emplace_back(buf);
  }
  freeaddrinfo(res);
  return found;
}

}  // namespace kolvarine::platform
