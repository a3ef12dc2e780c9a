/*
 * Runs a loopback HTTP/1.1 server on Boost.Asio coroutines, driven by one or more threads that
 * share one io_context. accept() spawns a session() per connection; the session reads a request,
 * passes it to dispatch(), which counts it and calls the current handler, then writes the returned
 * Reply and loops while the connection stays open. The handler, the request log and the count are
 * shared with the test's threads under mu, and cv wakes tests blocked in waitForRequests() or
 * waitForIdle().
 */
#include "support/http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/base.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <thread>

namespace tarn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so a client hanging
// up is an ordinary branch.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kFillerChunk = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads b for the whole length of a. The casts
  // matter because tolower() is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool hasField(const Fields& f, std::string_view name) {
  return std::any_of(f.begin(), f.end(), [&](const auto& p) { return iequals(p.first, name); });
}

// Frames data as one HTTP chunk with its size in hex: "hello" becomes "5\r\nhello\r\n", and the
// 65536-byte filler gets the size line "10000". Empty data would produce "0\r\n\r\n", which ends
// the body.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out += "\r\n";
  return out;
}

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name))
      return v;
  return std::nullopt;
}

std::size_t RecordedRequest::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& p) { return iequals(p.first, name); }));
}

struct HttpServer::Impl {
  Options options;

  mutable Mutex mu;
  mutable CondVar cv;
  Handler handler TARN_GUARDED_BY(mu);
  std::vector<RecordedRequest> requests TARN_GUARDED_BY(mu);
  std::size_t requestCount TARN_GUARDED_BY(mu) = 0;

  std::atomic<int> connections{0};
  std::atomic<int> live{0};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  // Destroyed first: its destructor drops every pending coroutine frame (closing sockets)
  // while the members above still exist.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};

  Reply dispatch(RecordedRequest r) {
    // The handler is copied under the lock and called outside it, so a slow handler does not hold
    // up other threads, and one that calls setHandler() or requests() does not deadlock.
    Handler h;
    {
      MutexLock lk(mu);
      h = handler;
      ++requestCount;
      if (options.recordRequests)
        requests.push_back(r);
    }
    // Waiters wake before the handler runs, so waitForRequests() can return before the reply has
    // been written.
    cv.notifyAll();
    return h ? h(r) : Reply{};
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kAsTuple);
      if (ec) {
        // A closed acceptor ends the loop; other accept errors concern a single connection and are
        // passed over.
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
          co_return;
        continue;
      }
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored); // no Nagle stalls on a reply's last bytes
      const int n = ++connections;
      asio::co_spawn(acceptor.get_executor(), session(std::move(sock), n), asio::detached);
    }
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    // Most replies have no delay, and they skip the timer entirely.
    if (d.count() <= 0)
      co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kAsTuple);
  }

  asio::awaitable<bool> write(tcp::socket& s, std::string_view data) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), kAsTuple);
    co_return !ec;
  }

  asio::awaitable<void> session(tcp::socket sock, int connNo) {
    ++live;
    struct LiveGuard {
      Impl* self;
      ~LiveGuard() {
        {
          MutexLock lk(self->mu); // so waitForIdle cannot miss the change
          --self->live;
        }
        self->cv.notifyAll();
      }
    } guard{this};

    beast::flat_buffer buf;
    buf.reserve(64 * 1024); // reads take the free capacity: 512-byte steps otherwise
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Allows 1 MiB of headers (1u << 20), so that tests can send large ones.
      parser.header_limit(1u << 20);
      parser.body_limit(options.maxBodyBytes);
      auto [ec, n] = co_await bhttp::async_read(sock, buf, parser, kAsTuple);
      if (ec)
        break;
      auto& msg = parser.get();
      const bool keepAlive = msg.keep_alive();

      RecordedRequest r;
      r.method = std::string(msg.method_string());
      r.target = std::string(msg.target());
      for (const auto& f : msg.base())
        r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      // The size is taken before the body is moved away, and is kept even when bodies are not
      // recorded.
      r.bodySize = msg.body().size();
      if (options.recordBodies)
        r.body = std::move(msg.body());
      r.connection = connNo;

      Reply rep = dispatch(std::move(r));
      if (rep.dropConnection)
        break;
      co_await sleep(rep.delayBeforeHeaders);
      // Raw bytes carry their own framing, so nothing is added, and only `close` or a failed write
      // ends the connection here.
      if (rep.raw) {
        if (!co_await write(sock, *rep.raw) || rep.close)
          break;
        continue;
      }

      const bool chunked = rep.chunked || rep.endless;
      std::string head = "HTTP/1.1 " + std::to_string(rep.status) + " ";
      head += rep.reason.empty()
                  ? std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(rep.status)))
                  : rep.reason;
      head += "\r\n";
      for (const auto& [k, v] : rep.headers)
        head += k + ": " + v + "\r\n";
      // Framing headers given by the reply win over the computed ones, so a test can send a
      // Content-Length that disagrees with the body.
      if (chunked && !hasField(rep.headers, "Transfer-Encoding"))
        head += "Transfer-Encoding: chunked\r\n";
      else if (!chunked && rep.autoLength && !hasField(rep.headers, "Content-Length"))
        head += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
      if (rep.close && !hasField(rep.headers, "Connection"))
        head += "Connection: close\r\n";
      head += "\r\n";

      std::string_view body = rep.body;
      // With a stall, "hello" and stallAfter 2 split into "he" and "llo"; a stallAfter past the
      // end is clamped to the whole body. Without a stall everything is in `first`.
      std::string_view first = body.substr(0, rep.stall.count() > 0 ? rep.stallAfter : body.size());
      std::string_view rest = body.substr(first.size());
      auto frame = [&](std::string_view part) {
        // An empty part must yield no bytes: as a chunk it would be the terminator and cut the
        // body short.
        return chunked ? (part.empty() ? std::string() : chunk(part)) : std::string(part);
      };
      // Headers and first bytes go out in one write. The temporary string lives until the awaited
      // write completes, as the buffer only refers to it.
      if (!co_await write(sock, head + frame(first)))
        break;
      if (rep.stall.count() > 0) {
        co_await sleep(rep.stall);
        if (!co_await write(sock, frame(rest)))
          break;
      }
      if (rep.endless) {
        // The filler is framed once and sent repeatedly until a write fails; no terminating chunk
        // follows, so the client never sees a complete body.
        const std::string filler = chunk(std::string(kFillerChunk, 'x'));
        while (co_await write(sock, filler)) {
        }
        break;
      }
      if (chunked && !co_await write(sock, "0\r\n\r\n"))
        break;
      // The connection is reused only if neither the reply nor the client's request asked to close
      // it.
      if (rep.close || !keepAlive)
        break;
    }
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }
};

HttpServer::HttpServer(Handler handler) : HttpServer(Options{}, std::move(handler)) {}

HttpServer::HttpServer(Options options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Binding to port 0 lets the system choose, so the real number is read back here.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The accept coroutine is queued before the threads start, because run() returns at once when
  // the io_context has no work.
  asio::co_spawn(impl_->ioc, impl_->accept(), asio::detached);
  for (int i = 0; i < std::max(1, options.threads); ++i)
    impl_->threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
}

HttpServer::~HttpServer() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  // stop() makes run() return without waiting for open sessions. The threads use impl_ through a
  // raw pointer, so they must be joined before it is destroyed; a handler still running delays
  // that join.
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    t.join();
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}

std::string HttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void HttpServer::setHandler(Handler handler) {
  MutexLock lk(impl_->mu);
  impl_->handler = std::move(handler);
}

void HttpServer::setReply(Reply reply) {
  // The closure owns the reply and returns a fresh copy for each request.
  setHandler([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> HttpServer::requests() const {
  MutexLock lk(impl_->mu);
  // Returns a copy, so the caller can inspect it while further requests arrive.
  return impl_->requests;
}

std::size_t HttpServer::requestCount() const {
  MutexLock lk(impl_->mu);
  return impl_->requestCount;
}

int HttpServer::connectionCount() const {
  return impl_->connections.load();
}

bool HttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  MutexLock lk(impl_->mu);
  // Tests the counter, not the size of the log, so it also works with recordRequests off.
  return impl_->cv.waitFor(lk, timeout,
                           [&]() TARN_REQUIRES(impl_->mu) { return impl_->requestCount >= n; });
}

bool HttpServer::waitForIdle(std::chrono::milliseconds timeout) const {
  MutexLock lk(impl_->mu);
  // The predicate holds at once when no session is running, so a test should first know that its
  // client connected.
  return impl_->cv.waitFor(lk, timeout, [&] { return impl_->live.load() == 0; });
}

HttpServer::Handler slowReplies(SlowReplies slow) {
  return [slow = std::move(slow)](const RecordedRequest& r) {
    Reply rep;
    // The comparison covers the whole target as sent, so a query string makes it a different
    // target.
    if (r.target == slow.lateHeadersTarget) {
      rep.delayBeforeHeaders = slow.headersDelay;
    } else {
      rep.body = slow.body;
      rep.stallAfter = slow.stallAfter;
      rep.stall = slow.stall;
    }
    return rep;
  };
}

} // namespace tarn::testing
