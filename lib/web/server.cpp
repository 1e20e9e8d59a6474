#include "lib/web/server.hpp"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace kolvarine::web {

namespace {

// An unread body smaller than this is read and dropped so the connection can carry the next
// request; a larger one closes the connection instead.
constexpr std::size_t kDrainLimit = 256 * 1024;
// How much of a refused body is read and dropped before the connection is closed.
constexpr std::size_t kLingerLimit = 64 * 1024 * 1024;

class AppHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit AppHandler(const App& app) : app_(app) {}

  void handleRequest(Poco::Net::HTTPServerRequest& in, Poco::Net::HTTPServerResponse& out) override {
    // Small answers go out as two writes (head, body): without TCP_NODELAY the second waits for
    // the client's delayed ACK.
    if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&in)) impl->socket().setNoDelay(true);

    Request req;
    req.set_target(in.getMethod(), in.getURI());
    for (const auto& [name, value] : in) req.headers.emplace_back(name, value);
    req.peer_address = in.clientAddress().host().toString();

    const bool has_body =
        in.hasContentLength() ? in.getContentLength64() > 0 : in.getChunkedTransferEncoding();
    bool body_done = !has_body;
    bool close = false;
    std::istream& stream = in.stream();
    req.set_body_source([&](std::size_t limit) -> std::string {
      if (!has_body) return {};
      if (in.hasContentLength() && static_cast<std::uint64_t>(in.getContentLength64()) > limit) {
        close = true;
        throw HttpError(413, "request body over the limit");
      }
      std::string data;
      char buffer[16384];
      while (stream) {
        stream.read(buffer, sizeof buffer);
        data.append(buffer, static_cast<std::size_t>(stream.gcount()));
        if (data.size() > limit) {
          close = true;
          throw HttpError(413, "request body over the limit");
        }
      }
      body_done = true;
      return data;
    });

    Response resp = app_.handle(req);

    if (!body_done && !close) {
      std::size_t dropped = 0;
      char buffer[16384];
      while (stream && dropped <= kDrainLimit) {
        stream.read(buffer, sizeof buffer);
        dropped += static_cast<std::size_t>(stream.gcount());
      }
      if (dropped > kDrainLimit) close = true;
    }
    if (close) out.setKeepAlive(false);

    const std::string_view reason = reason_phrase(resp.status);
    out.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(resp.status),
                           reason.empty() ? std::string("Status") : std::string(reason));
    for (const auto& [name, value] : resp.headers) out.add(name, value);

    if (resp.file) {
      // (static files and downloads come from GET routes: no body to linger over)
      std::ifstream file(*resp.file, std::ios::binary);
      if (!file) {
        out.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "Not Found");
        out.erase("Content-Disposition");
        out.sendBuffer("", 0);
        return;
      }
      out.setContentLength64(static_cast<Poco::Int64>(resp.file_size));
      std::ostream& os = out.send();
      if (req.method == "HEAD") return;
      char buffer[65536];
      std::uintmax_t left = resp.file_size;
      while (left > 0 && file) {
        file.read(buffer, static_cast<std::streamsize>(std::min<std::uintmax_t>(sizeof buffer, left)));
        const auto got = file.gcount();
        if (got <= 0) break;
        os.write(buffer, got);
        left -= static_cast<std::uintmax_t>(got);
      }
      return;
    }
    out.sendBuffer(resp.body.data(), resp.body.size());
    if (close && !body_done) linger(in, stream);
  }

 private:
  // The client may still be sending the body we refused: closing with unread data would reset the
  // connection before the client reads our answer. Read and drop what it sends for a short while.
  static void linger(Poco::Net::HTTPServerRequest& in, std::istream& stream) {
    try {
      auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&in);
      if (impl) impl->socket().setReceiveTimeout(Poco::Timespan(2, 0));
      char buffer[65536];
      std::size_t dropped = 0;
      while (stream && dropped < kLingerLimit) {
        stream.read(buffer, sizeof buffer);
        dropped += static_cast<std::size_t>(stream.gcount());
      }
    } catch (...) {
      // the connection is being closed anyway
    }
  }

  const App& app_;
};

class AppHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit AppHandlerFactory(const App& app) : app_(app) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new AppHandler(app_);
  }

 private:
  const App& app_;
};

}  // namespace

int default_thread_count() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(32, 8 * cores);
}

struct Server::Impl {
  Poco::ThreadPool pool;
  Poco::Net::ServerSocket socket;
  std::unique_ptr<Poco::Net::HTTPServer> server;
  bool running = false;

  explicit Impl(int threads) : pool("http", 2, threads) {}
};

Server::Server(const App& app, ServerOptions options) {
  const int threads = options.threads > 0 ? options.threads : default_thread_count();
  impl_ = std::make_unique<Impl>(threads);
  impl_->socket.bind(Poco::Net::SocketAddress(options.host, options.port), true);
  impl_->socket.listen(256);
  impl_->socket.setNoDelay(true);

  auto params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(threads);
  params->setMaxQueued(512);
  params->setKeepAlive(true);
  params->setKeepAliveTimeout(Poco::Timespan(options.keep_alive_seconds, 0));
  params->setMaxKeepAliveRequests(1000000);
  params->setTimeout(Poco::Timespan(60, 0));
  impl_->server =
      std::make_unique<Poco::Net::HTTPServer>(new AppHandlerFactory(app), impl_->pool, impl_->socket, params);
}

Server::~Server() { stop(); }

void Server::start() {
  if (impl_->running) return;
  impl_->server->start();
  impl_->running = true;
}

void Server::stop() {
  if (!impl_ || !impl_->running) return;
  impl_->server->stopAll(true);
  impl_->running = false;
  impl_->pool.joinAll();
}

std::uint16_t Server::port() const { return impl_->socket.address().port(); }

}  // namespace kolvarine::web
