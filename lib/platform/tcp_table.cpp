/*
 * Links TCP sockets to the processes that own them, tells where a process came from, and ends a
 * process with its descendants. On Linux the facts come from text and links under /proc: small
 * pure parsers turn them into values, and the socket inode joins a row of the TCP table to the
 * process holding that descriptor. On Windows the system's own tables supply the rows and owners,
 * and ending a tree is left to taskkill, started through run_process. Processes come and go during
 * these scans, so an entry that cannot be read is skipped or left at its default.
 */
#include "lib/platform/tcp_table.hpp"

#include "lib/platform/process.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// In this order: winsock2.h before windows.h, both before iphlpapi.h.
#include <winsock2.h>
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
// clang-format on
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

namespace kolvarine::platform {

namespace {

// Takes hexadecimal digits in either case, without sign or prefix. Sixteen digits fill exactly 64
// bits, so the length limit rules out overflow. On a false return, out may hold a partial value.
bool parse_hex(const std::string& s, unsigned long long& out) {
  if (s.empty() || s.size() > 16) return false;
  out = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    out = out * 16 + static_cast<unsigned>(d);
  }
  return true;
}

// Nineteen digits are at most 9999999999999999999, which still fits in 64 unsigned bits; twenty
// might not. Signs and blanks are refused, unlike in the standard conversions.
bool parse_dec(const std::string& s, unsigned long long& out) {
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

// The row "0: 0100007F:1F90 00000000:0000 0A ..." gives port 0x1F90 = 8080 and state 10, with the
// inode taken from the tenth field. The heading row drops out because its first word, "sl", does
// not end in a colon.
std::vector<ProcTcpEntry> parse_proc_net_tcp(const std::string& text) {
  std::vector<ProcTcpEntry> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w && f.size() < 10;) f.push_back(w);
    // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':') continue;
    // The port follows the last colon, and the address before it is not decoded, so the same code
    // serves the longer IPv6 form.
    const auto colon = f[1].rfind(':');
    unsigned long long port, state, inode;
    // Ports and states are hexadecimal in this table, but the inode is decimal.
    if (colon == std::string::npos || !parse_hex(f[1].substr(colon + 1), port) || !parse_hex(f[3], state) ||
        !parse_dec(f[9], inode))
      continue;
    rows.push_back({static_cast<long long>(port), static_cast<int>(state), inode});
  }
  return rows;
}

// Only a mark at the very end is removed: "/opt/app (deleted)" becomes "/opt/app", and the same
// words inside a path stay.
std::string without_deleted_mark(std::string link) {
  constexpr std::string_view mark = " (deleted)";
  if (link.ends_with(mark)) link.erase(link.size() - mark.size());
  return link;
}

// For "42 (a) b) S 7 1" the last ")" is the one before S, so the state reads S and the parent 7.
// Splitting from the front would take part of the name for the state.
long long parse_stat_ppid(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state, ppid;
  unsigned long long v;
  if (!(rest >> state >> ppid) || !parse_dec(ppid, v)) return -1;
  return static_cast<long long>(v);
}

// With the pairs (20,10), (30,10), (40,20) and target 10, the search finds 10, 20, 30, 40 and
// returns 40, 30, 20, 10.
std::vector<long long> tree_kill_order(long long target,
                                       const std::vector<std::pair<long long, long long>>& parents,
                                       long long self) {
  if (target <= 1 || target == self) return {};
  std::multimap<long long, long long> children;
  for (const auto& [pid, ppid] : parents) children.emplace(ppid, pid);
  // Breadth first from the target; the deepest generation is signalled first.
  std::vector<long long> found{target};
  // Each id is taken once, so a loop in the parent data or a repeated pair cannot keep the search
  // running.
  std::set<long long> seen{target};
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto [lo, hi] = children.equal_range(found[i]);
    for (auto it = lo; it != hi; ++it) {
      if (seen.insert(it->second).second) found.push_back(it->second);
    }
  }
  std::vector<long long> order;
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    // Filtered here and not in the search, so children of a skipped process are still found.
    if (*it > 1 && *it != self) order.push_back(*it);
  }
  return order;
}

#ifndef _WIN32

namespace {

// Reads to the end of the stream without asking for a size, since files under /proc report a size
// of 0. A file that cannot be opened gives empty text, which the parsers turn into no rows or -1.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Picks the process directories out of /proc, which also holds names such as "net" and "self".
bool numeric_name(const std::string& s) {
  unsigned long long v;
  return parse_dec(s, v) && v > 0;
}

// Socket inode -> owning process, from the "socket:[N]" links in every readable /proc/<pid>/fd.
std::map<unsigned long long, long long> socket_owners() {
  std::map<unsigned long long, long long> owners;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!numeric_name(name)) continue;
    const long long pid = std::stoll(name);
    // A separate error code per process, so one unreadable fd directory ends only its own loop and
    // not the walk over /proc.
    std::error_code fec;
    for (std::filesystem::directory_iterator fd(it->path() / "fd", fec), fend; !fec && fd != fend;
         fd.increment(fec)) {
      std::error_code lec;
      const std::string target = std::filesystem::read_symlink(fd->path(), lec).string();
      if (lec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
      unsigned long long inode;
      // For "socket:[12345]", 14 characters long, substr(8, 5) leaves "12345". When several
      // processes share a socket, emplace keeps the first one met.
      if (parse_dec(target.substr(8, target.size() - 9), inode)) owners.emplace(inode, pid);
    }
  }
  return owners;
}

}  // namespace

std::vector<TcpSocketRow> tcp_socket_table() {
  std::vector<TcpSocketRow> rows;
  const auto owners = socket_owners();
  for (const bool v6 : {false, true}) {
    for (const auto& e : parse_proc_net_tcp(read_text(v6 ? "/proc/net/tcp6" : "/proc/net/tcp"))) {
      // Inode 0 marks a socket that no descriptor refers to, such as one in TIME_WAIT, so it is
      // not looked up and its row gets pid 0.
      const auto owner = e.inode ? owners.find(e.inode) : owners.end();
      rows.push_back({e.local_port, e.state == 0x0A, owner == owners.end() ? 0 : owner->second, v6});
    }
  }
  return rows;
}

ProcessOrigin process_origin(long long pid) {
  ProcessOrigin o;
  if (pid <= 0) return o;
  const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
  std::error_code ec;
  // The three facts are read independently, so a link that may not be read leaves only its own
  // field empty. Each call resets ec.
  const auto exe = std::filesystem::read_symlink(proc / "exe", ec);
  if (!ec) o.program = without_deleted_mark(exe.string());
  const auto cwd = std::filesystem::read_symlink(proc / "cwd", ec);
  if (!ec) o.cwd = without_deleted_mark(cwd.string());
  o.parent = parse_stat_ppid(read_text(proc / "stat"));
  return o;
}

bool kill_process_tree(long long pid) {
  const long long self = ::getpid();
  if (pid <= 1 || pid == self) return false;
  // The whole parent table is gathered before the first signal: once a parent dies its children
  // get a new parent and can no longer be traced to the target.
  std::vector<std::pair<long long, long long>> parents;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!numeric_name(name)) continue;
    const long long ppid = parse_stat_ppid(read_text(it->path() / "stat"));
    if (ppid >= 0) parents.emplace_back(std::stoll(name), ppid);
  }
  for (const long long p : tree_kill_order(pid, parents, self)) ::kill(static_cast<pid_t>(p), SIGKILL);
  return true;
}

#else  // _WIN32

namespace {

// Port 8080 is 0x1F90 and arrives as 0x901F; swapping the two low bytes restores it.
long long port_of(DWORD network_order) {
  // The port sits in the low 16 bits in network byte order.
  return static_cast<long long>(((network_order & 0xFF) << 8) | ((network_order >> 8) & 0xFF));
}

// The table can grow between two calls, so each retry adds 4096 bytes to the size reported: 20000
// needed gives a buffer of 24096. After five attempts, or on another error, the result is empty.
// The buffer is usually larger than the table, so callers must go by its entry count.
std::vector<char> read_table(ULONG family) {
  std::vector<char> buf(16384);
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    buf.resize(static_cast<std::size_t>(size) + 4096);
  }
  return {};
}

std::wstring system_program(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // When the buffer is too small the call returns the size it needs, so a value of MAX_PATH or
  // more means dir was not filled.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(dir, n) + L"\\" + name;
}

// Converts to UTF-8 in two calls, the first only measuring. Empty input returns early because the
// system call rejects a length of 0.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The working directory of another process, from its process parameters block (x64 layout:
// ProcessParameters at 0x20 of the PEB, CurrentDirectory.DosPath at 0x38 of the parameters).
// Empty when any read fails; the block is read as the system documents no call for it.
std::wstring working_directory(HANDLE process) {
#if defined(_WIN64)
  using Query = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (!query) return {};
  // Each member is pointer-sized, so the layout matches the x64 structure, where the 32-bit status
  // is followed by padding.
  struct BasicInformation {
    PVOID exit_status;
    PVOID peb;
    PVOID affinity;
    PVOID priority;
    ULONG_PTR pid;
    ULONG_PTR parent;
  } info{};
  if (query(process, 0 /* ProcessBasicInformation */, &info, sizeof info, nullptr) != 0 || !info.peb)
    return {};
  // The addresses belong to the other process and must not be dereferenced here. A partial read
  // counts as a failure.
  auto read = [process](const void* at, void* into, SIZE_T size) {
    SIZE_T got = 0;
    return ReadProcessMemory(process, at, into, size, &got) && got == size;
  };
  PVOID params = nullptr;
  if (!read(static_cast<const char*>(info.peb) + 0x20, &params, sizeof params) || !params) return {};
  struct UnicodeString {
    USHORT length;
    USHORT maximum;
    ULONG padding;
    PVOID buffer;
  } dos{};
  // The length is in bytes, not characters: 12 means 6 characters, and an odd value cannot be
  // valid.
  if (!read(static_cast<const char*>(params) + 0x38, &dos, sizeof dos) || !dos.buffer || dos.length == 0 ||
      dos.length % 2 != 0)
    return {};
  std::wstring dir(dos.length / 2, L'\0');
  if (!read(dos.buffer, dir.data(), dos.length)) return {};
  return dir;
#else
  (void)process;
  return {};
#endif
}

}  // namespace

ProcessOrigin process_origin(long long pid) {
  ProcessOrigin o;
  if (pid <= 0) return o;
  // The parent comes from the process snapshot, so it is known even when the process itself cannot
  // be opened.
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
      if (static_cast<long long>(e.th32ProcessID) == pid) {
        o.parent = static_cast<long long>(e.th32ParentProcessID);
        break;
      }
    }
    CloseHandle(snap);
  }
  const DWORD id = static_cast<DWORD>(pid);
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, id);
  // Without the right to read memory the working directory stays empty, but the program path can
  // still be had.
  if (!h) h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (!h) return o;
  std::wstring program(32768, L'\0');
  // Passes in the capacity and receives the length without the terminator.
  DWORD size = static_cast<DWORD>(program.size());
  if (QueryFullProcessImageNameW(h, 0, program.data(), &size)) o.program = narrow(program.substr(0, size));
  o.cwd = narrow(working_directory(h));
  CloseHandle(h);
  return o;
}

std::vector<TcpSocketRow> tcp_socket_table() {
  std::vector<TcpSocketRow> rows;
  // Only listening sockets are asked for; their state is checked all the same.
  const auto v4 = read_table(AF_INET);
  if (!v4.empty()) {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& r = t->table[i];
      rows.push_back({port_of(r.dwLocalPort), r.dwState == MIB_TCP_STATE_LISTEN, r.dwOwningPid, false});
    }
  }
  const auto v6 = read_table(AF_INET6);
  if (!v6.empty()) {
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& r = t->table[i];
      rows.push_back({port_of(r.dwLocalPort), r.dwState == MIB_TCP_STATE_LISTEN, r.dwOwningPid, true});
    }
  }
  return rows;
}

bool kill_process_tree(long long pid) {
  // Process 4 is the Windows System process.
  if (pid <= 0 || pid == 4 || pid == static_cast<long long>(GetCurrentProcessId())) return false;
  // By its full path: a program search would look in the launcher's own folder first.
  const std::wstring taskkill = system_program(L"taskkill.exe");
  // From here on true means only that the target was not refused, not that it has ended.
  if (taskkill.empty()) return true;
  ProcessOptions options;
  options.time_limit = std::chrono::seconds(15);
  // /T extends the kill to child processes, and /F forces it.
  run_process({narrow(taskkill), "/F", "/T", "/PID", std::to_string(pid)}, options);
  return true;
}

#endif

}  // namespace kolvarine::platform
