// Feeds arbitrary text to both readers of the long-poll replies. Besides crashes, leaks and
// hangs it checks that only well-formed JSON is accepted, that the decoded requests together
// hold no more bytes than they were given, and that each request turned into our answer body
// comes out as valid JSON carrying the same id, headers and body.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "transport/poll_messages.h"

namespace {

using namespace tarn;
using namespace tarn::transport::detail;
using fuzz::check;
using fuzz::heldBytes;

void checkSession(std::string_view input, bool isJson) {
  auto s = decodePollSession(input);
  if (!s) {
    check(!s.error().text.empty(), "session: empty error");
    return;
  }
  check(isJson, "session: accepted text that is not JSON");
  check(heldBytes(*s) <= input.size(), "session: holds more bytes than given");
}

void checkAnswer(const IncomingRequest& req, std::int64_t status) {
  ForwardResult res;
  res.RequestID = req.RequestID;
  res.Headers = req.Headers;
  res.RawBody = req.RawBody;
  res.Error = req.Method;
  res.StatusCode = status;
  res.LatencyMs = -status;
  const std::string out = pollResponseBody(res);
  boost::json::value v = fuzz::parseOurs(out, "answer: not valid JSON");
  check(v.is_object(), "answer: not an object");
  const boost::json::object& o = v.get_object();
  check(o.size() == 6, "answer: members missing or extra");
  fuzz::checkAnswer(o, res);
  // The requests came from JSON, so every header name is valid UTF-8 and none is lost.
  if (res.Headers)
    check(o.at("headers").as_object().size() == res.Headers->size(), "answer: header count");
}

void checkBatch(std::string_view input, bool isJson) {
  auto batch = decodePollBatch(input);
  if (!batch) {
    check(!batch.error().text.empty(), "batch: empty error");
    return;
  }
  check(isJson, "batch: accepted text that is not JSON");
  std::size_t held = 0;
  std::int64_t status = 100;
  for (const auto& r : *batch) {
    held += heldBytes(r);
    checkAnswer(r, status++);
  }
  check(held <= input.size(), "batch: holds more bytes than given");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  (void)boost::json::parse(boost::json::string_view(input.data(), input.size()), ec);
  checkSession(input, !ec);
  checkBatch(input, !ec);
  return 0;
}
