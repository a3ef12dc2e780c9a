// Feeds arbitrary bytes to the stand-in relay's public ingress as one HTTP request, parsed
// as its listener parses it, then routed, and answered with an answer derived from it.
// Besides crashes (the relay once died on a method it did not know), leaks and hangs it
// checks that a refused request gets a 4xx, that a routed request carries what was sent,
// and that no answer puts a header on the wire that could forge another.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "relay/ingress.h"

namespace {

using namespace tarn;
using namespace tarn::relay;
using fuzz::check;

bool isToken(std::string_view s) {
  if (s.empty())
    return false;
  for (unsigned char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (!alnum &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

void checkOnTheWire(const HttpResponse& res, const char* what) {
  for (const auto& f : res) {
    check(isToken(f.name_string()), what);
    check(f.value().find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos, what);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // As the listener reads: its parser with its limits, fed as the bytes come.
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(64u << 20);
  parser.eager(true);
  beast::error_code ec;
  std::size_t used = 0;
  while (used < input.size() && !parser.is_done()) {
    const std::size_t n = parser.put(asio::buffer(input.data() + used, input.size() - used), ec);
    if (ec == bhttp::error::need_more)
      break;
    if (ec)
      return 0;
    if (n == 0)
      break;
    used += n;
  }
  if (!parser.is_done())
    return 0;
  HttpRequest req = parser.release();
  const std::string method(req.method_string());
  const std::string target(req.target());
  const std::size_t bodySize = req.body().size();
  const unsigned version = req.version();
  const bool isHead = req.method() == bhttp::verb::head;

  std::variant<IngressRoute, HttpResponse> routed = routeIngress(req, "localhost");
  if (auto* refusal = std::get_if<HttpResponse>(&routed)) {
    check(refusal->result_int() >= 400 && refusal->result_int() <= 499, "refusal: not a 4xx");
    checkOnTheWire(*refusal, "refusal: header unfit for the wire");
    return 0;
  }
  const IngressRoute& route = std::get<IngressRoute>(routed);
  const RelayedRequest& rr = route.request;
  check(req.method() != bhttp::verb::unknown, "route: an unknown method was relayed");
  check(rr.method == method, "route: method changed");
  check(!rr.path.empty() && rr.path.front() == '/' && target.find(rr.path) != std::string::npos,
        "route: path not a part of the target");
  check(target.find(rr.queryString) != std::string::npos, "route: query not part of the target");
  check(rr.rawBody.size() == bodySize, "route: body changed");
  check(rr.requestId.empty() && rr.sourceId.empty() && rr.signatureStatus.empty(),
        "route: fields the hub fills were set");

  check(answerFor(isHead, version, std::nullopt).result_int() == 502, "no answer: not a 502");
  // An answer that echoes what the sender sent, status from the input, and for odd sizes a
  // header made of the raw target: anything the client may send back.
  RelayedResponse answer;
  answer.statusCode = static_cast<std::int64_t>(size % 700);
  answer.headers = rr.headers;
  if (size & 1)
    (*answer.headers)[target] = rr.path + "\r\n" + rr.queryString;
  answer.rawBody = rr.rawBody;
  HttpResponse res = answerFor(isHead, version, answer);
  checkOnTheWire(res, "answer: header unfit for the wire");
  if (answer.statusCode < 100 || answer.statusCode > 599)
    check(res.result_int() == 502, "answer: invalid status relayed");
  if (res.result_int() != 502)
    check(res.body() == (isHead ? "" : rr.rawBody), "answer: body changed");
  return 0;
}
