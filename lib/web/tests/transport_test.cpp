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
    a->post("/size", [](Request& r) {
       return Response::text(std::to_string(r.body().size()));
     }).max_body(kMaxBodyBytes);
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

// The header of an upload of `length` bytes; the answer names the length the handler saw.
std::string upload_head(std::size_t length) {
  return "POST /size HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Sends a whole upload and expects it served.
void expect_served(RawClient& c, std::size_t length) {
  ASSERT_TRUE(c.send(upload_head(length) + std::string(length, 'u')));
  const auto answer = c.read_answer(10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, std::to_string(length));
}

// Expects the answer for a body that does not fit the budget, and the connection closed.
void expect_busy(RawClient& c) {
  const auto answer = c.read_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 503) << answer->status_line;
  EXPECT_EQ(RawClient::header("Connection", answer->head), "close");
  EXPECT_EQ(RawClient::header("Retry-After", answer->head), "5");
  EXPECT_TRUE(c.closed_within(3s));
}

// Waits until the server holds exactly `bytes` of request bodies.
bool reserved_becomes(const Server& server, std::size_t bytes) {
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (server.reserved_body_bytes() != bytes && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  return server.reserved_body_bytes() == bytes;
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
      {"one empty line before the request line", "\r\n" + kPing, 200, true},
      {"two empty lines before the request line", "\r\n\r\n" + kPing, 400, false},
      {"an empty line after a body", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx\r\n", 200,
       true},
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
    // Every answer, the transport's own refusals included, forbids framing and cross-site referrers.
    EXPECT_EQ(RawClient::header("X-Frame-Options", answer->head), "DENY");
    EXPECT_EQ(RawClient::header("Content-Security-Policy", answer->head), "frame-ancestors 'none'");
    EXPECT_EQ(RawClient::header("Referrer-Policy", answer->head), "same-origin");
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

TEST(Transport, ARouteThatNeverBlocksIsAnsweredWhileEveryWorkerIsBusy) {
  App app;
  app.get("/slow", [](Request&) {
    std::this_thread::sleep_for(1500ms);
    return Response::text("slow");
  });
  app.get("/ping", [](Request&) { return Response::text("pong"); }).never_blocks();
  Server server(app, ServerOptions{"127.0.0.1", 0, 1});  // one worker
  server.start();
  RawClient busy(server.port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  RawClient client(server.port());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(still_open(client));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  const auto slow = busy.read_answer(5s);
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->body, "slow");

  // A long run of pipelined requests, all answered on the I/O thread, in order.
  std::string burst;
  for (int i = 0; i < 5000; ++i) burst += kPing;
  // Sent from another thread: the answers are read meanwhile, so neither side's buffers fill up.
  std::thread sender([&] { EXPECT_TRUE(client.send(burst)); });
  for (int i = 0; i < 5000; ++i) {
    const auto answer = client.read_answer(10s);
    if (!answer || answer->body != "pong") {
      ADD_FAILURE() << "answer " << i;
      break;
    }
  }
  sender.join();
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

TEST(Transport, BodyBudgetPerClientAddress) {
  ServerOptions options{"127.0.0.1", 0, 4};
  options.max_body_bytes_per_client = 1'000'000;
  Server server(test_app(), options);
  server.start();

  // A body under way holds what has arrived of it, not its declared length.
  RawClient first(server.port(), "127.0.0.4");
  ASSERT_TRUE(first.send(upload_head(600'000) + std::string(500'000, 'u')));
  ASSERT_TRUE(reserved_becomes(server, 500'000));
  std::vector<RawClient> declared_only;
  for (int i = 0; i < 3; ++i) {
    declared_only.emplace_back(server.port(), "127.0.0.4");
    ASSERT_TRUE(declared_only.back().send(upload_head(600'000)));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.reserved_body_bytes(), 500'000u);

  // A second body from the same address that grows beyond what is left is refused part way.
  RawClient second(server.port(), "127.0.0.4");
  second.send(upload_head(600'000) + std::string(600'000, 'u'));  // the server may stop reading part way
  expect_busy(second);
  // So is a chunked one.
  RawClient chunked(server.port(), "127.0.0.4");
  std::string chunks = "POST /size HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 6; ++i) chunks += "186a0\r\n" + std::string(100'000, 'c') + "\r\n";  // 100,000 each
  chunks += "0\r\n\r\n";
  chunked.send(chunks);
  expect_busy(chunked);

  // What fits is served as before: a small body from the same address, a large one from another.
  RawClient small(server.port(), "127.0.0.4");
  expect_served(small, 1000);
  EXPECT_TRUE(still_open(small));
  RawClient other(server.port(), "127.0.0.5");
  expect_served(other, 600'000);

  // The first body completes, and its reservation is given back once it has been handled.
  ASSERT_TRUE(first.send(std::string(100'000, 'u')));
  const auto done = first.read_answer(10s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "600000");
  EXPECT_TRUE(reserved_becomes(server, 0));
  RawClient again(server.port(), "127.0.0.4");
  expect_served(again, 600'000);
  // A chunked body that fits is served too.
  ASSERT_TRUE(again.send("POST /size HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n" +
                         std::string(100'000, 'c') + "\r\n0\r\n\r\n"));
  const auto chunked_done = again.read_answer(10s);
  ASSERT_TRUE(chunked_done.has_value());
  EXPECT_EQ(chunked_done->body, "100000");
  EXPECT_TRUE(reserved_becomes(server, 0));
}

TEST(Transport, BodyBudgetInAllAcrossClients) {
  ServerOptions options{"127.0.0.1", 0, 4};
  options.max_body_bytes_per_client = 1'000'000;
  options.max_body_bytes_in_all = 1'000'000;
  Server server(test_app(), options);
  server.start();
  RawClient first(server.port(), "127.0.0.2");
  ASSERT_TRUE(first.send(upload_head(700'000) + std::string(600'000, 'u')));
  ASSERT_TRUE(reserved_becomes(server, 600'000));
  // Within its own address's budget, but not within what is left in all.
  RawClient busy(server.port(), "127.0.0.3");
  busy.send(upload_head(700'000) + std::string(700'000, 'u'));
  expect_busy(busy);
  RawClient small(server.port(), "127.0.0.3");
  expect_served(small, 1000);
  ASSERT_TRUE(first.send(std::string(100'000, 'u')));
  const auto done = first.read_answer(10s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->body, "700000");
  EXPECT_TRUE(reserved_becomes(server, 0));
  RawClient later(server.port(), "127.0.0.3");
  expect_served(later, 700'000);
}

TEST(Transport, BodyBudgetIsGivenBackOnEveryClose) {
  ServerOptions options{"127.0.0.1", 0, 4};
  options.body_floor = 300ms;
  options.body_min_bytes_per_second = 10'000'000;
  options.max_body_bytes_per_client = 2'000'000;
  Server server(test_app(), options);
  server.start();

  // Bodies read before the hand-over (100,000 bytes) and when the handler asks (1,500,000).
  for (const std::size_t length : {std::size_t{100'000}, std::size_t{1'500'000}}) {
    SCOPED_TRACE(length);
    // A body too slow for its deadline: the connection is closed and the reservation goes with it.
    RawClient slow(server.port(), "127.0.0.4");
    ASSERT_TRUE(slow.send(upload_head(length) + "0123456789"));
    ASSERT_TRUE(reserved_becomes(server, 10));
    EXPECT_TRUE(slow.closed_within(3s));
    EXPECT_TRUE(reserved_becomes(server, 0));
    RawClient next(server.port(), "127.0.0.4");
    expect_served(next, length);

    // A client that goes away part way.
    {
      RawClient gone(server.port(), "127.0.0.4");
      ASSERT_TRUE(gone.send(upload_head(length) + "0123456789"));
      ASSERT_TRUE(reserved_becomes(server, 10));
    }
    EXPECT_TRUE(reserved_becomes(server, 0));
  }

  // A body under way when the server stops.
  RawClient pending(server.port(), "127.0.0.4");
  ASSERT_TRUE(pending.send(upload_head(1'500'000) + "0123456789"));
  ASSERT_TRUE(reserved_becomes(server, 10));
  server.stop();
  EXPECT_EQ(server.reserved_body_bytes(), 0u);
}

TEST(Transport, ABodyThatStallsEndsTheConnectionWhateverItsLength) {
  ServerOptions options{"127.0.0.1", 0, 4};
  options.body_stall = 400ms;
  options.body_floor = 60s;  // the rate would allow a minute: only the stall limit can end these
  Server server(test_app(), options);
  server.start();
  // Read before the hand-over, and on the handler's worker (a length above the smallest limit).
  for (const std::size_t length : {std::size_t{1000}, kMaxBodyBytes}) {
    SCOPED_TRACE(length);
    RawClient stalled(server.port());
    ASSERT_TRUE(stalled.send(upload_head(length) + "0123456789"));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(stalled.closed_within(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 350ms);

    // A body that keeps coming, slowly, outlives the stall limit.
    RawClient trickle(server.port());
    ASSERT_TRUE(trickle.send(upload_head(length)));
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(200ms);
      ASSERT_TRUE(trickle.send(std::string(100, 't')));
    }
    EXPECT_FALSE(trickle.closed_within(100ms));
  }
  EXPECT_TRUE(reserved_becomes(server, 0));
}

TEST(Transport, ABodyOverTheRoutesLimitGetsTheRoutesAnswerAfterTheMiddlewares) {
  // "/private" needs a key header (as a sign-in would), checked before any body is read;
  // "/photo" answers a body over its own limit with a redirect, as the photo upload does.
  App app;
  app.use([](Request& r, const Next& next) {
    if (r.path.starts_with("/private") && !r.header("X-Key")) return Response::text("no key", 401);
    return next(r);
  });
  app.post("/echo", [](Request& r) { return Response::text(r.body()); });
  app.post("/private/photo", [](Request& r) {
    r.set_body_limit(2'000'000);
    try {
      return Response::text(std::to_string(r.body().size()));
    } catch (const HttpError& e) {
      if (e.status() == 413) return Response::redirect("/?msg=too-large");
      throw;
    }
  });
  Server server(app, ServerOptions{"127.0.0.1", 0, 4});
  server.start();

  // Eight header-only declarations of 64 MiB from eight addresses, held open: each is answered
  // at once by its route, and others are still served.
  std::vector<RawClient> held;
  for (int i = 0; i < 8; ++i) {
    held.emplace_back(server.port(), "127.0.0." + std::to_string(10 + i));
    ASSERT_TRUE(held.back().send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 67108864\r\n\r\n"));
    const auto answer = held.back().read_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 413);
  }
  EXPECT_EQ(server.reserved_body_bytes(), 0u);
  RawClient user(server.port(), "127.0.0.20");
  ASSERT_TRUE(user.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"));
  const auto served = user.read_answer();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->body, "hello");

  const auto photo_head = [](std::size_t length, bool key) {
    return "POST /private/photo HTTP/1.1\r\nHost: a\r\n" + std::string(key ? "X-Key: k\r\n" : "") +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::size_t length;
    bool key;
    bool send_body;
    int status;
    std::string body_or_location;
  };
  const std::vector<Case> cases = {
      {"refused by the middleware before the body", 67'108'864, false, false, 401, "no key"},
      {"declared above the route's limit", 67'108'864, true, false, 303, "/?msg=too-large"},
      {"exactly the route's limit", 2'000'000, true, true, 200, "2000000"},
      {"one byte above, sent whole", 2'000'001, true, true, 303, "/?msg=too-large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(photo_head(c.length, c.key)));
    if (c.send_body) client.send(std::string(c.length, 'p'));
    const auto answer = client.read_answer(10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 303) {
      EXPECT_EQ(RawClient::header("Location", answer->head), c.body_or_location);
    } else {
      EXPECT_EQ(answer->body, c.body_or_location);
    }
    // A body left unread closes the connection after the answer; a body read whole keeps it.
    const bool read_whole = c.status == 200;
    EXPECT_EQ(RawClient::header("Connection", answer->head) == "close", !read_whole);
    if (!read_whole) {
      // What the client still sends is taken in for a moment, so it could finish and read.
      EXPECT_TRUE(client.send(std::string(1'000'000, 'p')));
      EXPECT_TRUE(client.closed_within(5s));
    }
  }
  EXPECT_TRUE(reserved_becomes(server, 0));
}

TEST(Transport, TheLargestBodyFitsTheDefaultBudget) {
  // 64 MiB, the most the transport reads, while nothing else is being uploaded.
  Server server(test_app(), ServerOptions{"127.0.0.1", 0, 2});
  server.start();
  RawClient client(server.port());
  expect_served(client, kMaxBodyBytes);
  EXPECT_TRUE(reserved_becomes(server, 0));
}
