// A tiny local HTTP target for trying tarn: answers every request with 200, echoing the
// request body byte for byte with its content type, and naming what arrived in headers.
//
//   tarn-echo-target [--port N]   (listens on 127.0.0.1, default port 3000)

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Runs one connection from first request to close, looping while keep-alive holds. The as_tuple
// token makes reads and writes return their error code instead of throwing, so a client hanging up
// simply ends the coroutine, and sock closes with the frame that owns it.
asio::awaitable<void> serve(tcp::socket sock) {
  const auto token = asio::as_tuple(asio::use_awaitable);
  // Lives outside the loop because a read may pull in bytes of the next pipelined request, which
  // the following pass must still find here.
  beast::flat_buffer buf;
  for (;;) {
    // A parser handles a single message, so each pass needs a new one.
    http::request_parser<http::string_body> parser;
    // A body above 64 MiB makes the read fail, which ends the connection without a response.
    parser.body_limit(64 * 1024 * 1024);
    auto [rec, rn] = co_await http::async_read(sock, buf, parser, token);
    if (rec)
      co_return;
    auto& req = parser.get();
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set("X-Echo-Method", std::string(req.method_string()));
    res.set("X-Echo-Target", std::string(req.target()));
    res.set(http::field::content_type, req.count(http::field::content_type)
                                           ? std::string(req[http::field::content_type])
                                           : std::string("application/octet-stream"));
    // Moving avoids copying a large body but leaves req.body() unspecified, so the log line below
    // takes its size from res.
    res.body() = std::move(req.body());
    res.keep_alive(req.keep_alive());
    // Must follow the body assignment, since it derives Content-Length from the body's size.
    res.prepare_payload();
    std::fprintf(stderr, "echo-target: %s %s (%zu bytes)\n",
                 std::string(req.method_string()).c_str(), std::string(req.target()).c_str(),
                 res.body().size());
    auto [wec, wn] = co_await http::async_write(sock, res, token);
    if (wec || !res.keep_alive())
      co_return;
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted)
      co_return;
    if (ec)
      continue;
    // Each connection is a coroutine on the shared pool: no thread per connection.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(sock)), asio::detached);
  }
}

} // namespace

int main(int argc, char** argv) {
  unsigned short port = 3000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--port" || a == "-port") && i + 1 < argc) {
      port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else if (a.rfind("--port=", 0) == 0) {
      port = static_cast<unsigned short>(std::atoi(a.c_str() + 7));
    } else if (a == "-h" || a == "--help" || a == "-help") {
      std::cout << "usage: tarn-echo-target [--port N]\n"
                   "A local target that answers every request with its own body (default port "
                   "3000; 0 picks a free one).\n";
      return 0;
    } else {
      std::cerr << "usage: tarn-echo-target [--port N]\n";
      return 2;
    }
  }
  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol(), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "echo-target: cannot listen on 127.0.0.1:" << port << ": " << ec.message() << "\n";
    return 1;
  }
  std::cerr << "echo-target: listening on http://127.0.0.1:" << acceptor.local_endpoint().port()
            << "\n";
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code&, int) { io.stop(); });
  asio::co_spawn(io, acceptLoop(acceptor), asio::detached);
  std::vector<std::thread> pool;
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i)
    pool.emplace_back([&io] { io.run(); });
  for (auto& t : pool)
    t.join();
  return 0;
}
