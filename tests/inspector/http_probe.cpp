/*
 * Speaks HTTP/1.1 over a raw blocking socket and takes the answers apart by hand. Conn owns the
 * descriptor and moves bytes, while parseHead and dechunk do the parsing for one-shot requests and
 * streams alike. A one-shot request is sent, read until the peer closes and parsed in one go.
 * Stream parses the head in its constructor; later reads pass through feed, which strips the
 * framing into body_ and has scan cut out complete messages. Nothing reads in the background, so
 * data arrives only during a call that reads.
 */
#include "http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace probe {

using Clock = std::chrono::steady_clock;

Conn::Conn(int port, int rcvbuf) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0)
    return;
  // The buffer size has to be set before connect, as it influences the TCP window agreed on when
  // the connection opens.
  if (rcvbuf > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    close();
}

Conn::~Conn() {
  close();
}

void Conn::close() {
  if (fd_ >= 0)
    ::close(fd_);
  // Resetting to -1 makes a second close harmless; otherwise the destructor could close a
  // descriptor number already reused elsewhere.
  fd_ = -1;
}

void Conn::send(const std::string& bytes) {
  std::size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0)
      return;
    off += static_cast<std::size_t>(n);
  }
}

bool Conn::readSome(std::string& into, std::chrono::milliseconds wait) {
  if (fd_ < 0)
    return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  // A timeout (0) returns true with nothing appended, so callers must watch the clock themselves;
  // a poll error returns false.
  if (r <= 0)
    return r == 0;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0)
    return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool Conn::readToClose(std::string& into, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    // The time left can round down to 0 ms, so each wait lasts at least 1 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (!readSome(into, std::max(left, std::chrono::milliseconds(1))))
      return true;
  }
  return false;
}

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return s;
}

/// Moves every complete chunk from `raw` to `body`; returns false on bad framing.
bool dechunk(std::string& raw, std::string& body) {
  for (;;) {
    std::size_t eol = raw.find("\r\n");
    if (eol == std::string::npos)
      return true;
    std::size_t size = 0;
    try {
      size = std::stoul(raw.substr(0, eol), nullptr, 16);
    } catch (...) {
      return false;
    }
    // "5\r\nhello\r\n" needs 1 + 2 + 5 + 2 = 10 bytes. With fewer, raw stays untouched and the
    // next call resumes once more has arrived.
    if (raw.size() < eol + 2 + size + 2)
      return true;
    body.append(raw, eol + 2, size);
    raw.erase(0, eol + 2 + size + 2);
    if (size == 0)
      return true;
  }
}

bool parseHead(const std::string& raw, Response& r, std::size_t& bodyStart) {
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos)
    return false;
  bodyStart = end + 4;
  std::size_t line = raw.find("\r\n");
  std::string status = raw.substr(0, line);
  // In "HTTP/1.1 200" the code starts at offset 9 and the text is 12 long; a shorter line leaves
  // the status at 0.
  if (status.size() >= 12)
    r.status = std::atoi(status.c_str() + 9);
  std::size_t pos = line + 2;
  while (pos < end) {
    std::size_t next = raw.find("\r\n", pos);
    std::string h = raw.substr(pos, next - pos);
    std::size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ')
        v.erase(0, 1);
      // A repeated header name overwrites the earlier value, so the last one is kept.
      r.headers[lower(h.substr(0, colon))] = v;
    }
    pos = next + 2;
  }
  return true;
}

} // namespace

Response parse(const std::string& raw) {
  Response r;
  std::size_t start = 0;
  if (!parseHead(raw, r, start))
    return r;
  std::string rest = raw.substr(start);
  if (lower(r.headers["transfer-encoding"]) == "chunked")
    dechunk(rest, r.body);
  else
    r.body = rest;
  return r;
}

Response request(int port, const std::string& method, const std::string& target,
                 const std::vector<std::string>& extra, std::chrono::milliseconds limit) {
  Conn c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& h : extra) {
    if (lower(h.substr(0, 5)) == "host:")
      hasHost = true;
    req += h + "\r\n";
  }
  if (!hasHost)
    req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Connection: close\r\n\r\n";
  c.send(req);
  std::string raw;
  c.readToClose(raw, limit);
  return parse(raw);
}

Stream::Stream(int port, int rcvbuf) : conn_(port, rcvbuf) {
  conn_.send("GET /events HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
             "\r\nAccept: text/event-stream\r\n\r\n");
  std::string raw;
  const auto end = Clock::now() + 5s;
  std::size_t start = 0;
  while (Clock::now() < end && !parseHead(raw, head_, start))
    if (!conn_.readSome(raw, 100ms))
      break;
  if (!parseHead(raw, head_, start))
    return;
  opened_ = true;
  // The read that completed the head may also have brought the first body bytes, which would be
  // lost if not fed here.
  feed(raw.substr(start));
}

void Stream::feed(const std::string& raw) {
  if (lower(head_.headers["transfer-encoding"]) == "chunked") {
    pending_ += raw;
    dechunk(pending_, body_);
  } else {
    body_ += raw;
  }
  scan();
}

std::vector<std::string> Stream::parsedMessages() const {
  return messages_;
}

void Stream::scan() {
  for (;;) {
    std::size_t start = body_.find("data: ", scanned_);
    if (start == std::string::npos)
      return;
    std::size_t end = body_.find("\n\n", start);
    if (end == std::string::npos)
      return;
    messages_.push_back(body_.substr(start + 6, end - start - 6));
    // The offset moves only past complete messages, so one still lacking its blank line is found
    // again on the next scan.
    scanned_ = end + 2;
  }
}

std::vector<std::string> Stream::messages(std::size_t n, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (messages_.size() < n && Clock::now() < end) {
    std::string raw;
    if (!conn_.readSome(raw, 50ms))
      break;
    feed(raw);
  }
  return parsedMessages();
}

bool Stream::closedWithin(std::chrono::milliseconds limit) {
  std::string raw;
  bool closed = conn_.readToClose(raw, limit);
  // Bytes that came before the close are still fed, so their messages remain available afterwards.
  feed(raw);
  return closed;
}

} // namespace probe
