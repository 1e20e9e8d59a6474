/*
 * Feeds the network helpers fixed samples of Windows and Linux command and kernel output, so that
 * parsing is checked without depending on the machine. Two tests differ: one goes through a
 * temporary file, and one asks the running system for its interfaces. The ping tests cover both
 * ends of a probe, from which hosts may reach a command line to what counts as an answer.
 */
#include "lib/platform/netinfo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace pf = kolvarine::platform;

// "arp -a" of a Windows machine with two interfaces; one address on both, one entry in lower
// case, and forms that must not match (colon pairs, dotted groups, a truncated address).
constexpr const char* kArpA =
    "\r\n"
    "Interface: 192.168.1.10 --- 0xb\r\n"
    "  Internet Address      Physical Address      Type\r\n"
    "  192.168.1.1           00-1a-2b-3c-4d-5e     dynamic   \r\n"
    "  192.168.1.64          44-19-B6-0A-0B-0C     dynamic   \r\n"
    "  192.168.1.255         ff-ff-ff-ff-ff-ff     static    \r\n"
    "  224.0.0.22            01-00-5e-00-00-16     static    \r\n"
    "\r\n"
    "Interface: 10.0.0.5 --- 0x11\r\n"
    "  Internet Address      Physical Address      Type\r\n"
    "  192.168.1.64          aa-bb-cc-dd-ee-ff     dynamic   \r\n"
    "  10.0.0.7              00:11:22:33:44:55     dynamic   \r\n"
    "  10.0.0.8              0011.2233.4455        dynamic   \r\n"
    "  10.0.0.9              00-11-22-33-44        dynamic   \r\n";

// Addresses are expected in one form, upper case with colons, although the input uses dashes and
// mixed case.
TEST(NetInfo, ArpAParser) {
  const pf::HardwareTable t = pf::parse_arp_a(kArpA);
  const pf::HardwareTable want = {
      {"192.168.1.1", "00:1A:2B:3C:4D:5E"},
      {"192.168.1.64", "AA:BB:CC:DD:EE:FF"},   // the later line wins
      {"192.168.1.255", "FF:FF:FF:FF:FF:FF"},  // nothing is filtered
      {"224.0.0.22", "01:00:5E:00:00:16"},
  };
  EXPECT_EQ(t, want);
  EXPECT_TRUE(pf::parse_arp_a("").empty());
  // Bytes that are not valid UTF-8 must yield an empty table, not a failure.
  EXPECT_TRUE(pf::parse_arp_a("\xff\xfe garbage \x80").empty());
}

TEST(NetInfo, ProcNetArpParserKeepsCompleteEntriesOnly) {
  const char* text =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.1      0x1         0x2         00:1a:2b:3c:4d:5e     *        eth0\n"
      "192.168.1.50     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.168.1.51     0x1         0x6         a0:b1:c2:d3:e4:f5     *        eth0\n"
      "192.168.1.64     0x1         0x2         44:19:b6:0a:0b:0c     *        eth0\n"
      "192.168.1.64     0x1         0x2         44:19:b6:0a:0b:0d     *        eth1\n"
      "10.0.0.1         0x1         0x2         00:00:00:00:00:00     *        tun0\n"
      "10.0.0.2         0x1         0x2         zz:00:00:00:00:00     *        eth0\n"
      "bogus line\n";
  const pf::HardwareTable want = {
      {"192.168.1.1", "00:1A:2B:3C:4D:5E"},
      {"192.168.1.51", "A0:B1:C2:D3:E4:F5"},
      {"192.168.1.64", "44:19:B6:0A:0B:0D"},
  };
  EXPECT_EQ(pf::parse_proc_net_arp(text), want);
  EXPECT_TRUE(pf::parse_proc_net_arp("").empty());
}

TEST(NetInfo, ReadHardwareTableFromFile) {
  // The process id in the name keeps simultaneous runs from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("kolv_arp_" + std::to_string(::getpid()));
  std::ofstream(path) << "IP address HW type Flags HW address Mask Device\n"
                         "127.0.0.2 0x1 0x2 00:11:22:33:44:55 * lo\n";
  const auto r = pf::read_hardware_table(path.string());
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.table, (pf::HardwareTable{{"127.0.0.2", "00:11:22:33:44:55"}}));
  std::filesystem::remove(path);
  // The file was just removed, so this read must fail, and the failure is reported in the error
  // field with an empty table.
  const auto missing = pf::read_hardware_table(path.string());
  EXPECT_TRUE(missing.table.empty());
  EXPECT_NE(missing.error, "");
}

TEST(NetInfo, IpconfigParser) {
  // English and Polish Windows output; "IPv4" must come before the first ":" of its line.
  const char* text =
      "Windows IP Configuration\r\n\r\n"
      "Ethernet adapter Ethernet:\r\n\r\n"
      "   Connection-specific DNS Suffix  . : lan\r\n"
      "   Link-local IPv6 Address . . . . . : fe80::1c2d:3e4f:5a6b:7c8d%11\r\n"
      "   IPv4 Address. . . . . . . . . . . : 192.168.1.10(Preferred)\r\n"
      "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n"
      "   Default Gateway . . . . . . . . . : 192.168.1.1\r\n\r\n"
      "Karta Ethernet Ethernet 2:\r\n\r\n"
      "   Adres IPv4. . . . . . . . . . . . . : 10.0.0.5\r\n"
      "   Autoconfiguration IPv4 Address. . : 169.254.10.20\r\n"
      "   Note: IPv4 Address 1.2.3.4\r\n"
      "   IPv4 Address. . . . . . . . . . . : 10.0.0.5\r\n";
  // Order and duplicates are kept, and "(Preferred)" is cut off. The "Note" line gives nothing
  // because its colon comes before "IPv4".
  const std::vector<std::string> want = {"192.168.1.10", "10.0.0.5", "169.254.10.20", "10.0.0.5"};
  EXPECT_EQ(pf::parse_ipconfig(text), want);
  EXPECT_TRUE(pf::parse_ipconfig("no addresses here").empty());
}

TEST(NetInfo, PingTargetsAndCommandLine) {
  // A leading dash would be read by ping as an option, which is why "-f" and "-c100" are refused
  // while "kamera-1.lan" passes.
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"192.168.1.10", true}, {"kamera-1.lan", true}, {"nvr_2", true},
      {"-f", false},          {"-c100", false},       {"", false},
      {"a b", false},         {"1.2.3.4;id", false},  {"$(id)", false},
      {"host\n-f", false},    {"::1", false},         {"ąę", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pf::ping_target_ok(c.host), c.ok) << c.host;
    // The command line must be empty exactly when the host is refused, so the check cannot be
    // bypassed by calling ping_argv directly.
    EXPECT_EQ(pf::ping_argv("ping", c.host).empty(), !c.ok) << c.host;
  }
  // The letters are all allowed, so only the length can cause the refusal; a DNS name has at most
  // 253 characters.
  EXPECT_FALSE(pf::ping_target_ok(std::string(254, 'a')));
  // One request with a one-second wait; "--" ends the options, so the host can only be read as an
  // operand.
  const std::vector<std::string> want = {"ping", "-n", "-c", "1", "-W", "1", "--", "127.0.0.1"};
  EXPECT_EQ(pf::ping_argv("ping", "127.0.0.1"), want);
}

TEST(NetInfo, PingReplyTest) {
  pf::ProcessResult r;
  r.started = r.exited = true;
  r.exit_code = 0;
  r.out = "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.05 ms";
  EXPECT_TRUE(pf::ping_answered(r));
  // Windows writes "TTL=" in capitals and Linux in lower case; both must count.
  r.out = "Reply from 10.0.0.1: bytes=32 time<1ms TTL=128";
  EXPECT_TRUE(pf::ping_answered(r));
  r.out = "Reply from 10.0.0.5: Destination host unreachable.";
  EXPECT_FALSE(pf::ping_answered(r));  // exit 0 without TTL= does not count
  // The reverse case: matching text with a failing exit code is no answer either.
  r.out = "ttl=64";
  r.exit_code = 1;
  EXPECT_FALSE(pf::ping_answered(r));
}

TEST(NetInfo, LocalInterfaceAddresses) {
  const auto all = pf::interface_ipv4_addresses();
  // Only the loopback address is looked for, since the others differ from machine to machine.
  EXPECT_NE(std::find(all.begin(), all.end(), "127.0.0.1"), all.end());
}
