/*
 * Builds the fixed data the record tests share: one function fills an exchange with ordinary
 * defaults, and the list function overwrites fields of the newest entry to give each its
 * peculiarity. Tests pick entries by index as well as by id, so order and ids are part of the
 * contract: 0 is JSON, 2 binary, 3 gzip, 5 the odd path. Append new kinds with care, since tests
 * also count on the last entry and the one before it.
 */
#pragma once
// Exchanges of every kind a recording must keep exactly, for the record tests.

#include <string>
#include <vector>

#include <zlib.h>

#include "record/record.h"

namespace tarn::record::testing {

inline std::string allBytes() {
  std::string s;
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int i = 0; i < 256; ++i)
    s.push_back(static_cast<char>(i));
  return s;
}

inline std::string gzip(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer. This has to
  // come before deflateBound, which takes the wrapper into account.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // One call finishes the stream because the output buffer is at least as large as deflateBound
  // asks.
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline Exchange exchange(std::string id, std::string method, std::string path, HeaderLines headers,
                         std::string body) {
  Exchange ex;
  ex.id = std::move(id);
  ex.time = "2026-12-22T09:30:12.5Z";
  ex.sessionId = "sess_1";
  ex.mode = "tunnel";
  ex.target = "http://127.0.0.1:3000";
  ex.method = std::move(method);
  ex.path = std::move(path);
  ex.requestHeaders = std::move(headers);
  ex.requestBody = std::move(body);
  ex.status = 200;
  ex.responseHeaders = {{"content-type", "text/plain"}};
  ex.responseBody = "ok";
  ex.latencyMs = 7;
  return ex;
}

/// JSON, form, binary, gzip, repeated headers, odd bytes in the path, no headers at all, a
/// failed forward.
inline std::vector<Exchange> mixedExchanges() {
  std::vector<Exchange> v;
  v.push_back(exchange("json", "POST", "/hooks/orders",
                       {{"content-type", "application/json"}, {"x-sig", "t=1,v1=ab"}},
                       "{\"caf\xc3\xa9\":\"<b>&\",\"n\":1}"));
  v.back().query = "a=1&b=two+words";
  v.back().signatureStatus = "valid";
  v.back().signature = "stripe: valid";
  v.back().sessionName = "shop";
  v.back().route = "stripe";
  v.back().sourceId = "src_1";
  v.push_back(exchange("form", "POST", "/form",
                       {{"content-type", "application/x-www-form-urlencoded"}}, "a=1&b=%20x"));
  v.push_back(exchange("binary", "PUT", "/bin", {{"content-type", "application/octet-stream"}},
                       allBytes()));
  v.back().responseHeaders = {{"content-type", "application/octet-stream"}};
  // The explicit length keeps the zero byte and the x after it; without it the string would end
  // after two bytes.
  v.back().responseBody = std::string("\xff\xfe\0x", 4);
  v.push_back(exchange("gzip", "POST", "/gz", {{"accept-encoding", "gzip"}}, "ping"));
  v.back().responseHeaders = {{"content-encoding", "gzip"}, {"content-type", "application/json"}};
  v.back().responseBody = gzip("{\"zipped\":true}");
  v.push_back(exchange("repeated", "POST", "/rep",
                       {{"X-Dup", "one"}, {"x-dup", "two"}, {"Accept", "*/*"}}, "r"));
  v.back().responseHeaders = {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}};
  v.push_back(exchange("oddpath", "GET", std::string("/caf\xe9 x\x01"), {}, ""));
  v.back().query = std::string("q=\xff");
  // Headers that are absent, as opposed to an empty list: the {} passed above would give the
  // latter.
  v.back().requestHeaders.reset();
  // 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so this value is not valid
  // UTF-8.
  v.push_back(exchange("failed", "DELETE", "", {{"x-bin", std::string("\xc3(", 2)}}, ""));
  v.back().status = 502;
  v.back().responseHeaders = {{"content-type", "application/json"}};
  v.back().responseBody = "{\"error\":\"local target unreachable\"}";
  v.back().error = "connection refused";
  v.back().truncated = true;
  v.back().replayOf = "json";
  v.back().edited = {"cookie", "host"};
  return v;
}

} // namespace tarn::record::testing
