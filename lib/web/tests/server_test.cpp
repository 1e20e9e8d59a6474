// The transport over a real loopback socket: keep-alive, bodies read or skipped, HEAD, peers.
#include "lib/web/server.hpp"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace kolvarine;
using namespace kolvarine::web;
using Poco::Net::HTTPRequest;

namespace {

// content_length stays text so that a missing header ("") differs from a length of 0.
struct Answer {
  int status;
  std::string body;
  std::string content_length;
  bool keep_alive;
};

// Reads the body to its end before returning; the session can carry the next request on the same
// connection only after that.
Answer send(Poco::Net::HTTPClientSession& session, const std::string& method, const std::string& uri,
            const std::string& body = {}, const std::string& type = {}) {
  HTTPRequest req(method, uri, Poco::Net::HTTPMessage::HTTP_1_1);
  req.setKeepAlive(true);
  if (!type.empty()) req.setContentType(type);
  // Set even for an empty POST body, so that the server knows where the body ends.
  if (method == "POST") req.setContentLength(static_cast<std::streamsize>(body.size()));
  session.sendRequest(req) << body;
  Poco::Net::HTTPResponse resp;
  std::istream& in = session.receiveResponse(resp);
  std::string text;
  Poco::StreamCopier::copyToString(in, text);
  return {resp.getStatus(), text, resp.get("Content-Length", ""), resp.getKeepAlive()};
}

}  // namespace

TEST(Server, ServesTheAppOverLoopbackWithKeepAlive) {
  App app;
  app.get("/api/ping", [](Request&) {
    return Response::json(ojson{{"app", "Kolvarine"}, {"version", "1.0"}});
  });
  app.get("/peer", [](Request& r) { return Response::text(r.peer_address); });
  app.post("/echo", [](Request& r) { return Response::text(r.arg("a")); }, {form("a")});
  app.post("/ignore", [](Request&) { return Response::text("ignored"); });
  app.mount("/m", [](Request&) { return Response::text("mounted"); });

  // Port 0 lets the system pick a free port, so the client has to ask server.port() after start().
  Server server(app, ServerOptions{"127.0.0.1", 0, 4, 5});
  server.start();
  Poco::Net::HTTPClientSession session("127.0.0.1", server.port());
  session.setKeepAlive(true);

  const Answer ping = send(session, "GET", "/api/ping?x=1");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"app": "Kolvarine", "version": "1.0"})");
  EXPECT_TRUE(ping.keep_alive);
  EXPECT_EQ(send(session, "GET", "/peer").body, "127.0.0.1");
  EXPECT_EQ(send(session, "POST", "/echo", "a=%C5%82", "application/x-www-form-urlencoded").body, "ł");
  // A body nobody reads is skipped, and the same connection carries the next request.
  EXPECT_EQ(send(session, "POST", "/ignore", std::string(100000, 'z')).body, "ignored");
  // The 404 leaves its body unread as well. If those bytes were not skipped, the HEAD request that
  // follows would begin in the middle of them.
  EXPECT_EQ(send(session, "POST", "/nowhere", std::string(1000, 'z')).status, 404);
  const Answer head = send(session, "HEAD", "/m/x");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length that GET would send, 7 for "mounted", but carries no body.
  EXPECT_EQ(head.content_length, "7");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(send(session, "GET", "/api/ping").status, 200);

  // A body over the limit is refused without being read and the connection is closed.
  const Answer big =
      send(session, "POST", "/echo", std::string(2 * 1024 * 1024, 'a'), "application/x-www-form-urlencoded");
  EXPECT_EQ(big.status, 413);
  EXPECT_FALSE(big.keep_alive);
  // The server ended this connection with the 413; dropping the client's side makes the next send
  // open a new one, which shows that the server still answers.
  session.reset();
  EXPECT_EQ(send(session, "GET", "/api/ping").status, 200);
  server.stop();
}
