/*
 * Exercises the HTTP client against fake servers on loopback, checking both what the client
 * returns and what the servers received. The fixture turns on the loopback guard before a test and
 * clears the connect-to mappings after it, because both are state outside the client object. Most
 * fakes answer from a lambda on the request; the last test runs its own socket loop so that it can
 * count connections. HTTP error statuses come back as ordinary responses, while transport failures
 * and guard refusals throw HttpError.
 */
#include "lib/net/http_client.hpp"

#include "lib/net/guard.hpp"
#include "lib/testing/auth_fakes.hpp"
#include "lib/testing/fake_servers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace net = kolvarine::net;
namespace kt = kolvarine::testing;
using namespace std::chrono_literals;

namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { net::set_loopback_only_for_tests(true); }
  // A mapping left behind would redirect requests of later tests in the same process.
  void TearDown() override { net::clear_test_connect_to(); }
};

}  // namespace

TEST_F(HttpClientTest, RedirectsFollowedOrNotAndFinalHeaders) {
  kt::FakeHttpServer srv([](const kt::FakeRequest& r) -> kt::FakeReply {
    if (r.target == "/") return {302, {{"Location", "/a"}, {"Server", "first"}}, "moved"};
    if (r.target == "/a") return {301, {{"Location", "/b"}}, ""};
    // The same header in two spellings: the lookup ignores case and returns the first value, "1".
    return {404, {{"Server", "final"}, {"X-Multi", "1"}, {"x-multi", "2"}}, "missing"};
  });
  net::HttpOptions o;
  o.follow_redirects = true;
  net::HttpClient follow(o);
  const auto r = follow.get(srv.url("/"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "missing");
  EXPECT_EQ(r.header("server"), "final");  // of the final response only
  EXPECT_EQ(r.header("X-MULTI"), "1");
  EXPECT_FALSE(r.has_header("Location"));
  EXPECT_EQ(r.url, srv.url("/b"));

  net::HttpClient stay;
  const auto s = stay.get(srv.url("/"));
  EXPECT_EQ(s.status, 302);
  EXPECT_EQ(s.header("Location"), "/a");
  EXPECT_EQ(s.body, "moved");
  // Three requests for the followed chain (/, /a, /b) and one for the client that stayed at the
  // 302.
  EXPECT_EQ(srv.requests().size(), 4u);
}

TEST_F(HttpClientTest, PostBodiesAndRequestHeaders) {
  kt::FakeHttpServer srv([](const kt::FakeRequest&) -> kt::FakeReply { return {200, {}, "ok"}; });
  net::HttpClient c;
  c.post_form(srv.url("/api/auth"), {{"username", "ad min"}, {"password", "p&ss=ł"}});
  c.post_json(srv.url("/j"), kolvarine::ojson{{"cmd", "Login"}, {"n", 1}}, {{"X-Token", "abc"}});
  c.post(srv.url("/raw"), "<x/>", "application/soap+xml; charset=utf-8");
  const auto reqs = srv.requests();
  // Fatal on a mismatch, because the lines below index into the list.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  // Form encoding by example: the space becomes "+", "&" and "=" inside the value become %26 and
  // %3D, and "ł" is escaped as its two UTF-8 bytes, C5 82.
  EXPECT_EQ(reqs[0].body, "username=ad+min&password=p%26ss%3D%C5%82");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The comparison is on exact text, so the key order and the space after ":" and "," are part of
  // what is checked.
  EXPECT_EQ(reqs[1].body, R"({"cmd": "Login", "n": 1})");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].header("X-Token"), "abc");
  EXPECT_EQ(reqs[2].body, "<x/>");
  EXPECT_EQ(reqs[2].header("Content-Type"), "application/soap+xml; charset=utf-8");
  EXPECT_EQ(reqs[2].header("Expect"), "");
  EXPECT_EQ(reqs[2].header("User-Agent"), "");  // the client adds no identity of its own
}

TEST_F(HttpClientTest, BodyDecodingByDeclaredCharset) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {"text/html; charset=ISO-8859-2", "Za\xbf\xf3\xb3\xe6", "Zażółć"},
      {"text/html;charset=\"windows-1250\"", "\x9c\x9f", "śź"},
      {"text/html; charset=utf-8", "ok \xff end", "ok \xEF\xBF\xBD end"},
      {"text/html", "Zażółć", "Zażółć"},
      {"text/html; charset=no-such-charset", "a\xc3", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The handler captures the case by reference, which holds because the server ends with the
    // loop turn.
    kt::FakeHttpServer srv([&](const kt::FakeRequest&) -> kt::FakeReply {
      return {200, {{"Content-Type", c.content_type}}, c.body};
    });
    net::HttpClient client;
    EXPECT_EQ(client.get(srv.url()).text(), c.text) << c.content_type;
  }
}

TEST_F(HttpClientTest, BasicAndDigestAuthentication) {
  kt::FakeHttpServer basic([](const kt::FakeRequest& r) -> kt::FakeReply {
    if (r.header("Authorization") == "Basic YWRtaW46c2VrcmV0") return {200, {}, "in"};
    return {401, {{"WWW-Authenticate", "Basic realm=\"x\""}}, ""};
  });
  net::HttpOptions o;
  o.auth = net::HttpAuth::basic;
  o.user = "admin";
  o.password = "sekret";
  EXPECT_EQ(net::HttpClient(o).get(basic.url("/b")).status, 200);
  EXPECT_EQ(basic.requests().size(), 1u);  // sent with the first request

  kt::FakeHttpServer digest(kt::digest_auth("admin", "sekret", [](const kt::FakeRequest&) -> kt::FakeReply {
    return {200, {}, "digest ok"};
  }));
  o.auth = net::HttpAuth::digest;
  // A POST to a target with a query string, so the digest exchange has to work for more than a
  // plain GET.
  const auto r = net::HttpClient(o).post_json(digest.url("/ISAPI/x?y=1"), kolvarine::ojson::object());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "digest ok");
  o.password = "wrong";
  // Rejected credentials end as a 401 response, not as an exception.
  EXPECT_EQ(net::HttpClient(o).get(digest.url("/d")).status, 401);
}

TEST_F(HttpClientTest, CookiesStayWithinOneClient) {
  kt::FakeHttpServer srv([](const kt::FakeRequest& r) -> kt::FakeReply {
    if (r.target == "/login") return {200, {{"Set-Cookie", "AIROS_SESSIONID=abc123; Path=/"}}, ""};
    // Echoes the Cookie header, so the response body shows what the client sent.
    return {200, {}, r.header("Cookie")};
  });
  net::HttpClient a;
  a.get(srv.url("/login"));
  EXPECT_EQ(a.get(srv.url("/status.cgi")).body, "AIROS_SESSIONID=abc123");
  EXPECT_EQ(a.cookies(), std::vector<std::string>{"AIROS_SESSIONID=abc123"});
  net::HttpClient b;
  // A second client starts with no cookies although the first one logged in to the same server.
  EXPECT_EQ(b.get(srv.url("/status.cgi")).body, "");
}

TEST_F(HttpClientTest, TimeoutBoundsAWaitAndTransportErrorsThrow) {
  // The answer is held back for 3000 ms, far beyond the client's 200 ms.
  kt::FakeHttpServer slow([](const kt::FakeRequest&) -> kt::FakeReply { return {200, {}, "late", 3000ms}; });
  net::HttpOptions o;
  o.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(net::HttpClient(o).get(slow.url()), net::HttpError);
  // The bound lies below the server's delay, so passing shows that the timeout ended the wait and
  // not the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_THROW(net::HttpClient(o).get("http://127.0.0.1:" + std::to_string(kt::closed_port()) + "/"),
               net::HttpError);
  // Schemes other than HTTP are refused with the same exception type as a failed connection.
  EXPECT_THROW(net::HttpClient(o).get("ftp://127.0.0.1/"), net::HttpError);
  EXPECT_THROW(net::HttpClient(o).get("file:///etc/passwd"), net::HttpError);
}

TEST_F(HttpClientTest, BodyCapCutsTheTransfer) {
  // 18 characters of title plus 4,194,304 of filler, well over the 10,000 byte cap set below.
  const std::string big = "<title>big</title>" + std::string(4 << 20, 'x');
  kt::FakeHttpServer srv([&](const kt::FakeRequest&) -> kt::FakeReply { return {200, {}, big}; });
  net::HttpOptions o;
  o.max_body = 10000;
  const auto r = net::HttpClient(o).get(srv.url());
  EXPECT_TRUE(r.truncated);
  // The cap is exact: the first 10,000 bytes are kept, and hitting it is reported by the flag,
  // with the status still available.
  EXPECT_EQ(r.body, big.substr(0, 10000));
  EXPECT_EQ(r.status, 200);
  // A body exactly as long as the cap is complete, so it must not be flagged.
  o.max_body = big.size();
  EXPECT_FALSE(net::HttpClient(o).get(srv.url()).truncated);
}

TEST_F(HttpClientTest, HttpsWithSelfSignedCertificate) {
  kt::FakeHttpServer srv(
      [](const kt::FakeRequest&) -> kt::FakeReply {
        return {200, {{"Server", "tls"}}, "secure"};
      },
      true);
  net::HttpClient strict;  // verification on by default
  // The self-signed certificate fails verification, which surfaces as HttpError before any
  // response is returned.
  EXPECT_THROW(strict.get(srv.url()), net::HttpError);
  net::HttpOptions o;
  o.verify_tls = false;
  const auto r = net::HttpClient(o).get(srv.url());
  EXPECT_EQ(r.body, "secure");
  EXPECT_EQ(r.header("Server"), "tls");
}

TEST_F(HttpClientTest, ConnectToHookKeepsTheUrl) {
  kt::FakeHttpServer srv([](const kt::FakeRequest& r) -> kt::FakeReply {
    return {200, {}, r.header("Host")};
  });
  // Sends connections for kamera.test:80 to the fake's real port. The mapping also lets this name
  // through while the guard is on; an unmapped name is refused, as the next test shows.
  net::add_test_connect_to("kamera.test", 80, srv.port());
  const auto r = net::HttpClient().get("http://kamera.test/");
  // The Host header carries the name from the URL without the fake's port, so the hook changed the
  // connection and not the request.
  EXPECT_EQ(r.body, "kamera.test");
}

TEST_F(HttpClientTest, GuardChecksTheAddressActuallyConnected) {
  kt::FakeHttpServer srv([](const kt::FakeRequest& r) -> kt::FakeReply {
    // The first address is loopback and passes, so the refusal can come only from checking the
    // redirect's target.
    if (r.target == "/") return {302, {{"Location", "http://192.0.2.1/next"}}, ""};
    return {200, {}, ""};
  });
  net::HttpOptions o;
  o.follow_redirects = true;
  o.timeout = 500ms;
  try {
    net::HttpClient(o).get(srv.url());
    ADD_FAILURE() << "redirect to a non-loopback address was followed";
  } catch (const net::HttpError& e) {
    // A timeout would throw HttpError as well; the text proves that the guard was the cause.
    EXPECT_NE(std::string(e.what()).find("loopback guard"), std::string::npos) << e.what();
  }
  EXPECT_THROW(net::HttpClient(o).get("http://10.1.2.3/"), net::HttpError);
  // A name is refused before any lookup, in the request and in a redirect alike.
  try {
    net::HttpClient(o).get("http://kamera.invalid/");
    ADD_FAILURE() << "a name was looked up under the guard";
  } catch (const net::HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("loopback guard"), std::string::npos) << e.what();
  }
  kt::FakeHttpServer to_name([](const kt::FakeRequest&) -> kt::FakeReply {
    return {302, {{"Location", "http://kamera.invalid/"}}, ""};
  });
  EXPECT_THROW(net::HttpClient(o).get(to_name.url()), net::HttpError);
  // "localhost" is looked up and then checked by its address: it reaches the loopback fake.
  EXPECT_EQ(net::HttpClient().get("http://localhost:" + std::to_string(srv.port()) + "/x").status, 200);
}

TEST_F(HttpClientTest, EveryRequestOpensItsOwnConnectionEvenToAKeepAliveServer) {
  // A server that would keep every connection open for more: it counts the connections it gets.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one; getsockname below writes it back into the
  // same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(listener, 16);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<int> connections{0};
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::vector<int> open;
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    while (!stop) {
      // The 50 ms limit lets the loop notice the stop flag even when no socket has anything to
      // read.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept(listener, nullptr, nullptr);
        ++connections;
        // Added with no events set, so the loop below skips it until the next poll reports data.
        fds.push_back({c, POLLIN, 0});
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[4096];
        if (::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) continue;
        // Content-Length tells the client where "ok" ends; without it, the body would last until
        // the server closed the connection, which it doesn't do here.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
        ::send(fds[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    for (std::size_t i = 0; i < fds.size(); ++i) ::close(fds[i].fd);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  net::HttpClient one;
  EXPECT_EQ(one.get(url).body, "ok");
  EXPECT_EQ(one.get(url).body, "ok");
  net::HttpClient other;
  EXPECT_EQ(other.get(url).body, "ok");
  // Two requests from one client and one from the other: with reuse, the first client would have
  // needed a single connection and the total would be 2.
  EXPECT_EQ(connections.load(), 3);
  // Must come before the join, since the thread leaves its loop only on this flag. It uses locals
  // of this test by reference, so it has to end before they do.
  stop = true;
  server.join();
}
