// The local machine's TCP sockets with the processes that own them, and the forced end of a
// process together with everything it started.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kolvarine::platform {

struct TcpSocketRow {
  long long local_port = 0;
  bool listening = false;
  long long pid = 0;  // 0: the owner could not be found
  bool ipv6 = false;
};

// Every TCP socket of this machine (IPv4 first, then IPv6), in the order the system lists them.
// Empty when the table cannot be read.
std::vector<TcpSocketRow> tcp_socket_table();

// Ends the process and its descendants by force. Refuses (returns false, signals nothing) for
// process ids that must never be ended: 1 and below (0 and 4 on Windows) and this process.
bool kill_process_tree(long long pid);

// Where a running process comes from: its program file and working directory (empty when they
// cannot be read, e.g. for another user's process) and its parent's id (-1 when unknown).
struct ProcessOrigin {
  std::string program;
  std::string cwd;
  long long parent = -1;
};
ProcessOrigin process_origin(long long pid);

// Pieces of the Linux side, pure so they can be tested on any input.
struct ProcTcpEntry {
  long long local_port = 0;
  int state = 0;  // the kernel's state number; 0x0A is LISTEN
  unsigned long long inode = 0;
};
// Parses the text of /proc/net/tcp or /proc/net/tcp6; lines that do not parse are skipped.
std::vector<ProcTcpEntry> parse_proc_net_tcp(const std::string& text);
// The target of /proc/<pid>/exe without the " (deleted)" that the kernel adds once the program file
// was replaced (as an installation over a running server does).
std::string without_deleted_mark(std::string link);
// The parent id from the text of /proc/<pid>/stat (the field after the state, which follows the
// last ")": the command name may itself hold ")" and blanks); -1 when it does not parse.
long long parse_stat_ppid(const std::string& stat);
// The processes to signal, descendants first and the target last, given (pid, ppid) pairs. Empty
// when the target is refused; `self` and ids of 1 and below never appear.
std::vector<long long> tree_kill_order(long long target,
                                       const std::vector<std::pair<long long, long long>>& parents,
                                       long long self);

}  // namespace kolvarine::platform
