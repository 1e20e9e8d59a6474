#include "lib/web/server.hpp"

#include "lib/log.hpp"
#include "lib/platform/thread.hpp"

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace kolvarine::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Bodies and files go out in slices of this size, each with its own write deadline.
constexpr std::size_t kWriteSlice = 64 * 1024;
// Read size per call; the buffer holds a whole header and this much more.
constexpr std::size_t kReadChunk = 16 * 1024;
// A connection closed after an error answer first drops what the client still sends, for at
// most this long and this much, so the client reads the answer instead of a reset.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
// After accept() fails for lack of descriptors, wait this long before accepting again.
constexpr std::chrono::milliseconds kAcceptBackoff{50};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Sent with every answer: no page of the application may be framed by another site (against
// click-jacking), and the full address of a page goes only to the application itself. No
// script-src policy: the templates carry inline handlers.
constexpr std::string_view kSecurityHeaders =
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: frame-ancestors 'none'\r\n"
    "Referrer-Policy: same-origin\r\n";

// A request body held as text and grown as its bytes are parsed: unlike Beast's string_body it
// never reserves the declared Content-Length up front, so memory follows what has arrived.
struct GrowingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// "Sat, 26 Dec 2026 14:48:47 GMT", formatted once per second per thread.
const std::string& http_date() {
  thread_local std::time_t cached_at = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    cached_at = now;
  }
  return text;
}

// A program the server starts (a ping) must not inherit its sockets: it would keep the port bound
// and client connections open after the server has closed them.
void close_on_exec(asio::detail::socket_type fd) {
#ifndef _WIN32
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
#else
  (void)fd;
#endif
}

std::string to_std(beast::string_view text) { return std::string(text.data(), text.size()); }

// A field value may hold visible characters, blanks and obs-text; no control character.
bool clean_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// A hint to the processor inside a polling loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The workers that run App::handle. Waking a sleeping thread costs more than a small request
// takes, so a worker that runs out of tasks stays awake for a moment, polling the queue, before
// it sleeps; at most kSpinners do so at a time, and an idle server spends no CPU. A task wakes the
// worker that went to sleep last: its processor and caches are the likeliest to be still warm,
// where the one asleep longest would start cold (a request costs far more on a cold thread).
class WorkerPool {
 public:
  void start(int threads) {
    for (int i = 0; i < threads; ++i) sleepers_.push_back(std::make_unique<Sleeper>());
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, me = sleepers_[static_cast<std::size_t>(i)].get()] {
        platform::set_current_thread_name("http-worker");
        run(*me);
      });
    }
  }
  void post(std::function<void()> task) {
    Sleeper* wake = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      tasks_.push_back(std::move(task));
      queued_.store(tasks_.size(), std::memory_order_release);
      // A spinning worker takes it; it checks the queue again under the lock before it sleeps.
      if (spinning_.load(std::memory_order_acquire) == 0) wake = take_sleeper();
    }
    if (wake) wake->cv.notify_one();
  }
  // Finishes the tasks under way, drops the queued ones and joins the threads.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    for (auto& s : sleepers_) s->cv.notify_one();
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(tasks_);
      queued_.store(0);
      asleep_.clear();
    }
  }

 private:
  static constexpr int kSpinners = 4;
  static constexpr std::chrono::microseconds kSpin{100};

  // One per worker, owned by the pool (so a wake-up never reaches a thread that has ended).
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;  // under mutex_
  };

  // The worker that went to sleep last, taken off the sleepers (mutex_ held); nullptr when none.
  Sleeper* take_sleeper() {
    if (asleep_.empty()) return nullptr;
    Sleeper* s = asleep_.back();
    asleep_.pop_back();
    s->woken = true;
    return s;
  }

  // Polls the queue for a short while; true when a task may be there.
  bool spin() {
    if (spinning_.fetch_add(1, std::memory_order_acq_rel) >= kSpinners) {
      spinning_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    const auto until = Clock::now() + kSpin;
    bool found = false;
    while (!found && Clock::now() < until) {
      for (int i = 0; i < 64 && !found; ++i) {
        found = queued_.load(std::memory_order_acquire) > 0;
        cpu_relax();
      }
    }
    spinning_.fetch_sub(1, std::memory_order_acq_rel);
    return found;
  }

  void run(Sleeper& me) {
    while (true) {
      std::function<void()> task;
      Sleeper* next = nullptr;
      if (queued_.load(std::memory_order_acquire) == 0) spin();
      {
        std::unique_lock lock(mutex_);
        while (!stopping_ && tasks_.empty()) {
          me.woken = false;
          asleep_.push_back(&me);
          me.cv.wait(lock, [&] { return me.woken || stopping_; });
          // Woken: the waker took it off the sleepers. Not woken: the pool is stopping.
          if (!me.woken) std::erase(asleep_, &me);
        }
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.store(tasks_.size(), std::memory_order_release);
        // Tasks left behind (posted while a worker spun) go to another worker, not after this one.
        if (!tasks_.empty()) next = take_sleeper();
      }
      if (next) next->cv.notify_one();
      task();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<int> spinning_{0};
  bool stopping_ = false;
  std::vector<std::unique_ptr<Sleeper>> sleepers_;
  std::vector<Sleeper*> asleep_;  // under mutex_; the last one went to sleep last
  std::vector<std::thread> threads_;
};

class Connection;

// What every connection of one server shares.
struct Shared {
  Shared(const App& a, ServerOptions o)
      : app(a),
        options(std::move(o)),
        eager_body_bytes(std::min(app.smallest_body_limit(), options.max_body_bytes)) {}
  const App& app;
  ServerOptions options;
  // A body up to this size is read before its request is handed over; a larger one when the
  // handler asks for it.
  const std::size_t eager_body_bytes;
  WorkerPool pool;
  // Set when the server stops: a worker waiting for a body gives up.
  std::atomic<bool> stopping{false};

  std::mutex connections_mutex;
  std::unordered_set<Connection*> connections;
  std::unordered_map<std::string, std::size_t> per_client;

  // Takes a place for a new connection from `peer`, or refuses when a limit is reached.
  bool admit(const std::string& peer) {
    std::lock_guard lock(connections_mutex);
    if (connections.size() >= options.max_connections) return false;
    auto& count = per_client[peer];
    if (count >= options.max_connections_per_client) return false;
    ++count;
    return true;
  }
  void add(Connection* c) {
    std::lock_guard lock(connections_mutex);
    connections.insert(c);
  }
  void remove(Connection* c, const std::string& peer) {
    std::lock_guard lock(connections_mutex);
    connections.erase(c);
    auto it = per_client.find(peer);
    if (it != per_client.end() && --it->second == 0) per_client.erase(it);
  }

  // Request-body bytes held in memory, by client address and in all.
  mutable std::mutex budget_mutex;
  std::unordered_map<std::string, std::size_t> body_per_client;
  std::size_t body_in_all = 0;

  // Takes `bytes` more of the body budget for `peer`; false, taking nothing, when it does not fit.
  bool reserve_body(const std::string& peer, std::size_t bytes) {
    std::lock_guard lock(budget_mutex);
    if (body_in_all > options.max_body_bytes_in_all || bytes > options.max_body_bytes_in_all - body_in_all)
      return false;
    const auto it = body_per_client.find(peer);
    const std::size_t held = it == body_per_client.end() ? 0 : it->second;
    if (held > options.max_body_bytes_per_client || bytes > options.max_body_bytes_per_client - held)
      return false;
    body_per_client[peer] = held + bytes;
    body_in_all += bytes;
    return true;
  }
  void release_body(const std::string& peer, std::size_t bytes) {
    std::lock_guard lock(budget_mutex);
    body_in_all -= std::min(bytes, body_in_all);
    const auto it = body_per_client.find(peer);
    if (it == body_per_client.end()) return;
    it->second -= std::min(bytes, it->second);
    if (it->second == 0) body_per_client.erase(it);
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Shared& shared, tcp::socket socket, std::string peer)
      : shared_(shared),
        socket_(std::move(socket)),
        peer_(std::move(peer)),
        buffer_(shared.options.max_header_bytes + kReadChunk) {
    native_ = socket_.native_handle();
    // Only for the direct write attempts (write_some); asynchronous operations never block.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    shared_.add(this);
  }
  ~Connection() {
    release_body();
    shared_.remove(this, peer_);
  }

  void start() {
    idle_since_ = Clock::now();
    begin_request();
  }

  // Used by Server::stop once the I/O threads have ended.
  void close_now() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // Called by the sweeper, under the connection registry's lock: a connection whose deadline has
  // passed is shut down. Its pending operation then fails, on its own thread, and it ends. Only
  // the system call is used here (the socket object belongs to whichever thread serves the
  // connection), and the descriptor is closed only in the destructor, after the connection has
  // left the registry, so it is never another connection's.
  void expire_if_due(std::int64_t now_ns) {
    const std::int64_t due = deadline_ns_.load(std::memory_order_acquire);
    if (due == 0 || due > now_ns) return;
    deadline_ns_.store(0, std::memory_order_release);
    boost::system::error_code ec;
    asio::detail::socket_ops::shutdown(native_, asio::socket_base::shutdown_both, ec);
  }

 private:
  const ServerOptions& options() const { return shared_.options; }

  void set_deadline(Clock::time_point at) {
    deadline_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(),
                       std::memory_order_release);
  }

  // Holds `total` bytes of the body budget for the request being read; false when that does not
  // fit.
  bool reserve_up_to(std::size_t total) {
    if (total <= reserved_) return true;
    if (!shared_.reserve_body(peer_, total - reserved_)) return false;
    reserved_ = total;
    return true;
  }
  void release_body() {
    if (reserved_ == 0) return;
    shared_.release_body(peer_, reserved_);
    reserved_ = 0;
  }
  // The body reserves what it has grown to after each parse step, so it holds at most one read's
  // worth beyond its reservation before it is refused.
  bool reserve_parsed() { return !header_checked_ || reserve_up_to(parser_->get().body().size()); }

  // Ends the connection: no further operation starts, and the last reference to it closes it.
  void end() {
    deadline_ns_.store(0, std::memory_order_release);
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
  }

  void begin_request() {
    release_body();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options().max_header_bytes));
    // No limit of the parser's own: the route's limit applies (read_deferred_body), and a body
    // read before the hand-over is at most the smallest route limit.
    parser_->body_limit(boost::none);
    // Not eager until the header is checked: put() stops after the header, so the fields are
    // taken before a trailer could be added to them, and a refused header stops the parse.
    parser_->eager(false);
    header_checked_ = false;
    continue_sent_ = false;
    blank_line_skipped_ = false;
    body_deferred_ = false;
    body_complete_ = false;
    body_failed_ = false;
    headers_.clear();
    if (buffer_.size() == 0) {
      buffer_.shrink_to_fit();
      first_byte_.reset();
    } else {
      first_byte_ = Clock::now();
    }
    parse();
  }

  // One empty line before a request line is ignored (RFC 9112, section 2.2): some clients send
  // a CRLF after a body. False while it cannot be told yet (a lone CR so far).
  bool skip_blank_line() {
    if (blank_line_skipped_ || parser_->got_some() || buffer_.size() == 0) return true;
    const auto* data = static_cast<const char*>(buffer_.cdata().data());
    if (data[0] != '\r') return true;
    if (buffer_.size() < 2) return false;
    if (data[1] == '\n') {
      buffer_.consume(2);
      blank_line_skipped_ = true;
    }
    return true;
  }

  // Feeds the buffered bytes to the parser; hands a complete request over, or reads on.
  void parse() {
    boost::system::error_code ec;
    if (!skip_blank_line()) return read_more();
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      const bool need_more = ec == http::error::need_more;
      if (need_more) ec = {};
      if (ec) return refuse_parse(ec);
      if (parser_->is_header_done() && !header_checked_ && !check_header()) return;
      if (!reserve_parsed()) return refuse(503);
      if (need_more) break;
    }
    if (parser_->is_header_done() && !header_checked_ && !check_header()) return;
    if (parser_->is_done()) return hand_over();
    if (parser_->is_header_done()) {
      // A body larger than every route reads without asking goes over with its header only.
      const std::size_t eager = shared_.eager_body_bytes;
      if ((content_length_ && *content_length_ > eager) || parser_->get().body().size() > eager)
        return hand_over();
      if (wants_continue_ && !continue_sent_) return send_continue();
    }
    read_more();
  }

  // The checks the parser leaves to us, once the header is complete. False when refused.
  bool check_header() {
    header_checked_ = true;
    auto& msg = parser_->get();
    const unsigned version = msg.version();
    if (version != 10 && version != 11) return refuse(505), false;
    version_ = version;  // refusals below answer in the client's version
    if (version == 11 && msg.count(http::field::host) != 1) return refuse(400), false;
    if (version == 10 && msg.count(http::field::host) > 1) return refuse(400), false;
    for (const auto& field : msg) {
      const auto value = field.value();
      if (!clean_field_value(std::string_view(value.data(), value.size()))) return refuse(400), false;
    }
    if (msg.count(http::field::transfer_encoding) > 0) {
      if (msg.count(http::field::content_length) > 0) return refuse(400), false;
      // Only "chunked" alone is understood: any other coding, before or instead of it, would
      // leave the body undecoded or the message's end unknown.
      std::vector<std::string> codings;
      for (const auto& field : msg) {
        if (field.name() != http::field::transfer_encoding) continue;
        for (const auto& token : http::token_list(field.value())) codings.push_back(to_std(token));
      }
      if (codings.size() != 1 || !beast::iequals(codings.front(), "chunked")) return refuse(501), false;
    }
    headers_.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& field : msg) headers_.emplace_back(to_std(field.name_string()), to_std(field.value()));
    keep_alive_ = msg.keep_alive();
    version_ = version;
    body_start_ = Clock::now();
    last_progress_ = body_start_;
    content_length_.reset();
    if (const auto length = parser_->content_length()) content_length_ = *length;
    wants_continue_ = version == 11 && beast::iequals(msg[http::field::expect], "100-continue");
    parser_->eager(true);
    return true;
  }

  // When reading a body must have ended: its bytes at the minimum rate (at least the floor), and
  // never more than the stall limit after the last byte that came.
  Clock::time_point body_deadline(std::size_t expected) const {
    const std::size_t rate = std::max<std::size_t>(1, options().body_min_bytes_per_second);
    const auto at_rate = std::chrono::milliseconds(
        static_cast<std::int64_t>(expected / rate * 1000 + expected % rate * 1000 / rate));
    return std::min(body_start_ + std::max<std::chrono::milliseconds>(options().body_floor, at_rate),
                    last_progress_ + options().body_stall);
  }

  Clock::time_point read_deadline() const {
    if (!parser_->is_header_done()) {
      if (!first_byte_) return idle_since_ + std::chrono::seconds(options().keep_alive_seconds);
      return *first_byte_ + options().header_deadline;
    }
    // With a known length the whole body has its time; a chunked body earns time as it comes.
    const std::size_t rate = std::max<std::size_t>(1, options().body_min_bytes_per_second);
    const std::size_t got = parser_->get().body().size();
    return body_deadline(content_length_ ? static_cast<std::size_t>(*content_length_) : got + rate);
  }

  void read_more() {
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return refuse(431);
    set_deadline(read_deadline());
    socket_.async_read_some(
        buffer_.prepare(std::min(kReadChunk, room)),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    if (ec) return end();  // the peer left, or a deadline passed
    buffer_.commit(n);
    const auto now = Clock::now();
    if (!first_byte_) first_byte_ = now;
    last_progress_ = now;
    parse();
  }

  void send_continue() {
    continue_sent_ = true;
    set_deadline(Clock::now() + options().write_stall);
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) return self->end();
                        self->read_more();
                      });
  }

  // Waits, on a worker thread, until the socket is readable (or writable) or `until` passes, in
  // short slices so that a server being stopped is not held up. False on time-out or stop.
  bool wait_socket(bool for_write, Clock::time_point until) {
    while (!shared_.stopping.load(std::memory_order_acquire)) {
      const auto now = Clock::now();
      if (now >= until) return false;
      const auto slice = std::min<Clock::duration>(until - now, std::chrono::milliseconds(100));
      const int ms = static_cast<int>(
          std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()));
      boost::system::error_code ec;
      const int ready = for_write ? asio::detail::socket_ops::poll_write(native_, 0, ms, ec)
                                  : asio::detail::socket_ops::poll_read(native_, 0, ms, ec);
      if (ready > 0) return true;
      if (ready < 0 && ec != asio::error::interrupted) return false;
    }
    return false;
  }

  // The rest of a body handed over with its header only, read on the worker thread when the
  // handler asks for it, with the route's limit. Throws HttpError: 413 when the body is larger
  // than the limit (a declared length is refused before a byte is read), 503 when the budget
  // has no room for it, 408 when it stalls or the client goes (the connection then ends without
  // an answer).
  std::string read_deferred_body(std::size_t limit) {
    limit = std::min(limit, options().max_body_bytes);
    auto& body = parser_->get().body();
    const auto too_large = [] { return HttpError(413, "request body over the limit"); };
    const auto broken = [this](const char* why) {
      body_failed_ = true;
      return HttpError(408, why);
    };
    if ((content_length_ && *content_length_ > limit) || body.size() > limit) throw too_large();
    if (wants_continue_ && !continue_sent_) {
      continue_sent_ = true;
      std::string_view rest = kContinue;
      const auto until = Clock::now() + options().write_stall;
      while (!rest.empty()) {
        boost::system::error_code ec;
        const std::size_t n = socket_.write_some(asio::buffer(rest.data(), rest.size()), ec);
        rest.remove_prefix(n);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          if (!wait_socket(true, until)) throw broken("100 Continue not taken");
        } else if (ec) {
          throw broken("client gone");
        }
      }
      last_progress_ = Clock::now();
    }
    const std::size_t expected = content_length_ ? static_cast<std::size_t>(*content_length_) : limit;
    while (true) {
      boost::system::error_code ec;
      while (buffer_.size() > 0 && !parser_->is_done()) {
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) {
          body_failed_ = true;
          throw HttpError(400, "malformed request body");
        }
      }
      if (body.size() > limit) throw too_large();
      if (!reserve_up_to(body.size())) throw HttpError(503, "no room for the request body");
      if (parser_->is_done()) break;
      if (!wait_socket(false, body_deadline(expected))) throw broken("request body stalled");
      const std::size_t room = buffer_.max_size() - buffer_.size();
      const std::size_t n = socket_.read_some(buffer_.prepare(std::min(kReadChunk, room)), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec || n == 0) throw broken("client gone");
      buffer_.commit(n);
      last_progress_ = Clock::now();
    }
    body_complete_ = true;
    return std::move(body);
  }

  void refuse_parse(boost::system::error_code ec) {
    if (ec == http::error::header_limit) return refuse(431);
    if (ec == http::error::body_limit) return refuse(413);
    if (ec == http::error::bad_version && names_a_version()) return refuse(505);
    refuse(400);
  }

  // Whether the request line ends in a well-formed "HTTP/d.d" that we do not speak, rather than
  // in something that is no version at all. The line ends at the first CR or LF: a 1.0 or 1.1
  // line refused here is malformed (a bare line end), not of another version.
  bool names_a_version() const {
    const auto data = buffer_.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    const std::string_view line = text.substr(0, text.find_first_of("\r\n"));
    const std::string_view version = line.substr(line.rfind(' ') + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return line.find(' ') != std::string_view::npos && version.size() == 8 && version.starts_with("HTTP/") &&
           digit(version[5]) && version[6] == '.' && digit(version[7]) && version != "HTTP/1.0" &&
           version != "HTTP/1.1";
  }

  // An answer of the transport itself; the connection closes after it.
  void refuse(int status) {
    Response resp = Response::text(std::string(reason_phrase(status)) + "\n", status);
    if (status == 503) resp.add_header("Retry-After", "5");
    // Nothing more of this request is read: what was held of its body goes now.
    parser_.reset();
    release_body();
    keep_alive_ = false;
    head_request_ = false;
    if (!version_) version_ = 11;
    write_response(std::move(resp));
  }

  void hand_over() {
    auto& msg = parser_->get();
    auto request = std::make_shared<Request>();
    request->set_target(to_std(msg.method_string()), to_std(msg.target()));
    request->headers = std::move(headers_);
    request->peer_address = peer_;
    body_deferred_ = !parser_->is_done();
    if (body_deferred_) {
      // Read when the handler asks, on its worker; the connection is the worker's until it answers.
      request->set_body_source([this](std::size_t limit) { return read_deferred_body(limit); });
    } else {
      body_complete_ = true;
      auto body = std::make_shared<std::string>(std::move(msg.body()));
      request->set_body_source([body](std::size_t limit) -> std::string {
        if (body->size() > limit) throw HttpError(413, "request body over the limit");
        return std::move(*body);
      });
    }
    head_request_ = request->method == "HEAD";
    if (!body_deferred_) parser_.reset();
    deadline_ns_.store(0, std::memory_order_release);  // a handler takes the time it takes
    if (!body_deferred_ && shared_.app.never_blocks(request->method, request->path)) {
      // Answered here, on the I/O thread: cheaper than waking a worker for a handler that
      // never waits.
      respond(*request);
      return;
    }
    shared_.pool.post([self = shared_from_this(), request]() mutable { self->respond(*request); });
  }

  // Runs the application for one request and sends its answer.
  void respond(Request& request) {
    Response response;
    try {
      response = shared_.app.handle(request);
    } catch (const std::exception& e) {  // App::handle answers every error itself; a last guard
      log::get("kolvarine").error("http: {}", e.what());
      response = Response::text("Internal Server Error\n", 500);
    }
    // The body goes with the request; its memory is free for others while the answer is sent.
    request.set_body_source({});
    release_body();
    if (body_deferred_) {
      // A body that broke off ends the connection; one the handler did not read (refused, or
      // not needed) is not waited for: the connection closes after the answer.
      if (body_failed_) return end();
      if (!body_complete_) keep_alive_ = false;
      parser_.reset();
    }
    // Answered from the worker: nothing else touches the connection while its request is
    // here, and the answer goes out without waking an I/O thread when the socket takes it at
    // once (anything that would wait continues asynchronously on the I/O threads).
    write_response(std::move(response));
  }

  void write_response(Response resp) {
    int status = resp.status;
    // A body refused for its size may have been followed by more than we care to read.
    if (status == 413) keep_alive_ = false;
    file_.reset();
    if (resp.file) {
      file_.emplace(*resp.file, std::ios::binary);
      if (!*file_) {
        file_.reset();
        status = 404;
        std::erase_if(resp.headers,
                      [](const auto& h) { return header_name_equal(h.first, "Content-Disposition"); });
        resp.body.clear();
      } else {
        file_left_ = resp.file_size;
      }
    }
    const bool no_body = status < 200 || status == 204 || status == 304;
    const std::uintmax_t length = file_ ? file_left_ : resp.body.size();
    const std::string_view reason = reason_phrase(status);

    head_.clear();
    head_ += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head_ += std::to_string(status);
    head_ += ' ';
    head_ += reason.empty() ? std::string_view("Status") : reason;
    head_ += "\r\n";
    bool has_date = false;
    for (const auto& [name, value] : resp.headers) {
      if (header_name_equal(name, "Content-Length") || header_name_equal(name, "Connection") ||
          header_name_equal(name, "Transfer-Encoding")) {
        continue;
      }
      if (header_name_equal(name, "Date")) has_date = true;
      head_ += name;
      head_ += ": ";
      head_ += value;
      head_ += "\r\n";
    }
    head_ += kSecurityHeaders;
    if (!has_date) {
      head_ += "Date: ";
      head_ += http_date();
      head_ += "\r\n";
    }
    if (!no_body) {
      head_ += "Content-Length: ";
      head_ += std::to_string(length);
      head_ += "\r\n";
    }
    if (!keep_alive_) {
      head_ += "Connection: close\r\n";
    } else if (version_ == 10) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";

    body_.clear();
    if (no_body || head_request_) {
      file_.reset();
    } else if (!file_) {
      body_ = std::move(resp.body);
    }
    body_sent_ = 0;
    head_sent_ = false;
    write_next();
  }

  // Sends the answer: what the socket takes at once goes now, slice after slice; when it would
  // wait, the rest continues asynchronously.
  void write_next() {
    // A member: the write operation keeps a view of the buffer list until it completes.
    auto& buffers = write_buffers_;
    while (true) {
      std::size_t count = 0;
      if (!head_sent_) buffers[count++] = asio::buffer(head_);
      if (body_sent_ < body_.size()) {
        const std::size_t n = std::min(kWriteSlice, body_.size() - body_sent_);
        buffers[count++] = asio::buffer(body_.data() + body_sent_, n);
        body_sent_ += n;
      } else if (file_ && file_left_ > 0) {
        slice_.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(kWriteSlice, file_left_)));
        file_->read(slice_.data(), static_cast<std::streamsize>(slice_.size()));
        const auto got = static_cast<std::size_t>(std::max<std::streamsize>(0, file_->gcount()));
        if (got == 0) return end();  // the file shrank: the length sent cannot be kept
        slice_.resize(got);
        file_left_ -= got;
        buffers[count++] = asio::buffer(slice_);
      }
      if (count == 0) return response_done();
      head_sent_ = true;
      boost::system::error_code ec;
      const std::size_t sent = socket_.write_some(std::span(buffers.data(), count), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return end();
      std::size_t total = 0;
      for (std::size_t i = 0; i < count; ++i) total += buffers[i].size();
      if (sent == total) continue;
      std::size_t skip = sent;
      std::size_t first = 0;
      while (skip >= buffers[first].size()) skip -= buffers[first++].size();
      buffers[first] += skip;
      set_deadline(Clock::now() + options().write_stall);
      asio::async_write(socket_, std::span(buffers.data() + first, count - first),
                        [self = shared_from_this()](boost::system::error_code write_ec, std::size_t) {
                          if (write_ec) return self->end();
                          self->write_next();
                        });
      return;
    }
  }

  void response_done() {
    body_.clear();
    body_.shrink_to_fit();
    slice_.clear();
    slice_.shrink_to_fit();
    head_.clear();
    file_.reset();
    if (!keep_alive_) return close_gracefully();
    idle_since_ = Clock::now();
    version_.reset();
    // A pipelined request already here starts from the connection's executor, not from this
    // call: answered on the I/O thread, a run of them would otherwise nest one call per request.
    if (buffer_.size() > 0) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->begin_request(); });
      return;
    }
    begin_request();
  }

  // Sends FIN and drops what the client still sends for a moment (a refused body, a pipelined
  // request), so that the client reads the answer rather than a connection reset.
  void close_gracefully() {
    // What was read of a refused body is dropped now, not when the linger ends.
    parser_.reset();
    release_body();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return end();
    linger_until_ = Clock::now() + kLingerTime;
    buffer_.clear();
    linger();
  }

  void linger() {
    if (lingered_ >= kLingerBytes) return end();
    set_deadline(linger_until_);
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              if (ec) return self->end();
                              self->lingered_ += n;
                              self->linger();
                            });
  }

  Shared& shared_;
  tcp::socket socket_;
  asio::detail::socket_type native_;
  // When the sweeper ends the connection (steady clock, nanoseconds); 0: no deadline, while the
  // request is with a worker.
  std::atomic<std::int64_t> deadline_ns_{0};
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<GrowingBody>> parser_;

  Clock::time_point idle_since_;
  std::optional<Clock::time_point> first_byte_;
  Clock::time_point body_start_;
  // When the last byte of the body came (or its header ended).
  Clock::time_point last_progress_;
  std::optional<std::uint64_t> content_length_;
  bool header_checked_ = false;
  bool wants_continue_ = false;
  bool continue_sent_ = false;
  bool blank_line_skipped_ = false;
  // The request went to its handler before its body was read; whether the body was then read
  // whole, or broke off.
  bool body_deferred_ = false;
  bool body_complete_ = false;
  bool body_failed_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  // Body bytes of the current request taken from the server's budget.
  std::size_t reserved_ = 0;

  std::optional<unsigned> version_;
  bool keep_alive_ = true;
  bool head_request_ = false;
  std::string head_;
  std::string body_;
  std::size_t body_sent_ = 0;
  bool head_sent_ = false;
  std::optional<std::ifstream> file_;
  std::uintmax_t file_left_ = 0;
  std::string slice_;
  std::array<asio::const_buffer, 2> write_buffers_{};
  Clock::time_point linger_until_;
  std::size_t lingered_ = 0;
};

}  // namespace

int default_thread_count() {
  // As many as the processor runs at once for the handlers that compute (pages, reports), and
  // 16 more for those waiting on the database's write lock or on a device; the routes that never
  // wait do not come here at all.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp(cores + 16, 16, 64);
}

PortInUse::PortInUse(std::uint16_t port)
    : std::runtime_error("port " + std::to_string(port) + " is in use") {}

struct Listener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

Listener::Listener(const std::string& host, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, port);
  } else {
    tcp::resolver resolver(impl_->ioc);
    const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || found.empty()) throw std::runtime_error("cannot resolve the listening address " + host);
    endpoint = *found.begin();
  }
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) throw std::runtime_error("cannot open a socket: " + ec.message());
  close_on_exec(acceptor.native_handle());
  // SO_REUSEADDR only: a restart may bind while old connections linger in TIME_WAIT, but a second
  // process cannot take a port that one is listening on (no SO_REUSEPORT).
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec == asio::error::address_in_use) throw PortInUse(port);
  if (ec) throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port) + ": " + ec.message());
  acceptor.listen(1024, ec);
  if (ec == asio::error::address_in_use) throw PortInUse(port);
  if (ec)
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
}

Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;

std::uint16_t Listener::port() const { return impl_->acceptor.local_endpoint().port(); }

struct Server::Impl {
  // Declared before the listener (whose io_context holds the handlers): connections still held
  // by handlers when the io_context goes release their places in `shared`.
  Shared shared;
  Listener listener;
  std::vector<std::thread> io_threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::steady_timer backoff;
  asio::steady_timer sweeper;
  std::chrono::milliseconds sweep_every;
  bool running = false;
  bool stopped = false;

  Impl(const App& app, ServerOptions options, Listener l)
      : shared(app, std::move(options)),
        listener(std::move(l)),
        backoff(listener.impl_->ioc),
        sweeper(listener.impl_->ioc) {
    // Deadlines are kept to within a quarter of the shortest of them.
    const auto& o = shared.options;
    const auto shortest = std::min({o.header_deadline, o.body_floor, o.write_stall,
                                    std::chrono::milliseconds(std::chrono::seconds(o.keep_alive_seconds))});
    sweep_every = std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  }

  void sweep() {
    sweeper.expires_after(sweep_every);
    sweeper.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      const std::int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      {
        std::lock_guard lock(shared.connections_mutex);
        for (Connection* c : shared.connections) c->expire_if_due(now);
      }
      sweep();
    });
  }

  asio::io_context& ioc() { return listener.impl_->ioc; }
  tcp::acceptor& acceptor() { return listener.impl_->acceptor; }

  void accept() {
    acceptor().async_accept(
        asio::make_strand(ioc()), [this](boost::system::error_code ec, tcp::socket socket) {
          if (ec == asio::error::operation_aborted || !acceptor().is_open()) return;
          if (ec) {
            // Out of descriptors (or another passing failure): try again shortly, not in a busy loop.
            backoff.expires_after(kAcceptBackoff);
            backoff.async_wait([this](boost::system::error_code wait_ec) {
              if (!wait_ec) accept();
            });
            return;
          }
          close_on_exec(socket.native_handle());
          boost::system::error_code peer_ec;
          const auto remote = socket.remote_endpoint(peer_ec);
          std::string peer;
          if (!peer_ec) {
            const auto address = remote.address();
            peer = address.is_v6() && address.to_v6().is_v4_mapped()
                       ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                       : address.to_string();
          }
          if (peer_ec || !shared.admit(peer)) {
            socket.close(peer_ec);
          } else {
            socket.set_option(tcp::no_delay(true), peer_ec);
            std::make_shared<Connection>(shared, std::move(socket), std::move(peer))->start();
          }
          accept();
        });
  }
};

Server::Server(const App& app, ServerOptions options)
    : Server(app, options, Listener(options.host, options.port)) {}

Server::Server(const App& app, ServerOptions options, Listener listener) {
  impl_ = std::make_unique<Impl>(app, std::move(options), std::move(listener));
}

Server::~Server() { stop(); }

void Server::start() {
  if (impl_->running || impl_->stopped) return;
  const auto& options = impl_->shared.options;
  impl_->shared.pool.start(options.threads > 0 ? options.threads : default_thread_count());
  impl_->work.emplace(impl_->ioc().get_executor());
  impl_->accept();
  impl_->sweep();
  for (int i = 0; i < std::max(1, options.io_threads); ++i) {
    impl_->io_threads.emplace_back([this] {
      platform::set_current_thread_name("http-io");
      while (true) {
        try {
          impl_->ioc().run();
          return;
        } catch (const std::exception& e) {
          log::get("kolvarine").error("http: {}", e.what());
        }
      }
    });
  }
  impl_->running = true;
}

void Server::stop() {
  if (!impl_ || !impl_->running) return;
  impl_->running = false;
  impl_->stopped = true;
  impl_->shared.stopping.store(true, std::memory_order_release);
  impl_->work.reset();
  impl_->ioc().stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->io_threads.clear();
  impl_->shared.pool.stop();
  boost::system::error_code ec;
  impl_->acceptor().close(ec);
  impl_->backoff.cancel();
  impl_->sweeper.cancel();
  {
    std::lock_guard lock(impl_->shared.connections_mutex);
    for (Connection* c : impl_->shared.connections) c->close_now();
  }
  // Run the aborted handlers here, so every connection is released before stop returns.
  impl_->ioc().restart();
  impl_->ioc().poll();
}

std::uint16_t Server::port() const { return impl_->listener.port(); }

std::size_t Server::reserved_body_bytes() const {
  std::lock_guard lock(impl_->shared.budget_mutex);
  return impl_->shared.body_in_all;
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(impl_->shared.connections_mutex);
  return impl_->shared.connections.size();
}

}  // namespace kolvarine::web
