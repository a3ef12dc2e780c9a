#pragma once
// A deliberately small HTTP/1.1 client on plain sockets, so the tests see the server's
// bytes exactly as sent (chunk framing, header order) and can stall or cut a connection.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace probe {

using namespace std::chrono_literals;

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers; // names lower-cased
  std::string body;                           // de-chunked
};

/// An open TCP connection to 127.0.0.1. Every read is bounded by a timeout.
class Conn {
public:
  explicit Conn(int port, int rcvbuf = 0);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  /// Reads whatever arrives within `wait`; false once the peer closed (or on error).
  bool readSome(std::string& into, std::chrono::milliseconds wait);
  /// Reads until the peer closes or `limit` passes; true if it closed.
  bool readToClose(std::string& into, std::chrono::milliseconds limit);
  void close();

private:
  int fd_ = -1;
};

/// Sends one request with "Connection: close" and reads the whole answer.
/// `extra` holds full header lines without CRLF; the Host line is added unless given.
Response request(int port, const std::string& method, const std::string& target,
                 const std::vector<std::string>& extra = {}, std::chrono::milliseconds limit = 10s);

/// Splits a raw answer into status, headers and (de-chunked) body.
Response parse(const std::string& raw);

/// An open "/events" stream: the head is parsed on open, messages come de-chunked.
class Stream {
public:
  Stream(int port, int rcvbuf = 0);
  bool opened() const { return opened_; }
  const Response& head() const { return head_; }
  /// Bytes of the body received so far (chunk framing removed).
  const std::string& body() const { return body_; }
  /// Reads until `n` "data: " messages have arrived in total or `limit` passes.
  std::vector<std::string> messages(std::size_t n, std::chrono::milliseconds limit = 5s);
  /// The JSON of every complete "data: " message received so far.
  std::vector<std::string> parsedMessages() const;
  /// True when the server closed the connection within `limit`.
  bool closedWithin(std::chrono::milliseconds limit);
  Conn& conn() { return conn_; }

private:
  void feed(const std::string& raw);
  void scan();
  Conn conn_;
  bool opened_ = false;
  Response head_;
  std::string pending_; // raw bytes not yet de-chunked
  std::string body_;
  std::size_t scanned_ = 0; // body_ before this offset is already split into messages_
  std::vector<std::string> messages_;
};

} // namespace probe
