// HTTP/1.1 framing, deadlines and connection limits of the transport, over a real loopback
// socket with exact request bytes.
#include "lib/platform/process.hpp"
#include "lib/web/server.hpp"
#include "lib/web/tests/raw_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace kolvarine;
using namespace kolvarine::web;
using kolvarine::testing::RawClient;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

const std::string kPing = "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n";

App& test_app() {
  static App* app = [] {
    auto* a = new App;
    a->get("/ping", [](Request&) { return Response::text("pong"); });
    a->post("/echo", [](Request& r) {
      // What the handler sees: the body, and whether a trailer leaked into the header fields.
      return Response::text(r.body() + (r.header("X-Trailer") ? "|trailer" : ""));
    });
    a->get("/big", [](Request&) { return Response::text(std::string(48 * 1024 * 1024, 'x')); });
    a->get("/slow", [](Request&) {
      std::this_thread::sleep_for(200ms);
      return Response::text("slow");
    });
    return a;
  }();
  return *app;
}

// Whether the connection still carries a request after the answer under test.
bool still_open(RawClient& c) {
  if (!c.send(kPing)) return false;
  const auto answer = c.read_answer(2s);
  return answer && answer->status == 200 && answer->body == "pong";
}

// The inodes of the TCP sockets whose local port is `port`: a server's listener and the
// connections it accepted.
std::set<std::string> socket_inodes_on_port(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      inodes.insert(inode);
    }
  }
  return inodes;
}

// The socket inodes a child process of this process starts with.
std::set<std::string> socket_inodes_of_a_child() {
  const auto r = platform::run_process({"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done"});
  std::set<std::string> inodes;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("socket:[") && line.ends_with("]")) inodes.insert(line.substr(8, line.size() - 9));
  }
  return inodes;
}

}  // namespace

TEST(Transport, FramingCases) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool stays_open;
  };
  const std::vector<Case> cases = {
      {"plain 1.1", kPing, 200, true},
      {"1.0 without keep-alive", "GET /ping HTTP/1.0\r\n\r\n", 200, false},
      {"1.0 with keep-alive", "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, true},
      {"1.1 asking to close", "GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200, false},
      {"version 2.0", "GET /ping HTTP/2.0\r\nHost: a\r\n\r\n", 505, false},
      {"version 1.2", "GET /ping HTTP/1.2\r\nHost: a\r\n\r\n", 505, false},
      {"not a version", "GET /ping FOO/1.1\r\nHost: a\r\n\r\n", 400, false},
      {"1.1 without Host", "GET /ping HTTP/1.1\r\n\r\n", 400, false},
      {"two Host fields", "GET /ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, false},
      {"line without colon", "GET /ping HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", 400, false},
      {"NUL in a value", "GET /ping HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"s, 400, false},
      {"bare CR", "GET /ping HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", 400, false},
      {"bare CR line end", "GET /ping HTTP/1.1\rHost: a\r\n\r\n", 400, false},
      {"bare LF line ends", "GET /ping HTTP/1.1\nHost: a\n\n", 400, false},
      {"bare LF line ends, then a request", "GET /ping HTTP/1.1\nHost: a\n\n" + kPing, 400, false},
      {"length not a number", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", 400, false},
      {"length with a sign", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: +3\r\n\r\nabc", 400, false},
      {"length beyond 64 bits",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400, false},
      {"length over the body limit", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 900000000000\r\n\r\n",
       413, false},
      {"two lengths that differ",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400, false},
      {"a list of lengths that differ", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 4\r\n\r\nabcd",
       400, false},
      {"chunked and a length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400, false},
      {"a length and chunked",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400, false},
      {"gzip alone",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET /ping HTTP/1.1\r\n\r\n", 501,
       false},
      {"gzip then chunked",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501,
       false},
      {"chunked then gzip", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501,
       false},
      {"header block over 64 KiB",
       "GET /ping HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", 431, false},
      {"404 keeps the connection", "GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n", 404, true},
      {"405 keeps the connection", "DELETE /ping HTTP/1.1\r\nHost: a\r\n\r\n", 405, true},
  };
  Server server(test_app(), ServerOptions{"127.0.0.1", 0, 2});
  server.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status) << answer->status_line;
    // The status line names the version we speak, never the one the client wrote.
    const bool one_zero = c.request.find("HTTP/1.0\r\n") != std::string::npos;
    EXPECT_EQ(answer->status_line.substr(0, 9), one_zero ? "HTTP/1.0 " : "HTTP/1.1 ");
    EXPECT_EQ(RawClient::header("Connection", answer->head) == "close", !c.stays_open) << answer->head;
    if (c.stays_open) {
      EXPECT_TRUE(still_open(client));
    } else {
      EXPECT_TRUE(client.closed_within(3s));
    }
  }
}

TEST(Transport, ChunkedBodiesAndPipelinedRequestsInOrder) {
  Server server(test_app(), ServerOptions{"127.0.0.1", 0, 4});
  server.start();
  RawClient client(server.port());
  // Chunk extensions and a trailer are consumed; the next requests are read in step and
  // answered in the order sent, though the first of them waits for a slow handler.
  ASSERT_TRUE(
      client.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3;name=value\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"
                  "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"
                  "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" +
                  kPing));
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->status, 200);
    bodies.push_back(answer->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"abcde", "slow", "hello", "pong"}));

  // A client waiting for "100 Continue" gets it before it sends the body.
  ASSERT_TRUE(
      client.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  const auto go_on = client.read_answer();
  ASSERT_TRUE(go_on.has_value());
  EXPECT_EQ(go_on->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.send("ok"));
  const auto echoed = client.read_answer();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->body, "ok");
}

TEST(Transport, DeadlinesCloseSlowAndIdleConnections) {
  ServerOptions options{"127.0.0.1", 0, 2, 1};  // idle keep-alive: 1 s
  options.header_deadline = 400ms;
  options.body_floor = 400ms;
  options.body_min_bytes_per_second = 1000;
  options.write_stall = 400ms;
  Server server(test_app(), options);
  server.start();

  // A header that never ends, even while bytes keep trickling in.
  RawClient drip(server.port());
  ASSERT_TRUE(drip.send("GET /ping HTTP/1.1\r\n"));
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    closed = !drip.send("X") || drip.closed_within(100ms);
  }
  EXPECT_TRUE(closed);

  // A body slower than the floor allows (10 of 100 bytes).
  RawClient slow_body(server.port());
  ASSERT_TRUE(slow_body.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789"));
  EXPECT_TRUE(slow_body.closed_within(2s));

  // A body of 2,000 bytes at 1,000 bytes/s has 2 s, more than the floor: sent in 1 s, it is read.
  RawClient steady(server.port());
  ASSERT_TRUE(steady.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2000\r\n\r\n"));
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(steady.send(std::string(500, 'b')));
  }
  const auto steady_answer = steady.read_answer(2s);
  ASSERT_TRUE(steady_answer.has_value());
  EXPECT_EQ(steady_answer->body.size(), 2000u);

  // An idle keep-alive connection goes after its timeout, not before.
  RawClient idle(server.port());
  ASSERT_TRUE(still_open(idle));
  EXPECT_FALSE(idle.closed_within(500ms));
  EXPECT_TRUE(idle.closed_within(2s));

  // A client that stops reading a large answer does not hold the connection.
  {
    RawClient stuck(server.port());
    ASSERT_TRUE(stuck.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::this_thread::sleep_for(100ms);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (server.open_connections() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(server.open_connections(), 0u);
  }
}

TEST(Transport, ConnectionLimitsPerClientAndInAll) {
  ServerOptions options{"127.0.0.1", 0, 2};
  options.max_connections_per_client = 3;
  options.max_connections = 5;
  Server server(test_app(), options);
  server.start();
  std::vector<RawClient> first;
  for (int i = 0; i < 3; ++i) {
    first.emplace_back(server.port(), "127.0.0.5");
    ASSERT_TRUE(still_open(first.back()));
  }
  RawClient fourth(server.port(), "127.0.0.5");
  EXPECT_TRUE(fourth.closed_within(2s));
  RawClient other(server.port(), "127.0.0.6");
  EXPECT_TRUE(still_open(other));
  RawClient fifth(server.port(), "127.0.0.7");
  EXPECT_TRUE(still_open(fifth));
  RawClient sixth(server.port(), "127.0.0.8");  // six in all
  EXPECT_TRUE(sixth.closed_within(2s));
  // A place that frees up is taken again.
  first.pop_back();
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (server.open_connections() > 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  RawClient again(server.port(), "127.0.0.5");
  EXPECT_TRUE(still_open(again));
}

TEST(Transport, RequestsWaitForABusyWorkerInsteadOfBeingDropped) {
  Server server(test_app(), ServerOptions{"127.0.0.1", 0, 1});  // one worker
  server.start();
  std::vector<RawClient> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back(server.port());
    ASSERT_TRUE(clients.back().send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  for (auto& c : clients) {
    const auto answer = c.read_answer(10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "slow");
  }
}

TEST(Transport, APortInUseIsRefused) {
  Listener first("127.0.0.1", 0);
  try {
    Listener second("127.0.0.1", first.port());
    FAIL() << "a second listener bound the same port";
  } catch (const PortInUse& e) {
    EXPECT_EQ(std::string(e.what()), "port " + std::to_string(first.port()) + " is in use");
  }
}

TEST(Transport, ChildProcessesGetNoServerSocket) {
  // A program the server starts (a ping) must not hold the listening port or a client's
  // connection open after the server has closed them.
  Server server(test_app(), ServerOptions{"127.0.0.1", 0, 2});
  server.start();
  RawClient client(server.port());
  ASSERT_TRUE(still_open(client));
  const auto server_sockets = socket_inodes_on_port(server.port());
  ASSERT_GE(server_sockets.size(), 2u);  // the listener and the accepted connection
  const auto inherited = socket_inodes_of_a_child();
  for (const auto& inode : server_sockets) EXPECT_EQ(inherited.count(inode), 0u) << "socket " << inode;
}
